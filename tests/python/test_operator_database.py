"""PyTorch's operator database on the xpu device against the CPU: every operator of op_db, its sample inputs in five
element types, each call compared with the CPU's (operator_database.py has the checks and EXCEPTIONS, the table of
documented differences with their reasons). The operators run in worker processes, one at a time: each shard of
op_db is a test case with a worker of its own, an operator that ends its worker or runs past its time is a
failure, reported with the check it was in, and a new worker takes the rest of the shard."""
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import operator_database

torch = pytest.importorskip("torch")
pytest.importorskip("xpu_host")

SHARDS = 16
SECONDS_PER_OPERATOR = 300
# torch and the host device on one thread each: the shards share the machine with the other tests.
WORKER_SETTINGS = {"OMP_NUM_THREADS": "1", "XPU_HOST_THREADS": "1"}


class WorkerEnded(RuntimeError):
    pass


class Worker:
    """A process running operator_database.py: check(index) gives op_db[index]'s report."""

    def __init__(self):
        self._stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen([sys.executable, os.path.abspath(operator_database.__file__)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr,
                                        env=dict(os.environ, **WORKER_SETTINGS))
        self._pending = b""
        self.operators = self._receive(time.monotonic() + SECONDS_PER_OPERATOR)["operators"]

    def check(self, index):
        """op_db[index]'s report, or its name and how the worker ended, in which of its checks."""
        self.process.stdin.write(f"{index}\n".encode())
        self.process.stdin.flush()
        deadline = time.monotonic() + SECONDS_PER_OPERATOR
        name = self._receive(deadline)["checking"]
        at = "before its first check"
        try:
            while True:
                message = self._receive(deadline)
                if "at" not in message:
                    return message
                at = message["at"]
        except WorkerEnded as ended:
            return {"name": name, "ended": f"in {at}, {ended}", "differences": [], "explained": {}}

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=60)
        self.process.stdout.close()
        self._stderr.close()

    def _receive(self, deadline):
        """The next message, or WorkerEnded where the worker exits or the monotonic clock passes `deadline`."""
        while True:
            line, newline, rest = self._pending.partition(b"\n")
            if newline:
                self._pending = rest
                if line.startswith(operator_database.MARK.encode()):
                    return json.loads(line[len(operator_database.MARK):])
                continue
            left = deadline - time.monotonic()
            ready = select.select([self.process.stdout], [], [], max(left, 0))[0]
            chunk = os.read(self.process.stdout.fileno(), 1 << 16) if ready else None
            if chunk:
                self._pending += chunk
                continue
            if chunk is None:
                self.process.send_signal(signal.SIGKILL)
            status = self.process.wait(timeout=60)
            self._stderr.seek(0)
            errors = self._stderr.read().decode(errors="replace")[-3000:]
            ending = f"took more than {SECONDS_PER_OPERATOR} s" if chunk is None else f"ended with status {status}"
            raise WorkerEnded(f"the worker {ending}:\n{errors}")


def shard_reports(shard):
    """The reports of the operators of one shard (every SHARDS-th from `shard` on), an ended worker's included."""
    reports = []
    worker = Worker()
    try:
        for index in range(shard, worker.operators, SHARDS):
            reports.append(worker.check(index))
            if "ended" in reports[-1]:
                worker.close()
                worker = Worker()
    finally:
        worker.close()
    return reports


def failures(report):
    """What the report shows to be wrong: an ended worker, differences no exception allows, and exceptions that
    every run meets but this one did not."""
    if "ended" in report:
        return [f"{report['name']}: {report['ended']}"]
    found = [f"{report['name']} ({difference['check']}, {difference['dtype']}): {difference['aspect']}: "
             f"{difference['detail']}" for difference in report["differences"]]
    for name in operator_database.ALWAYS_MET:
        if report["name"] in operator_database.EXCEPTIONS[name].ops and name not in report["explained"]:
            found.append(f"{report['name']}: the exception {name!r} no longer holds")
    return found


@pytest.mark.blas
@pytest.mark.parametrize("shard", range(SHARDS))
def test_operator_database_on_xpu_does_what_it_does_on_the_cpu(shard):
    reports = shard_reports(shard)
    assert reports
    found = [failure for report in reports for failure in failures(report)]
    assert not found, f"{len(found)} failures:\n" + "\n".join(found[:200])


# What the CPU's run of each check gives, for an operator that takes it: it returns for some sample, or raises an
# error that starts so for every sample. A check whose own code raised alike on both devices would compare nothing.
RETURNS = None
CHECK_OUTCOMES = {
    "mul": {"function": RETURNS, "in-place": RETURNS, "in-place on a view": RETURNS, "out": RETURNS,
            "out empty": RETURNS, "out view": RETURNS,
            **{check: "mul(): functions with out=... arguments don't support automatic differentiation"
               for check in operator_database.OUTS_REQUIRING_GRAD},
            "out, a dual tensor": "Trying to use forward AD with mul_out that does not support it",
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
    "nanmean": {"out, a leaf requiring grad": "a view of a leaf Variable that requires grad is being used in an "
                                              "in-place operation",
                "out, a non-leaf requiring grad": RETURNS,
                "out, a view of a leaf requiring grad": "a view of a leaf Variable that requires grad is being used "
                                                        "in an in-place operation",
                "out, a dual tensor": RETURNS, "out, an input requiring grad": RETURNS},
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
