"""Tracing a function that calls morvex: torch.jit.trace would record the tensor operations a call runs (its
outputs' allocation) but not its kernels, and make_fx, whose mode the call runs below, none of it, so that the
traced function would return memory no kernel wrote, or the example's results. A call made while either traces
(make_fx in its "real", "fake" and "symbolic" modes, nested with other modes too) is refused by a RuntimeError that
names the operator, before it writes or launches anything, and without running code of the caller's; once tracing
has ended the same call returns what it did. Under a mode that passes calls through, FakeTensorMode among them, a
call runs as it does without it. Each case runs in a worker process."""
import contextlib

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode
from torch.fx.experimental.proxy_tensor import ProxyTorchDispatchMode, PythonKeyTracer, make_fx

import xpu_host
from entry_checks.calls import PARAMETERS, call, filled_arguments, held, made
from pass_through import PassThrough
from plugins.gpu_kind_worker import Call

SETTINGS = {"XPU_HOST_THREADS": "2", "OMP_NUM_THREADS": "1"}
REFUSED_BY = {
    "torch.jit.trace": "cannot be traced: torch.jit.trace would record its tensor operations but not its kernels",
    "make_fx": "cannot be traced: make_fx would record none of its work and take its results as constants",
}

# name -> tracer(function, example): the function traced on its one example input.
TRACERS = {
    "torch.jit.trace": lambda function, example: torch.jit.trace(function, (example,)),
    "make_fx real": lambda function, example: make_fx(function)(example),
    "make_fx fake": lambda function, example: make_fx(function, tracing_mode="fake")(example),
    "make_fx symbolic": lambda function, example: make_fx(function, tracing_mode="symbolic")(example),
}
# Operators of each kind of call: a result made, a result of a few tensors, arguments written in place and no
# result, an int list and optional tensors, a host tensor and lists of ints.
SOME = ["forward_new", "forward_qkv", "rotary_half_inplaced", "fused_layer_norm", "get_moe_indexes"]


class Claiming(PassThrough):
    """A pass-through mode that records every attribute read of it, and whose __class__ answers make_fx's mode type,
    so that isinstance(mode, ProxyTorchDispatchMode) asks it and believes it."""
    asked = []

    def __getattribute__(self, name):
        Claiming.asked.append(name)
        return ProxyTorchDispatchMode if name == "__class__" else super().__getattribute__(name)


class Subclassed(ProxyTorchDispatchMode):
    """A mode of a subclass of make_fx's, entered as make_fx enters its own."""

    def __init__(self):
        super().__init__(PythonKeyTracer())


def tensors_held(arguments):
    return {name: held(value) for name, value in arguments.items() if isinstance(value, torch.Tensor)}


def first_tensor(operator, arguments):
    return next(name for name in PARAMETERS[operator] if isinstance(arguments[name], torch.Tensor))


def attempt(operator, arguments, trace):
    """trace(function, example) for the function that makes the operator's call, its first tensor argument
    replaced by the function's input, the example: the exception it raised, the kernels launched and whether
    every tensor argument kept what it held."""
    first = first_tensor(operator, arguments)
    before = tensors_held(arguments)

    def function(tensor):
        return call(operator, dict(arguments, **{first: tensor}))

    xpu_host.synchronize()
    xpu_host.clear_launch_log()
    error = None
    try:
        trace(function, arguments[first])
    except Exception as raised:
        error = [type(raised).__name__, str(raised).splitlines()]
    xpu_host.synchronize()
    return {"error": error, "launched": [entry["function"] for entry in xpu_host.launch_log()],
            "unchanged": tensors_held(arguments) == before}


def traced(operator, tracer):
    """The operator's call traced by `tracer` on values that mean something, as attempt() says; and the call made
    plainly before and after, on fresh arguments of the same values."""
    before = made(operator, filled_arguments(operator))
    got = attempt(operator, filled_arguments(operator), TRACERS[tracer])
    return dict(got, plain=before["error"] is None and made(operator, filled_arguments(operator)) == before)


def expected_refusal(operator, tracer):
    return ["RuntimeError", [f"{operator} {REFUSED_BY[tracer.split()[0]]}"]]


