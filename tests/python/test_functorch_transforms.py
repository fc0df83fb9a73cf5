"""functorch's transforms over a function that calls morvex. A call runs below the transforms' layers: a call none of
whose tensors a transform wrapped (tensors the function closes over) makes its outputs as plain tensors its kernels
write, so that under grad, vjp, jvp, vmap and functionalize, and under PyTorch's own functionalization, it returns and
writes what it does without them, bit for bit. A call given a tensor a transform wrapped (the function's input), of
no elements too, is refused by the parameter's name and the transform, before it writes or launches anything. Each
case runs in a worker process, so that a kernel writing through a wrapper's null data pointer ends that case
alone."""
import functorch
import pytest
import torch

import xpu_host
from entry_checks.calls import OPERATORS, PARAMETERS, call, filled_arguments, held, made
from plugins.gpu_kind_worker import Call

SETTINGS = {"XPU_HOST_THREADS": "2", "OMP_NUM_THREADS": "1"}
TYPE_NAMES = {torch.float32: "Float", torch.float16: "Half", torch.uint8: "Byte", torch.int64: "Long",
              torch.int32: "Int"}


def summed(function):
    """A function of one tensor that calls `function` (which records what the call did) and returns the tensor's
    sum: every transform takes it."""
    def transformed(tensor):
        function(tensor)
        return (tensor * 2).sum()
    return transformed


def functionalized(function, x):
    """The function run under PyTorch's own functionalization (as AOTAutograd runs it) on x's functional tensor."""
    torch._enable_functionalization(reapply_views=True)
    try:
        summed(function)(torch._to_functional_tensor(x))
    finally:
        torch._disable_functionalization()


# name -> transform(function, input): the function of one tensor run under the transform on that input. vmap maps
# over a first dimension of two.
TRANSFORMS = {
    "grad": lambda function, x: functorch.grad(summed(function))(x),
    "vjp": lambda function, x: functorch.vjp(summed(function), x)[1](torch.ones((), device=x.device)),
    "jvp": lambda function, x: functorch.jvp(summed(function), (x,), (torch.ones_like(x),)),
    "vmap": lambda function, x: functorch.vmap(summed(function))(torch.stack([x, x])),
    "functionalize": lambda function, x: functorch.functionalize(summed(function))(x),
    "torch functionalization": functionalized,
}
WRAPPED_BY = {"grad": "grad, vjp or jvp", "vjp": "grad, vjp or jvp", "jvp": "grad, vjp or jvp", "vmap": "vmap",
              "functionalize": "functionalize", "torch functionalization": "functionalize"}


def recorded(operator, arguments, replaced=None):
    """A function of one tensor that makes the operator's call on `arguments`, its parameter `replaced` given that
    tensor, and records the result or the exception's type and lines."""
    got = {"result": None, "error": None}

    def function(tensor):
        try:
            got["result"] = call(operator, dict(arguments, **({replaced: tensor} if replaced else {})))
        except Exception as raised:
            got["error"] = [type(raised).__name__, str(raised).splitlines()]
    return function, got


def under_transform_closed_over(operator, transform):
    """The operator's call on tensors the transformed function closes over: what it returned (read once the
    transform has returned) or its exception, and what each tensor argument holds after it; and the same call made
    plainly on fresh arguments of the same values."""
    plain = made(operator, filled_arguments(operator))
    arguments = filled_arguments(operator)
    function, got = recorded(operator, arguments)
    TRANSFORMS[transform](function, torch.randn(3, device="xpu"))
    xpu_host.synchronize()
    under = {"result": held(got["result"]), "error": got["error"],
             "arguments": {name: held(value) for name, value in arguments.items() if isinstance(value, torch.Tensor)}}
    return {"plain": plain, "under": under}


CASES = [(operator, transform) for transform in TRANSFORMS for operator in PARAMETERS]


