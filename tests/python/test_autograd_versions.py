"""A call that writes a tensor its caller gave (a tensor rotated in place, a given output, a cache the fused
projections write, an RWKV state) moves that tensor's version counter once, as PyTorch's in-place and out=
operators move their operands', so that autograd refuses a backward that saved the tensor before the call, as it
would on the CPU. Only the tensors a call writes move, a refused call moves none, tensors that share one counter
(views of one buffer) move it once, and an inference tensor, which has no counter, is written as before, inside
inference mode and outside."""
import contextlib
import importlib

import pytest
import torch

import morvex
import xpu_host
from entry_checks.calls import OPERATORS, PARAMETERS, call
from memory_limits import SETTINGS
from plugins.gpu_kind_worker import Call
from whole_calls import (FORMS, arguments_of, attempt, bits, called_with_python_refusal, memory_of, next_step,
                         result_bits)

X = "xpu"
# PyTorch's refusal of a backward whose saved tensor was written after it was saved.
MODIFIED = "one of the variables needed for gradient computation has been modified by an inplace operation"


def saved_for_backward(tensor):
    """sum(weight · tensor) for a float32 leaf `weight` of the tensor's shape: its backward reads the tensor (the
    gradient of weight), whatever the tensor's element type."""
    weight = torch.ones(tensor.shape, device=tensor.device, requires_grad=True)
    return (weight * tensor).sum()


def versions(tensors):
    return [tensor._version for tensor in tensors]


# ---------------------------------------------------------------- a saved tensor written

WRITTEN = [(form, name) for form, (_, _, written) in FORMS.items() for name in written]
MODES = {"grad mode": contextlib.nullcontext, "no_grad": torch.no_grad, "inference mode": torch.inference_mode}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("form, name", WRITTEN, ids=[f"{form}-{name}" for form, name in WRITTEN])
def test_a_tensor_saved_for_backward_and_then_written_refuses_the_backward(form, name, mode):
    arguments = arguments_of(form)
    written = arguments[name]
    memory = memory_of(written)  # a cache's buffer, whose counter its view shares
    graph = saved_for_backward(memory)
    before = memory._version
    with MODES[mode]():
        call(FORMS[form][0], arguments)
    assert (memory._version, written._version) == (before + 1, before + 1)
    with pytest.raises(RuntimeError, match=MODIFIED):
        graph.backward()


def activation():
    """q, a leaf on xpu requiring grad, its activation h = q · 1 and y = sum(h · h), whose backward reads h."""
    q = torch.randn(1, 8, 4, 64, generator=torch.Generator().manual_seed(3)).to(X).requires_grad_()
    h = q * 1.0
    return q, h, (h * h).sum()


# How the activation is written: under no_grad, or its detached alias in grad mode (the activation itself, which
# requires grad, is refused in grad mode: test_autograd_writes.py).
ROTATED = {"no_grad": lambda h: (torch.no_grad(), h), "detached": lambda h: (contextlib.nullcontext(), h.detach())}


@pytest.mark.parametrize("how", ROTATED)
def test_a_saved_activation_rotated_in_place_refuses_the_backward_as_torchs_in_place_multiply_does(how):
    inv_freq = (10000.0 ** (-torch.arange(0, 64, 2) / 64)).to(X)
    positions, key = torch.arange(4).view(1, 4).to(X), torch.zeros(1, 2, 4, 64, device=X)
    refusals = []
    for write in (lambda tensor: tensor.mul_(1.0),
                  lambda tensor: morvex.rotary_half_inplaced(inv_freq, positions, tensor, key)):
        q, h, y = activation()
        mode, written = ROTATED[how](h)
        with mode:
            write(written)
        assert h._version == 1
        with pytest.raises(RuntimeError, match=MODIFIED) as refused:
            y.backward()
        assert q.grad is None
        refusals.append(str(refused.value))
    assert refusals[1] == refusals[0]