CASES = [(operator, tracer) for tracer in ("torch.jit.trace", "make_fx real") for operator in PARAMETERS] + [
    (operator, tracer) for tracer in ("make_fx fake", "make_fx symbolic") for operator in SOME]


@pytest.mark.parametrize("operator, tracer", CASES, ids=[f"{o}-{t}" for o, t in CASES])
def test_a_call_while_tracing_is_refused_before_it_writes(operator, tracer, gpu_kind_worker):
    answer = gpu_kind_worker(SETTINGS).run({"case": Call(traced, operator, tracer)})["case"]
    assert "result" in answer, answer
    got = answer["result"]
    assert got["error"] == expected_refusal(operator, tracer)
    assert got["launched"] == []
    assert got["unchanged"]
    assert got["plain"]


# ---------------------------------------------------------------- make_fx and other modes

# name -> (a context entered around the tracer, a mode entered inside the traced function, the tracer): each made
# anew for the case.
NESTINGS = {
    "make_fx under a mode": (PassThrough, None, "make_fx real"),
    "a mode inside make_fx": (None, PassThrough, "make_fx real"),
    "make_fx fake under a mode": (PassThrough, None, "make_fx fake"),
    "torch.jit.trace under a mode": (PassThrough, None, "torch.jit.trace"),
    "a mode claiming make_fx's type inside make_fx": (None, Claiming, "make_fx real"),
    "a mode claiming make_fx's type around make_fx": (Claiming, None, "make_fx real"),
}


def nested(operator, nesting):
    """The call traced as attempt() says, with a mode entered around the tracer or inside the traced function; the
    operators the mode saw, and the attributes a Claiming mode was asked, during the call itself."""
    around, inside, tracer = NESTINGS[nesting]
    mode = (around or inside)()
    during = {}

    def trace(function, example):
        def function_with_mode(tensor):
            with mode if inside else contextlib.nullcontext():
                seen, Claiming.asked = len(mode.seen), []
                try:
                    return function(tensor)
                finally:
                    during["asked"] = list(Claiming.asked)  # before the mode's attributes are read again
                    during["seen"] = mode.seen[seen:]
        return TRACERS[tracer](function_with_mode, example)

    arguments = filled_arguments(operator)
    with mode if around else contextlib.nullcontext():
        got = attempt(operator, arguments, trace)
    return dict(got, **during)


NESTED_CASES = [(operator, nesting) for nesting in NESTINGS for operator in SOME]


@pytest.mark.parametrize("operator, nesting", NESTED_CASES, ids=[f"{o}-{n}" for o, n in NESTED_CASES])
def test_a_call_while_tracing_nested_with_another_mode_is_refused(operator, nesting, gpu_kind_worker):
    answer = gpu_kind_worker(SETTINGS).run({"case": Call(nested, operator, nesting)})["case"]
    assert "result" in answer, answer
    got = answer["result"]
    assert got["error"] == expected_refusal(operator, NESTINGS[nesting][2])
    assert got["launched"] == []
    assert got["unchanged"]
    assert got["seen"] == []
    assert got["asked"] == []


def under_mode_of_subclass(operator):
    """The call made under a mode of a subclass of make_fx's, as attempt() says."""
    def trace(function, example):
        with Subclassed():
            function(example)
    return attempt(operator, filled_arguments(operator), trace)


@pytest.mark.parametrize("operator", SOME)
def test_a_call_under_a_mode_of_a_subclass_of_make_fxs_is_refused(operator, gpu_kind_worker):
    answer = gpu_kind_worker(SETTINGS).run({"case": Call(under_mode_of_subclass, operator)})["case"]
    assert "result" in answer, answer
    got = answer["result"]
    assert got["error"] == expected_refusal(operator, "make_fx")
    assert got["launched"] == []
    assert got["unchanged"]


# ---------------------------------------------------------------- modes that do not trace

MODES = {"pass-through": PassThrough, "FakeTensorMode": FakeTensorMode, "claiming make_fx's type": Claiming}


