"""The operators have no derivative, and a tensor a call writes is written as its memory stands. With grad mode on,
a written tensor that requires grad, whether a leaf, a view of one, a tensor an operation made or a view of that,
is refused by its parameter's name before anything is written, as PyTorch refuses such an out= tensor: written,
its gradient would pass through the call as if unwritten. Under no_grad and inference mode it is written as a
plain tensor is. Every floating tensor of every operator that writes, in each of those kinds."""
import pytest
import torch
import torch.nn.functional as F

import morvex
import xpu_host
from entry_checks.calls import OPERATORS, call, filled_arguments, held

X = "xpu"
TYPE_NAMES = {torch.float32: "Float", torch.float16: "Half"}

WRITTEN = [(operator, name) for operator, (build, written) in OPERATORS.items() for name in written
           if build()[name].is_floating_point()]
IDS = [f"{operator}-{name}" for operator, name in WRITTEN]


def whole(tensor):
    """The whole storage of a tensor, one-dimensional: what a call that writes the tensor may change (a cache's
    next position beyond its view among it)."""
    return torch.empty(0, dtype=tensor.dtype, device=tensor.device).set_(tensor.storage())


def storage_copy(tensor):
    """A tensor of `tensor`'s sizes, strides and storage offset over a copy of its whole storage: a cache keeps the
    room its view has."""
    with torch.no_grad():
        copy = whole(tensor).clone()
    return torch.empty(0, dtype=tensor.dtype, device=tensor.device).set_(
        copy.storage(), tensor.storage_offset(), tensor.shape, tensor.stride())


class Made(torch.autograd.Function):
    """The identity onto a copy of the tensor's storage laid out as the tensor is: a tensor an operation made (with
    a graph, not a view), that keeps the room of a cache."""

    @staticmethod
    def forward(ctx, tensor):
        return storage_copy(tensor)

    @staticmethod
    def backward(ctx, gradient):
        return gradient


def view_of(base, tensor):
    return base.as_strided(tensor.shape, tensor.stride(), tensor.storage_offset())


# kind -> the tensor of that kind, requiring grad, that holds a written tensor's values in its layout
KINDS = {
    "leaf": lambda tensor: storage_copy(tensor).requires_grad_(),
    "view of a leaf": lambda tensor: view_of(storage_copy(whole(tensor)).requires_grad_(), tensor),
    "made by an operation": lambda tensor: Made.apply(storage_copy(tensor).requires_grad_()),
    "view of one made": lambda tensor: view_of(Made.apply(storage_copy(whole(tensor)).requires_grad_()), tensor),
}


def described(tensor):
    shape = ", ".join(map(str, tensor.shape))
    layout = "" if tensor.is_contiguous() else " non-contiguous"
    return f"a {tensor.dim()}-D {TYPE_NAMES[tensor.dtype]}{layout} tensor of shape [{shape}] on {tensor.device}"


def with_tracked(operator, name, kind):
    """The operator's valid call on meaningful values with `name` of `kind`, and the tensors it writes."""
    arguments = filled_arguments(operator)
    arguments[name] = KINDS[kind](arguments[name])
    assert arguments[name].requires_grad and arguments[name].is_leaf == (kind == "leaf")
    assert (arguments[name]._base is not None) == kind.startswith("view")
    return arguments, [arguments[written] for written in OPERATORS[operator][1]]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("operator, name", WRITTEN, ids=IDS)
def test_in_grad_mode_a_written_tensor_that_requires_grad_is_refused_by_name_before_anything_is_written(
        operator, name, kind):
    arguments, written = with_tracked(operator, name, kind)
    kept = [held(whole(tensor)) for tensor in written]
    versions = [tensor._version for tensor in written]
    xpu_host.synchronize()
    xpu_host.clear_launch_log()
    with pytest.raises(RuntimeError) as refused:
        call(operator, arguments)
    xpu_host.synchronize()
    assert str(refused.value).splitlines() == [
        f"{operator} has no derivative: a tensor it writes must not require grad while grad mode is on",
        f"{name} must not require grad, got {described(arguments[name])} that requires grad: call {operator} "
        f"under torch.no_grad(), or pass {name}.detach()"]
    assert xpu_host.launch_log() == []
    assert [held(whole(tensor)) for tensor in written] == kept
    assert [tensor._version for tensor in written] == versions


