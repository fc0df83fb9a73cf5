"""Calls made under a TorchDispatchMode, and with tensor subclasses that hold data: a call runs below Python
dispatch, as PyTorch's own kernels do, so the tensor operations it runs inside (its outputs' allocation, views,
copies, reductions, item()) reach no mode and no subclass's __torch_dispatch__. Every operator's valid call, on
random values, is made under modes that break it where they see those operations (fake tensors, one-element
outputs, arguments emptied once checked, wrong answers) and under one that only records; and with a subclass that
answers wrongly given for each tensor parameter. Each returns and writes, bit for bit, what the call does without
them, the mode or subclass sees nothing, and once a mode has exited the same call returns what it did and the
thread's dispatch state is as it was. Each case runs in a worker process, so that a kernel writing through a null
pointer or past a one-element output fails that case alone."""
from typing import NamedTuple

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode
from torch.utils._mode_utils import no_dispatch
from torch.utils._python_dispatch import TorchDispatchMode
from torch.utils._pytree import tree_map

from entry_checks.calls import OPERATORS, PARAMETERS, filled_arguments, made, tensor_parameters
from plugins.gpu_kind_worker import Call

SETTINGS = {"XPU_HOST_THREADS": "2", "OMP_NUM_THREADS": "1"}


def dispatch_state():
    """The thread's dispatch keys included and excluded, and the modes on the stack."""
    return [str(torch._C._dispatch_tls_local_include_set()), str(torch._C._dispatch_tls_local_exclude_set()),
            torch._C._len_torch_dispatch_stack()]


def zeros_for(result):
    """A wrong answer of an operator: every tensor it returns as zeros of its shape, every number as 0."""
    return tree_map(lambda value: torch.zeros_like(value) if isinstance(value, torch.Tensor)
                    else type(value)(0) if isinstance(value, (int, float, bool)) else value, result)


# ---------------------------------------------------------------- the modes

class Seeing(TorchDispatchMode):
    """A mode that records every operator it sees and answers it (answer(): by running it)."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.seen.append(str(func))
        return self.answer(func, args, kwargs or {})

    def answer(self, func, args, kwargs):
        return func(*args, **kwargs)


class FakeSeeing(FakeTensorMode):
    """Fake tensors: every tensor an operator makes has no data (its outputs come back without it)."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.seen.append(str(func))
        return super().__torch_dispatch__(func, types, args, kwargs)


class OneElementOutputs(Seeing):
    """Every empty tensor made (empty, empty_strided, empty_like, new_empty...) of one element."""

    def answer(self, func, args, kwargs):
        made = func(*args, **kwargs)
        if func.overloadpacket.__name__.startswith(("empty", "new_empty")):
            return torch.empty(1, dtype=made.dtype, device=made.device)
        return made


class Emptying(Seeing):
    """At the first operator it sees, the named tensors are emptied in place (set_() to an empty storage): what a
    check found of them no longer holds."""

    def __init__(self, tensors):
        super().__init__()
        self.tensors = tensors

    def answer(self, func, args, kwargs):
        if len(self.seen) == 1:
            for tensor in self.tensors:
                tensor.set_()
        return func(*args, **kwargs)


class ZerosAnswered(Seeing):
    """Every operator answered wrongly, with zeros (a reduction's extremes, item()'s value, a view or a copy)."""

    def answer(self, func, args, kwargs):
        return zeros_for(func(*args, **kwargs))


class MaxAnsweredZero(Seeing):
    """aten.max answered with 0: an index found too large by its maximum passes."""

    def answer(self, func, args, kwargs):
        made = func(*args, **kwargs)
        return zeros_for(made) if func.overloadpacket is torch.ops.aten.max else made


def tensors_of(arguments, names=None):
    return [value for name, value in arguments.items()
            if isinstance(value, torch.Tensor) and (names is None or name in names)]


