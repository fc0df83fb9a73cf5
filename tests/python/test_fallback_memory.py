"""PyTorch's operators on XPU tensors through the CPU fallback are whole or nothing where the memory runs out: the
results and the resized out= tensors that a CPU kernel makes are XPU memory from the start, so that a call the
memory refuses has written none of the tensors it was given (nor resized any), and one that returns gives what the
CPU gives. Each operator runs in a worker process under a sweep of limits on its address space a little above what
it holds, from one too small for anything to one that holds every allocation; the worker must go on answering."""
import pytest

from memory_limits import FALLBACK_CASES, SETTINGS, refused_fallback_calls
from plugins.gpu_kind_worker import Call


@pytest.mark.parametrize("checked", ["2", "0"], ids=["checked", "unchecked"])
@pytest.mark.parametrize("name", FALLBACK_CASES)
def test_a_refused_fallback_call_leaves_the_tensors_it_was_given_as_they_were(name, checked, gpu_kind_worker):
    worker = gpu_kind_worker(dict(SETTINGS, XPU_HOST_CHECKED=checked))
    answer = worker.run({"case": Call(refused_fallback_calls, name)})["case"]
    assert answer.get("result") == {"faults": [], "refused some": True, "returned some": True}, answer
