"""Shared pytest set-up: fixtures live in plugins/, one file per concern."""
import glob
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)

pytest_plugins = sorted(
    "plugins." + os.path.basename(path)[:-3]
    for path in glob.glob(os.path.join(here, "plugins", "*.py"))
    if not path.endswith("__init__.py")
)
