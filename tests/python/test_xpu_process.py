"""The XPU runtime across a process's life, each case in a fresh interpreter: settings refused at start,
fork while other threads allocate (checked mode and cached blocks), torch's parallel work in a child forked after
the import, a backward in a child forked after one in the parent, damage that is still unreported when the process
exits, reads past the end of a block with checked pages, and allocations the host cannot serve. Each interpreter
calls one function of this module, which imports torch and the runtime itself: the module imports neither."""
import importlib
import json
import os
import signal
import subprocess
import sys

import pytest

TESTS_DIRECTORY = os.path.dirname(os.path.abspath(__file__))


def run_python(function, *arguments, timeout=120, **settings):
    """Runs function(*arguments) of this module in a new interpreter with the XPU settings given (every other
    XPU_HOST_ variable removed); returns the finished process."""
    environment = {name: value for name, value in os.environ.items() if not name.startswith("XPU_HOST_")}
    environment.update({"XPU_HOST_THREADS": "4", **settings})
    call = (f"import sys; sys.path.insert(0, {TESTS_DIRECTORY!r}); import {__name__}; "
            f"{__name__}.{function.__name__}(*{arguments!r})")
    return subprocess.run([sys.executable, "-c", call], env=environment, capture_output=True, text=True,
                          timeout=timeout)


# ---------------------------------------------------------------- settings

# The runtime's own tests cover the parsing; these show that the refusal reaches Python.
REFUSED_SETTINGS = [
    ("XPU_HOST_THREADS", "abc", "from 1 to 1024"),
    ("XPU_HOST_THREADS", "1025", "from 1 to 1024"),
    ("XPU_HOST_STACK_KB", "8", "from 16 to 1048576"),
]


def settings_probe():
    import torch
    importlib.import_module("xpu_host")  # the XPU device
    try:
        torch.zeros(4, device="xpu")
        print("allocated")
    except RuntimeError as error:
        print("RuntimeError:", error)
    try:
        importlib.import_module("morvex")
        print("imported")
    except ImportError as error:
        print("ImportError:", error)


@pytest.mark.parametrize("variable, value, accepted", REFUSED_SETTINGS,
                         ids=[f"{variable}={value}" for variable, value, _ in REFUSED_SETTINGS])
def test_bad_runtime_settings_are_refused_at_start(variable, value, accepted):
    process = run_python(settings_probe, **{variable: value})
    reason = f'{variable} must be a whole number {accepted}, got "{value}"'
    assert process.stdout.splitlines() == [f"RuntimeError: the XPU runtime did not start: {reason}",
                                           f"ImportError: the XPU runtime did not start: {reason}"], process.stderr


@pytest.mark.parametrize("settings", [{"XPU_HOST_THREADS": "1", "XPU_HOST_STACK_KB": "16"}, {"XPU_HOST_THREADS": ""}],
                         ids=["smallest values", "empty means unset"])
def test_settings_in_range_start_the_runtime(settings):
    process = run_python(settings_probe, **settings)
    assert process.stdout.splitlines() == ["allocated", "imported"], process.stderr


# ---------------------------------------------------------------- the OpenMP team

# Kernels run on the OpenMP team of the submitting thread. A team smaller than XPU_HOST_THREADS (an OpenMP
# thread limit) must still run every work-group, and threads submitting at once each lead a team of their own
# while torch's matrix products use the main thread's (not under the thread limit, where the CPU's matrix
# library waits for threads it does not get).
def team_probe(products):
    import threading

    import torch
    import xpu_host

    def ids_written(size):
        output = torch.full((size,), -1, dtype=torch.int32, device="xpu")
        xpu_host._test_submit_kernel(output, 16)
        xpu_host.synchronize()
        return output.cpu().tolist() == list(range(size))

    results = []

    def submit():
        results.append(all(ids_written(16 * (64 + step)) for step in range(40)))

    threads = [threading.Thread(target=submit) for _ in range(3)]
    for thread in threads:
        thread.start()
    products = [torch.mm(torch.ones(256, 256), torch.ones(256, 256))[0, 0].item() for _ in range(products)]
    submit()
    for thread in threads:
        thread.join()
    print(results, set(products))


