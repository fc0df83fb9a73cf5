"""The XPU runtime across a process's life, each case in a fresh interpreter: settings refused at start,
fork while other threads allocate (checked mode and cached blocks), torch's parallel work in a child forked after
the import, a backward in a child forked after one in the parent, damage that is still unreported when the process
exits, reads past the end of a block with checked pages, allocations the host cannot serve, and forks while other
threads run products on xpu. Each interpreter calls one function of this module, which imports torch and the
runtime itself: the module imports neither."""
import importlib
import json
import os
import signal
import subprocess
import sys

import pytest

from forked_children import (AUTOGRAD_REFUSAL, FORK_CASES, FORKS, backward_after_a_fork,
                             fork_after_the_import, forked_report, gradient_or_refusal, threads_in_a_child, waited)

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

# The runtime's own tests cover the parsing; these show that the refusal reaches Python. A setting set but empty
# is refused as any other value outside what it takes, and XPU_HOST_CHECKED takes 0, 1 and 2 alone.
REFUSED_SETTINGS = [
    ("XPU_HOST_THREADS", "abc", "a whole number from 1 to 1024"),
    ("XPU_HOST_THREADS", "1025", "a whole number from 1 to 1024"),
    ("XPU_HOST_STACK_KB", "8", "a whole number from 16 to 1048576"),
    ("XPU_HOST_THREADS", "", "a whole number from 1 to 1024"),
    ("XPU_HOST_STACK_KB", "", "a whole number from 16 to 1048576"),
    ("XPU_HOST_MAX_WORK_GROUP_SIZE", "", "a whole number from 1 to 4096"),
    ("XPU_HOST_DEVICE_COUNT", "", "a whole number from 0 to 64"),
    ("XPU_HOST_CHECKED", "3", "0, 1 or 2"),
    ("XPU_HOST_CHECKED", "yes", "0, 1 or 2"),
    ("XPU_HOST_CHECKED", "", "0, 1 or 2"),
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
    reason = f'{variable} must be {accepted}, got "{value}"'
    assert process.stdout.splitlines() == [f"RuntimeError: the XPU runtime did not start: {reason}",
                                           f"ImportError: the XPU runtime did not start: {reason}"], process.stderr


@pytest.mark.parametrize("settings", [{"XPU_HOST_THREADS": "1", "XPU_HOST_STACK_KB": "16", "XPU_HOST_CHECKED": "0"},
                                      {"XPU_HOST_CHECKED": "2"}],
                         ids=["smallest values", "checked mode 2"])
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


# A child forked after the import, after the work each case names, on each thread that forks (forked_children.py).
@pytest.mark.parametrize("case, threads", [(row[0], row[2]) for row in FORK_CASES], ids=[row[0] for row in FORK_CASES])
def test_a_child_forked_after_the_import_runs_torchs_parallel_work(case, threads):
    process = run_python(fork_after_the_import, case, timeout=600, XPU_HOST_THREADS=threads, OMP_NUM_THREADS="4")
    assert process.returncode == 0, process.stderr
    # Every child runs torch on one thread, whatever thread forked it; the parent keeps its own count.
    assert json.loads(process.stdout) == {**{fork: {"threads": 1, "right": True} for fork in FORKS},
                                          "parent": {"threads": 4, "right": True}}, process.stdout + process.stderr


# Every thread of a forked child runs torch on one thread (forked_children.py), where the parent kept torch's default
# count (OMP_NUM_THREADS=4) and where it set one.
@pytest.mark.parametrize("parent_threads", [0, 3], ids=["default count", "torch.set_num_threads(3)"])
def test_every_thread_of_a_forked_child_runs_torch_on_one_thread(parent_threads):
    process = run_python(threads_in_a_child, parent_threads, timeout=600, OMP_NUM_THREADS="4")
    assert process.returncode == 0, process.stderr
    assert json.loads(process.stdout) == {"new thread": 1, "xpu backward": 1, "same gradients": True,
                                          "OMP_NUM_THREADS": "1"}, process.stdout + process.stderr


# A backward in a child forked after one in the parent (forked_children.py): (imported, the parent's backward before
# the fork, whether the child's backward is refused).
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
    process = run_python(backward_after_a_fork, imported, parent_device, timeout=600)
    assert process.returncode == 0, process.stderr
    devices = ["cpu"] if imported == "torch" else ["cpu", "xpu"]
    outcomes = {device: AUTOGRAD_REFUSAL if refused else True for device in devices}
    assert json.loads(process.stdout) == {"os.fork": outcomes, "DataLoader": outcomes}, process.stdout


# ---------------------------------------------------------------- a backward before the import

# PyTorch's autograd engine makes a queue and a thread for each device of a kind other than the CPU at the
# process's first backward, for the devices registered then. A backward on CPU tensors runs before the import (or
# none does); then, on each XPU device, a backward and torch.autograd.grad through an xpu tensor whose hook notes the
# thread it runs on; and a child forked after them runs one more, which the engine refuses as after any backward with
# xpu present. The interpreter must then exit.
def backward_before_the_import(backward_first):
    import threading

    import torch
    if backward_first:
        x = torch.ones(3, requires_grad=True)
        (x * 2).sum().backward()
    importlib.import_module("morvex")
    report = {}
    for index in range(2):
        threads = set()
        leaf = torch.full((3,), 2.0, device=f"xpu:{index}", requires_grad=True)
        for how in ("backward", "autograd.grad"):
            product = leaf * leaf
            product.register_hook(lambda grad: threads.add(threading.get_ident()))
            if how == "backward":
                product.sum().backward()
                gradient = leaf.grad
            else:
                gradient, = torch.autograd.grad(product.sum(), leaf)
            report[f"xpu:{index} {how}"] = (str(gradient.device), gradient.cpu().tolist())
        report[f"xpu:{index} threads"] = "main" if threads == {threading.get_ident()} else len(threads)
    report["child"] = forked_report("os.fork", lambda: gradient_or_refusal("xpu"))
    print(json.dumps(report))


@pytest.mark.parametrize("backward_first", [True, False], ids=["a backward before the import", "none"])
def test_xpu_backwards_run_after_a_backward_before_the_import(backward_first):
    process = run_python(backward_before_the_import, backward_first, timeout=600, XPU_HOST_DEVICE_COUNT="2")
    # Two devices, so that a queue made for only the first would not do.
    assert process.returncode == 0, process.stderr
    expected = {}
    for index in range(2):
        for how in ("backward", "autograd.grad"):
            expected[f"xpu:{index} {how}"] = [f"xpu:{index}", [4.0] * 3]
        expected[f"xpu:{index} threads"] = 1  # the engine's thread for the device, not the calling one
    assert json.loads(process.stdout) == {**expected, "child": AUTOGRAD_REFUSAL}, process.stdout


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


# ---------------------------------------------------------------- fork while products run

# As a fork begins, the CPU's matrix library gives back the buffers of its threaded products (a fork handler of its
# own), whatever thread runs one, and may hand them out again while that product still uses them. A fork waits for
# the CPU kernels running on XPU memory to end, and those that start meanwhile wait for the fork.

# Products of small integers (exact in float32) on xpu, each a thread's first: six new threads each round, for
# `seconds`, on three cores, while three threads fork (children that exit at once) and two others run F.linear over
# xpu tensors. Prints whether rounds were made, every child exited with status 0, and the products whose bits differ
# from the float64 product's. A thread's first product starts its OpenMP team, whose threads take long to start: a
# fork that begins meanwhile gives back the buffers they are to take, and one of them may take a buffer that another
# thread of the team is using.
def products_while_threads_fork(seconds):
    import threading
    import time
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:3])  # before the matrix library counts the cores
    import torch
    importlib.import_module("xpu_host")  # the XPU device

    generator = torch.Generator().manual_seed(0)
    squares = [torch.randint(-2, 3, (96, 96), generator=generator).float() for _ in range(6)]
    exact = [(square.double() @ square.double()).float() for square in squares]
    square_on_xpu = [square.to("xpu") for square in squares]
    rows = torch.randint(-2, 3, (4, 512), generator=generator)
    weight = torch.randint(-2, 3, (1024, 512), generator=generator)
    linear_exact = torch.nn.functional.linear(rows.double(), weight.double()).float()
    rows_on_xpu, weight_on_xpu = rows.float().to("xpu"), weight.float().to("xpu")
    wrong = []
    children_failed = []
    stop = threading.Event()

    def fork():
        while not stop.is_set():
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            _, status = os.waitpid(pid, 0)  # at once, so that the next fork follows closely
            if os.waitstatus_to_exitcode(status) != 0:
                children_failed.append(True)

    def linear():
        while not stop.is_set():
            if not torch.equal(torch.nn.functional.linear(rows_on_xpu, weight_on_xpu).cpu(), linear_exact):
                wrong.append("F.linear")

    def product(index):
        if not torch.equal((square_on_xpu[index] @ square_on_xpu[index]).cpu(), exact[index]):
            wrong.append(f"square {index}")

    others = [threading.Thread(target=fork) for _ in range(3)] + [threading.Thread(target=linear) for _ in range(2)]
    for thread in others:
        thread.start()
    rounds = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        threads = [threading.Thread(target=product, args=(index,)) for index in range(len(squares))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        rounds += 1
    stop.set()
    for thread in others:
        thread.join()
    print(json.dumps({"rounds made": rounds > 0, "children exited": not children_failed,
                      "wrong": sorted(set(wrong))}))


def test_products_on_xpu_keep_their_bits_while_threads_fork():
    process = run_python(products_while_threads_fork, 3, XPU_HOST_THREADS="3", OMP_NUM_THREADS="3")
    assert process.returncode == 0, process.stderr
    assert json.loads(process.stdout) == {"rounds made": True, "children exited": True, "wrong": []}, process.stdout


# A product of ones of `size` × `size` (every element `size`) on another thread, and a fork as soon as the product
# has written its first element (NaN until then): the child finds the product whole in its copy of the memory, which
# it reads itself. Prints the child's exit status (0: whole) and whether the parent's product is whole too.
def fork_during_a_product(size):
    import ctypes
    import threading
    import numpy as np
    import torch
    importlib.import_module("xpu_host")  # the XPU device

    ones = torch.ones(size, size, device="xpu")
    product = torch.full((size, size), float("nan"), device="xpu")
    first = ctypes.c_float.from_address(product.data_ptr())
    thread = threading.Thread(target=torch.mm, args=(ones, ones), kwargs={"out": product})
    thread.start()
    while first.value != first.value and thread.is_alive():
        pass
    pid = os.fork()
    if pid == 0:
        memory = np.frombuffer(ctypes.string_at(product.data_ptr(), size * size * 4), dtype=np.float32)
        os._exit(0 if (memory == size).all() else 1)
    status = waited(pid, 60)
    thread.join()
    print(json.dumps([status, torch.equal(product.cpu(), torch.full((size, size), float(size)))]))


def test_a_fork_waits_for_a_product_on_xpu():
    process = run_python(fork_during_a_product, 2048, XPU_HOST_THREADS="3", OMP_NUM_THREADS="3")
    assert process.returncode == 0, process.stderr
    assert json.loads(process.stdout) == [0, True], process.stdout
