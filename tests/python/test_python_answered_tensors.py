"""Tensors that hold data but whose sizes, strides, device or layout their Python code answers each time they are
read (a subclass of dispatch_sizes_strides_policy "sizes" or "strides", of dispatch_device or dispatch_layout):
every tensor parameter of every operator, and a tensor item of normalized_shape, refuses one by its name before
any of those is asked, so that the caller's code never runs between a call's checks and its kernel, and no check
can be answered one thing and the kernel another. A wrapper subclass made the same way whose sizes are held in C++
runs as the plain call does. One worker process runs an operator's whole table, so that a call that reached a
kernel with sizes it was answered fails that operator alone."""
import pytest
import torch

import xpu_host
from entry_checks.calls import HELD_IN_CPP, OPERATORS, PARAMETERS, PythonAnswered, call, filled_arguments, held, made
from plugins.gpu_kind_worker import Call

SETTINGS = {"XPU_HOST_THREADS": "2", "OMP_NUM_THREADS": "1"}
TYPE_NAMES = {torch.float32: "Float", torch.float16: "Half", torch.uint8: "Byte", torch.int64: "Long",
              torch.int32: "Int"}
FIRST_LINE = "a tensor whose sizes, strides, device or layout Python answers is not taken"
# How each tensor is made, and what its Python code answers as the refusal names it.
ANSWERED = {"wrapper sizes": "sizes and strides", "wrapper strides": "strides", "subclass sizes": "sizes and strides",
            "subclass strides": "strides", "subclass device": "device", "subclass layout": "layout"}
FORMS = list(ANSWERED) + [HELD_IN_CPP]


def answered_call(operator, parameter, form):
    """The operator's call on values that mean something, with `parameter` (for normalized_shape, its one item) given
    as a PythonAnswered of `form` over the same data: the exception and its lines, the asks its Python code answered,
    the kernels launched, whether the arguments the call writes kept their values; for the form whose sizes are held
    in C++, whether it returned and wrote what the plain call does."""
    arguments = filled_arguments(operator)
    item = parameter == "normalized_shape"
    like = torch.tensor(arguments[parameter][0]) if item else arguments[parameter]
    written = OPERATORS[operator][1]
    kept = {name: arguments[name].clone() for name in written}
    answering = PythonAnswered(like, form)
    arguments[parameter] = (answering,) if item else answering
    xpu_host.synchronize()
    xpu_host.clear_launch_log()
    PythonAnswered.asked, PythonAnswered.armed = 0, True
    error, lines, result = "", [], None
    try:
        result = call(operator, arguments)
    except Exception as raised:
        error, lines = type(raised).__name__, str(raised).splitlines()
    finally:
        PythonAnswered.armed = False
    xpu_host.synchronize()
    arguments[parameter] = (int(like),) if item else like
    got = {"error": error, "lines": lines, "asked": PythonAnswered.asked,
           "launched": [entry["function"] for entry in xpu_host.launch_log()],
           "unchanged": all(torch.equal(arguments[name].cpu(), kept[name].cpu()) for name in written),
           "type": TYPE_NAMES[like.dtype], "device": str(like.device)}
    if form == HELD_IN_CPP:
        plain = made(operator, filled_arguments(operator))
        got["as plain"] = plain["error"] is None and held(result) == plain["result"] and all(
            held(value) == plain["arguments"][name] for name, value in arguments.items()
            if isinstance(value, torch.Tensor))
    return got


def answered_parameters(operator):
    """The operator's tensor parameters, and normalized_shape where it takes one."""
    arguments = OPERATORS[operator][0]()
    return [name for name in PARAMETERS[operator]
            if isinstance(arguments[name], torch.Tensor) or name == "normalized_shape"]


def test_every_operator_has_a_tensor_parameter_in_the_table():
    assert all(answered_parameters(operator) for operator in PARAMETERS)
    assert set(OPERATORS) == set(PARAMETERS)


@pytest.mark.parametrize("operator", list(PARAMETERS))
def test_a_tensor_whose_sizes_python_answers_is_refused_by_name_unasked(operator, gpu_kind_worker):
    cases = {f"{parameter}, {form}": (parameter, form) for parameter in answered_parameters(operator)
             for form in FORMS}
    answers = gpu_kind_worker(SETTINGS).run({name: Call(answered_call, operator, *case)
                                             for name, case in cases.items()})
    wrong = {}
    for name, (parameter, form) in cases.items():
        answer = answers[name]
        if "result" not in answer:
            wrong[name] = answer
            continue
        got = answer["result"]
        if form == HELD_IN_CPP:
            expected = {"error": "", "asked": 0, "as plain": True}
        elif parameter == "normalized_shape":
            # The argument's TypeError, then the operator's signature.
            got = dict(got, lines=got["lines"][:1])
            expected = {"error": "TypeError", "asked": 0, "launched": [], "unchanged": True,
                        "lines": [f"{operator}(): argument 'normalized_shape' (position 2) must be a tuple or list of "
                                  "ints, got a tuple whose item 0 is a torch.Tensor whose sizes, strides, device or "
                                  "layout Python answers"]}
        else:
            placed = "" if form == "subclass device" else f" on {got['device']}"
            expected = {"error": "RuntimeError", "asked": 0, "launched": [], "unchanged": True, "lines": [
                FIRST_LINE, f"{parameter} must be a tensor whose sizes, strides, device and layout are held in C++, "
                            f"got a {got['type']} tensor{placed} whose {ANSWERED[form]} Python answers"]}
        if {key: got.get(key) for key in expected} != expected:
            wrong[name] = got
    assert wrong == {}