TEAMS = [(20, {"XPU_HOST_THREADS": "8"}), (0, {"XPU_HOST_THREADS": "8", "OMP_THREAD_LIMIT": "2"}),
         (20, {"XPU_HOST_THREADS": "1"})]


@pytest.mark.parametrize("products, settings", TEAMS, ids=["8 threads", "limit of 2", "one thread"])
def test_kernels_run_every_work_group_on_any_team(products, settings):
    process = run_python(team_probe, products, **settings)
    expected = "[True, True, True, True] " + ("{256.0}" if products else "set()")
    assert process.stdout.split("\n")[0] == expected, process.stdout + process.stderr


# ---------------------------------------------------------------- fork

def waited(pid, seconds):
    """The exit status of child `pid`, or "hung" where it has not ended within `seconds` (it is then killed)."""
    import time
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


# Four threads allocate and free XPU memory (PyTorch allocates with the interpreter lock released) while
# the main thread forks, in checked mode and with the cache of freed blocks; each child allocates, launches a kernel and synchronizes. A child that inherited
# a lock held by another thread would hang: it is killed after 10 seconds, and the attempts end there.
def fork_while_allocating():
    import threading
    import time

    import torch
    import xpu_host

    stop = threading.Event()

    def allocate_and_free(seed):
        tensors = [torch.empty(1 + (seed * 7919 + step * 104729) % 5000, device="xpu") for step in range(64)]
        for tensor in tensors[::8]:
            tensor.fill_(1.0)

    def churn(seed):
        while not stop.is_set():
            allocate_and_free(seed)

    def child():
        output = torch.zeros(64, dtype=torch.int32, device="xpu")
        xpu_host._test_submit_kernel(output, 16)
        xpu_host.synchronize()
        return 0 if output.cpu().tolist() == list(range(64)) else 2

    # PyTorch sets up its kernel tables on first use, under guards that a fork in the middle would leave
    # held: the operators are run once before any thread starts.
    allocate_and_free(0)
    child()
    threads = [threading.Thread(target=churn, args=(seed,)) for seed in range(4)]
    for thread in threads:
        thread.start()
    outcomes = []
    for attempt in range(100):
        time.sleep(0.002)
        pid = os.fork()
        if pid == 0:
            try:
                status = child()
            except BaseException:
                status = 3
            os._exit(status)
        outcomes.append(waited(pid, 10))
        if outcomes[-1] == "hung":
            break
    stop.set()
    for thread in threads:
        thread.join()
    xpu_host.synchronize()
    print(sum(outcome == 0 for outcome in outcomes), sorted(set(map(str, outcomes))))


@pytest.mark.parametrize("checked", ["1", "0"], ids=["checked mode", "cached blocks"])
def test_fork_while_threads_allocate(checked):
    process = run_python(fork_while_allocating, timeout=600, XPU_HOST_CHECKED=checked)
    assert process.returncode == 0, process.stderr
    assert process.stdout.split()[0] == "100", process.stdout + process.stderr


# torch's parallel work runs on the OpenMP team of the calling thread. The import starts the runtime's team on the
# importing thread, a thread's first kernel of more than one work-group starts one on that thread, and torch's own
# parallel work (a host-to-xpu copy, PyTorch's operators on xpu tensors) starts one on any thread, where
# XPU_HOST_THREADS is 1 too: a child forked on such a thread has none of the team's threads. The parent does the work
# a case names on a new Python thread and then on its main thread, each forking after it (the main thread by os.fork
# and by multiprocessing's fork method); each child runs torch's parallel work (element-wise, a reduction, a float32
# product) and reports its thread count and whether every result is right. A child that has not ended in 60 seconds
# is killed.
PARALLEL_SIZE = 1 << 22
FORKS = ["main thread", "multiprocessing", "new thread"]
# What the documents say of it.
FORK_SENTENCES = [
    ("README.md", "A child forked through Python after the import runs torch on one thread, as DataLoader's workers "
                  "do"),
    ("docs/operators.md", "where the fork goes through Python (`os.fork`, multiprocessing's fork method) the host "
                          "sets torch's threads to one in the child before it runs anything, whatever thread forked"),
]


