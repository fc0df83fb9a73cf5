"""Memory running out is a MemoryError, never an abort: get_moe_indexes' expert lists under a limit on the
address space that either its C++ lists or the Python lists made of them exceed. Each case runs in a worker
process, which must go on answering after it."""
import resource

import pytest
import torch

import morvex
from plugins.gpu_kind_worker import Call

SETTINGS = {"XPU_HOST_THREADS": "2", "OMP_NUM_THREADS": "1"}
MIB = 2**20


def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))


def moe_indexes_under_limit(n, headroom_mib):
    """get_moe_indexes of n experts with the address space limited to `headroom_mib` MiB above what the process
    holds: the exception and its lines, then the result of a small call made after the limit is lifted."""
    selected = torch.zeros(2, 2, dtype=torch.int32)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom_mib * MIB, hard))
    try:
        morvex.get_moe_indexes(selected, n)
        error, lines = "", []
    except Exception as raised:
        error, lines = type(raised).__name__, str(raised).splitlines()
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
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
