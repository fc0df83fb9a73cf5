"""Autograd on XPU tensors does what it does on CPU tensors: the dispatcher gives XPU tensors the autograd kernels it
gives CPU tensors, and each case runs on both devices, comparing results, gradients, tangents, versions and
refusals (test_operator_database.py runs the same comparisons over PyTorch's whole operator database). nanmean's
out= on tensors without memory of their own, which the CPU's composite does not take, runs in a worker process."""
import re

import numpy as np
import pytest

import dispatch_table
from operator_database import bits, distinct_warnings
from pass_through import PassThrough, Wrapped, unwrapped
from plugins.gpu_kind_worker import Call

torch = pytest.importorskip("torch")
pytest.importorskip("xpu_host")

import torch.autograd.forward_ad as forward_ad  # noqa: E402
import torch.nn.functional as F  # noqa: E402
from torch._subclasses.fake_tensor import FakeTensor, FakeTensorMode  # noqa: E402
from torch.testing._internal.logging_tensor import LoggingTensor  # noqa: E402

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


GRU_STEPS = ("PyTorch's GRU cell takes, on any tensors but the CPU's, the fused cell operator, which has no CPU "
             "kernel: autograd takes for XPU tensors the platform's kernel of the CPU's steps where it takes the "
             "composite for CPU tensors, so that each step records, and reaches dispatch modes and subclasses, as "
             "on CPU tensors")

