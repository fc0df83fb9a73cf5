"""PyTorch's operator database on the xpu device against the CPU: every operator of op_db, its sample inputs in five
element types, each call compared with the CPU's (operator_database.py has the checks and EXCEPTIONS, the table of
documented differences with their reasons). The operators run in worker processes, one at a time: each shard of
op_db is a test case with a worker of its own (database_workers.py): an operator that ends its worker or runs past
its time is a failure, reported with the check it was in."""
import pytest

import database_workers
import operator_database

torch = pytest.importorskip("torch")
pytest.importorskip("xpu_host")

SHARDS = 16
SECONDS_PER_OPERATOR = 300


@pytest.mark.blas
@pytest.mark.parametrize("shard", range(SHARDS))
def test_operator_database_on_xpu_does_what_it_does_on_the_cpu(shard):
    found = database_workers.shard_failures(operator_database, SECONDS_PER_OPERATOR, shard, SHARDS)
    assert not found, f"{len(found)} failures:\n" + "\n".join(found[:200])


# What the CPU's run of each check gives, for an operator that takes it: it returns for some sample, or raises an
# error that starts so for every sample. A check whose own code raised alike on both devices would compare nothing.
RETURNS = None


def plainly_and_under_a_mode(outcomes):
    """The checks of out tensors with autograd state, which run plainly and under a dispatch mode."""
    return {check + between: outcome for check, outcome in outcomes.items()
            for between in ("", operator_database.UNDER_A_MODE)}


CHECK_OUTCOMES = {
    "mul": {"function": RETURNS, "in-place": RETURNS, "in-place on a view": RETURNS, "out": RETURNS,
            "out empty": RETURNS, "out view": RETURNS,
            **plainly_and_under_a_mode({
                **{check: "mul(): functions with out=... arguments don't support automatic differentiation"
                   for check in operator_database.OUTS_REQUIRING_GRAD},
                "out, a dual tensor": "Trying to use forward AD with mul_out that does not support it"}),
            "out saved for backward, then overwritten": "one of the variables needed for gradient computation has "
                                                        "been modified by an inplace operation",
            "forward AD, the input dual": RETURNS, "forward AD, every argument dual": RETURNS, "backward": RETURNS,
            "backward, strided inputs": RETURNS,
            "in-place on a leaf that requires grad": "a leaf Variable that requires grad is being used in an "
                                                     "in-place operation",
            "in-place on a view of a leaf that requires grad": "a view of a leaf Variable that requires grad is "
                                                               "being used in an in-place operation",
            "in-place on a view, backward": RETURNS,
            "out, an input requiring grad": "mul(): functions with out=... arguments don't support automatic "
                                            "differentiation"},
    # nanmean's out= form is a composite: the out tensor's history and tangent record its overwriting.
    "nanmean": {**plainly_and_under_a_mode({
        "out, a leaf requiring grad": "a view of a leaf Variable that requires grad is being used in an in-place "
                                      "operation",
        "out, a non-leaf requiring grad": RETURNS,
        "out, a view of a leaf requiring grad": "a view of a leaf Variable that requires grad is being used in an "
                                                "in-place operation",
        "out, a dual tensor": RETURNS}), "out, an input requiring grad": RETURNS},
    "quantile": {"out, an input requiring grad": RETURNS},
}


@pytest.mark.parametrize("name", CHECK_OUTCOMES)
def test_every_check_runs_the_operator(name):
    outcomes = {}

    class Recorded(operator_database.Operator):
        def check(self, variant, check_name, *arguments, **keywords):
            cpu_run = super().check(variant, check_name, *arguments, **keywords)
            error = cpu_run.outcome[1]
            outcomes.setdefault(check_name, set()).add(None if error is None else str(error))
            return cpu_run

    op = next(op for op in operator_database.operators() if operator_database.full_name(op) == name)
    checked = Recorded(op)
    for sample in operator_database.paired_samples(op, torch.float32, 0)[:2]:
        checked.sample(sample, torch.float32, 0)
    for sample in operator_database.paired_samples(op, torch.float32, 0, requires_grad=True)[:2]:
        checked.grad_sample(sample, torch.float32, 0)
    for check_name, expected in CHECK_OUTCOMES[name].items():
        if expected is RETURNS:
            assert RETURNS in outcomes[check_name], (check_name, outcomes[check_name])
        else:
            assert all(error is not None and error.startswith(expected) for error in outcomes[check_name]), (
                check_name, outcomes[check_name])
    assert checked.report["differences"] == []