def torch_parallel_work():
    """Whether torch's parallel operators give the values numpy computes: element-wise and a sum over PARALLEL_SIZE
    int64 elements, and a product of 256 × 256 float32 matrices of small integers (exact in float32)."""
    import numpy as np
    import torch
    numbers = np.arange(PARALLEL_SIZE, dtype=np.int64)
    rows, columns = np.meshgrid(np.arange(256), np.arange(256), indexing="ij")
    left, right = ((rows * 7 + columns) % 5).astype(np.float32), ((rows + columns * 3) % 7).astype(np.float32)
    x = torch.arange(PARALLEL_SIZE)
    return (torch.equal(x * 3 + 1, torch.from_numpy(numbers * 3 + 1))
            and x.sum().item() == PARALLEL_SIZE * (PARALLEL_SIZE - 1) // 2
            and torch.equal(torch.mm(torch.from_numpy(left), torch.from_numpy(right)),
                            torch.from_numpy((left.astype(np.float64) @ right.astype(np.float64)).astype(np.float32))))


def morvex_kernel():
    import morvex
    import torch
    out = morvex.rms_norm(torch.ones(64, device="xpu"), torch.ones(256, 64, device="xpu"), 1e-5)
    return torch.allclose(out.cpu(), torch.ones(256, 64))


def pytorchs_operators_on_xpu():
    """PyTorch's element-wise operators and a sum on PARALLEL_SIZE int64 elements on xpu, against numpy."""
    import numpy as np
    import torch
    x = torch.arange(PARALLEL_SIZE, device="xpu")
    return torch.equal((x * 3 + 1).cpu(), torch.from_numpy(np.arange(PARALLEL_SIZE, dtype=np.int64) * 3 + 1))


def host_to_xpu_copy():
    import numpy as np
    import torch
    numbers = np.arange(PARALLEL_SIZE, dtype=np.float32)
    return np.array_equal(torch.from_numpy(numbers).to("xpu").cpu().numpy(), numbers)


# (work the parent does before it forks, XPU_HOST_THREADS)
FORK_CASES = [
    ("nothing", lambda: True, "4"),
    ("torch's parallel work", torch_parallel_work, "4"),
    ("a morvex kernel", morvex_kernel, "4"),
    ("PyTorch's operators on xpu", pytorchs_operators_on_xpu, "4"),
    ("a host-to-xpu copy", host_to_xpu_copy, "1"),
]


def threads_and_parallel_work():
    import torch
    return {"threads": torch.get_num_threads(), "right": torch_parallel_work()}


def report_to(write_end, report):
    """In the child: writes what report() returns (or the exception it raises), and ends it."""
    try:
        reported = report()
    except BaseException as error:
        reported = repr(error)
    os.write(write_end, json.dumps(reported).encode())
    os._exit(0)


def forked_report(fork, report=threads_and_parallel_work):
    """What report() returns in a child forked on the calling thread, by multiprocessing's fork method where `fork` is
    "multiprocessing" and by os.fork otherwise, or the child's exit status where it wrote nothing ("hung" where it was
    killed)."""
    import multiprocessing
    read_end, write_end = os.pipe()
    if fork == "multiprocessing":
        child = multiprocessing.get_context("fork").Process(target=report_to, args=(write_end, report))
        child.start()
        child.join(60)
        if child.is_alive():
            child.kill()
            child.join()
        status = "hung" if child.exitcode == -signal.SIGKILL else child.exitcode
    else:
        pid = os.fork()
        if pid == 0:
            report_to(write_end, report)
        status = waited(pid, 60)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        written = pipe.read().decode()
    return json.loads(written) if status == 0 and written else status


def fork_after_the_import(case):
    import threading

    import torch
    importlib.import_module("morvex")  # starts the runtime's team on this thread
    work = next(row[1] for row in FORK_CASES if row[0] == case)
    reports = {}

    def work_then_fork(forks):
        assert work()
        reports.update({fork: forked_report(fork) for fork in forks})

    thread = threading.Thread(target=work_then_fork, args=(["new thread"],))
    thread.start()
    thread.join()
    work_then_fork(["main thread", "multiprocessing"])
    print(json.dumps({**reports, "parent": {"threads": torch.get_num_threads(), "right": torch_parallel_work()}}))