def test_a_returned_cache_of_a_buffer_that_requires_grad_is_refused_as_torch_refuses_a_view_written_under_no_grad():
    """The fused projections return their caches one position longer, views made inside the call: where the buffer
    requires grad (written under no_grad: grad mode refuses it), the write leaves such a view without a graph
    autograd could use, and autograd refuses it as it refuses a view made under no_grad whose base was then written
    in place."""
    buffer = torch.zeros(1, 1, 5, 64, device=X, requires_grad=True)
    with torch.no_grad():
        view = buffer[:, :, :5]
        view[:, :, 4].fill_(1.0)
    with pytest.raises(RuntimeError) as torch_refusal:
        view.grad_fn
    arguments = OPERATORS["forward_qkv"][0]()
    buffer = torch.zeros(1, 1, 5, 64, device=X, requires_grad=True)
    arguments["cache_k"] = buffer[:, :, :4]
    with torch.no_grad():
        _, cache_k, cache_v = call("forward_qkv", arguments)
    assert cache_k.data_ptr() == buffer.data_ptr() and buffer._version == 1
    with pytest.raises(RuntimeError) as refused:
        cache_k.grad_fn
    assert str(refused.value) == str(torch_refusal.value)
    assert not cache_v.requires_grad and cache_v.grad_fn is None


# ---------------------------------------------------------------- which tensors move

@pytest.mark.parametrize("operator", OPERATORS)
def test_a_call_moves_the_version_of_each_tensor_it_writes_and_of_no_other(operator):
    build, written = OPERATORS[operator]
    arguments = build()
    tensors = {name: value for name, value in arguments.items() if isinstance(value, torch.Tensor)}
    before = {name: tensor._version for name, tensor in tensors.items()}
    call(operator, arguments)
    assert {name: tensor._version - before[name] for name, tensor in tensors.items()} == \
        {name: int(name in written) for name in tensors}


def in_one_buffer(operator):
    """The operator's valid call with the tensors it writes laid one after another in one buffer, each the view of
    its part that it was of its own memory (a cache of its longer storage), holding the same values; and the
    buffer."""
    arguments = OPERATORS[operator][0]()
    written = [arguments[name] for name in OPERATORS[operator][1]]
    buffer = torch.zeros(sum(memory_of(tensor).numel() for tensor in written), dtype=written[0].dtype, device=X)
    offset = 0
    for name, tensor in zip(OPERATORS[operator][1], written):
        part = buffer.as_strided(tensor.shape, tensor.stride(), offset + tensor.storage_offset())
        part.copy_(tensor)
        arguments[name] = part
        offset += memory_of(tensor).numel()
    return arguments, buffer


SHARING = [operator for operator, (_, written) in OPERATORS.items() if len(written) > 1]


@pytest.mark.parametrize("operator", SHARING)
def test_tensors_written_that_share_one_counter_move_it_once(operator):
    arguments, buffer = in_one_buffer(operator)
    written = [arguments[name] for name in OPERATORS[operator][1]]
    graph = saved_for_backward(buffer)
    before = buffer._version
    assert versions(written) == [before] * len(written)
    call(operator, arguments)
    assert versions([buffer] + written) == [before + 1] * (len(written) + 1)
    with pytest.raises(RuntimeError, match=MODIFIED):
        graph.backward()


# ---------------------------------------------------------------- refused calls

def writing_checks():
    """Every check of an entry that writes a tensor, of those that run in this process (GPU kind 0)."""
    for family in ["frame", "linear", "fused", "attention", "rotary", "norms", "rwkv", "matmul", "products"]:
        for check in importlib.import_module(f"entry_checks.{family}").CHECKS:
            if check.kind == 0 and OPERATORS[check.call.operator][1]:
                yield check


REFUSED = list(writing_checks())


