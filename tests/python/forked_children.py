"""What a child forked after the import runs: the work its parent does first, the child's report through a pipe
(os.fork, multiprocessing's fork method, a DataLoader worker), and the parent's function that the tests run in a new
interpreter (test_xpu_process.run_python). The module imports neither torch nor the runtime: each function does."""
import importlib
import json
import os
import signal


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


# PyTorch's autograd engine starts a thread for each device of a kind other than the CPU at the process's first
# backward, and a child forked after that refuses every backward. Torch alone presents no such device; with morvex
# imported, xpu is one. The parent imports torch or morvex and runs one backward, on CPU or xpu tensors, or none;
# then a child forked by os.fork and a DataLoader worker (fork method) each run a backward on CPU tensors (and on
# xpu tensors, with morvex) and report whether its gradient is right, or the refusal's first sentence.
AUTOGRAD_REFUSAL = "Unable to handle autograd's threading in combination with fork-based multiprocessing."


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


# Every thread of a child takes torch's thread count at its first parallel work. The parent imports morvex, sets
# torch's count where a case says so (torch.set_num_threads), and forks on its main thread; the child reports the
# count a new thread reads, the count read in an xpu backward (on autograd's thread for xpu), whether the xpu
# gradient of (a @ W) ** 2 for W has the bits of the CPU's, and its OMP_NUM_THREADS.
def threads_everywhere_in_the_child():
    import threading

    import torch
    counts = {}
    thread = threading.Thread(target=lambda: counts.update({"new thread": torch.get_num_threads()}))
    thread.start()
    thread.join()
    generator = torch.Generator().manual_seed(5)
    a, w = torch.randn(96, 512, generator=generator), torch.randn(512, 384, generator=generator)
    gradients = {}
    for device in ("cpu", "xpu"):
        weight = w.to(device, copy=True).requires_grad_()
        product = a.to(device) @ weight
        if device == "xpu":
            product.register_hook(lambda grad: counts.update({"xpu backward": torch.get_num_threads()}))
        (product ** 2).sum().backward()
        gradients[device] = weight.grad.cpu()
    return {**counts, "same gradients": torch.equal(gradients["xpu"], gradients["cpu"]),
            "OMP_NUM_THREADS": os.environ.get("OMP_NUM_THREADS")}


def threads_in_a_child(parent_threads):
    import torch
    importlib.import_module("morvex")
    if parent_threads:
        torch.set_num_threads(parent_threads)
    print(json.dumps(forked_report("main thread", threads_everywhere_in_the_child)))