@pytest.mark.parametrize("operator, transform", CASES, ids=[f"{o}-{t}" for o, t in CASES])
def test_a_call_on_tensors_no_transform_wrapped_gives_the_eager_bits(operator, transform, gpu_kind_worker):
    answer = gpu_kind_worker(SETTINGS).run({"case": Call(under_transform_closed_over, operator, transform)})["case"]
    assert "result" in answer, answer
    got = answer["result"]
    assert got["plain"]["error"] is None
    assert got["under"] == got["plain"]


def wrapped_parameter(operator, transform):
    """The parameter a case gives the transform's tensor: the first floating-point one (grad, vjp and jvp take no
    other), or for vmap and functionalize the first tensor of an operator that takes none; None where there is none
    the transform takes."""
    arguments = OPERATORS[operator][0]()
    tensors = [name for name in PARAMETERS[operator] if isinstance(arguments[name], torch.Tensor)]
    floating = [name for name in tensors if arguments[name].is_floating_point()]
    if floating:
        return floating[0]
    return tensors[0] if transform in ("vmap", "functionalize", "torch functionalization") else None


def under_transform_wrapped(operator, transform, parameter):
    """The operator's call with `parameter` given the tensor the transform wrapped (of the same values as the valid
    call's): the exception's type and lines, the kernels launched and whether every other tensor argument kept
    what it held."""
    arguments = filled_arguments(operator)
    before = {name: held(value) for name, value in arguments.items() if isinstance(value, torch.Tensor)}
    function, got = recorded(operator, arguments, parameter)
    xpu_host.synchronize()
    xpu_host.clear_launch_log()
    TRANSFORMS[transform](function, arguments[parameter].clone())
    xpu_host.synchronize()
    after = {name: held(value) for name, value in arguments.items() if isinstance(value, torch.Tensor)}
    return {"error": got["error"], "launched": [entry["function"] for entry in xpu_host.launch_log()],
            "unchanged": after == before}


WRAPPED_CASES = [(operator, transform, wrapped_parameter(operator, transform)) for operator, transform in CASES
                 if wrapped_parameter(operator, transform) is not None]


@pytest.mark.parametrize("operator, transform, parameter", WRAPPED_CASES,
                         ids=[f"{o}-{t}-{p}" for o, t, p in WRAPPED_CASES])
def test_a_tensor_a_transform_wrapped_is_refused_by_name(operator, transform, parameter, gpu_kind_worker):
    answer = gpu_kind_worker(SETTINGS).run(
        {"case": Call(under_transform_wrapped, operator, transform, parameter)})["case"]
    assert "result" in answer, answer
    got = answer["result"]
    like = OPERATORS[operator][0]()[parameter]
    device = "xpu:0" if like.device.type == "xpu" else "cpu"
    assert got["error"] == ["RuntimeError", [
        "a tensor that a functorch transform wrapped is not taken",
        f"{parameter} must be a tensor no transform wrapped, got a {like.dim()}-D {TYPE_NAMES[like.dtype]} tensor "
        f"of shape {list(like.shape)} on {device} wrapped by {WRAPPED_BY[transform]}"]]
    assert got["launched"] == []
    assert got["unchanged"]


def wrapped_without_elements(transform):
    """rms_norm given an input of no elements that the transform wrapped: the exception's type and lines."""
    function, got = recorded("rms_norm", filled_arguments("rms_norm"), "input")
    TRANSFORMS[transform](function, torch.zeros(0, 64, device="xpu"))
    return got["error"]


@pytest.mark.parametrize("transform", ["grad", "vmap", "functionalize"])
def test_a_wrapped_tensor_of_no_elements_is_refused_by_name(transform, gpu_kind_worker):
    answer = gpu_kind_worker(SETTINGS).run({"case": Call(wrapped_without_elements, transform)})["case"]
    assert answer == {"result": ["RuntimeError", [
        "a tensor that a functorch transform wrapped is not taken",
        f"input must be a tensor no transform wrapped, got a 2-D Float tensor of shape [0, 64] on xpu:0 wrapped by "
        f"{WRAPPED_BY[transform]}"]]}
