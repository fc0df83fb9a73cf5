"""Runs tables of cases in a separate Python process that presents a given XPU device setting (device name,
device count) to morvex. The runtime reads those settings once, when it starts, so each setting needs a
process of its own; importing torch costs over a second, so one process serves every table of its setting.

A case is a Call: a function defined at the top level of a test module or test-support module, with arguments
that JSON carries. The worker imports the function's module (the tests directory is on its path) and calls
it; it answers per case {"result": <what the function returned>} or {"error": <type name>, "message": <text>}.
"""
import importlib
import json
import os
import subprocess
import sys
import tempfile

import pytest

_MARK = "@@gpu-kind-worker@@ "
TESTS_DIRECTORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Call(dict):
    """A case: function(*arguments, **keywords), run in the worker. Held as the function's module and name
    and the arguments, the form it travels in."""

    def __init__(self, function, *arguments, **keywords):
        name = function.__qualname__
        if "." in name or "<" in name:
            raise ValueError(f"{name} is not defined at the top level of its module: a worker cannot find it")
        if hasattr(function, "_pytestfixturefunction"):
            raise ValueError(f"{name} is a fixture, which a worker cannot call")
        super().__init__(module=function.__module__, function=name, arguments=list(arguments), keywords=keywords)


def recorded_names(call):
    """Runs `call` under the PyTorch profiler; returns the names of the records opened and the exception
    that `call` raised (None when it returned)."""
    import torch

    error = None
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU]) as profile:
        try:
            call()
        except Exception as exception:  # the caller inspects it
            error = exception
    return [event.name for event in profile.events()], error


def entry_outcome(record_name, call):
    """Whether `call` opened the record `record_name` (an entry opens it once its checks pass), and the
    first line of the message of the error it raised (None when it returned)."""
    names, error = recorded_names(call)
    message = None if error is None else str(error).splitlines()[0]
    return {"recorded": record_name in names, "message": message}


class WorkerDied(RuntimeError):
    pass


class Worker:
    """One worker process with the environment `settings` added to the current one."""

    def __init__(self, settings):
        environment = dict(os.environ)
        environment.update(settings)
        self.settings = settings
        self._stderr = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self._stderr,
            env=environment,
            text=True,
        )
        # {"imported": True} or {"imported": False, "error": ..., "message": ...}
        self.startup = self._receive()

    def run(self, cases):
        """Runs a table {case name: Call}; returns {case name: outcome}."""
        self.process.stdin.write(json.dumps(cases) + "\n")
        self.process.stdin.flush()
        return self._receive()

    def close(self):
        """Ends the worker; returns its exit status."""
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=60)
        self.process.stdout.close()
        self._stderr.close()
        return self.process.returncode

    def _receive(self):
        for line in self.process.stdout:
            if line.startswith(_MARK):
                return json.loads(line[len(_MARK):])
        status = self.process.wait(timeout=60)
        self._stderr.seek(0)
        raise WorkerDied(f"worker with {self.settings} ended with status {status}:\n{self._stderr.read()}")


# Workers kept alive at once in a test process: each holds torch and what its cases left allocated, and a
# session meets dozens of settings, so the least recently used one ends when another would start.
LIVE_WORKERS = 3


@pytest.fixture(scope="session")
def gpu_kind_worker():
    """gpu_kind_worker(settings) -> the Worker for that environment setting, started on first use and again after
    a case ended it."""
    workers = {}  # in order of last use

    def worker(settings):
        key = tuple(sorted(settings.items()))
        if key in workers and workers[key].process.poll() is not None:
            workers.pop(key).close()  # it died of a case: the next case gets a new one
        if key in workers:
            workers[key] = workers.pop(key)
        else:
            while len(workers) >= LIVE_WORKERS:
                workers.pop(next(iter(workers))).close()
            workers[key] = Worker(settings)
        return workers[key]

    yield worker
    for started in workers.values():
        started.close()


def _outcome(case):
    try:
        function = getattr(importlib.import_module(case["module"]), case["function"])
        return {"result": function(*case["arguments"], **case["keywords"])}
    except (Exception, pytest.fail.Exception) as error:  # a failed check of a case is its outcome too
        return {"error": type(error).__name__, "message": str(error)}


def _serve():
    sys.path.insert(0, TESTS_DIRECTORY)
    status = {"imported": True}
    try:
        for module in ("torch", "morvex"):
            importlib.import_module(module)
    except Exception as error:
        status = {"imported": False, "error": type(error).__name__, "message": str(error)}
    print(_MARK + json.dumps(status), flush=True)
    for line in sys.stdin:
        results = {name: _outcome(case) for name, case in json.loads(line).items()}
        print(_MARK + json.dumps(results, default=repr), flush=True)


if __name__ == "__main__":
    _serve()
