"""XPU memory without checked mode comes from a cache of freed blocks: a freed block serves the next request of
its size class, never while a tensor still owns it; the cache keeps at most XPU_HOST_CACHE_MB mebibytes;
empty_cache() gives the cached blocks back, and so does the system refusing a block, a CPU tensor, C++ `new` or the
runtime's own memory, after which freed memory serves the next XPU or host allocation as without the cache, however
many threads were refused at once (the allocations that the host layer cannot reach named); threads allocating at
once never share a block; and the operators write every element of what they allocate, so blocks
holding old bytes change no result.
Each case runs in a fresh interpreter with its own settings; the module imports neither torch nor the
runtime."""
import importlib
import os
import subprocess
import sys

import pytest

TESTS_DIRECTORY = os.path.dirname(os.path.abspath(__file__))
MEBIBYTE = 1 << 20


def run_python(function, *arguments, timeout=300, **settings):
    """Runs function(*arguments) of this module in a new interpreter without checked mode and with the XPU
    settings given (every other XPU_HOST_ variable removed); returns its standard output's lines."""
    environment = {name: value for name, value in os.environ.items() if not name.startswith("XPU_HOST_")}
    environment.update({"XPU_HOST_THREADS": "4", "XPU_HOST_CHECKED": "0", **settings})
    call = (f"import sys; sys.path.insert(0, {TESTS_DIRECTORY!r}); import {__name__}; "
            f"{__name__}.{function.__name__}(*{arguments!r})")
    process = subprocess.run([sys.executable, "-c", call], env=environment, capture_output=True, text=True,
                             timeout=timeout)
    assert process.returncode == 0, process.stderr
    return process.stdout.splitlines()


# ---------------------------------------------------------------- reuse, ownership, limit

def block(mebibytes):
    import torch
    importlib.import_module("xpu_host")  # the XPU device
    return torch.empty(mebibytes * MEBIBYTE, dtype=torch.uint8, device="xpu")


def statistics():
    import xpu_host
    stats = xpu_host.memory_stats()
    return stats["allocated_bytes"] // MEBIBYTE, stats["cached_bytes"] // MEBIBYTE


def freed_block_is_reused():
    first = block(2)
    address = first.data_ptr()
    print(statistics())
    del first
    print(statistics())
    again = block(2)
    print(again.data_ptr() == address, statistics())


def view_keeps_its_block():
    whole = block(2)
    whole.fill_(7)
    view = whole[MEBIBYTE:]
    address = whole.data_ptr()
    del whole
    print(statistics())
    others = [block(2) for _ in range(3)]
    for tensor in others:
        tensor.fill_(9)
    del tensor
    print(address in [other.data_ptr() for other in others], bool((view.cpu() == 7).all()))
    del others
    del view
    print(statistics())
    print(block(2).data_ptr() == address)


