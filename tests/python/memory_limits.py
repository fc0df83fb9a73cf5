"""What the tests of memory running out share: the settings of their worker processes, a call made under a limit
on the process's address space a little above what it holds, the calls whose launch grows the host runtime's
per-worker state, the CPU fallback's calls under a sweep of limits, and an import under a limit."""
import contextlib
import os
import resource
import subprocess
import sys
import threading

import torch
import torch.nn.functional as F

import morvex
import xpu_host

KIB, MIB = 2**10, 2**20
# Host memory of a mebibyte or more is mapped for each allocation and given back when it is freed (a fixed threshold
# of the C library's allocator), so that no freed memory serves an allocation within the limit.
SETTINGS = {"XPU_HOST_THREADS": "2", "OMP_NUM_THREADS": "1", "MALLOC_MMAP_THRESHOLD_": str(MIB)}


def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))


@contextlib.contextmanager
def limited(headroom_bytes):
    """The address space limited to `headroom_bytes` above what the process holds, for the block."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom_bytes, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def under_limit(headroom_mib, attempt):
    """attempt() with the address space limited to `headroom_mib` MiB above what the process holds: the exception's
    type name ("" when it returned) and its lines."""
    with limited(headroom_mib * MIB):
        try:
            attempt()
            return "", []
        except Exception as raised:
            return type(raised).__name__, str(raised).splitlines()


def q4_0_weight(n, k, generator):
    """A q4_0 weight of n rows of k and its dense form: random codes, scales 1/64."""
    codes = torch.randint(0, 256, (n * k // 2,), dtype=torch.uint8, generator=generator)
    scales = torch.full((n * k // 64,), 1 / 64, dtype=torch.float16)
    low, high = (codes & 15).reshape(-1, 32), (codes >> 4).reshape(-1, 32)
    dense = (torch.cat([low, high], dim=1).float() - 8).reshape(n, k) / 64
    return torch.cat([codes, scales.view(torch.uint8)]), dense


def operation(name):
    """(the call on xpu tensors, a function giving its result from torch on the CPU, the result's shape) for an
    operator whose launch grows the workers' state beyond what a small call leaves. The reference runs last:
    torch's own parallel work would prepare the threads."""
    generator = torch.Generator().manual_seed(3)
    if name == "batch_forward":
        weight, dense = q4_0_weight(1024, 1024, generator)
        x = torch.randn(8, 1024, generator=generator)
        xx, ww = x.to("xpu"), weight.to("xpu")
        return (lambda: morvex.batch_forward(xx, ww, 8, 1024, 1024, 2, 0)), (lambda: F.linear(x, dense)), (8, 1024)
    if name == "sdp":
        q, k, v = (torch.randn(1, 8, rows, 128, generator=generator) for rows in (1, 512, 512))
        qq, kk, vv = q.to("xpu"), k.to("xpu"), v.to("xpu")
        return ((lambda: morvex.sdp(qq, kk, vv, None)),
                (lambda: torch.softmax(q @ k.transpose(-1, -2) / 128 ** 0.5, -1) @ v), (1, 8, 1, 128))
    x, weight, bias = torch.randn(64, 4096, generator=generator), torch.randn(4096), torch.randn(4096)
    xx, ww, bb = x.to("xpu"), weight.to("xpu"), bias.to("xpu")
    return ((lambda: morvex.fused_layer_norm(xx, (4096,), ww, bb, 1e-5)),
            (lambda: F.layer_norm(x, (4096,), weight, bias, 1e-5)), (64, 4096))


def outcome(call):
    try:
        call()
        return ""
    except Exception as raised:
        return type(raised).__name__ + ": " + str(raised).splitlines()[0]


def launch_under_limit(name, headroom_kib, on_new_thread):
    """The call made with the address space limited to `headroom_kib` above what the process holds, after a small
    call of another shape (on a new Python thread, its first call), then the call again with the limit lifted
    against torch's result (within the batch route's float16 roundings)."""
    call, expected, shape = operation(name)
    morvex.rms_norm(torch.ones(32, device="xpu"), torch.ones(2, 32, device="xpu"), 1e-5)
    # Without checked mode a freed block of the result's size is kept for reuse: the call then has its result's
    # memory and runs its launch under the limit.
    torch.empty(shape, device="xpu")
    got, go = {}, threading.Event()

    def on_thread():
        go.wait()
        got["outcome"] = outcome(call)
    thread = threading.Thread(target=on_thread)
    if on_new_thread:
        thread.start()   # before the limit: the thread's own stack is the system's, not the call's
    with limited(headroom_kib * KIB):
        if on_new_thread:
            go.set()
            thread.join()
        else:
            got["outcome"] = outcome(call)
    after = call().cpu()
    return {"outcome": got.get("outcome", "the thread did not start"),
            "after": bool(torch.allclose(after, expected(), rtol=1e-2, atol=2e-2))}


def first_calls_at_once(name, headroom_kib, threads=16):
    """`threads` Python threads, started before the limit, make their first calls at once with the address space
    limited to `headroom_kib` above what the process holds, each thread ending after its call; then the call again
    on this thread with the limit lifted, against torch's result. The first calls' outcomes, without repeats."""
    call, expected, shape = operation(name)
    torch.empty(shape, device="xpu")
    outcomes, go = [None] * threads, threading.Event()

    def first_call(index):
        go.wait()
        outcomes[index] = outcome(call)
    started = [threading.Thread(target=first_call, args=(index,)) for index in range(threads)]
    for thread in started:
        thread.start()
    with limited(headroom_kib * KIB):
        go.set()
        for thread in started:
            thread.join()
    after = call().cpu()
    return {"outcomes": sorted(set(outcomes), key=str),
            "after": bool(torch.allclose(after, expected(), rtol=1e-2, atol=2e-2))}


def first_call_after_torchs_copy(headroom_kib):
    """A new Python thread, started before the limit, whose first call is rms_norm of bfloat16 rows, which copies them
    to float on torch's threads before its launch, made with the address space limited to `headroom_kib` above what
    the process holds: prints its outcome, where the process goes on. Outside checked mode the copies find freed
    blocks of their sizes kept for reuse."""
    weight = torch.ones(4096, dtype=torch.bfloat16, device="xpu")
    rows = torch.ones(64, 4096, dtype=torch.bfloat16, device="xpu")
    torch.empty(64, 4096, device="xpu"), torch.empty(4096, device="xpu")
    go, said = threading.Event(), []

    def first_call():
        go.wait()
        said.append(outcome(lambda: morvex.rms_norm(weight, rows, 1e-5)))
    thread = threading.Thread(target=first_call)
    thread.start()
    with limited(headroom_kib * KIB):
        go.set()
        thread.join()
    print(said[0])


# (allocation, whether a refusal of it reaches the host layer, which gives the cache back): PyTorch's CPU allocator
# registered for the CPU, C++ `new` (of the views' own objects, of C++ lists), the CPU copy through which the host layer
# writes and reads an XPU storage's bytes; the storages that PyTorch's Python constructors make (the legacy format's
# load, and so unpickling, makes one for each storage before it is restored to its device), those copied from them and
# the tensors made before the backend loaded take PyTorch's default CPU allocator itself, which calls the system past
# any registered allocator, and torch.from_file and share_memory_() map their memory themselves. Many small CPU tensors
# are not among them, though both their objects and their data reach it: where the data's allocation is refused first,
# PyTorch's error looks up a backtrace, which needs the memory there is not, and the process can end before the refusal
# reaches the registered allocator.
REACHED = {
    "8 MiB CPU tensor": True,
    "300,000 views": True,
    "C++ lists": True,
    "resize_ of a tensor made after the import": True,
    "storage.resize_() of a tensor's storage": True,
    "torch.load": True,
    "torch.save of an XPU tensor to a file": True,
    "torch.save of an XPU tensor to a file, legacy format": True,
    "pickle.dumps(XPU tensor)": True,
    "the legacy format's read into an XPU storage": True,
    "torch.load of an XPU tensor's file": True,
    "copy.deepcopy(XPU tensor)": True,
    "torch.UntypedStorage(n)": False,
    "typed storage": False,
    "storage.clone()": False,
    "storage.resize_()": False,
    "copy.deepcopy(tensor)": False,
    "torch.load of the legacy format": False,
    "resize_ of a tensor made before the import": False,
    "torch.load of an XPU tensor's file, legacy format": False,
    "pickle.loads of an XPU tensor": False,
    "torch.from_file(shared=False)": False,
    "share_memory_()": False,
}
# The error of a refusal that is not PyTorch's RuntimeError: unpickling makes the pickled bytes of each storage a
# Python object first.
RAISED_WHERE_REFUSED = {"pickle.loads of an XPU tensor": "MemoryError"}


def add_into_an_empty_out_under_limit():
    """torch.add(x, 1, out=out) with x of 32 MiB and an empty out, under a limit 16 MiB above what the process
    holds: what it raised (type and first line), the out's shape and storage bytes after it, and whether the same
    call once the limit is lifted gives the CPU's values."""
    x = torch.arange(8 * MIB, dtype=torch.float32).reshape(2048, 4096)
    on_xpu, out = x.to("xpu"), torch.empty(0, device="xpu")
    raised, lines = under_limit(16, lambda: torch.add(on_xpu, 1, out=out))
    kept = [list(out.shape), out.storage().nbytes()]
    torch.add(on_xpu, 1, out=out)
    return {"raised": raised, "first": lines[:1], "kept": kept, "after": torch.equal(out.cpu(), x + 1)}


FALLBACK_ROWS, FALLBACK_COLUMNS = 2048, 4096  # a float32 tensor of 32 MiB
FALLBACK_HEADROOMS_MIB = [0, 8, 24, 40, 56, 72, 88, 104, 136]


def fallback_given(name):
    """The case's tensors on the CPU: small integers, so that every sum below is exact in float32."""
    generator = torch.Generator().manual_seed(11)
    x = torch.randint(-8, 9, (FALLBACK_ROWS, FALLBACK_COLUMNS), generator=generator).float()
    if name.startswith("batch_norm"):
        return {"x": x.reshape(64, 16, 8192), "mean": torch.arange(16.0), "var": torch.arange(1.0, 17.0)}
    return {"x": x, "other": torch.randint(-8, 9, (FALLBACK_ROWS, FALLBACK_COLUMNS), generator=generator).float(),
            "rows": torch.randint(0, FALLBACK_ROWS, (FALLBACK_ROWS,), generator=generator), "mask": x > 0,
            "written": torch.randint(-8, 9, (FALLBACK_ROWS, FALLBACK_COLUMNS), generator=generator).float(),
            "empty": torch.empty(0), "empty long": torch.empty(0, dtype=torch.long),
            "empty int": torch.empty(0, dtype=torch.int32)}


# The CPU fallback's calls that test_fallback_memory.py makes under limits: (case, the call given the tensors), in-place
# forms, out= forms with out tensors written in place and others resized, kernels that write before they allocate
# (batch_norm's statistics, which its schema does not mark as written, and index_reduce's result), and new results.
FALLBACK_CASES = {
    "frexp, the mantissa written in place and the exponent resized":
        lambda t: torch.frexp(t["x"], out=(t["written"], t["empty int"])),
    "frexp, both resized": lambda t: torch.frexp(t["x"], out=(t["empty"], t["empty int"])),
    "batch_norm in training": lambda t: F.batch_norm(t["x"], t["mean"], t["var"], training=True),
    "sort into an out tensor written and one resized":
        lambda t: torch.sort(t["x"], 1, out=(t["written"], t["empty long"])),
    "topk, both out tensors resized": lambda t: torch.topk(t["x"], 1024, 1, out=(t["empty"], t["empty long"])),
    "cumsum into a resized out": lambda t: torch.cumsum(t["x"], 1, out=t["empty"]),
    "index_reduce_, written before its counts are made":
        lambda t: t["written"].index_reduce_(0, t["rows"], t["other"], "mean", include_self=False),
    "index_reduce into an out written before its counts are made":
        lambda t: torch.index_reduce(t["x"], 0, t["rows"], t["other"], "mean", include_self=False, out=t["written"]),
    "kthvalue into an out written and one resized":
        lambda t: torch.kthvalue(t["x"], 3, 1, out=(t["written"][:, 0], t["empty long"])),
    "where into a resized out": lambda t: torch.where(t["mask"], t["x"], t["other"], out=t["empty"]),
    "unique's results": lambda t: torch.unique(t["x"], return_inverse=True, return_counts=True),
}


def given_state(tensor):
    """What a call must leave as it was in a tensor it was given: its geometry, storage and elements."""
    return {"shape": list(tensor.shape), "strides": list(tensor.stride()), "offset": tensor.storage_offset(),
            "storage": [tensor.storage().data_ptr(), tensor.storage().nbytes()], "elements": tensor.cpu()}


def same_values(a, b):
    if isinstance(a, torch.Tensor):
        return isinstance(b, torch.Tensor) and a.dtype == b.dtype and a.shape == b.shape and torch.equal(a, b)
    if isinstance(a, (tuple, list)):
        return isinstance(b, (tuple, list)) and len(a) == len(b) and all(same_values(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same_values(a[key], b[key]) for key in a)
    return a == b


def on_the_cpu(value):
    if isinstance(value, torch.Tensor):
        return value.cpu()
    return [on_the_cpu(item) for item in value] if isinstance(value, (tuple, list)) else value


def refused_fallback_calls(name):
    """The case's call under each headroom, on tensors given anew each time: the headrooms where it raised something
    other than running out of memory, or changed a tensor it was given, or returned other than the CPU's result or
    tensors; and how many calls the memory refused and how many returned."""
    call = FALLBACK_CASES[name]
    cpu = fallback_given(name)
    expected = on_the_cpu(call(cpu))
    faults, refused, returned = [], 0, 0
    for headroom in FALLBACK_HEADROOMS_MIB:
        tensors = {key: tensor.to("xpu") for key, tensor in fallback_given(name).items()}
        before = {key: given_state(tensor) for key, tensor in tensors.items()}
        xpu_host.empty_cache()  # no freed block serves an allocation within the limit
        got = {}
        error, lines = under_limit(headroom, lambda: got.setdefault("result", call(tensors)))
        after = {key: given_state(tensor) for key, tensor in tensors.items()}
        if error == "OutOfMemoryError":
            refused += 1
            changed = [key for key in tensors if not same_values(before[key], after[key])]
            if changed:
                faults.append({"headroom": headroom, "changed": changed, "first": lines[:1]})
        elif error:
            faults.append({"headroom": headroom, "raised": error, "first": lines[:1]})
        else:
            returned += 1
            if not same_values(on_the_cpu(got["result"]), expected) or not all(
                    same_values(after[key]["elements"], cpu[key]) for key in tensors):
                faults.append({"headroom": headroom, "returned": "other than the CPU's"})
    return {"faults": faults, "refused some": refused > 0, "returned some": returned > 0}


# `import morvex` in a new interpreter under a limit `sys.argv[1]` bytes above what it holds once torch is imported.
IMPORT_UNDER_LIMIT = """
import resource, sys
import torch
with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (held + int(sys.argv[1]), resource.RLIM_INFINITY))
try:
    import morvex
    print("imported")
except (ImportError, MemoryError) as refusal:
    print(type(refusal).__name__)
"""


def import_outcome(headroom_bytes):
    """What the import printed under the headroom, or how its interpreter ended otherwise."""
    ran = subprocess.run([sys.executable, "-c", IMPORT_UNDER_LIMIT, str(headroom_bytes)], capture_output=True,
                         text=True, env=dict(os.environ, **SETTINGS), timeout=120)
    if ran.returncode < 0:
        return f"signal {-ran.returncode}: {ran.stderr.strip()[-300:]}"
    if ran.returncode != 0 or not ran.stdout.strip():
        return f"exit {ran.returncode}: {ran.stderr.strip()[-300:]}"
    return ran.stdout.strip().splitlines()[-1]