@pytest.mark.parametrize("check", REFUSED, ids=[check.name for check in REFUSED])
def test_a_call_an_entry_check_refuses_moves_no_version(check):
    arguments = check.call.arguments()
    written = [arguments[name] for name in OPERATORS[check.call.operator][1]]
    written = [tensor for tensor in written if isinstance(tensor, torch.Tensor) and not tensor.is_inference()]
    before = versions(written)
    with pytest.raises(Exception):
        check.call(arguments)
    assert versions(written) == before


def versions_under_refused_memory(form, interpreter):
    """The form's call with its n-th allocation refused, n = 1, 2, ... until a call meets no refusal: the host's
    counted allocations, or with `interpreter` the interpreter's from the call on. For each step, the type of what
    the call raised ("" when it returned), whether it met the refusal, and how far the version of each tensor it
    writes moved. The call is the process's first launch."""
    operator, steps, n = FORMS[form][0], [], 1
    while n < 100000:
        arguments = arguments_of(form)
        written = [arguments[name] for name in FORMS[form][2]]
        before = versions(written)
        xpu_host.synchronize()
        if interpreter:
            given = tuple(arguments[name] for name in PARAMETERS[operator])
            raised, _, met = called_with_python_refusal(getattr(morvex, operator), given, n)
            outcome = "" if raised is None else type(raised).__name__
            xpu_host.synchronize()
        else:
            xpu_host._test_refuse_allocation(n)
            outcome = attempt(form, arguments)[0].split(":")[0]
            met = xpu_host._test_allocations_counted() >= n
            xpu_host._test_refuse_allocation(0)
        steps.append([outcome, met, [after - first for after, first in zip(versions(written), before)]])
        if not met:
            return steps
        n = n + 1 if interpreter else next_step(n)
    return steps


# The forms whose results are tensors the call makes, made into Python objects after its kernels wrote.
MADE_RESULTS = ["forward_qkv", "forward_qkv_bias", "forward_qk", "rwkv_linear_attention_v4",
                "rwkv_linear_attention_v5"]
REFUSED_MEMORY = [(form, False) for form in FORMS if form != "bmm"] + [(form, True) for form in MADE_RESULTS]


@pytest.mark.parametrize("form, interpreter", REFUSED_MEMORY,
                         ids=[f"{form}-{'interpreter' if interpreter else 'host'}" for form, interpreter in
                              REFUSED_MEMORY])
def test_a_call_that_runs_out_of_memory_moves_no_version_and_one_that_returns_moves_each_once(form, interpreter,
                                                                                             gpu_kind_worker):
    settings = dict(SETTINGS, MORVEX_TEST_CASE=f"versions_under_refused_memory {form} {interpreter}")
    answer = gpu_kind_worker(settings).run({"case": Call(versions_under_refused_memory, form, interpreter)})["case"]
    assert "result" in answer, answer
    steps = answer["result"]
    written = len(FORMS[form][2])
    assert [step for step in steps if step[0] not in ("", "MemoryError")] == []
    assert [step for step in steps if step[2] != [0 if step[0] else 1] * written] == []
    assert any(met for _, met, _ in steps), steps


# ---------------------------------------------------------------- inference tensors

@pytest.mark.parametrize("inside", [True, False], ids=["inside inference mode", "outside inference mode"])
@pytest.mark.parametrize("form", FORMS)
def test_inference_tensors_are_written_as_normal_tensors_are(form, inside):
    normal = arguments_of(form)
    expected = result_bits(call(FORMS[form][0], normal))
    with torch.inference_mode():
        arguments = arguments_of(form)
    assert all(value.is_inference() for value in arguments.values() if isinstance(value, torch.Tensor))
    with torch.inference_mode(inside):
        results = result_bits(call(FORMS[form][0], arguments))
    assert len(results) == len(expected) and all(torch.equal(a, b) for a, b in zip(results, expected))
    for name in FORMS[form][2]:
        assert torch.equal(bits(arguments[name]), bits(normal[name])), name
