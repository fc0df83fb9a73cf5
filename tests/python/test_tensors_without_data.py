"""Tensors that have elements but no data, as a wrapper subclass makes them: every tensor parameter of every
operator (inputs, optional ones and outputs) refuses one by its name before anything is read or launched, one
whose sizes its Python code answers each time they are read too, whatever it answers. Each case runs in a worker
process, so that a read through the null data pointer fails that case alone."""
import pytest
import torch

import xpu_host
from entry_checks.calls import OPERATORS, PARAMETERS, AnsweringSizes, WithoutData, call, tensor_parameters
from plugins.gpu_kind_worker import Call

# PyTorch's names of the element types the operators' valid calls use.
TYPE_NAMES = {torch.float32: "Float", torch.float16: "Half", torch.uint8: "Byte", torch.int64: "Long",
              torch.int32: "Int"}
FIRST_LINE = "a tensor whose elements have no data is not taken"
SETTINGS = {"XPU_HOST_THREADS": "2", "OMP_NUM_THREADS": "1"}


CASES = list(tensor_parameters())
# The tensors without data a case gives: one that holds its sizes, one whose __torch_dispatch__ answers them.
WITHOUT_DATA = {"sizes held": WithoutData, "sizes answered": AnsweringSizes}


def refused_without_data(operator, parameter, without_data="sizes held"):
    """The valid call with `parameter` replaced by a tensor of its shape without data (WITHOUT_DATA): the
    exception, its message's lines, whether the other arguments the call writes kept their values, and the kernels
    it ran."""
    arguments = OPERATORS[operator][0]()
    written = [name for name in OPERATORS[operator][1] if name != parameter]
    kept = {name: arguments[name].clone() for name in written}
    like = arguments[parameter]
    arguments[parameter] = WITHOUT_DATA[without_data](like)
    xpu_host.synchronize()
    xpu_host.clear_launch_log()
    error, lines = "", []
    try:
        call(operator, arguments)
    except Exception as raised:
        error, lines = type(raised).__name__, str(raised).splitlines()
    xpu_host.synchronize()
    return {"error": error, "lines": lines, "launched": [entry["function"] for entry in xpu_host.launch_log()],
            "unchanged": all(torch.equal(arguments[name].cpu(), kept[name].cpu()) for name in written),
            "shape": list(like.shape), "type": TYPE_NAMES[like.dtype], "device": str(like.device)}


def test_every_operator_has_a_tensor_parameter_in_the_table():
    assert {operator for operator, _ in CASES} == set(PARAMETERS)


@pytest.mark.parametrize("operator, parameter", CASES, ids=[f"{o}-{p}" for o, p in CASES])
def test_a_tensor_without_data_is_refused_by_name(operator, parameter, gpu_kind_worker):
    answer = gpu_kind_worker(SETTINGS).run({"case": Call(refused_without_data, operator, parameter)})["case"]
    assert "result" in answer, answer
    got = answer["result"]
    shape, elements = got["shape"], 1
    for size in shape:
        elements *= size
    described = f"a {len(shape)}-D {got['type']} tensor of shape [{', '.join(map(str, shape))}]"
    assert (got["error"], got["lines"]) == ("RuntimeError", [
        FIRST_LINE,
        f"{parameter} must hold the data of its {elements} elements, got {described} on {got['device']} "
        "without data"])
    assert got["launched"] == [] and got["unchanged"]


@pytest.mark.parametrize("operator, parameter", CASES, ids=[f"{o}-{p}" for o, p in CASES])
def test_a_tensor_without_data_is_refused_whatever_its_sizes_answer(operator, parameter, gpu_kind_worker):
    answer = gpu_kind_worker(SETTINGS).run(
        {"case": Call(refused_without_data, operator, parameter, "sizes answered")})["case"]
    assert "result" in answer, answer
    got = answer["result"]
    assert got["error"] == "RuntimeError" and got["lines"][0] == FIRST_LINE
    assert got["lines"][1].startswith(f"{parameter} must hold the data of its ")
    assert got["launched"] == [] and got["unchanged"]