# Operators whose XPU tensors take another autograd kernel than CPU tensors, and why.
AUTOGRAD_KERNELS_OF_THEIR_OWN = {
    "aten::nanmean.out": "its composite calls the CPU's nansum kernel directly, past the dispatcher, where XPU "
                         "tensors find none: autograd takes for XPU tensors the platform's kernel of the same steps "
                         "through the dispatcher where it takes the composite for CPU tensors, so that each step "
                         "records, and reaches dispatch modes and subclasses, as on CPU tensors",
    "aten::gru_cell": GRU_STEPS,
    "aten::gru.input": GRU_STEPS,
    "aten::gru.data": GRU_STEPS,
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
    """What the case gives on `device`: ("returns", its state) or ("raises", the error's type and message with the
    tensor types, which name the device, left out), then the distinct warnings given."""
    with distinct_warnings() as given:
        try:
            result = ("returns", state(case(device)))
        except Exception as error:  # compared with the CPU's
            result = ("raises", type(error).__name__, re.sub(r"\[[\w.]+ \[[\d, ]*\]\]", "[a tensor]", str(error)))
    return result + (given,)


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


def out_of_an_input_requiring_grad(operation, backward=True):
    """operation(x, out) with x a leaf that requires grad: out, and with `backward` x's gradient from out."""
    def case(device):
        x = leaf([[0.5, 3.0, -1.0], [2.0, 0.25, 4.0]], device)
        out = torch.zeros((), device=device)
        operation(x, out)
        if not backward:
            return out
        out.sum().backward()
        return out, x.grad
    return case


def silu_backward(dtype):
    def case(device):
        x = torch.linspace(-6, 6, 257, device=device).to(dtype).requires_grad_()
        F.silu(x).backward(torch.linspace(1, -1, 257, device=device).to(dtype))
        return x.grad
    return case


def silu_backward_kernel(device):
    """silu_backward itself in float16, for which the CPU has no kernel (nor silu)."""
    gradient = torch.linspace(1, -1, 9, device=device).half()
    return torch.ops.aten.silu_backward(gradient, torch.linspace(-6, 6, 9, device=device).half())


def nanmean_rows(device):
    return torch.tensor([[1.0, 2.0], [3.0, float("nan")]], device=device)


def nanmean_into_a_non_leaf(device):
    """nanmean into out, a tensor computed from w, then backward from out: out's graph records the overwrite."""
    w = leaf([1.0, 1.0], device)
    out = w * 1
    torch.nanmean(nanmean_rows(device), 1, out=out)
    out.sum().backward()
    return out, out._version, w.grad


def nanmean_into_a_dual(device):
    with forward_ad.dual_level():
        out = forward_ad.make_dual(torch.zeros(2, device=device), torch.ones(2, device=device))
        torch.nanmean(nanmean_rows(device), 1, out=out)
        primal, tangent = forward_ad.unpack_dual(out)
    return primal, tangent


def nanmean_into_a_view_of_a_leaf(refusal_caught):
    """nanmean into w[:2], w a leaf that requires grad, which autograd refuses; with `refusal_caught`, w and its
    version after the refusal: nothing written."""
    def case(device):
        w = leaf([5.0, 6.0, 7.0], device)
        try:
            torch.nanmean(nanmean_rows(device), 1, out=w[:2])
        except RuntimeError:
            if not refusal_caught:
                raise
        return w.detach(), w._version
    return case


def loss_and_gradient(loss, reduction):
    """loss(x, target) with x requiring grad and the target broadcast, then backward: the loss and x's gradient."""
    def case(device):
        x = leaf([[0.5, -2.0, 3.0], [1.0, 4.0, -0.25]], device)
        value = loss(x, torch.tensor([1.0, 0.0, 2.5], device=device), reduction=reduction)
        value.sum().backward()
        return value, x.grad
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


RETURNS = None

# Each case runs on both devices and must give the same outcome; on the CPU it returns (RETURNS) or raises an error
# whose message starts so, which shows the operator it names ran.
AS_ON_THE_CPU = {
    # out= and in-place forms move their tensors' versions as on the CPU, so that autograd sees the change
    "true_divide's out= is a new version": (version_after_out(
        lambda d, out: torch.true_divide(torch.ones(3, device=d), 2, out=out), 3), RETURNS),
    "nanmean's out= is two new versions": (version_after_out(
        lambda d, out: torch.nanmean(torch.tensor([[1.0, float("nan")], [3.0, 7.0]], device=d), 1, out=out), 2),
        RETURNS),
    "matmul's out=": (version_after_out(lambda d, out: torch.matmul(torch.ones(2, 3, device=d),
                                                                   torch.ones(3, 2, device=d), out=out), (2, 2)),
                      RETURNS),
    "clip's out=": (version_after_out(lambda d, out: torch.clip(torch.arange(3.0, device=d), 1, 1.5, out=out), 3),
                    RETURNS),
    "ldexp_ is a new version": (in_place_version, RETURNS),
    "a saved tensor overwritten through nanmean's out= is refused in backward": (
        saved_then_overwritten, "one of the variables needed for gradient computation has been modified by an "
                                "inplace operation"),
    # out= refuses an out tensor that requires grad
    "square into an out requiring grad": (
        lambda d: torch.square(torch.ones(3, device=d), out=torch.zeros(3, device=d).requires_grad_()),
        "pow(): functions with out=... arguments don't support automatic differentiation"),
    "abs into an out requiring grad": (
        lambda d: torch.abs(torch.ones(3, device=d), out=torch.zeros(3, device=d).requires_grad_()),
        "abs(): functions with out=... arguments don't support automatic differentiation"),
    # nanmean's out= form is a composite: an out tensor's history and tangent record its overwriting, and a view of
    # a leaf is refused before anything is written
    "nanmean into a non-leaf, then backward": (nanmean_into_a_non_leaf, RETURNS),
    "nanmean into a dual tensor": (nanmean_into_a_dual, RETURNS),
    "nanmean into a leaf requiring grad": (
        lambda d: torch.nanmean(nanmean_rows(d), 1, out=leaf([5.0, 6.0], d)),
        "a view of a leaf Variable that requires grad is being used in an in-place operation"),
    "nanmean into a view of a leaf requiring grad": (
        nanmean_into_a_view_of_a_leaf(refusal_caught=False),
        "a view of a leaf Variable that requires grad is being used in an in-place operation"),
    "nanmean into a view of a leaf requiring grad leaves the leaf": (
        nanmean_into_a_view_of_a_leaf(refusal_caught=True), RETURNS),
    "nanmean of complex elements": (
        lambda d: torch.nanmean(torch.ones(2, 2, dtype=torch.complex64, device=d), 1,
                                out=torch.zeros(2, dtype=torch.complex64, device=d)),
        "nanmean(): expected input to have floating point dtype but got ComplexFloat"),
    # the out= forms of composites record the composite's graph where their input requires grad
    "quantile into out=, then backward": (
        out_of_an_input_requiring_grad(lambda x, out: torch.quantile(x, 0.5, out=out)), RETURNS),
    "linalg.norm into out=, then backward": (
        out_of_an_input_requiring_grad(lambda x, out: torch.linalg.norm(x, out=out)), RETURNS),
    "inner into out= records a node without a derivative": (out_of_an_input_requiring_grad(
        lambda x, out: torch.inner(x.reshape(-1), x.reshape(-1).flip(0), out=out), backward=False), RETURNS),
    "nanmean with an input requiring grad into out= records no node": (
        out_of_an_input_requiring_grad(lambda x, out: torch.nanmean(x, out=out), backward=False), RETURNS),
    # structured operators with a composite too take the autograd kernel over the CPU kernel
    "silu's gradient in float32": (silu_backward(torch.float32), RETURNS),
    "silu's gradient in bfloat16": (silu_backward(torch.bfloat16), RETURNS),
    "silu_backward in float16": (silu_backward_kernel, '"silu_backward_cpu" not implemented for \'Half\''),
    # the structured losses make their result as the CPU does: no warning on resizing it
    **{f"{loss.__name__} with reduction {reduction}, then backward": (loss_and_gradient(loss, reduction), RETURNS)
       for loss in (F.mse_loss, F.smooth_l1_loss) for reduction in ("mean", "sum", "none")},
    # zero tensors, which autograd makes for gradients and tangents known to be zero
    "sgn's gradient is a zero tensor": (sign_gradient, RETURNS),
    "forward AD of x @ w, w plain": (forward_ad_of_a_product(dual_weight=False), RETURNS),
    "forward AD of x @ w, both dual": (forward_ad_of_a_product(dual_weight=True), RETURNS),
    "a zero tensor": (zero_tensor(lambda z, d: z), RETURNS),
    "a zero tensor times 2": (zero_tensor(lambda z, d: z * 2), RETURNS),
    "a zero tensor plus 1": (zero_tensor(lambda z, d: z + 1), RETURNS),
    "a zero tensor times a tensor": (zero_tensor(lambda z, d: z * torch.ones(2, 3, device=d)), RETURNS),
    "a zero tensor's transpose, cloned": (zero_tensor(lambda z, d: [z.t(), z.t().clone()]), RETURNS),
    "a zero tensor in a product": (zero_tensor(lambda z, d: z @ torch.ones(3, 2, device=d)), RETURNS),
    "a zero tensor's dot": (zero_tensor(lambda z, d: torch.dot(z[0], z[1])), RETURNS),
    "a zero tensor's exp and sum": (zero_tensor(lambda z, d: [z.exp(), z.sum()]), RETURNS),
    "a zero tensor's element": (zero_tensor(lambda z, d: z[1, 2].item()), RETURNS),
    "a zero tensor concatenated": (zero_tensor(lambda z, d: torch.cat([z, torch.ones(1, 3, device=d)])), RETURNS),
    "a zero tensor copied into a tensor": (zero_tensor(lambda z, d: torch.ones(2, 3, device=d).copy_(z)), RETURNS),
    "a zero tensor is immutable": (zero_tensor(lambda z, d: z.add_(1)), "ZeroTensors are immutable"),
    "a zero tensor of no elements": (
        lambda d: torch._efficientzerotensor((0, 4), dtype=torch.bfloat16, device=d), RETURNS),
}


@pytest.mark.parametrize("case, expected", AS_ON_THE_CPU.values(), ids=AS_ON_THE_CPU.keys())
def test_autograd_does_on_xpu_tensors_what_it_does_on_cpu_tensors(case, expected):
    cpu = outcome(case, "cpu")
    if expected is RETURNS:
        assert cpu[0] == "returns", cpu
    else:
        assert cpu[0] == "raises" and cpu[2].startswith(expected), cpu
    assert outcome(case, "xpu") == cpu


# Cases whose composites take other steps on any tensors but the CPU's, so that a mode sees other calls, and why.
SEEN_OTHERWISE = {"quantile into out=, then backward": "quantile checks its q values on CPU tensors only"}


@pytest.mark.parametrize("name", AS_ON_THE_CPU)
def test_under_a_dispatch_mode_autograd_does_on_xpu_tensors_what_it_does_on_cpu_tensors(name):
    """Each case under a mode that passes every call through: the same outcome as on the CPU, and the mode sees the
    same calls, which it does only where autograd's kernels for XPU tensors take the CPU's steps above it."""
    case, _ = AS_ON_THE_CPU[name]
    seen = {}

    def under_mode(device):
        mode = PassThrough()
        try:
            with mode:
                return case(device)
        finally:
            seen[device] = mode.seen
    cpu = outcome(under_mode, "cpu")
    assert outcome(under_mode, "xpu") == cpu
    assert (seen["xpu"] != seen["cpu"]) == (name in SEEN_OTHERWISE), (seen["xpu"], seen["cpu"])


# nanmean's out= on tensors that carry the Python key (a wrapper subclass, fake tensors) or have no memory of their own
# (a zero tensor): on such CPU tensors PyTorch's composite runs its sum kernel on memory they do not have, and the
# process ends. On XPU tensors the sum goes through the dispatcher: each case gives what the same call gives on the
# tensors they stand for, and runs in a worker process, so that a kernel reading no memory fails that case alone.

REPORT_ROWS = [[1.0, float("nan"), 3.0], [4.0, 5.0, 6.0]]
REPORT_MEANS = np.nanmean(np.array(REPORT_ROWS, dtype=np.float64), 1).tolist()


def report_rows():
    return torch.tensor(REPORT_ROWS, device="xpu")


def described(tensor):
    """A tensor as the worker reports it: its class, shape, device, autograd node and, unless fake, its values."""
    held = tensor.elem if isinstance(tensor, LoggingTensor) else unwrapped(tensor)
    node = type(tensor.grad_fn).__name__ if tensor.grad_fn is not None else None
    values = None if isinstance(held, FakeTensor) else held.tolist()
    return [type(tensor).__name__, list(tensor.shape), str(tensor.device), node, values]


def nanmean_into(x, out):
    """nanmean of x's rows into out: whether it returned out, and out."""
    returned = torch.nanmean(x, 1, out=out)
    return [returned is out] + described(out)


def nanmean_into_a_wrapped_non_leaf():
    """nanmean into out = w * 1, w a wrapped leaf, then backward from out: out and w's gradient, which the overwrite
    makes zero, as it does for plain tensors."""
    w = Wrapped(torch.ones(2, device="xpu")).requires_grad_()
    out = w * 1
    outcome = nanmean_into(Wrapped(report_rows()), out)
    out.sum().backward()
    return outcome + described(w.grad)


def nanmean_into_a_view_of_a_wrapped_leaf():
    """nanmean into w[:2], w a wrapped leaf that requires grad: the refusal, then w and its version, as for plain
    tensors: nothing written."""
    w = Wrapped(torch.tensor([5.0, 6.0, 7.0], device="xpu")).requires_grad_()
    try:
        nanmean_into(Wrapped(report_rows()), w[:2])
    except RuntimeError as error:
        return [str(error).splitlines()[0], w.held.tolist(), w._version]
    return "returned"


def nanmean_of_fake_tensors():
    mode = FakeTensorMode()
    x, out = mode.from_tensor(report_rows()), mode.from_tensor(torch.empty(2, device="xpu"))
    with mode:
        return nanmean_into(x, out)


# What an out tensor of the rows' means is, after the call: plain or wrapped.
MEANS_OUT = ["Tensor", [2], "xpu:0", None, REPORT_MEANS]
WRAPPED_MEANS_OUT = ["Wrapped", *MEANS_OUT[1:]]

# name -> (the case, what it returns)
NANMEAN_WITHOUT_OWN_MEMORY = {
    "a logging tensor's rows": (lambda: nanmean_into(LoggingTensor(report_rows()), torch.empty(2, device="xpu")),
                                [True, *MEANS_OUT]),
    "wrapped rows": (lambda: nanmean_into(Wrapped(report_rows()), torch.empty(2, device="xpu")), [True, *MEANS_OUT]),
    "wrapped rows into a wrapped out": (
        lambda: nanmean_into(Wrapped(report_rows()), Wrapped(torch.empty(2, device="xpu"))),
        [True, *WRAPPED_MEANS_OUT]),
    "rows into a wrapped out": (lambda: nanmean_into(report_rows(), Wrapped(torch.empty(2, device="xpu"))),
                                [True, *WRAPPED_MEANS_OUT]),
    # as for plain tensors, an input requiring grad records no node, an out computed from a leaf records the
    # overwrite, and a view of a leaf is refused before anything is written
    "wrapped rows requiring grad": (
        lambda: nanmean_into(Wrapped(report_rows()).requires_grad_(), torch.empty(2, device="xpu")),
        [True, *MEANS_OUT]),
    "wrapped rows into a wrapped non-leaf, then backward": (
        nanmean_into_a_wrapped_non_leaf,
        [True, "Wrapped", [2], "xpu:0", "DivBackward0", REPORT_MEANS, "Wrapped", [2], "xpu:0", None, [0.0, 0.0]]),
    "wrapped rows into a view of a wrapped leaf requiring grad": (
        nanmean_into_a_view_of_a_wrapped_leaf,
        ["a view of a leaf Variable that requires grad is being used in an in-place operation.", [5.0, 6.0, 7.0], 0]),
    "fake tensors": (nanmean_of_fake_tensors, [True, "FakeTensor", [2], "xpu:0", None, None]),
    "a zero tensor": (lambda: nanmean_into(torch._efficientzerotensor((2, 3), device="xpu"),
                                           torch.empty(2, device="xpu")),
                      [True, "Tensor", [2], "xpu:0", None, [0.0, 0.0]]),
}


def nanmean_without_own_memory(name):
    return NANMEAN_WITHOUT_OWN_MEMORY[name][0]()


@pytest.mark.parametrize("name", NANMEAN_WITHOUT_OWN_MEMORY)
def test_nanmean_into_out_on_tensors_without_memory_of_their_own(gpu_kind_worker, name):
    outcome = gpu_kind_worker({}).run({name: Call(nanmean_without_own_memory, name)})[name]
    assert outcome == {"result": NANMEAN_WITHOUT_OWN_MEMORY[name][1]}
