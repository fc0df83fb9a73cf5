"""Autograd on XPU tensors does what it does on CPU tensors: the dispatcher gives XPU tensors the autograd kernels it
gives CPU tensors, and each case runs on both devices, comparing results, gradients, tangents, versions and
refusals (test_operator_database.py runs the same comparisons over PyTorch's whole operator database)."""
import re

import pytest

import dispatch_table
from operator_database import bits

torch = pytest.importorskip("torch")
pytest.importorskip("xpu_host")

import torch.autograd.forward_ad as forward_ad  # noqa: E402
import torch.nn.functional as F  # noqa: E402

def autograd_path(entries, backend):
    """The kernels a call on tensors of `backend` takes before the backend's own: Autograd<backend>'s and, where
    that one falls through, ADInplaceOrView's."""
    path = [entries[f"Autograd{backend}"]]
    if path[0].fallthrough:
        path.append(entries["ADInplaceOrView"])
    return path


def same_kernels(xpu_path, cpu_path):
    """Of the same kind, falling through alike; a kernel registered for the key itself from the same place."""
    return len(xpu_path) == len(cpu_path) and all(
        (xpu.kind, xpu.fallthrough) == (cpu.kind, cpu.fallthrough) and (xpu.kind != "kernel" or xpu.where == cpu.where)
        for xpu, cpu in zip(xpu_path, cpu_path))


# Operators whose XPU tensors take another autograd kernel than CPU tensors, and why.
AUTOGRAD_KERNELS_OF_THEIR_OWN = {
    "aten::nanmean.out": "its composite calls the CPU's nansum kernel directly, past the dispatcher, where XPU "
                         "tensors find none: the platform's XPU kernel takes the same steps through the dispatcher, "
                         "and autograd falls through to it, so that each step records on XPU tensors what it "
                         "records on CPU tensors",
}


def test_autograd_takes_for_xpu_tensors_the_kernels_it_takes_for_cpu_tensors():
    different, compared = {}, 0
    for name in dispatch_table.aten_operators():
        entries = dispatch_table.table(name)
        xpu_path, cpu_path = autograd_path(entries, "XPU"), autograd_path(entries, "CPU")
        compared += 1
        if not same_kernels(xpu_path, cpu_path):
            different[name] = f"{xpu_path} where CPU tensors take {cpu_path}"
    assert compared > 0, "the dispatcher lists no ATen operators"
    assert {name: text for name, text in different.items() if name not in AUTOGRAD_KERNELS_OF_THEIR_OWN} == {}
    assert sorted(set(AUTOGRAD_KERNELS_OF_THEIR_OWN) - set(different)) == []  # each still has a kernel of its own


def state(value):
    """What a case's outcome holds, for comparison across devices: for tensors their type, shape, strides, bits,
    whether they require grad, their autograd node and whether they are zero tensors."""
    if isinstance(value, (list, tuple)):
        return [state(item) for item in value]
    if not isinstance(value, torch.Tensor):
        return value
    node = type(value.grad_fn).__name__ if value.grad_fn is not None else None
    return (value.dtype, tuple(value.shape), value.stride(), bits(value).tolist(), value.requires_grad, node,
            value._is_zerotensor())


def outcome(case, device):
    """The case's state on `device`, or the error it raises with tensor types (which name the device) left out."""
    try:
        return state(case(device))
    except RuntimeError as error:
        return "raises: " + re.sub(r"\[[\w.]+ \[[\d, ]*\]\]", "[a tensor]", str(error).splitlines()[0])


def leaf(values, device):
    return torch.tensor(values, device=device, requires_grad=True)


def version_after_out(operation, shape):
    def case(device):
        out = torch.zeros(shape, device=device)
        operation(device, out)
        return out, out._version
    return case


def saved_then_overwritten(device):
    w = torch.ones(2, requires_grad=True, device=device)
    saved = torch.zeros(2, device=device)
    y = (w * saved).sum()
    torch.nanmean(torch.tensor([[1.0, 2.0], [3.0, 7.0]], device=device), 1, out=saved)
    y.backward()
    return w.grad


def in_place_version(device):
    x = torch.ones(3, device=device)
    x.ldexp_(torch.tensor([1.0, 2.0, 3.0], device=device))
    return x, x._version


def out_of_an_input_requiring_grad(operation):
    """operation(x, out) with x a leaf that requires grad, then backward from out: out, and x's gradient."""
    def case(device):
        x = leaf([[0.5, 3.0, -1.0], [2.0, 0.25, 4.0]], device)
        out = torch.zeros((), device=device)
        operation(x, out)
        out.sum().backward()
        return out, x.grad
    return case


def silu_backward(dtype):
    def case(device):
        x = torch.linspace(-6, 6, 257, device=device).to(dtype).requires_grad_()
        F.silu(x).backward(torch.linspace(1, -1, 257, device=device).to(dtype))
        return x.grad
    return case


