"""Forward-mode AD: the operators have no forward derivative. Results carry no tangent on every route, whatever
tangents the inputs carry (forward_new's routes that multiply an expanded weight with at::linear too), and hold
the bits of the same call on plain inputs; a dual tensor a call would write is refused by its parameter's name
before anything is written, in grad mode and under no_grad, since it would keep its old tangent."""
import contextlib

import pytest
import torch
import torch.autograd.forward_ad as fwAD

import morvex
import xpu_host
from entry_checks.calls import OPERATORS, call, filled_arguments, held
from linear_cases import with_environment
from oracle import formats as fmt
from plugins.gpu_kind_worker import Call
from whole_calls import FORMS, arguments_of, bits, memory_of

X = "xpu"
TYPE_NAMES = {torch.float32: "Float", torch.float16: "Half"}


def results_of(result):
    """A call's result as a list of tensors."""
    if result is None:
        return []
    return list(result) if isinstance(result, (list, tuple)) else [result]


def described(tensor):
    shape = ", ".join(map(str, tensor.shape))
    layout = "" if tensor.is_contiguous() else " non-contiguous"
    return f"a {tensor.dim()}-D {TYPE_NAMES[tensor.dtype]}{layout} tensor of shape [{shape}] on {tensor.device}"


# ---------------------------------------------------------------- forward_new's routes

def dual_forward(name, dtype, rows, n, k, environment):
    """forward_new of a random [n, k] weight on `rows` rows of a dual input and on its primal alone: whether the
    result has a tangent, whether its bits are those of the plain call, and the kernels the dual call ran."""
    generator = torch.Generator().manual_seed(rows * n + k)
    x = torch.randn(rows, k, generator=generator).to(getattr(torch, dtype)).to(X)
    tangent = torch.randn(rows, k, generator=generator).to(getattr(torch, dtype)).to(X)
    weight = fmt.random_weight(fmt.QTYPE[name], n, k, seed=n * k).to(X)

    def forward(input):
        return with_environment(environment, lambda: morvex.forward_new(input, weight, fmt.QTYPE[name], 0))
    plain = forward(x)
    xpu_host.synchronize()
    xpu_host.clear_launch_log()
    with fwAD.dual_level():
        primal, result_tangent = fwAD.unpack_dual(forward(fwAD.make_dual(x, tangent)))
        xpu_host.synchronize()
        return {"tangent": result_tangent is not None, "same": torch.equal(bits(primal), bits(plain)),
                "kernels": sorted({entry["function"] for entry in xpu_host.launch_log()})}


TILED = {"TILE_THRESHOLD": "50", "TILE_SIZE": "16"}
# route -> (format, input type, rows, n, k, environment, GPU kind), the kernel it runs
ROUTES = {
    "one row": (("q4_0", "float32", 1, 64, 256, {}, 0), "qlinear_xpu_kernel_q4_0_2x16"),
    "30 rows": (("q4_0", "float32", 30, 64, 256, {}, 0), "vector_forward_kernel_q4_0"),
    "70 rows": (("q4_0", "float32", 70, 64, 256, {}, 0), "dequantize_q4_0_kernel"),
    "q4_k 3 rows": (("q4_k", "float32", 3, 64, 256, {}, 0), "qlinear_xpu_dequantize_kernel_q4_k"),
    "nf4 20 rows": (("nf4", "float32", 20, 64, 256, {}, 0), "qlinear_xpu_dequantize_kernel_nf4_1x4"),
    "tiled": (("q8_0", "float32", 70, 64, 256, TILED, 1), "qlinear_xpu_tile_dequantize_kernel_q8_0_1x1"),
    "matrix engine kind 0": (("fp8_e4m3", "float32", 3, 16, 256, {}, 0), "xmx_forward_kernel"),
    "matrix engine kind 0 float16": (("q4_0", "float16", 8, 16, 256, {}, 0), "xmx_forward_kernel"),
    "matrix engine kind 1": (("q4_0", "float16", 8, 16, 256, {}, 1), "xmx_forward_kernel"),
}