MODES = {"no_grad": torch.no_grad, "inference mode": torch.inference_mode}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("operator, name", WRITTEN, ids=IDS)
def test_under_no_grad_and_inference_mode_a_written_tensor_that_requires_grad_is_written_as_a_plain_one(
        operator, name, kind, mode):
    plain = filled_arguments(operator)
    expected = held(call(operator, plain))
    arguments, written = with_tracked(operator, name, kind)
    before = arguments[name]._version
    with MODES[mode]():
        # Read in the mode: autograd refuses a cache returned over a buffer that requires grad outside it.
        result = call(operator, arguments)
        assert held(result) == expected
        results = result if isinstance(result, (list, tuple)) else [] if result is None else [result]
        # Results never require grad, but for those over a written tensor's memory (bmm's C, the caches' views).
        over_written = {tensor.storage().data_ptr() for tensor in written}
        assert [r for r in results if r.requires_grad and r.storage().data_ptr() not in over_written] == []
    assert [held(whole(tensor)) for tensor in written] == \
        [held(whole(plain[written_name])) for written_name in OPERATORS[operator][1]]
    assert arguments[name]._version == before + 1


@pytest.mark.parametrize("kind", KINDS)
def test_bmm_refuses_the_c_torchs_bmm_refuses_as_its_out(kind):
    """PyTorch's bmm(out=C) on the CPU refuses a C that requires grad, of each kind, in grad mode alone."""
    a, b = torch.randn(2, 3, 4), torch.randn(2, 4, 5)
    for mode in (torch.enable_grad, torch.no_grad):
        refusals = []
        for device in ("cpu", X):
            c = KINDS[kind](torch.zeros(2, 3, 5, device=device))
            try:
                with mode():
                    torch.bmm(a, b, out=c) if device == "cpu" else morvex.bmm(a.to(X), b.to(X), c)
                refusals.append(None)
            except RuntimeError:
                refusals.append(device)
        assert refusals == (["cpu", X] if mode is torch.enable_grad else [None, None]), mode


def rotated(q, positions):
    """Rotary (rotate-half) embedding of q [1, heads, positions, 64] in float64, from its definition."""
    half = 32
    inv_freq = 10000.0 ** (-torch.arange(0, 64, 2, dtype=torch.float64) / 64)
    angles = positions.double()[:, None] * inv_freq[None, :]
    cos, sin = torch.cat([angles.cos()] * 2, -1), torch.cat([angles.sin()] * 2, -1)
    q = q.double()
    return q * cos + torch.cat([-q[..., half:], q[..., :half]], -1) * sin


@pytest.mark.parametrize("operator", ["rotary_half_inplaced", "rotary_two_inplaced"])
def test_q_and_k_views_of_a_linear_output_rotated_in_grad_mode_are_refused_and_give_their_own_gradient(operator):
    """q and k, views of F.linear(x, W) with W requiring grad: the rotation in place is refused before it writes,
    so that W's gradient through them is that of the values they hold, which it would not be once written; under
    no_grad the rotation writes them as PyTorch's in-place operators do there."""
    generator = torch.Generator().manual_seed(5)
    x, weight = torch.randn(4, 64, generator=generator), torch.randn(128, 64, generator=generator)
    loss_weights = torch.randn(1, 2, 4, 64, generator=generator)
    w = weight.to(X).requires_grad_()
    projected = F.linear(x.to(X), w).view(1, 4, 2, 64).transpose(1, 2)
    q, k = projected[:, :1], projected[:, 1:]
    inv_freq = (10000.0 ** (-torch.arange(0, 64, 2) / 64)).to(X)
    positions = torch.arange(4).view(1, 4).to(X)
    held_before = projected.detach().cpu().clone()
    with pytest.raises(RuntimeError, match=rf"^{operator} has no derivative: .*\nquery must not require grad"):
        getattr(morvex, operator)(inv_freq, positions, q, k)
    assert torch.equal(projected.detach().cpu(), held_before) and projected._version == 0
    (torch.cat([q, k], 1) * loss_weights.to(X)).sum().backward()
    # d/dW of sum(L · (x Wᵀ)) viewed as q and k: Lᵀ x, with L the loss weights laid out as W's rows.
    expected = loss_weights.double().transpose(1, 2).reshape(4, 128).T @ x.double()
    assert torch.allclose(w.grad.cpu().double(), expected, rtol=1e-5, atol=1e-5)
    with torch.no_grad():
        getattr(morvex, operator)(inv_freq, positions, q, k)
    if operator == "rotary_half_inplaced":
        rotated_q = rotated(held_before[:, :1], torch.arange(4))
        assert torch.allclose(q.detach().cpu().double(), rotated_q, rtol=1e-5, atol=1e-5)
    assert projected._version == 1
