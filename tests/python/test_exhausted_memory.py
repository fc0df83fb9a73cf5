"""Memory running out is a MemoryError, never an abort: get_moe_indexes' expert lists under a limit on the
address space that either its C++ lists or the Python lists made of them exceed; and PyTorch's operators on XPU
tensors raise PyTorch's OutOfMemoryError for the device running out. Each case runs in a worker process, which must
go on answering after it."""
import pytest
import torch

import morvex
import xpu_host
from entry_checks.calls import X, z
from memory_limits import MIB, SETTINGS, under_limit
from plugins.gpu_kind_worker import Call


# ---------------------------------------------------------------- the failures' first lines

def xpu_refusal(bytes):
    return f"XPU out of memory: cannot allocate {bytes} bytes on xpu:0"


def host_refusal(bytes):
    return (f"[enforce fail at alloc_cpu.cpp:75] err == 0. DefaultCPUAllocator: can't allocate memory: you tried to "
            f"allocate {bytes} bytes. Error code 12 (Cannot allocate memory)")


# ---------------------------------------------------------------- get_moe_indexes' lists

def moe_indexes_under_limit(n, headroom_mib):
    """get_moe_indexes of n experts under the limit: the exception and its lines, then the result of a small call
    made after the limit is lifted."""
    selected = torch.zeros(2, 2, dtype=torch.int32)
    error, lines = under_limit(headroom_mib, lambda: morvex.get_moe_indexes(selected, n))
    return {"error": error, "lines": lines, "after": morvex.get_moe_indexes(selected, 2)}


# (case, n, headroom): 10^7 experts hold two lists of 10^7 empty vectors (480 MB) in C++, and about three times
# that as Python lists.
CASES = [
    ("the Python lists", 10**7, 900),
    ("the C++ lists", 10**7, 300),
]


@pytest.mark.parametrize("n, headroom_mib", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_lists_beyond_the_memory_are_a_memory_error_naming_n(n, headroom_mib, gpu_kind_worker):
    answer = gpu_kind_worker(SETTINGS).run({"case": Call(moe_indexes_under_limit, n, headroom_mib)})["case"]
    assert "result" in answer, answer
    assert answer["result"] == {
        "error": "MemoryError",
        "lines": ["std::bad_alloc",
                  f"n must be a number of experts whose two lists of n lists the host can hold, got {n}"],
        "after": [[[0, 1, 0, 1], []], [[0, 0, 1, 1], []]],
    }


# ---------------------------------------------------------------- PyTorch's operators on XPU tensors

def torch_operator_under_limit(name):
    """A PyTorch operator on XPU tensors under a limit of 16 MiB above what the process holds: the type of the
    exception it raises and its first line."""
    a = z(8 * MIB)
    positive = a > 0
    operators = {"empty": lambda: torch.empty(16 * MIB, device=X),
                 "where": lambda: torch.where(positive, a, a),
                 "topk": lambda: a.topk(3)}
    xpu_host.empty_cache()
    error, lines = under_limit(16, operators[name])
    return {"error": error, "first": lines[:1]}


# (operator, its first line): the XPU allocator's refusal; the CPU fallback's kernel refused by the CPU allocator,
# and one whose own allocation fails (topk's of every element's value and index): memory the backend takes from the
# host for an XPU operator is the device's.
TORCH_CASES = [
    ("empty", xpu_refusal(64 * MIB)),
    ("where", host_refusal(32 * MIB)),
    ("topk", "std::bad_alloc"),
]


@pytest.mark.parametrize("checked", ["2", "0"], ids=["checked", "unchecked"])
@pytest.mark.parametrize("name, first", TORCH_CASES, ids=[c[0] for c in TORCH_CASES])
def test_the_device_running_out_is_pytorchs_out_of_memory_error(name, first, checked, gpu_kind_worker):
    answer = gpu_kind_worker(dict(SETTINGS, XPU_HOST_CHECKED=checked)).run(
        {"case": Call(torch_operator_under_limit, name)})["case"]
    assert answer.get("result") == {"error": "OutOfMemoryError", "first": [first]}, answer