def limit_releases_oldest_blocks():
    import xpu_host
    first, second, third = block(1), block(1), block(1)
    addresses = [first.data_ptr(), second.data_ptr(), third.data_ptr()]
    del first, second, third
    print(statistics(), xpu_host.memory_stats()["cache_limit_bytes"] // MEBIBYTE)
    # The two blocks cached are the two freed last: they serve the next two requests.
    again = [block(1), block(1)]
    print(sorted(tensor.data_ptr() for tensor in again) == sorted(addresses[1:]), statistics())
    large = block(4)
    del large
    print(statistics())


def nothing_is_cached():
    import xpu_host
    first = block(2)
    print(statistics())
    del first
    print(statistics())
    xpu_host.empty_cache()
    print(statistics())


def empty_cache_releases_cached_blocks():
    import xpu_host
    kept = block(1)
    freed = block(3)
    del freed
    print(statistics())
    xpu_host.empty_cache()
    print(statistics())
    del kept
    print(statistics())


def limit_is_reported():
    import xpu_host
    print(xpu_host.memory_stats()["cache_limit_bytes"] // MEBIBYTE)


def allocation_is_refused():
    import torch
    importlib.import_module("xpu_host")  # the XPU device
    for _ in range(2):
        try:
            torch.empty(8, device="xpu")
        except RuntimeError as error:
            print(str(error).splitlines()[0])


# (case, function, settings, lines printed): statistics are (allocated, cached) in mebibytes.
CACHE_CASES = [
    ("freed block reused", freed_block_is_reused, {}, ["(2, 0)", "(0, 2)", "True (2, 0)"]),
    ("view keeps its block", view_keeps_its_block, {}, ["(2, 0)", "False True", "(0, 8)", "True"]),
    ("limit releases oldest blocks", limit_releases_oldest_blocks, {"XPU_HOST_CACHE_MB": "2"},
     ["(0, 2) 2", "True (2, 0)", "(2, 0)"]),
    ("empty_cache", empty_cache_releases_cached_blocks, {}, ["(1, 3)", "(1, 0)", "(0, 1)"]),
    ("default limit", limit_is_reported, {}, ["512"]),
    ("limit set", limit_is_reported, {"XPU_HOST_CACHE_MB": "64"}, ["64"]),
    ("limit not a number", allocation_is_refused, {"XPU_HOST_CACHE_MB": "64M"},
     ['XPU_HOST_CACHE_MB must be a whole number of mebibytes, got "64M"'] * 2),
    ("limit empty", allocation_is_refused, {"XPU_HOST_CACHE_MB": ""},
     ['XPU_HOST_CACHE_MB must be a whole number of mebibytes, got ""'] * 2),
]


@pytest.mark.parametrize("function, settings, expected", [case[1:] for case in CACHE_CASES],
                         ids=[case[0] for case in CACHE_CASES])
def test_the_cache_of_freed_blocks(function, settings, expected):
    assert run_python(function, **settings) == expected


@pytest.mark.parametrize("settings", [{"XPU_HOST_CACHE_MB": "0"}, {"XPU_HOST_CHECKED": "1"}],
                         ids=["limit 0", "checked mode"])
def test_nothing_is_cached(settings):
    assert run_python(nothing_is_cached, **settings) == ["(2, 0)", "(0, 0)", "(0, 0)"]


# ---------------------------------------------------------------- threads

# Threads allocate tensors of a few sizes (PyTorch allocates with the interpreter lock released), fill each
# with their own number through a kernel and check it before freeing it: a block handed to two owners at
# once shows another thread's number.
def threads_never_share_a_block():
    import threading

    import torch
    importlib.import_module("xpu_host")  # the XPU device

    wrong = []

    def churn(number):
        owned = []
        for step in range(300):
            tensor = torch.empty(1024 * (1 + (number * 7 + step * 13) % 40), dtype=torch.int32, device="xpu")
            tensor.fill_(number)
            owned.append(tensor)
            if len(owned) > 3:
                oldest = owned.pop(0)
                if not bool((oldest.cpu() == number).all()):
                    wrong.append(number)
        owned.clear()

    threads = [threading.Thread(target=churn, args=(number,)) for number in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(len(wrong), statistics()[0])


def test_threads_never_share_a_block():
    assert run_python(threads_never_share_a_block, XPU_HOST_CACHE_MB="1") == ["0 0"]


# ---------------------------------------------------------------- old bytes in reused blocks

ROWS = [1, 4, 17, 64]
DTYPES = ["float32", "float16", "bfloat16"]


def poison_cache(sizes):
    """Caches blocks of each byte size in `sizes` filled with 0xFF (a NaN in every floating type)."""
    import torch
    blocks = [torch.full((size,), 255, dtype=torch.uint8, device="xpu") for size in sizes for _ in range(2)]
    del blocks


def forwards_ignore_old_bytes(n, k):
    """forward_new of every format, row count and input type, once right after empty_cache() and once after
    the cache is filled with blocks of NaN bytes of every size the call allocates: prints the cases whose
    results differ bit for bit."""
    import torch
    import xpu_host
    import morvex
    from oracle import formats as fmt

    differing = []
    for name, qtype in fmt.QTYPE.items():
        packed = fmt.random_weight(qtype, n, k, seed=3).to("xpu")
        for rows in ROWS:
            for dtype in DTYPES:
                x = torch.randn(rows, k, generator=torch.Generator().manual_seed(rows)).to(getattr(torch, dtype))
                x = x.to("xpu")
                xpu_host.empty_cache()
                try:
                    fresh = morvex.forward_new(x, packed, qtype, 0).cpu()
                except RuntimeError:  # a route the kind's table refuses
                    continue
                element_sizes = (1, 2, 4, 8)
                poison_cache({count * size for size in element_sizes for count in (n * k, rows * n, rows * k)})
                reused = morvex.forward_new(x, packed, qtype, 0).cpu()
                if not torch.equal(fresh.view(torch.int16 if fresh.element_size() == 2 else torch.int32),
                                   reused.view(torch.int16 if reused.element_size() == 2 else torch.int32)):
                    differing.append(f"{name} {rows} rows {dtype}")
    print(differing)


@pytest.mark.parametrize("device_name", ["Host XPU", "Host XPU (Data Center GPU Max class)",
                                         "Host XPU (UHD class)"], ids=["kind 3", "kind 0", "kind 5"])
def test_operators_write_every_element_they_allocate(device_name):
    assert run_python(forwards_ignore_old_bytes, 512, 512, XPU_HOST_DEVICE_NAME=device_name) == ["[]"]


# ---------------------------------------------------------------- memory running out

def fill_and_free(device):
    """Tensors of 1 MiB on `device` until memory runs out, all freed again: returns how many there were."""
    import torch
    held = []
    try:
        while True:
            held.append(torch.empty(MEBIBYTE, dtype=torch.uint8, device=device))
    except RuntimeError:
        return len(held)


def outcome(attempt):
    try:
        attempt()
        return ""
    except Exception as raised:
        return f"{type(raised).__name__}: {(str(raised).splitlines() or [''])[0]}"


def operator_calls():
    """A valid call of every operator on small tensors made now, then one with a result of 2 MiB: (name, the call)."""
    import torch
    import morvex
    from entry_checks.calls import OPERATORS, call
    calls = [(name, (lambda name=name, arguments=arguments(): call(name, arguments)))
             for name, (arguments, _) in OPERATORS.items()]
    weight, rows = torch.ones(4096, device="xpu"), torch.ones(128, 4096, device="xpu")
    return calls + [("rms_norm of 2 MiB", lambda: morvex.rms_norm(weight, rows, 1e-5))]


def after_memory_ran_out(device, step):
    """Fills a limited address space with 1 MiB tensors on `device` and frees them, then, the limit kept, takes
    `step`: an 8 MiB tensor on either device, or a call of every operator on a new thread or on this one. Prints
    the failures."""
    import threading

    import torch
    importlib.import_module("xpu_host")  # the XPU device
    from memory_limits import limited
    calls = operator_calls()
    for _, attempt in calls[:-1]:  # the small calls' first-time setup made before the limit
        attempt()
    with limited(256 * MEBIBYTE):
        print(fill_and_free(device) > 100)
        if step.startswith("8 MiB"):
            tensor_device = step.split()[-1]
            attempts = [(step, lambda: torch.empty(8 * MEBIBYTE, dtype=torch.uint8, device=tensor_device))]
        else:
            attempts = calls
        failures = []

        def take():
            outcomes = [(name, outcome(attempt)) for name, attempt in attempts]
            failures.extend(f"{name}: {failure}" for name, failure in outcomes if failure)
        if step == "calls on a new thread":
            thread = threading.Thread(target=take)
            thread.start()
            thread.join(120)
            if thread.is_alive():
                failures.append("the thread did not finish in 120 s")
        else:
            take()
    print(failures)


MEMORY_RAN_OUT_STEPS = ["8 MiB on xpu", "8 MiB on cpu", "calls on a new thread", "calls on this thread"]
FILLS = [("xpu", {}), ("xpu", {"XPU_HOST_CACHE_MB": "0"}), ("cpu", {})]


@pytest.mark.parametrize("step", MEMORY_RAN_OUT_STEPS)
@pytest.mark.parametrize("device, settings", FILLS, ids=["xpu tensors", "xpu tensors, no cache", "cpu tensors"])
def test_memory_freed_after_it_ran_out_serves_what_comes_next(device, settings, step):
    assert run_python(after_memory_ran_out, device, step, **settings) == ["True", "[]"]


def cache_while_memory_is_short():
    """The cache around a refusal of the system: blocks cached while memory was plentiful go back to it so that a
    request of another size fits; blocks freed while memory is short go back too; once the system gives a block at
    the first try, freed blocks are cached and reused again. Prints the statistics (allocated, cached) in MiB."""
    from memory_limits import limited
    cached = [block(1) for _ in range(64)]
    del cached
    print(statistics())
    with limited(16 * MEBIBYTE):
        large = block(40)  # refused while 64 MiB are cached, granted once they are given back
        print(statistics())
        fill_and_free("xpu")
        del large
        print(statistics())
        again = block(2)
        address = again.data_ptr()
        del again
        print(statistics(), block(2).data_ptr() == address)


def test_the_cache_gives_memory_back_while_it_is_short():
    assert run_python(cache_while_memory_is_short) == ["(0, 64)", "(40, 0)", "(0, 0)", "(0, 2) True"]


def after_the_cache_held_most_memory(step):
    """Fills a limited address space with 1 MiB XPU tensors to within 6 MiB of the limit, short of a refusal, and
    frees them: the cache keeps them (with XPU_HOST_CACHE_MB=0 the system has them back). Then, the limit kept,
    takes `step`: two 8 MiB CPU tensors, or the first morvex call of a thread started before the fill, whose team's
    stacks need address space. Prints how much of the fill the cache kept (fill_the_cache()), and the failures."""
    import threading

    import torch
    import morvex
    from memory_limits import limited
    weight, rows = torch.ones(4096, device="xpu"), torch.ones(64, 4096, device="xpu")
    morvex.rms_norm(weight, rows, 1e-5)  # the runtime's first launch made before the limit
    failures, go = [], threading.Event()

    def rms_norm():
        if not torch.allclose(morvex.rms_norm(weight, rows, 1e-5).cpu(), torch.ones(64, 4096)):
            raise ValueError("a wrong result")

    def first_call_of_thread():
        go.wait()
        failure = outcome(rms_norm)
        failures.extend([f"the thread's rms_norm: {failure}"] if failure else [])
    thread = threading.Thread(target=first_call_of_thread)
    on_thread = step == "first call of a waiting thread"
    if on_thread:
        thread.start()   # before the limit: its own stack is the system's
    with limited(256 * MEBIBYTE):
        print(fill_the_cache())
        if on_thread:
            go.set()
            thread.join(120)
            if thread.is_alive():
                failures.append("the thread did not finish in 120 s")
        else:
            tensors = []
            for number in (1, 2):
                failure = outcome(lambda: tensors.append(torch.empty(8 * MEBIBYTE, dtype=torch.uint8)))
                failures.extend([f"CPU tensor {number}: {failure}"] if failure else [])
    print(failures)


# (settings, what the cache kept of the fill).
CACHE_HELD_SETTINGS = [({}, "all"), ({"XPU_HOST_CACHE_MB": "0"}, "none")]


@pytest.mark.parametrize("step", ["two 8 MiB CPU tensors", "first call of a waiting thread"])
@pytest.mark.parametrize("settings, kept", CACHE_HELD_SETTINGS, ids=["cache", "no cache"])
def test_memory_the_cache_holds_serves_the_hosts_allocations(settings, kept, step):
    from memory_limits import SETTINGS
    assert run_python(after_the_cache_held_most_memory, step, **SETTINGS, **settings) == [kept, "[]"]


def fill_the_cache():
    """Fills the limited address space with 1 MiB XPU tensors to within 6 MiB of the limit, short of a refusal, and
    frees them: what the cache kept of them, "all" or "none" (with XPU_HOST_CACHE_MB=0 the system has them back)."""
    import resource

    import torch
    from memory_limits import address_space
    limit = resource.getrlimit(resource.RLIMIT_AS)[0]
    held = []
    while limit - address_space() > 6 * MEBIBYTE:
        held.append(torch.empty(MEBIBYTE, dtype=torch.uint8, device="xpu"))
    filled = len(held)
    del held
    cached = statistics()[1]
    return "all" if cached == filled > 200 else "none" if cached == 0 else f"{cached} MiB of {filled}"


def refused_at_once(takers, rounds):
    """Rounds of: the cache filled as fill_the_cache() does, then threads started before the limit take, all at once,
    what the 6 MiB left cannot hold, each named in `takers`: "cpu" an 8 MiB CPU tensor, "launch" the thread's first
    morvex call (its team's stacks). Every one is refused at first, and is to be granted once the cache is given
    back, by whichever thread gives it. Prints what the cache kept of each fill, and the first failures."""
    import threading

    import torch
    import morvex
    from memory_limits import limited
    weight, rows = torch.ones(4096, device="xpu"), torch.ones(64, 4096, device="xpu")
    morvex.rms_norm(weight, rows, 1e-5)  # the runtime's first launch made before the limit

    def take(kind):
        if kind == "cpu":
            return torch.empty(8 * MEBIBYTE, dtype=torch.uint8)
        result = morvex.rms_norm(weight, rows, 1e-5)
        if not torch.allclose(result.cpu(), torch.ones(64, 4096)):
            raise ValueError("a wrong result")
        return result

    kept, failures = set(), []
    for number in range(rounds):
        start, taken, outcomes = threading.Barrier(len(takers) + 1), [], {}

        def taker(index, kind):
            start.wait()
            outcomes[index] = outcome(lambda: taken.append(take(kind)))  # kept until every thread has taken
        threads = [threading.Thread(target=taker, args=(index, kind)) for index, kind in enumerate(takers)]
        for thread in threads:
            thread.start()   # before the limit: their own stacks are the system's
        with limited(256 * MEBIBYTE):
            kept.add(fill_the_cache())
            start.wait()
            for thread in threads:
                thread.join(120)
        failures.extend(f"round {number}, {kind}: {outcomes.get(index, 'did not finish in 120 s')}"
                        for index, kind in enumerate(takers) if outcomes.get(index, "?"))
        taken.clear()
    print(sorted(kept))
    print(failures[:3])


# (case, what the threads take at once)
AT_ONCE_CASES = [
    ("two CPU tensors", ["cpu"] * 2),
    ("eight CPU tensors", ["cpu"] * 8),
    ("a CPU tensor and a launch", ["cpu", "launch"]),
]


@pytest.mark.parametrize("takers", [case[1] for case in AT_ONCE_CASES], ids=[case[0] for case in AT_ONCE_CASES])
@pytest.mark.parametrize("settings, kept", CACHE_HELD_SETTINGS, ids=["cache", "no cache"])
def test_allocations_refused_at_once_are_all_granted_once_the_cache_is_back(settings, kept, takers):
    from memory_limits import SETTINGS
    # One arena of the C library's allocator: a thread's allocation asks the system as the main thread's does, where
    # an arena of its own would serve it from address space it had reserved before the limit.
    assert run_python(refused_at_once, takers, 20, **SETTINGS, MALLOC_ARENA_MAX="1", **settings) == [str([kept]),
                                                                                                    "[]"]


# ---------------------------------------------------------------- what the give-back reaches

def what_the_give_back_reaches(names):
    """Each allocation named in `names` (memory_limits.REACHED's) made under its own fill of the cache
    (fill_the_cache()), where the 6 MiB left cannot hold it: prints what the cache kept of every fill, and each
    allocation's outcome. A CPU tensor is made before the backend loads, and so keeps PyTorch's own CPU allocator.
    The files that are saved and loaded lie in a temporary directory."""
    import copy
    import io
    import pickle
    import tempfile

    import torch
    made_before = torch.empty(0, dtype=torch.uint8)
    import morvex  # the backend, which registers its CPU allocator
    import xpu_host
    from memory_limits import limited
    made_after = torch.empty(0, dtype=torch.uint8)
    eight = torch.zeros(8 * MEBIBYTE, dtype=torch.uint8)
    saved, saved_legacy = io.BytesIO(), io.BytesIO()
    torch.save(eight, saved)
    torch.save(eight, saved_legacy, _use_new_zipfile_serialization=False)
    storage = torch.UntypedStorage(8 * MEBIBYTE)
    on_xpu, shareable = eight.to("xpu"), torch.zeros(8 * MEBIBYTE, dtype=torch.uint8)
    directory = tempfile.TemporaryDirectory()
    path = directory.name + "/"
    torch.save(on_xpu, path + "xpu.pt")
    torch.save(on_xpu, path + "xpu legacy.pt", _use_new_zipfile_serialization=False)
    eight.numpy().tofile(path + "bytes")
    pickled = pickle.dumps(on_xpu)
    with open(path + "storage", "wb") as written:
        storage._write_file(written, True, True, 1)  # the legacy format's record of a storage

    def read_into_xpu_storage():
        with open(path + "storage", "rb") as read:
            on_xpu.storage().untyped()._set_from_file(read, 0, True, 1)
    attempts = {
        "8 MiB CPU tensor": lambda: torch.empty(8 * MEBIBYTE, dtype=torch.uint8),
        "300,000 views": lambda: [made_after[:0] for _ in range(300_000)],
        "C++ lists": lambda: morvex.get_moe_indexes(torch.zeros(2, 2, dtype=torch.int32), 400_000),
        "resize_ of a tensor made after the import": lambda: made_after.resize_(8 * MEBIBYTE).resize_(0),
        "torch.load": lambda: torch.load(io.BytesIO(saved.getvalue())),
        "torch.UntypedStorage(n)": lambda: torch.UntypedStorage(8 * MEBIBYTE),
        "typed storage": lambda: torch.ByteStorage(8 * MEBIBYTE),
        "storage.clone()": lambda: storage.clone(),
        "storage.resize_()": lambda: torch.UntypedStorage(0).resize_(8 * MEBIBYTE),
        "storage.resize_() of a tensor's storage": lambda: torch.empty(0, dtype=torch.uint8).storage().resize_(
            8 * MEBIBYTE),
        "copy.deepcopy(tensor)": lambda: copy.deepcopy(eight),
        "torch.load of the legacy format": lambda: torch.load(io.BytesIO(saved_legacy.getvalue())),
        "resize_ of a tensor made before the import": lambda: made_before.resize_(8 * MEBIBYTE).resize_(0),
        "torch.save of an XPU tensor to a file": lambda: torch.save(on_xpu, path + "saved.pt"),
        "torch.save of an XPU tensor to a file, legacy format": lambda: torch.save(
            on_xpu, path + "saved legacy.pt", _use_new_zipfile_serialization=False),
        "pickle.dumps(XPU tensor)": lambda: pickle.dumps(on_xpu),
        "the legacy format's read into an XPU storage": read_into_xpu_storage,
        "torch.load of an XPU tensor's file": lambda: torch.load(path + "xpu.pt"),
        "copy.deepcopy(XPU tensor)": lambda: copy.deepcopy(on_xpu),
        "torch.load of an XPU tensor's file, legacy format": lambda: torch.load(path + "xpu legacy.pt"),
        "pickle.loads of an XPU tensor": lambda: pickle.loads(pickled),
        "torch.from_file(shared=False)": lambda: torch.from_file(path + "bytes", False, 8 * MEBIBYTE,
                                                                 dtype=torch.uint8),
        "share_memory_()": lambda: shareable.share_memory_(),
    }
    kept, outcomes = set(), {}
    for name in names:
        with limited(256 * MEBIBYTE):
            kept.add(fill_the_cache())
            failure = outcome(attempts[name])
        outcomes[name] = failure.split(":")[0] if failure else "granted"
        xpu_host.empty_cache()  # what a refusal that does not reach the cache leaves to the caller
    directory.cleanup()
    print(sorted(kept))
    print(outcomes)


@pytest.mark.parametrize("settings, kept", CACHE_HELD_SETTINGS, ids=["cache", "no cache"])
def test_the_cache_comes_back_to_the_allocations_the_host_layer_reaches(settings, kept):
    from memory_limits import RAISED_WHERE_REFUSED, REACHED, SETTINGS
    expected = {name: "granted" if reached or kept == "none" else RAISED_WHERE_REFUSED.get(name, "RuntimeError")
                for name, reached in REACHED.items()}
    assert run_python(what_the_give_back_reaches, list(REACHED), **SETTINGS, **settings) == [str([kept]),
                                                                                            str(expected)]