def under_mode(operator, mode_name):
    """The call made plainly and under the mode, once a call refused under make_fx has had the module find
    make_fx's mode type; what the mode saw and, for a Claiming mode, the attributes it was asked during the call;
    whether isinstance() takes the mode for make_fx's."""
    attempt(operator, filled_arguments(operator), TRACERS["make_fx real"])
    plain = made(operator, filled_arguments(operator))
    mode = MODES[mode_name]()
    arguments = filled_arguments(operator)
    Claiming.asked = []
    under = made(operator, arguments, mode)
    asked = list(Claiming.asked)  # before the mode's attributes are read again
    return {"plain": plain, "under": under, "seen": getattr(mode, "seen", []), "asked": asked,
            "taken for make_fx's": isinstance(mode, ProxyTorchDispatchMode)}


MODE_CASES = [(operator, mode) for mode in MODES for operator in SOME]


@pytest.mark.parametrize("operator, mode", MODE_CASES, ids=[f"{o}-{m}" for o, m in MODE_CASES])
def test_a_call_under_a_mode_that_does_not_trace_runs_as_without_it(operator, mode, gpu_kind_worker):
    answer = gpu_kind_worker(SETTINGS).run({"case": Call(under_mode, operator, mode)})["case"]
    assert "result" in answer, answer
    got = answer["result"]
    assert got["plain"]["error"] is None
    assert got["under"] == got["plain"]
    assert got["seen"] == []
    # Claiming's __class__ takes isinstance in, which the call never asks.
    assert got["taken for make_fx's"] == (mode == "claiming make_fx's type")
    assert got["asked"] == []


# ---------------------------------------------------------------- traces that hold the call

# Operators of one tensor result, each given the traced tensor as its first tensor argument.
RESULT_OPERATORS = ["forward_new", "rms_norm", "sdp_causal", "fused_layer_norm", "rwkv_time_shift"]


def function_of(operator, arguments, first, symbolic=False):
    """An autograd.Function whose forward makes the operator's call with the tensor it is given as `first`; with
    `symbolic`, one that torch.onnx.export writes as a node custom::Call."""
    def forward(ctx, tensor):
        return call(operator, dict(arguments, **{first: tensor}))
    members = {"forward": staticmethod(forward)}
    if symbolic:
        members["symbolic"] = staticmethod(lambda graph, tensor: graph.op("custom::Call", tensor))
    return type("Call", (torch.autograd.Function,), members)


class Applying(torch.nn.Module):
    """A module whose forward applies a Function (torch.jit.trace records a module's forward in a block of its own)."""

    def __init__(self, function):
        super().__init__()
        self.function = function

    def forward(self, tensor):
        return self.function.apply(tensor)


def traced_function(operator, form):
    """torch.jit.trace of an autograd.Function around the call (of a function applying it, or of a module), traced
    on one input: whether the trace holds the Function as a node, and what the trace and the call give for another
    input."""
    arguments = filled_arguments(operator)
    first = first_tensor(operator, arguments)
    function = function_of(operator, arguments, first)
    example, other = arguments[first], filled_arguments(operator, seed=1)[first]
    traced = torch.jit.trace(Applying(function) if form == "module" else lambda tensor: function.apply(tensor),
                             (example,))
    kinds = [node.kind() for node in traced.inlined_graph.nodes()] if form == "module" else [
        node.kind() for node in traced.graph.nodes()]
    got = traced(other)
    xpu_host.synchronize()
    return {"node": "prim::PythonOp" in kinds, "traced": held(got),
            "eager": held(call(operator, dict(arguments, **{first: other})))}


FUNCTION_CASES = [(operator, form) for form in ("function", "module") for operator in RESULT_OPERATORS]


@pytest.mark.parametrize("operator, form", FUNCTION_CASES, ids=[f"{o}-{f}" for o, f in FUNCTION_CASES])
def test_a_traced_autograd_function_around_a_call_calls_it_again(operator, form, gpu_kind_worker):
    answer = gpu_kind_worker(SETTINGS).run({"case": Call(traced_function, operator, form)})["case"]
    assert "result" in answer, answer
    got = answer["result"]
    assert got["node"]
    assert got["traced"] == got["eager"]