def forward_ad_of_a_product(dual_weight):
    """x @ w with x dual and w plain (its tangent, for autograd, a zero tensor) or dual."""
    def case(device):
        x = torch.arange(6.0, device=device).reshape(2, 3)
        w = torch.linspace(-1, 1, 12, device=device).reshape(3, 4)
        with forward_ad.dual_level():
            product = forward_ad.make_dual(x, torch.ones(2, 3, device=device)) @ (
                forward_ad.make_dual(w, torch.full((3, 4), 0.5, device=device)) if dual_weight else w)
            primal, tangent = forward_ad.unpack_dual(product)
        return primal, tangent
    return case


def sign_gradient(device):
    x = leaf([-2.0, 0.0, 3.0], device)
    x.sgn().sum().backward()
    return x.grad


def zero_tensor(operation):
    def case(device):
        return operation(torch._efficientzerotensor((2, 3), device=device), device)
    return case


# Each case runs on both devices and must give the same outcome.
AS_ON_THE_CPU = {
    # out= and in-place forms move their tensors' versions as on the CPU, so that autograd sees the change
    "true_divide's out= is a new version": version_after_out(
        lambda d, out: torch.true_divide(torch.ones(3, device=d), 2, out=out), 3),
    "nanmean's out= is two new versions": version_after_out(
        lambda d, out: torch.nanmean(torch.tensor([[1.0, float("nan")], [3.0, 7.0]], device=d), 1, out=out), 2),
    "matmul's out=": version_after_out(lambda d, out: torch.matmul(torch.ones(2, 3, device=d),
                                                                  torch.ones(3, 2, device=d), out=out), (2, 2)),
    "clip's out=": version_after_out(lambda d, out: torch.clip(torch.arange(3.0, device=d), 1, 1.5, out=out), 3),
    "ldexp_ is a new version": in_place_version,
    "a saved tensor overwritten through out= is refused in backward": saved_then_overwritten,
    # out= refuses an out tensor that requires grad
    "square into an out requiring grad": lambda d: torch.square(torch.ones(3, device=d),
                                                                out=torch.zeros(3, device=d).requires_grad_()),
    "abs into an out requiring grad": lambda d: torch.abs(torch.ones(3, device=d),
                                                          out=torch.zeros(3, device=d).requires_grad_()),
    # the out= forms of composites record the composite's graph where their input requires grad
    "quantile into out=, then backward": out_of_an_input_requiring_grad(lambda x, out: torch.quantile(x, 0.5, out=out)),
    "linalg.norm into out=, then backward": out_of_an_input_requiring_grad(
        lambda x, out: torch.linalg.norm(x, out=out)),
    "inner into out=, then backward": out_of_an_input_requiring_grad(
        lambda x, out: torch.inner(x.reshape(-1), x.reshape(-1).flip(0), out=out)),
    "nanmean with an input requiring grad into out=": out_of_an_input_requiring_grad(
        lambda x, out: torch.nanmean(x, out=out)),
    # structured operators with a composite too take the autograd kernel over the CPU kernel
    "silu's gradient in float32": silu_backward(torch.float32),
    "silu's gradient in bfloat16": silu_backward(torch.bfloat16),
    "silu's gradient in float16": silu_backward(torch.float16),
    # zero tensors, which autograd makes for gradients and tangents known to be zero
    "sgn's gradient is a zero tensor": sign_gradient,
    "forward AD of x @ w, w plain": forward_ad_of_a_product(dual_weight=False),
    "forward AD of x @ w, both dual": forward_ad_of_a_product(dual_weight=True),
    "a zero tensor": zero_tensor(lambda z, d: z),
    "a zero tensor times 2": zero_tensor(lambda z, d: z * 2),
    "a zero tensor plus 1": zero_tensor(lambda z, d: z + 1),
    "a zero tensor times a tensor": zero_tensor(lambda z, d: z * torch.ones(2, 3, device=d)),
    "a zero tensor's transpose, cloned": zero_tensor(lambda z, d: [z.t(), z.t().clone()]),
    "a zero tensor in a product": zero_tensor(lambda z, d: z @ torch.ones(3, 2, device=d)),
    "a zero tensor's dot": zero_tensor(lambda z, d: torch.dot(z[0], z[1])),
    "a zero tensor's exp and sum": zero_tensor(lambda z, d: [z.exp(), z.sum()]),
    "a zero tensor's element": zero_tensor(lambda z, d: z[1, 2].item()),
    "a zero tensor concatenated": zero_tensor(lambda z, d: torch.cat([z, torch.ones(1, 3, device=d)])),
    "a zero tensor copied into a tensor": zero_tensor(lambda z, d: torch.ones(2, 3, device=d).copy_(z)),
    "a zero tensor is immutable": zero_tensor(lambda z, d: z.add_(1)),
    "a zero tensor of no elements": lambda d: torch._efficientzerotensor((0, 4), dtype=torch.bfloat16, device=d),
}


@pytest.mark.parametrize("case", AS_ON_THE_CPU.values(), ids=AS_ON_THE_CPU.keys())
def test_autograd_does_on_xpu_tensors_what_it_does_on_cpu_tensors(case):
    assert outcome(case, "xpu") == outcome(case, "cpu")
