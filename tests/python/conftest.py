"""Shared pytest set-up: the markers; fixtures live in plugins/, one file per concern."""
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


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "blas: compares with torch's float32 products on the CPU, whose bits depend on the kernels the "
                   "BLAS library picks for the CPU (scripts/test.sh runs these under a second kernel set)")