def exported(symbolic):
    """torch.onnx.export of a module applying an autograd.Function around rms_norm, with or without a symbolic:
    whether the export holds the symbolic's node, or the exception's type and first line."""
    import io

    arguments = filled_arguments("rms_norm")
    module = Applying(function_of("rms_norm", arguments, "input", symbolic))
    written = io.BytesIO()
    try:
        torch.onnx.export(module, (arguments["input"],), written, custom_opsets={"custom": 1})
    except Exception as raised:
        return {"error": [type(raised).__name__, str(raised).splitlines()[0]]}
    return {"node written": b"custom" in written.getvalue() and b"Call" in written.getvalue()}


def test_an_export_writes_the_symbolic_node_of_a_function_around_a_call(gpu_kind_worker):
    """The export writes the node the Function's symbolic makes; a Function without one would be exported as the
    operations its forward recorded (the call's allocation), and is refused."""
    answers = gpu_kind_worker(SETTINGS).run({"symbolic": Call(exported, True), "none": Call(exported, False)})
    assert answers["symbolic"] == {"result": {"node written": True}}
    refusal = expected_refusal("rms_norm", "torch.jit.trace")[1][0]
    assert answers["none"] == {"result": {"error": ["RuntimeError", refusal]}}


# name -> the context inside make_fx's traced function in which a call runs as a PyTorch operator does there.
UNTRACED = {
    "disable_proxy_modes_tracing": "torch.fx.experimental.proxy_tensor.disable_proxy_modes_tracing",
    "no_dispatch": "torch.utils._mode_utils.no_dispatch",
}


def made_untraced(operator, context):
    """make_fx of a function that makes the call inside `context` on the arguments it closes over and returns its
    result: what the graph gives (the result, held as a constant) and what the call gives."""
    import importlib

    module, name = UNTRACED[context].rsplit(".", 1)
    untraced = getattr(importlib.import_module(module), name)
    arguments = filled_arguments(operator)

    def function(tensor):
        with untraced():
            return call(operator, arguments)

    graph = make_fx(function)(torch.zeros(1, device="xpu"))
    got = graph(torch.zeros(1, device="xpu"))
    xpu_host.synchronize()
    return {"graph": held(got), "eager": held(call(operator, filled_arguments(operator)))}


UNTRACED_CASES = [(operator, context) for context in UNTRACED for operator in RESULT_OPERATORS]


@pytest.mark.parametrize("operator, context", UNTRACED_CASES, ids=[f"{o}-{c}" for o, c in UNTRACED_CASES])
def test_a_call_make_fx_does_not_trace_runs_as_a_constant(operator, context, gpu_kind_worker):
    answer = gpu_kind_worker(SETTINGS).run({"case": Call(made_untraced, operator, context)})["case"]
    assert "result" in answer, answer
    assert answer["result"]["graph"] == answer["result"]["eager"]


def traced_after_reload(operator):
    """make_fx of the call after torch.fx.experimental.proxy_tensor has been reloaded, as attempt() says; a call
    refused under make_fx before the reload, so that its mode type was found before."""
    import importlib

    import torch.fx.experimental.proxy_tensor as proxy_tensor

    attempt(operator, filled_arguments(operator), TRACERS["make_fx real"])
    importlib.reload(proxy_tensor)
    return attempt(operator, filled_arguments(operator),
                   lambda function, example: proxy_tensor.make_fx(function)(example))


@pytest.mark.parametrize("operator", ["forward_new", "rms_norm"])
def test_a_call_under_make_fx_of_a_reloaded_module_is_refused(operator, gpu_kind_worker):
    # A worker of its own: the reload stays in it.
    answer = gpu_kind_worker(dict(SETTINGS, MORVEX_TEST_RELOADED="1")).run(
        {"case": Call(traced_after_reload, operator)})["case"]
    assert "result" in answer, answer
    got = answer["result"]
    assert got["error"] == expected_refusal(operator, "make_fx")
    assert got["launched"] == []
    assert got["unchanged"]