@pytest.mark.parametrize("route", ROUTES)
def test_forward_new_on_a_dual_input_gives_no_tangent_and_the_plain_bits_on_every_route(route, kind_worker):
    (*case, kind), kernel = ROUTES[route]
    answer = kind_worker(kind).run({"case": Call(dual_forward, *case)})["case"]
    assert answer.get("result") == {"tangent": False, "same": True, "kernels": [kernel]}, answer


# ---------------------------------------------------------------- every operator on dual inputs

def dual_inputs(operator):
    """The operator's valid call on meaningful values, every floating tensor it does not write made dual with a
    tangent of ones (inside forward_ad.dual_level())."""
    arguments = filled_arguments(operator)
    for name, value in arguments.items():
        if isinstance(value, torch.Tensor) and value.is_floating_point() and name not in OPERATORS[operator][1]:
            arguments[name] = fwAD.make_dual(value, torch.ones_like(value))
    return arguments


DUAL_INPUTS = [operator for operator, (build, written) in OPERATORS.items()
               if any(isinstance(value, torch.Tensor) and value.is_floating_point() and name not in written
                      for name, value in build().items())]


@pytest.mark.parametrize("operator", DUAL_INPUTS)
def test_an_operator_on_dual_inputs_gives_no_tangent_and_the_plain_bits(operator):
    plain = filled_arguments(operator)
    expected = held(results_of(call(operator, plain)))
    with fwAD.dual_level():
        arguments = dual_inputs(operator)
        results = [fwAD.unpack_dual(result) for result in results_of(call(operator, arguments))]
    assert [result.tangent for result in results] == [None] * len(results)
    assert held([result.primal for result in results]) == expected
    written = OPERATORS[operator][1]
    assert {name: held(arguments[name]) for name in written} == {name: held(plain[name]) for name in written}


# ---------------------------------------------------------------- a dual tensor written

WRITTEN = [(operator, name) for operator, (build, written) in OPERATORS.items() for name in written
           if build()[name].is_floating_point()]
MODES = {"grad mode": contextlib.nullcontext, "no_grad": torch.no_grad}


def refused_dual(operator, arguments, name, written):
    """The call with `name` made dual (a tangent of sevens): the lines of its refusal, and whether the memory of
    every tensor it writes kept its values and no kernel ran."""
    kept = {written_name: bits(memory_of(arguments[written_name])) for written_name in written}
    arguments[name] = fwAD.make_dual(arguments[name], torch.full_like(arguments[name], 7.0))
    xpu_host.synchronize()
    xpu_host.clear_launch_log()
    with pytest.raises(RuntimeError) as refused:
        call(operator, arguments)
    xpu_host.synchronize()
    arguments[name] = fwAD.unpack_dual(arguments[name]).primal
    unchanged = all(torch.equal(bits(memory_of(arguments[n])), kept[n]) for n in written)
    return str(refused.value).splitlines(), unchanged and xpu_host.launch_log() == []


def refusal_lines(operator, name, tensor):
    return [f"{operator} has no forward derivative: a tensor it writes must not be a dual tensor",
            f"{name} must have no tangent, got {described(tensor)} with a tangent: pass "
            f"torch.autograd.forward_ad.unpack_dual({name}).primal"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("operator, name", WRITTEN, ids=[f"{operator}-{name}" for operator, name in WRITTEN])
def test_a_dual_tensor_a_call_writes_is_refused_by_name_before_anything_is_written(operator, name, mode):
    arguments = filled_arguments(operator)
    before = arguments[name]._version
    with fwAD.dual_level(), MODES[mode]():
        lines, untouched = refused_dual(operator, arguments, name, OPERATORS[operator][1])
    assert lines == refusal_lines(operator, name, arguments[name])
    assert untouched and arguments[name]._version == before


RESIZED = [form for form in FORMS if form.endswith("resized")]


@pytest.mark.parametrize("form", RESIZED)
def test_a_dual_rotary_output_to_be_resized_is_refused_by_name(form):
    operator, _, written = FORMS[form]
    arguments = arguments_of(form)
    with fwAD.dual_level():
        lines, untouched = refused_dual(operator, arguments, written[0], written)
    assert lines == refusal_lines(operator, written[0], arguments[written[0]])
    assert untouched and arguments[written[0]].shape[2] == 1
