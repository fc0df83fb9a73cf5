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