def flat_document(name):
    with open(os.path.join(os.path.dirname(os.path.dirname(TESTS_DIRECTORY)), name), encoding="utf-8") as text:
        return " ".join(text.read().split())


@pytest.mark.parametrize("case, threads", [(row[0], row[2]) for row in FORK_CASES], ids=[row[0] for row in FORK_CASES])
def test_a_child_forked_after_the_import_runs_torchs_parallel_work(case, threads):
    assert all(sentence in flat_document(name) for name, sentence in FORK_SENTENCES)
    process = run_python(fork_after_the_import, case, timeout=600, XPU_HOST_THREADS=threads, OMP_NUM_THREADS="4")
    assert process.returncode == 0, process.stderr
    # Every child runs torch on one thread, whatever thread forked it; the parent keeps its own count.
    assert json.loads(process.stdout) == {**{fork: {"threads": 1, "right": True} for fork in FORKS},
                                          "parent": {"threads": 4, "right": True}}, process.stdout + process.stderr


# PyTorch's autograd engine starts a thread for each device of a kind other than the CPU at the process's first
# backward, and a child forked after that refuses every backward. Torch alone presents no such device; with morvex
# imported, xpu is one. The parent imports torch or morvex and runs one backward, on CPU or xpu tensors, or none;
# then a child forked by os.fork and a DataLoader worker (fork method) each run a backward on CPU tensors (and on
# xpu tensors, with morvex) and report whether its gradient is right, or the refusal's first sentence.
AUTOGRAD_REFUSAL = "Unable to handle autograd's threading in combination with fork-based multiprocessing."
AUTOGRAD_SENTENCES = [
    ("README.md", f"makes every backward in a child forked after it raise RuntimeError (\"{AUTOGRAD_REFUSAL}\")"),
    ("docs/operators.md", f"every backward in a child forked after it, on CPU tensors as on xpu ones, raises "
                          f"RuntimeError (\"{AUTOGRAD_REFUSAL}\")"),
]


def gradient_or_refusal(device):
    """The backward of (x * 2).sum() on `device`: whether x.grad is 2 everywhere, or the first sentence of the
    RuntimeError it raises."""
    import torch
    x = torch.ones(3, device=device, requires_grad=True)
    try:
        (x * 2).sum().backward()
    except RuntimeError as error:
        return str(error).partition(". ")[0] + "."
    return x.grad.cpu().tolist() == [2.0] * 3


class Backwards:
    """A data set of one item: gradient_or_refusal(device) for each device, computed where the item is read."""

    def __init__(self, devices):
        self.devices = devices

    def __len__(self):
        return 1

    def __getitem__(self, index):
        return {device: gradient_or_refusal(device) for device in self.devices}


def backward_after_a_fork(imported, parent_device):
    import torch
    import torch.utils.data
    devices = ["cpu"] if imported == "torch" else ["cpu", "xpu"]
    if imported == "morvex":
        importlib.import_module("morvex")
    if parent_device:
        assert gradient_or_refusal(parent_device) is True
    by_os_fork = forked_report("os.fork", lambda: Backwards(devices)[0])
    # A worker that has not answered in 60 seconds is a RuntimeError of DataLoader's.
    loader = torch.utils.data.DataLoader(Backwards(devices), batch_size=None, num_workers=1,
                                         multiprocessing_context="fork", timeout=60)
    print(json.dumps({"os.fork": by_os_fork, "DataLoader": next(iter(loader))}))


# (imported, the parent's backward before the fork, whether the child's backward is refused)
AUTOGRAD_CASES = [
    ("torch", None, False),
    ("torch", "cpu", False),
    ("morvex", None, False),
    ("morvex", "cpu", True),
    ("morvex", "xpu", True),
]


@pytest.mark.parametrize("imported, parent_device, refused", AUTOGRAD_CASES,
                         ids=[f"{imported}, {device or 'no'} backward" for imported, device, _ in AUTOGRAD_CASES])
def test_a_backward_in_a_child_forked_after_one_in_the_parent(imported, parent_device, refused):
    assert all(sentence in flat_document(name) for name, sentence in AUTOGRAD_SENTENCES)
    process = run_python(backward_after_a_fork, imported, parent_device, timeout=600)
    assert process.returncode == 0, process.stderr
    devices = ["cpu"] if imported == "torch" else ["cpu", "xpu"]
    outcomes = {device: AUTOGRAD_REFUSAL if refused else True for device in devices}
    assert json.loads(process.stdout) == {"os.fork": outcomes, "DataLoader": outcomes}, process.stdout


