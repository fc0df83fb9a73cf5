"""Every check an operator's entry makes, one case each (entry_checks/): the refusal keeps the check's own text as
its first line, with its exception type, and the lines after it name the argument (for a relation, each argument
in it), what it must be and what it got, with the values; no refusal is PyTorch's bare "Expected ... to be true";
the arguments the call writes keep their values and no kernel runs."""
import importlib
import re

import pytest

from entry_checks.calls import BARE, PARAMETERS, TEXT_NAMES, Outcome, outcome_in_worker, refusal
from plugins.gpu_kind_worker import Call

FAMILIES = ["frame", "linear", "fused", "attention", "rotary", "norms", "rwkv", "matmul", "products"]
CHECKS = [(family, check) for family in FAMILIES for check in importlib.import_module(f"entry_checks.{family}").CHECKS]


def test_names_are_unique():
    names = [check.name for _, check in CHECKS]
    assert len(names) == len(set(names)), sorted(n for n in names if names.count(n) > 1)


@pytest.mark.parametrize("family, check", CHECKS, ids=[check.name for _, check in CHECKS])
def test_entry_check(family, check, kind_worker):
    if check.kind == 0:
        outcome = refusal(check.call)
    else:
        answer = kind_worker(check.kind).run({"case": Call(outcome_in_worker, family, check.name)})["case"]
        assert "result" in answer, answer
        outcome = Outcome(**answer["result"])
    assert (outcome.error, outcome.lines) == (check.error, check.lines)
    assert not any(BARE in line for line in outcome.lines)
    assert outcome.unchanged, "an argument the call writes changed"
    assert [kernel for kernel in outcome.launched if kernel not in check.launches] == []
    # The lines after the first (the first, when it is the only one) name the operator's parameters as its
    # documents do, or as one of the system's fixed texts does.
    operator = check.call.operator
    names = PARAMETERS[operator] + list(TEXT_NAMES.get(operator, {}))
    said = outcome.lines[1:] or outcome.lines
    assert any(re.search(rf"(?<![\w.]){re.escape(name)}(?![\w(])", line) for name in names for line in said), \
        outcome.lines