# name -> the mode for a call's arguments
MODES = {
    "fake-tensors": lambda arguments: FakeSeeing(),
    "one-element-outputs": lambda arguments: OneElementOutputs(),
    "arguments-emptied": lambda arguments: Emptying(tensors_of(arguments)),
    "zeros-answered": lambda arguments: ZerosAnswered(),
    "recorded": lambda arguments: Seeing(),
    "max-answered-0": lambda arguments: MaxAnsweredZero(),
    "weight_q-emptied": lambda arguments: Emptying(tensors_of(arguments, ["weight_q"])),
}
TABLE_MODES = ["fake-tensors", "one-element-outputs", "arguments-emptied", "zeros-answered", "recorded"]


def under_mode(operator, mode_name, changes=None):
    """The call made without the mode, under it and again once it has exited, each on fresh arguments of the same
    values; the operators the mode saw and the dispatch state before and after."""
    before = dispatch_state()
    plain = made(operator, filled_arguments(operator, changes))
    arguments = filled_arguments(operator, changes)
    mode = MODES[mode_name](arguments)
    under = made(operator, arguments, mode)
    after = made(operator, filled_arguments(operator, changes))
    return {"plain": plain, "under": under, "seen": mode.seen, "after": after, "state": [before, dispatch_state()]}


class Case(NamedTuple):
    operator: str
    mode: str
    changes: dict = {}       # arguments of the valid call replaced: name -> the values of an XPU tensor
    refused_naming: str = ""  # the call is refused, its second line naming that parameter; "": it returns


CASES = [Case(operator, mode) for operator in OPERATORS for mode in TABLE_MODES] + [
    # A maximum answered 0 let an index of 10**9 through to the kernel, which read far outside the weight.
    Case("dequantize_rows", "max-answered-0", {"input": [[0, 10 ** 9]]}, "input"),
    # weight_q emptied once its size was checked left the kernel reading its freed bytes.
    Case("forward_qkv", "weight_q-emptied"),
]


def test_every_operator_is_in_the_table():
    assert {case.operator for case in CASES} == set(PARAMETERS)


@pytest.mark.parametrize("case", CASES, ids=[f"{case.operator}-{case.mode}" for case in CASES])
def test_a_call_under_a_mode_runs_as_without_it(case, gpu_kind_worker):
    answer = gpu_kind_worker(SETTINGS).run({"case": Call(under_mode, case.operator, case.mode, case.changes)})
    assert "result" in answer["case"], answer["case"]
    got = answer["case"]["result"]
    if case.refused_naming:
        assert got["plain"]["error"][0] == "RuntimeError"
        assert got["plain"]["error"][1][1].startswith(case.refused_naming + " ")
    else:
        assert got["plain"]["error"] is None
    assert got["under"] == got["plain"]
    assert got["seen"] == []
    assert got["after"] == got["plain"]
    assert got["state"][0] == got["state"][1]


# ---------------------------------------------------------------- tensor subclasses with data

class AnsweringWrongly(torch.Tensor):
    """A tensor over the data of the one it is made from, whose __torch_dispatch__ records every operator run on it
    and answers it with zeros."""
    seen = []

    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        cls.seen.append(str(func))
        with no_dispatch():
            return zeros_for(func(*args, **(kwargs or {})))


def with_subclass(operator, parameter):
    """The call made plainly, then with `parameter` given as an AnsweringWrongly over the same values; the operators
    its __torch_dispatch__ saw."""
    plain = made(operator, filled_arguments(operator))
    arguments = filled_arguments(operator)
    arguments[parameter] = torch.Tensor._make_subclass(AnsweringWrongly, arguments[parameter])
    AnsweringWrongly.seen = []
    return {"plain": plain, "got": made(operator, arguments), "seen": AnsweringWrongly.seen}


SUBCLASS_CASES = list(tensor_parameters())


@pytest.mark.parametrize("operator, parameter", SUBCLASS_CASES, ids=[f"{o}-{p}" for o, p in SUBCLASS_CASES])
def test_a_subclass_with_data_is_read_by_its_data(operator, parameter, gpu_kind_worker):
    answer = gpu_kind_worker(SETTINGS).run({"case": Call(with_subclass, operator, parameter)})["case"]
    assert "result" in answer, answer
    got = answer["result"]
    assert got["plain"]["error"] is None
    assert got["got"] == got["plain"]
    assert got["seen"] == []

