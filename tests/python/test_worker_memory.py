"""Memory running out during a launch, on any thread: under an address-space limit a little above what the
process holds, a call that grows the runtime's per-worker state, starts fibers or starts a thread's team either
runs or raises MemoryError, and the process answers the next call. Each case runs in a process of its own, since
what a thread needs in order to fail is made once a thread."""
import pytest

from plugins.gpu_kind_worker import Call
from memory_limits import first_calls_at_once, launch_under_limit


CASES = [(name, threads, loops, headroom, on_new_thread)
         for name in ("batch_forward", "sdp", "fused_layer_norm")
         for threads in (4, 8)
         for loops in ("0", "1")
         for headroom, on_new_thread in [(0, False), (16, False), (32, False), (64, False), (32, True)]]


# torch's threads: none beside the caller's, so that the runtime starts every worker thread itself, or as many as
# the runtime's, which torch's own work starts first.
@pytest.mark.parametrize("checked", ["2", "0"], ids=["checked", "unchecked"])
@pytest.mark.parametrize("torch_threads", ["1", "same"])
@pytest.mark.parametrize("name, threads, loops, headroom, on_new_thread", CASES,
                         ids=[f"{c[0]}-{c[1]}threads-loops{c[2]}-{c[3]}KiB{'-new thread' if c[4] else ''}"
                              for c in CASES])
def test_memory_running_out_during_a_launch_is_a_memory_error(name, threads, loops, headroom, on_new_thread,
                                                              torch_threads, checked, gpu_kind_worker):
    # A process of its own per case: the case's name is in its settings.
    settings = {"XPU_HOST_THREADS": str(threads), "XPU_HOST_WORK_GROUP_LOOPS": loops, "XPU_HOST_CHECKED": checked,
                "OMP_NUM_THREADS": str(threads) if torch_threads == "same" else torch_threads,
                "MORVEX_TEST_CASE": f"{name}-{headroom}-{on_new_thread}"}
    answer = gpu_kind_worker(settings).run({"case": Call(launch_under_limit, name, headroom, on_new_thread)})["case"]
    assert "result" in answer, answer
    got = answer["result"]
    assert got["outcome"] == "" or got["outcome"].startswith("MemoryError: "), got
    assert got["after"]


# (settings, headroom in KiB): teams of 4 and of 8 threads, torch's own work on one thread or on as many, in checked
# mode and without it, with the cache and without it. 32 KiB refuses every team until threads that ended give their
# stacks back; 16 MiB starts a few at once.
AT_ONCE = [({"XPU_HOST_THREADS": threads, "OMP_NUM_THREADS": torch_threads, "XPU_HOST_CHECKED": checked,
             "XPU_HOST_CACHE_MB": cache}, headroom)
           for threads, torch_threads, checked, cache in [("4", "1", "2", "512"), ("8", "8", "0", "512"),
                                                          ("8", "8", "0", "0"), ("4", "1", "0", "0")]
           for headroom in (32, 16384)]


def at_once_id(settings, headroom):
    return (f"{settings['XPU_HOST_THREADS']}threads-torch{settings['OMP_NUM_THREADS']}-"
            f"checked{settings['XPU_HOST_CHECKED']}-cache{settings['XPU_HOST_CACHE_MB']}-{headroom}KiB")


# Each call launches before any work of torch's own: a thread's first team is the host's, started once the room for
# its stacks is had, and the teams of threads starting at once start one after another.
@pytest.mark.parametrize("name", ["batch_forward", "sdp", "fused_layer_norm"])
@pytest.mark.parametrize("settings, headroom", AT_ONCE,
                         ids=[at_once_id(*case) for case in AT_ONCE])
def test_sixteen_threads_first_calls_at_once_are_each_a_memory_error_or_run(name, settings, headroom,
                                                                             gpu_kind_worker):
    # A process of its own per case: the case's name is in its settings.
    worker = gpu_kind_worker(dict(settings, MORVEX_TEST_CASE=f"at once-{name}-{headroom}"))
    answer = worker.run({"case": Call(first_calls_at_once, name, headroom)})["case"]
    assert "result" in answer, answer
    got = answer["result"]
    assert all(first == "" or first.startswith("MemoryError: ") for first in got["outcomes"]), got
    assert got["after"]
