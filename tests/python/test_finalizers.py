"""Python code that the garbage collector runs during a call (a finalizer of a reference cycle, a weakref callback)
runs as the caller's own code: with the caller's dispatch keys and grad mode, so that an operation on a wrapper
subclass (a tensor without data whose __torch_dispatch__ answers for it) reaches its __torch_dispatch__ rather
than the CPU kernels. Every operator's valid call, one refused call of each (its first tensor argument on the other
device) and get_moe_indexes' lists of 64 experts over 256 rows are made with the collector run at every allocation
and garbage armed before each call; the call returns or is refused as it is without it. Each case runs in a worker
process, so that a case whose collected code reached a kernel through a wrapper's null data fails alone."""
import gc
import weakref

import pytest
import torch
from torch.utils._pytree import tree_map

import morvex
from entry_checks.calls import OPERATORS, PARAMETERS, X, held
from plugins.gpu_kind_worker import Call

SETTINGS = {"XPU_HOST_THREADS": "2", "OMP_NUM_THREADS": "1"}
CALLS = 4  # calls a case makes, garbage armed before each


class Wrapper(torch.Tensor):
    """A tensor of another's sizes over no memory of its own, whose __torch_dispatch__ records each operator run on
    it and runs it on the tensor it wraps."""
    seen = []

    @staticmethod
    def __new__(cls, inner):
        wrapper = torch.Tensor._make_wrapper_subclass(cls, inner.shape, dtype=inner.dtype, device=inner.device)
        wrapper.inner = inner
        return wrapper

    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        cls.seen.append(str(func))

        def unwrapped(value):
            return value.inner if isinstance(value, Wrapper) else value

        return func(*tree_map(unwrapped, args), **tree_map(unwrapped, kwargs or {}))


def dispatch_state():
    """The thread's dispatch keys included and excluded, the modes on the stack and grad mode."""
    return [str(torch._C._dispatch_tls_local_include_set()), str(torch._C._dispatch_tls_local_exclude_set()),
            torch._C._len_torch_dispatch_stack(), torch.is_grad_enabled()]


INSIDE = [False]  # whether a call is being made
RUNS = []         # what the collected code found, each time it ran


def collected_code():
    """The code the collector runs: an addition on a wrapper, and what it found."""
    Wrapper.seen = []
    Wrapper(torch.ones(4)) + 1
    RUNS.append({"inside": INSIDE[0], "state": dispatch_state(), "seen": Wrapper.seen})


class Cycle:
    """An object only its own reference holds once it is made, whose finalizer runs the collected code."""

    def __init__(self):
        self.cycle = self

    def __del__(self):
        collected_code()


class Target:
    """An object only its own reference holds once it is made, whose weakref's callback runs the collected code."""

    def __init__(self):
        self.cycle = self


REFERENCES = set()  # the weakrefs whose callbacks have not run


def callback(reference):
    REFERENCES.discard(reference)
    collected_code()


def arm_callback():
    REFERENCES.add(weakref.ref(Target(), callback))


# name -> garbage made before a call
ARMED = {"finalizer": Cycle, "weakref callback": arm_callback}


def refused(operator):
    """The valid call with its first tensor argument on the other device: refused, naming it."""
    arguments = OPERATORS[operator][0]()
    name = next(name for name in PARAMETERS[operator] if isinstance(arguments[name], torch.Tensor))
    tensor = arguments[name]
    arguments[name] = tensor.cpu() if tensor.device.type == X else tensor.to(X)
    return arguments


def many_experts(operator):
    """get_moe_indexes of 256 rows that choose 2 of 64 experts: two lists of 64 lists of ints."""
    return dict(selected_experts=torch.arange(512, dtype=torch.int32).reshape(256, 2) % 64, n=64)


# name -> the arguments of an operator's call
FORMS = {"returns": lambda operator: OPERATORS[operator][0](), "refused": refused,
         "64 experts over 256 rows": many_experts}


def outcome(function, arguments):
    """What the call returned (and whether it made a new object) or its exception's type and lines. Nothing before
    the call makes an object the collector tracks (no closure over a local, whose cell the function's start would
    make), so the collector's first run comes inside the call where the call makes one."""
    INSIDE[0] = True
    try:
        result = function(*arguments)
    except Exception as raised:
        INSIDE[0] = False
        return {"error": [type(raised).__name__, str(raised).splitlines()]}
    INSIDE[0] = False
    return {"result": held(result), "made": result is not None and id(result) not in map(id, arguments)}


def collected_during(operator, form, armed):
    """The call made plainly, then CALLS times with the collector run at every allocation and garbage armed before
    each; what the collected code found and the caller's dispatch state."""
    function = getattr(morvex, operator)
    arguments = FORMS[form](operator)
    arguments = tuple(arguments[name] for name in PARAMETERS[operator])
    plain = outcome(function, arguments)
    RUNS.clear()
    caller = dispatch_state()
    thresholds = gc.get_threshold()
    made = []
    try:
        for _ in range(CALLS):
            # Garbage made just after a collection stays in the youngest generation, which the collector then
            # collects at every object made: the call's first runs its code.
            gc.collect()
            ARMED[armed]()
            gc.set_threshold(1)
            made.append(outcome(function, arguments))
            gc.set_threshold(*thresholds)
    finally:
        gc.set_threshold(*thresholds)
    gc.collect()
    return {"plain": plain, "made": made, "runs": list(RUNS), "caller": caller}


CASES = [(operator, form, armed) for operator in OPERATORS for form in ("returns", "refused") for armed in ARMED]
CASES += [("get_moe_indexes", "64 experts over 256 rows", armed) for armed in ARMED]


def test_every_operator_is_in_the_table():
    assert {operator for operator, _, _ in CASES} == set(PARAMETERS)


@pytest.mark.parametrize("operator, form, armed", CASES, ids=[f"{o}-{f}-{a}" for o, f, a in CASES])
def test_code_the_collector_runs_during_a_call_runs_as_the_callers(operator, form, armed, gpu_kind_worker):
    answer = gpu_kind_worker(SETTINGS).run({"case": Call(collected_during, operator, form, armed)})["case"]
    assert "result" in answer, answer
    got = answer["result"]
    plain = got["plain"]
    if form == "refused":
        assert plain["error"][0] == "RuntimeError" and len(plain["error"][1]) == 2, plain
    else:
        assert "result" in plain, plain
    assert got["made"] == [plain] * CALLS
    # The armed garbage's code ran once for each call, seeing its operation and the caller's state.
    assert [run["seen"] for run in got["runs"]] == [["aten.add.Tensor"]] * CALLS
    assert [run["state"] for run in got["runs"]] == [got["caller"]] * CALLS
    # A call that makes new Python objects of its result (not None, not an argument) collects the garbage inside,
    # while it makes them at the latest.
    if plain.get("made"):
        assert any(run["inside"] for run in got["runs"]), got["runs"]
