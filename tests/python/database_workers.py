"""Worker processes for PyTorch's databases on xpu against the CPU (operator_database.py, module_database.py): a
database module run as a script serves its entries' checks one at a time, and a test shards the database over
workers, so that an entry that ends its worker or runs past its time is a failure naming the entry and the check it
was in, and a new worker takes the rest of the shard.

The protocol: the worker sends one line, its mark and a JSON message, for each message: first the count of entries;
then for each entry index read from standard input, one line, the entry's name as it starts, each check's as it
starts, and the entry's report (a dict with "name", "differences" and "explained", the counts of the documented
exceptions that allowed a difference)."""
import importlib
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import warnings

# torch and the host device on one thread each: the shards share the machine with the other tests.
WORKER_SETTINGS = {"OMP_NUM_THREADS": "1", "XPU_HOST_THREADS": "1"}


def serve(mark, count, name_of, check):
    """The worker: count() entries; name_of(index) names one; check(index, announce) gives its report, telling
    announce(text) of each check as it starts."""
    importlib.import_module("xpu_host")  # the XPU device in torch
    warnings.simplefilter("ignore")  # but within each call (operator_database.call)
    send = lambda message: print(mark + json.dumps(message), flush=True)
    send({"entries": count()})
    for line in sys.stdin:
        index = int(line)
        send({"checking": name_of(index)})
        send(check(index, lambda text: send({"at": text})))


class WorkerEnded(RuntimeError):
    pass


class Worker:
    """A process running the database module `script`: check(index) gives entry `index`'s report."""

    def __init__(self, script, mark, seconds_per_entry):
        self.mark, self.seconds = mark.encode(), seconds_per_entry
        self._stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen([sys.executable, os.path.abspath(script)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self._stderr,
                                        env=dict(os.environ, **WORKER_SETTINGS))
        self._pending = b""
        self.entries = self._receive(time.monotonic() + self.seconds)["entries"]

    def check(self, index):
        """Entry `index`'s report, or its name and how the worker ended, in which of its checks."""
        self.process.stdin.write(f"{index}\n".encode())
        self.process.stdin.flush()
        deadline = time.monotonic() + self.seconds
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
                if line.startswith(self.mark):
                    return json.loads(line[len(self.mark):])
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
            ending = f"took more than {self.seconds} s" if chunk is None else f"ended with status {status}"
            raise WorkerEnded(f"the worker {ending}:\n{errors}")


def shard_reports(script, mark, seconds_per_entry, shard, shards):
    """The reports of the entries of one shard (every shards-th from `shard` on), an ended worker's included."""
    reports = []
    worker = Worker(script, mark, seconds_per_entry)
    try:
        for index in range(shard, worker.entries, shards):
            reports.append(worker.check(index))
            if "ended" in reports[-1]:
                worker.close()
                worker = Worker(script, mark, seconds_per_entry)
    finally:
        worker.close()
    return reports


def failures(report, exceptions, always_met):
    """What the report shows to be wrong: an ended worker, differences no exception allows, and exceptions of
    `always_met` (names in `exceptions`) that every run meets but this one did not."""
    if "ended" in report:
        return [f"{report['name']}: {report['ended']}"]
    found = [f"{report['name']} ({difference['check']}, {difference['dtype']}): {difference['aspect']}: "
             f"{difference['detail']}" for difference in report["differences"]]
    for name in sorted(always_met):
        if report["name"] in exceptions[name].ops and name not in report["explained"]:
            found.append(f"{report['name']}: the exception {name!r} no longer holds")
    return found


def shard_failures(database, seconds_per_entry, shard, shards):
    """The failures (failures()) of one shard of `database`, a database module with its MARK, EXCEPTIONS and
    ALWAYS_MET."""
    reports = shard_reports(database.__file__, database.MARK, seconds_per_entry, shard, shards)
    if not reports:
        return [f"shard {shard} of {shards} has no entries"]
    return [failure for report in reports for failure in failures(report, database.EXCEPTIONS, database.ALWAYS_MET)]
