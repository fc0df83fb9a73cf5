"""pyflakes reports nothing in the Python tests and tools (no unused or shadowed import, no redefinition, no unused
local), and no test module imports another: what tests share lives in the case modules (linear_cases.py,
attention_cases.py, entry_checks/), in plugins/ (fixtures) and in oracle/."""
import ast
import glob
import io
import os

import pytest

TESTS_DIRECTORY = os.path.dirname(os.path.abspath(__file__))
CHECKED = [TESTS_DIRECTORY, os.path.join(os.path.dirname(os.path.dirname(TESTS_DIRECTORY)), "tools")]


def test_pyflakes_reports_nothing():
    api = pytest.importorskip("pyflakes.api")
    from pyflakes.reporter import Reporter
    warnings, errors = io.StringIO(), io.StringIO()
    count = api.checkRecursive(CHECKED, Reporter(warnings, errors))
    assert (count, warnings.getvalue(), errors.getvalue()) == (0, "", "")


def imported_modules(path):
    with open(path) as source:
        tree = ast.parse(source.read(), path)
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            yield from (alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            yield node.module


def test_no_module_imports_a_test_module():
    paths = glob.glob(os.path.join(TESTS_DIRECTORY, "**", "*.py"), recursive=True)
    imports = {os.path.relpath(path, TESTS_DIRECTORY): sorted(name for name in imported_modules(path)
                                                              if name.split(".")[-1].startswith("test_"))
               for path in paths}
    assert {module: names for module, names in imports.items() if names} == {}
