"""A call that runs out of memory is whole or nothing: every operator that writes a tensor of the caller's either
completes or raises MemoryError with each such tensor bit for bit as it was, and the process answers the next call.
The runtime acquires what its workers need (fiber stacks, buffers, a work-group form's memory) before the first
work-group runs, and an operator acquires what it needs before its launch writes.

- Stepped refusals: the host's test hook refuses the 1st, 2nd, ... counted allocation of the call (device memory,
  the runtime's fiber stacks, worker buffers and form memory, the team's stacks); every refused call must leave
  the written tensors untouched, and the call that no longer meets a refusal must give the results of the same
  call made without the hook.
- Stepped refusals of the interpreter's allocations: the 1st, 2nd, ... allocation of Python's allocators from the
  call on refused, for the operators whose results are new Python objects, made after the kernels wrote; the same
  conditions.
- An address-space sweep: the call made under limits ascending from 64 KiB above what the process holds, up to
  the first that it completes under; then the call without a limit.
- Repeated calls under one limit, for headrooms from 64 KiB to 8 MiB: the call made again and again, each on its
  own copy of the tensors it writes, every copy and result kept, until memory has run out (in a copy or in the
  call) eight times; freeing a tensor where memory ran out, and the error of memory running out, must not end
  the process, and the same conditions hold for each call.

Each case runs in a process of its own, where the call is the first launch, on 2 to 15 worker threads, with
work-groups run as loops or by work-item on fibers."""
import pytest

from memory_limits import SETTINGS
from plugins.gpu_kind_worker import Call
from whole_calls import (FORMS, REPEATED, RESULTS, described, python_stepped_refusals, repeated,
                         reserve_mapped_from_a_full_cache, stepped_refusals, swept, without_result_reserve)


def faultless(gpu_kind_worker, run, form, step, **settings):
    """The record of `run` (one of whole_calls' runs) over the form's call, made in a process of its own with
    `settings`, once it shows no fault (a fault fails the test with a line for each, by `step`)."""
    settings = dict(SETTINGS, **settings, MORVEX_TEST_CASE=f"{run.__name__} {form}")
    answer = gpu_kind_worker(settings).run({"case": Call(run, form)})["case"]
    assert "result" in answer, answer
    got = answer["result"]
    assert got["faults"] == [], described(got["faults"], step)
    return got

# ---------------------------------------------------------------- stepped refusals

THREADS_AND_LOOPS = [(threads, loops) for threads in (2, 15) for loops in ("0", "1")]


@pytest.mark.parametrize("threads, loops", THREADS_AND_LOOPS,
                         ids=[f"{threads}threads-loops{loops}" for threads, loops in THREADS_AND_LOOPS])
# bmm is left out: it writes into the C it is given over a plain range, and allocates nothing the hook counts.
@pytest.mark.parametrize("form", [form for form in FORMS if form != "bmm"])
def test_a_refused_allocation_leaves_the_written_tensors_as_they_were(form, threads, loops, gpu_kind_worker):
    got = faultless(gpu_kind_worker, stepped_refusals, form, "refused allocation", XPU_HOST_THREADS=str(threads),
                    XPU_HOST_WORK_GROUP_LOOPS=loops)
    assert got["refused"] > 0 and got["right"], got


# ---------------------------------------------------------------- the interpreter's allocations refused

# The forms whose results are tensors the call makes: the others allocate nothing of the interpreter's.
MADE_RESULTS = ["forward_qkv", "forward_qkv_bias", "forward_qk", "rwkv_linear_attention_v4",
                "rwkv_linear_attention_v5"]


@pytest.mark.parametrize("form", MADE_RESULTS)
def test_a_refused_allocation_of_the_interpreter_leaves_the_written_tensors_as_they_were(form, gpu_kind_worker):
    got = faultless(gpu_kind_worker, python_stepped_refusals, form, "refused allocation")
    assert got["refused"] + len(got["absorbed"]) > 0 and got["right"], got


# ---------------------------------------------------------------- an address-space sweep

SWEPT_THREADS_AND_LOOPS = [(threads, loops) for threads in (2, 8, 15) for loops in ("0", "1")]


@pytest.mark.parametrize("threads, loops", SWEPT_THREADS_AND_LOOPS,
                         ids=[f"{threads}threads-loops{loops}" for threads, loops in SWEPT_THREADS_AND_LOOPS])
@pytest.mark.parametrize("form", list(FORMS))
def test_a_call_out_of_address_space_leaves_the_written_tensors_as_they_were(form, threads, loops, gpu_kind_worker):
    got = faultless(gpu_kind_worker, swept, form, "headroom KiB", XPU_HOST_THREADS=str(threads),
                    XPU_HOST_WORK_GROUP_LOOPS=loops)
    assert got["completed KiB"] is not None and got["right"], got


# ---------------------------------------------------------------- repeated calls under one limit

REPEATED_SETTINGS = [(threads, checked) for threads in (2, 15) for checked in ("0", "2")]


@pytest.mark.parametrize("threads, checked", REPEATED_SETTINGS,
                         ids=[f"{threads}threads-checked{checked}" for threads, checked in REPEATED_SETTINGS])
@pytest.mark.parametrize("form", REPEATED)
def test_calls_out_of_memory_again_and_again_leave_the_written_tensors_as_they_were(form, threads, checked,
                                                                                    gpu_kind_worker):
    got = faultless(gpu_kind_worker, repeated, form, "call", XPU_HOST_THREADS=str(threads), XPU_HOST_CHECKED=checked)
    assert got["ran out"] > 0 and got["returned"] > 0 and got["right"], got


# ---------------------------------------------------------------- the results' reserve given back

def test_a_call_maps_its_results_reserve_again_from_the_memory_the_cache_holds(gpu_kind_worker):
    # Unchecked: checked mode caches no block.
    settings = dict(SETTINGS, XPU_HOST_CHECKED="0", MORVEX_TEST_CASE="reserve mapped from a full cache")
    answer = gpu_kind_worker(settings).run({"case": Call(reserve_mapped_from_a_full_cache)})["case"]
    assert answer.get("result") == {"raised": None, "right": True, "cache given back": True}, answer


@pytest.mark.parametrize("form", RESULTS)
def test_a_call_without_its_results_reserve_is_refused_before_it_writes(form, gpu_kind_worker):
    got = faultless(gpu_kind_worker, without_result_reserve, form, "call")
    function = FORMS[form][0]
    assert got == {"faults": [], "gave back": "", "changed": {}, "right": True, "raised": [
        "host out of memory: cannot map 4194304 bytes",
        f"{function} holds back 4194304 bytes for its results' Python objects before it writes any tensor: the "
        "host could not map them"]}, got