# ---------------------------------------------------------------- damage at exit

EXIT_REPORT = "XPU checked mode: memory damage found at exit that no synchronize() reported:"

KEPT = []  # tensors that live until the interpreter exits


def damaged(elements):
    import torch
    import xpu_host
    tensor = torch.zeros(elements, dtype=torch.uint8, device="xpu")
    xpu_host._test_write_past_end(tensor)
    return tensor


def damage_reported_by_synchronize():
    import xpu_host
    KEPT.append(damaged(9))
    try:
        xpu_host.synchronize()
    except RuntimeError:
        pass


def no_damage():
    import torch
    importlib.import_module("xpu_host")  # the XPU device
    KEPT.append(torch.zeros(5, device="xpu"))


# (case, call made before the interpreter exits, damage reported at exit)
EXIT_CASES = [
    ("live block", lambda: KEPT.append(damaged(10)), "an allocation of 10 bytes was overwritten past its end"),
    ("freed block", lambda: damaged(12), "an allocation of 12 bytes was overwritten past its end"),
    ("reported by synchronize", damage_reported_by_synchronize, None),
    ("no damage", no_damage, None),
]


def before_exit(case):
    next(row[1] for row in EXIT_CASES if row[0] == case)()
    print("ran")


@pytest.mark.parametrize("checked", ["1", "2"], ids=["guard bytes", "guard bytes and pages"])
@pytest.mark.parametrize("case, reported", [(c[0], c[2]) for c in EXIT_CASES], ids=[c[0] for c in EXIT_CASES])
def test_damage_left_at_exit_is_reported(case, reported, checked):
    process = run_python(before_exit, case, XPU_HOST_CHECKED=checked)
    assert process.stdout == "ran\n", process.stderr
    if reported is None:
        assert (process.returncode, process.stderr) == (0, "")
        return
    assert process.returncode != 0
    assert process.stderr.splitlines() == [EXIT_REPORT, f"XPU memory outside {reported} (guard bytes damaged)"]


# ---------------------------------------------------------------- reads past the end

def read_past_end(elements):
    import ctypes
    import torch
    importlib.import_module("xpu_host")  # the XPU device
    tensor = torch.zeros(elements, dtype=torch.uint8, device="xpu")
    end = tensor.data_ptr() + elements
    print(ctypes.string_at(end - 1, 1) == b"\0", flush=True)
    ctypes.string_at(end + (-elements) % 64, 1)  # the first byte past the data rounded up to 64 bytes
    print("read past the end")


@pytest.mark.parametrize("elements", [10, 64, 5000])
@pytest.mark.parametrize("checked", ["1", "2"])
def test_checked_pages_fault_a_read_past_the_end(checked, elements):
    """With XPU_HOST_CHECKED=2 the data of a block, rounded up to 64 bytes, ends at a page without access."""
    process = run_python(read_past_end, elements, XPU_HOST_CHECKED=checked)
    if checked == "1":
        assert (process.returncode, process.stdout) == (0, "True\nread past the end\n"), process.stderr
    else:
        assert (process.returncode, process.stdout) == (-signal.SIGSEGV, "True\n"), process.stderr


# ---------------------------------------------------------------- allocations the host cannot serve

def refused_allocation():
    import torch
    importlib.import_module("xpu_host")  # the XPU device
    try:
        torch.empty(2 ** 50, dtype=torch.uint8, device="xpu")
    except RuntimeError as error:
        print(str(error).splitlines()[0])
    torch.empty(2 ** 10, device="xpu")  # the allocator still serves what fits
    print("served")


@pytest.mark.parametrize("checked", ["0", "1", "2"], ids=["unchecked", "checked", "checked with pages"])
def test_refused_allocation_names_its_size_and_device(checked):
    process = run_python(refused_allocation, XPU_HOST_CHECKED=checked)
    assert process.stdout.splitlines() == ["XPU out of memory: cannot allocate 1125899906842624 bytes on xpu:0",
                                           "served"], process.stderr
