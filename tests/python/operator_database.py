"""PyTorch's operator database (op_db, the table its own tests run every backend against) on the xpu device against
the CPU: every sample input op_db gives an operator in float32, float16, bfloat16, int64 and bool is called on CPU
tensors and on XPU copies of them with the same storage layout, and every outcome is compared.

A sample gives up to six checks: the operator itself, its in-place variant, the in-place variant on a
non-contiguous view into a larger base, and out= given as a tensor of the right shape, as an empty tensor and as a
strided view into a larger buffer; the operator's aliases (torch.absolute for abs) give the same checks. Each check
compares the result (type; for tensors device, layout, dtype, shape, strides, the elements' bits, whether it requires
grad, its autograd node and whether it is a zero tensor), which inputs each result tensor shares its storage with,
the inputs after the call and how far the call moved each one's version, whether an in-place or out= call returns
the tensors it was given, the base or buffer around a view, and the distinct warnings the call gives (torch's
warnings once a process given every time); where the CPU raises, the xpu call must raise the same type of error.

Autograd has checks of its own. For operators that support it, float32 and bfloat16 samples whose inputs require
grad run forward and then backward from seeded gradients, on contiguous inputs and on inputs that are every second
element of a larger buffer (the result and every leaf's .grad compared); out= with an input that requires grad, and
with an out tensor saved for backward and then overwritten; the in-place variant on a leaf that requires grad, on a
view of one, and on a view of a tensor computed from one, then backward.
For operators that support forward-mode AD, float32 samples run with the input dual and the other arguments plain,
and with every floating-point argument dual (primals and tangents compared). Every out= form with floating-point
results takes out tensors that carry autograd state: in float32 and bfloat16 a leaf that requires grad, a tensor
computed from one and a view of one, then backward from the out (the .grad of the leaves behind it compared); in
float32 a dual tensor (its tangent compared); each of these once more under a dispatch mode that passes every call
through. The differences EXCEPTIONS documents are the only ones allowed.

Run as a script, this module is a worker (database_workers.py) that test_operator_database.py starts: it reads
operator indexes, one a line, from standard input and answers each with its report (check_operator), after a line
naming each check as it starts, so that a check that ends the process is known by name.
"""
import contextlib
import math
import os
import sys
import unittest.mock
import warnings
import zlib
from dataclasses import dataclass
from typing import Callable, NamedTuple, Optional

import torch
import torch.autograd.forward_ad as forward_ad
from torch.utils._python_dispatch import TorchDispatchMode

import database_workers
from pass_through import PassThrough

STAND_INS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stand_ins")
XPU = torch.device("xpu", 0)
DTYPES = (torch.float32, torch.float16, torch.bfloat16, torch.int64, torch.bool)
AUTOGRAD_DTYPES = frozenset({torch.float32, torch.bfloat16})
FORWARD_AD_DTYPES = frozenset({torch.float32})
MARK = "@@operator-database@@ "
INTEGER_VIEW = {1: torch.uint8, 2: torch.int16, 4: torch.int32, 8: torch.int64}
aten = torch.ops.aten


class ProductsRoundedOnce(TorchDispatchMode):
    """CPU operators, backward and forward AD included, with each float16 or bfloat16 matrix product (mm, addmm, bmm,
    baddbmm) computed as the host layer computes it on XPU tensors: the CPU's float32 product of the operands
    widened, rounded once."""

    FUNCTIONAL = {aten.mm: aten.mm.default, aten.addmm: aten.addmm.default, aten.addmm_: aten.addmm.default,
                  aten.bmm: aten.bmm.default, aten.baddbmm: aten.baddbmm.default,
                  aten.baddbmm_: aten.baddbmm.default}

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        kwargs = dict(kwargs or {})
        packet = func.overloadpacket
        if packet not in self.FUNCTIONAL or args[0].dtype not in (torch.float16, torch.bfloat16):
            return func(*args, **kwargs)
        out = kwargs.pop("out", None)
        widened = [arg.to(torch.float32) if isinstance(arg, torch.Tensor) else arg for arg in args]
        result = self.FUNCTIONAL[packet](*widened, **kwargs).to(args[0].dtype)
        if packet in (aten.addmm_, aten.baddbmm_):
            return args[0].copy_(result)
        if out is not None:  # the CPU's out= call resizes the out as it does, warning alike, then takes the product
            return func(*args, **kwargs, out=out).copy_(result)
        return result


def pooled_without_mean(function, tensor, output_size, **keywords):
    """adaptive_avg_pool1d, 2d or 3d to one element per channel as PyTorch computes it for xpu tensors: pooled with
    _adaptive_avg_pool2d or 3d (1d pools as 2d over a dimension of 1), where CPU tensors take the mean."""
    dimensions = {torch.nn.functional.adaptive_avg_pool1d: 1, torch.nn.functional.adaptive_avg_pool2d: 2,
                  torch.nn.functional.adaptive_avg_pool3d: 3}[function]
    if dimensions == 1:
        return aten._adaptive_avg_pool2d(tensor.unsqueeze(-2), (1, 1)).squeeze(-2)
    pool = aten._adaptive_avg_pool2d if dimensions == 2 else aten._adaptive_avg_pool3d
    return pool(tensor, (1,) * dimensions)


def pools_to_one_element(sample):
    """Whether an adaptive average pooling sample pools each channel to one element (None keeps a size)."""
    size = sample.args[0] if sample.args else sample.kwargs["output_size"]
    sizes = list(size) if isinstance(size, (tuple, list)) else [size]
    kept = sample.input.shape[len(sample.input.shape) - len(sizes):]
    return all((kept[index] if wanted is None else wanted) == 1 for index, wanted in enumerate(sizes))


def fused_dropout(function, *arguments, **keywords):
    """The operator with F.dropout as PyTorch computes it for xpu tensors, as for other GPUs' tensors: with its fused
    kernel, native_dropout, where CPU tensors take bernoulli_ and a product."""
    dropout = torch.nn.functional.dropout

    def fused(tensor, p=0.5, training=True, inplace=False):
        if training and 0 < p < 1 and tensor.numel() > 0 and not inplace:
            return torch.native_dropout(tensor, p, training)[0]
        return dropout(tensor, p, training, inplace)
    with unittest.mock.patch.object(torch.nn.functional, "dropout", fused):
        return function(*arguments, **keywords)


@dataclass(frozen=True)
class Documented:
    """A documented difference: where `ops` (full op_db names), `dtypes` (None: any), `checks` (None: any) and
    `when(sample)` meet, differences of `aspects` are allowed; with `alternative` or `mode`, only where the xpu
    outcome is exactly, in every aspect, that of the CPU's check with alternative(operator, *arguments, **keywords)
    in place of the operator, or run inside the dispatch mode `mode()`; with `bound`, only where no value of a
    floating-point result differs from the CPU's by more than `bound` epsilons of its element type times the largest
    magnitude of its tensor (relative_difference)."""
    reason: str
    aspects: frozenset
    ops: Optional[frozenset] = None
    dtypes: Optional[frozenset] = None
    checks: Optional[frozenset] = None
    when: Optional[Callable] = None
    alternative: Optional[Callable] = None
    mode: Optional[Callable] = None
    bound: Optional[float] = None

    def applies(self, name, dtype, check_name, sample):
        return ((self.ops is None or name in self.ops) and (self.dtypes is None or dtype in self.dtypes) and
                (self.checks is None or check_name in self.checks) and (self.when is None or self.when(sample)))


SIXTEEN_BIT = frozenset({torch.float16, torch.bfloat16})

# The documented exceptions: every difference the run finds must be one of these.
EXCEPTIONS = {
    "16-bit matrix products": Documented(
        "mm, addmm, bmm and baddbmm on float16 or bfloat16 XPU tensors compute in float32 and round once into the "
        "result, closer to the exact product than the CPU's 16-bit kernels; every composite made of them (matmul, "
        "einsum, tensordot, linalg.multi_dot, ...) gives exactly the CPU's result with each such product taken so",
        aspects=frozenset({"values"}), dtypes=SIXTEEN_BIT, mode=ProductsRoundedOnce),
    "16-bit products within _trilinear": Documented(
        "bilinear's _trilinear is a composite that XPU tensors take as the CPU's do, and it multiplies with bmm, "
        "which on float16 or bfloat16 XPU tensors rounds each product once (above); its own calls are beyond the "
        "reach of a dispatch mode, so the CPU cannot be made to take them so",
        aspects=frozenset({"values"}), ops=frozenset({"nn.functional.bilinear"}), dtypes=SIXTEEN_BIT),
    "convolution": Documented(
        "convolution is a composite that picks its kernel by device and finds none for xpu: PyTorch refuses it "
        "(convolution_overrideable), and the host layer provides no convolution",
        aspects=frozenset({"error"}), ops=frozenset({
            "nn.functional.conv1d", "nn.functional.conv2d", "nn.functional.conv_transpose1d",
            "nn.functional.conv_transpose2d", "nn.functional.conv_transpose3d"})),
    "adaptive average pooling to one element": Documented(
        "PyTorch's adaptive_avg_pool1d, 2d and 3d take the mean of each channel where the output is one element, "
        "except on xpu tensors, where they pool with _adaptive_avg_pool2d or 3d: other roundings, on inputs that "
        "are not contiguous too, and another autograd node",
        aspects=frozenset({"values", "autograd"}), ops=frozenset({
            "nn.functional.adaptive_avg_pool1d", "nn.functional.adaptive_avg_pool2d",
            "nn.functional.adaptive_avg_pool3d"}),
        when=pools_to_one_element, alternative=pooled_without_mean),
    "dropout's fused kernel": Documented(
        "PyTorch's dropout takes its fused kernel, native_dropout, for xpu tensors (as for other GPUs') where CPU "
        "tensors take bernoulli_ and a product: another autograd node, other roundings in bfloat16 and, for some "
        "shapes, another random stream",
        aspects=frozenset({"values", "autograd"}), ops=frozenset({"nn.functional.dropout"}),
        alternative=fused_dropout),
    "dropout within attention": Documented(
        "_scaled_dot_product_attention's composite drops weights with PyTorch's dropout, which takes its fused "
        "kernel for xpu tensors (above); its own call is beyond the reach of an alternative, so the CPU cannot be "
        "made to take it",
        aspects=frozenset({"values", "autograd"}), ops=frozenset({"nn.functional._scaled_dot_product_attention"}),
        when=lambda sample: sample.kwargs.get("dropout_p", 0.0) > 0),
    "as_strided_scatter's backward": Documented(
        "PyTorch's gradient of as_strided_scatter's input is a new tensor of which only the scattered region is "
        "written: the other elements are whatever the allocation held",
        aspects=frozenset({"values"}), ops=frozenset({"as_strided_scatter"}),
        checks=frozenset({"backward", "backward, strided inputs"})),
    "uninitialised memory": Documented(
        "the result's elements are memory nobody has written: its values are whatever the allocation held",
        aspects=frozenset({"values"}), ops=frozenset({"empty", "empty_like", "new_empty", "new_empty_strided"})),
    "lstsq with gelsy": Documented(
        "the CPU's own results with driver 'gelsy' for the same inputs vary from call to call in the last bits, "
        "with the allocations made before: there is no single reference",
        aspects=frozenset({"values"}), ops=frozenset({"linalg.lstsq", "linalg.lstsq.grad_oriented"}),
        when=lambda sample: sample.kwargs.get("driver") == "gelsy"),
    "sparse tensors": Documented(
        "XPU tensors are strided: a sparse input cannot be made on xpu, and a sparse result of the CPU kernel is "
        "refused, naming the operator (before the CPU's warning on sparse support)",
        aspects=frozenset({"error", "warnings"}), ops=frozenset({"sparse.sampled_addmm", "to_sparse"})),
}
# Exceptions that every run meets (the others depend on the CPU's kernels or on memory).
ALWAYS_MET = frozenset({"convolution", "sparse tensors"})


def with_stand_ins():
    """The stand-in for expecttest on the path, for PyTorch's test databases."""
    if STAND_INS not in sys.path:
        sys.path.insert(0, STAND_INS)


def operators():
    """op_db, loaded with the stand-in for expecttest on the path."""
    with_stand_ins()
    from torch.testing._internal.common_methods_invocations import op_db
    return op_db


def full_name(op):
    return op.name + ("." + op.variant_test_name if op.variant_test_name else "")


def tensors_in(value):
    """The tensors of a nested argument or result, in order."""
    if isinstance(value, torch.Tensor):
        return [value]
    if isinstance(value, (list, tuple)):
        return [tensor for item in value for tensor in tensors_in(item)]
    if isinstance(value, dict):
        return [tensor for item in value.values() for tensor in tensors_in(item)]
    return []


def mapped(value, function):
    """`value` with each tensor in it replaced by function(tensor)."""
    if isinstance(value, torch.Tensor):
        return function(value)
    if isinstance(value, tuple) and not hasattr(value, "_fields"):
        return tuple(mapped(item, function) for item in value)
    if isinstance(value, list):
        return [mapped(item, function) for item in value]
    if isinstance(value, dict):
        return {key: mapped(item, function) for key, item in value.items()}
    return value


def differentiable(tensor):
    return tensor.is_floating_point() or tensor.is_complex()


class Copier:
    """Copies tensors with their storage layout: one copy of each storage, and each tensor as the same view of it
    (sizes, strides, offset), so that views, overlaps and gaps stay as they were. With `leaves`, a tensor that
    requires grad becomes a leaf that requires grad (one for each tensor given), its storage copied the same way or,
    `strided`, as every second element of a buffer twice as long in its last dimension."""

    def __init__(self, leaves=False, strided=False):
        # (storage, dtype, device) -> (the source, kept alive so that no other storage takes its key; the copy)
        self.storages = {}
        self.leaves, self.strided = leaves, strided
        self.leaf_copies = {}  # id(source) -> (the source, kept alive; its leaf)

    def tensor(self, tensor, device):
        if tensor.layout != torch.strided:
            return tensor.to(device)
        if self.leaves and tensor.requires_grad:
            return self.leaf(tensor, device)
        key = (tensor.storage()._cdata, tensor.dtype, device)
        if key not in self.storages:
            whole = torch.tensor([], dtype=tensor.dtype, device=tensor.device).set_(tensor.storage())
            self.storages[key] = (tensor, whole.to(device, copy=True))
        return self.storages[key][1].as_strided(tensor.shape, tensor.stride(), tensor.storage_offset())

    def leaf(self, tensor, device):
        if id(tensor) not in self.leaf_copies:
            with torch.no_grad():
                values = self.tensor(tensor.detach(), device)
                if self.strided and values.dim() > 0:
                    buffer = torch.zeros(values.shape[:-1] + (2 * values.shape[-1],), dtype=values.dtype,
                                         device=device)
                    values = buffer[..., ::2].copy_(values)
            self.leaf_copies[id(tensor)] = (tensor, values.detach().requires_grad_())
        return self.leaf_copies[id(tensor)][1]

    def like(self, structure, sources, device):
        """`structure` with its tensors replaced, in order, by copies of `sources` on `device`, and the CPU replaced
        by `device` where it names one. `device` may be the xpu form of the structure instead: then each tensor
        goes to the device of its counterpart there, and the CPU named where the xpu form names xpu is replaced."""
        sources = iter(sources)

        def replace(value, counterpart, name=None):
            if isinstance(counterpart, torch.device):
                target = counterpart
            elif isinstance(value, torch.Tensor) and isinstance(counterpart, torch.Tensor):
                target = counterpart.device
            else:
                target = None
            if isinstance(value, torch.Tensor):
                return self.tensor(next(sources), target or value.device)
            if isinstance(value, tuple) and not hasattr(value, "_fields"):
                return tuple(replace(item, pick(counterpart, index)) for index, item in enumerate(value))
            if isinstance(value, list):
                return [replace(item, pick(counterpart, index)) for index, item in enumerate(value)]
            if isinstance(value, dict):
                return {key: replace(item, pick(counterpart, key), key) for key, item in value.items()}
            names_cpu = isinstance(value, torch.device) or (value == "cpu" and (name == "device" or
                                                                               counterpart == "xpu"))
            if names_cpu and target is not None:
                return target
            if names_cpu and counterpart in ("xpu", XPU):
                return counterpart
            return value

        def pick(counterpart, key):
            if isinstance(counterpart, torch.device):
                return counterpart
            try:
                return counterpart[key]
            except (KeyError, IndexError, TypeError):
                return None
        return replace(structure, device)


class Sample:
    """One sample for both devices: the CPU's as op_db gives it for the CPU, and its copy for xpu, each tensor on the
    device op_db gives it for xpu (some stay on the CPU, as tensor_split's sections)."""

    def __init__(self, cpu, xpu):
        self.input, self.args, self.kwargs = cpu.input, cpu.args, cpu.kwargs
        self.differentiable_outputs = cpu.output_process_fn_grad
        self.cpu = [cpu.input, list(cpu.args), cpu.kwargs]
        self.tensors = tensors_in(self.cpu)
        self.xpu = None if xpu is None else [xpu.input, list(xpu.args), xpu.kwargs]
        if self.xpu is not None and [tensor.shape for tensor in tensors_in(self.xpu)] != [
                tensor.shape for tensor in self.tensors]:
            self.xpu = None  # not the same sample: the CPU's, all on xpu
        # The result goes to the device the call names, else to that of its tensors: op_db asks for some on the
        # CPU beside xpu tensors (device="cpu"), and its factories without a device make them there.
        try:
            tensor, arguments, keywords = self.arguments(XPU, Copier())
        except Exception:  # a sparse input, which xpu has not: the call raises
            tensor, arguments, keywords = None, [], {}
        asked = keywords.get("device")
        on_xpu = any(item.device == XPU for item in tensors_in([tensor, arguments]))
        self.result_device = torch.device(asked) if asked is not None else XPU if on_xpu else torch.device("cpu")
        if self.result_device.type == "xpu":
            self.result_device = XPU

    def arguments(self, device, copier):
        """Fresh copies of the sample's arguments for `device`: [input, args list, kwargs]."""
        if device.type == "cpu" or self.xpu is None:
            return copier.like(self.cpu, self.tensors, device)
        return copier.like(self.cpu, self.tensors, self.xpu)


def pattern(shape, dtype):
    """Known contents for the tensors a check passes beside the sample (out=, bases, buffers)."""
    values = torch.arange(math.prod(shape), dtype=torch.int64).reshape(shape) % 7 - 3
    return values.to(dtype)


def bits(tensor):
    """The elements as integers of their width, so that NaNs and signed zeros compare (a zero tensor's too)."""
    tensor = tensor.detach().resolve_conj().resolve_neg().to("cpu")
    tensor = (tensor.clone() if tensor._is_zerotensor() else tensor).contiguous().reshape(-1)
    if tensor.is_complex():
        tensor = torch.view_as_real(tensor).reshape(-1)
    if tensor.dtype == torch.bool:
        return tensor
    return tensor.view(INTEGER_VIEW[tensor.element_size()])


def storage_of(tensor):
    return tensor.storage()._cdata if tensor.layout == torch.strided and not tensor._is_zerotensor() else None


def first_line(error):
    text = str(error).strip()
    return text.splitlines()[0][:300] if text else ""


def values_summary(xpu, cpu):
    xpu, cpu = xpu.detach().to("cpu"), cpu.detach()
    different = (bits(xpu) != bits(cpu)).reshape(cpu.shape + ((2,) if cpu.is_complex() else ()))
    if cpu.is_complex():  # an element differs where its real or its imaginary part does
        different = different.any(-1)
    count = int(different.sum())
    summary = f"{count} of {cpu.numel()} elements differ"
    if count and not cpu.is_complex():
        index = tuple(different.nonzero()[0].tolist())
        summary += f", first at {list(index)}: {xpu[index].item()!r} where the CPU gives {cpu[index].item()!r}"
    return summary


def autograd_state(tensor):
    """Whether the tensor requires grad, the name of its autograd node, and whether it is a zero tensor."""
    node = type(tensor.grad_fn).__name__ if tensor.grad_fn is not None else None
    return (f"requires_grad={tensor.requires_grad}, grad_fn={node}" +
            (", a zero tensor" if tensor._is_zerotensor() else ""))


class Check:
    """The differences one check finds, each (aspect, detail)."""

    def __init__(self, result_device):
        self.result_device = result_device
        self.differences = []

    def differ(self, aspect, detail):
        self.differences.append((aspect, detail))

    def tensors(self, xpu, cpu, what, result=True):
        if cpu.layout != xpu.layout:
            return self.differ("layout", f"{what}: {xpu.layout} where the CPU gives {cpu.layout}")
        if autograd_state(xpu) != autograd_state(cpu):
            self.differ("autograd", f"{what}: {autograd_state(xpu)} where the CPU gives {autograd_state(cpu)}")
        if result and xpu.device != self.result_device:
            self.differ("device", f"{what}: on {xpu.device}")
        if cpu.layout != torch.strided:
            return
        for aspect, xpu_value, cpu_value in (("dtype", xpu.dtype, cpu.dtype), ("shape", xpu.shape, cpu.shape),
                                              ("strides", xpu.stride(), cpu.stride())):
            if xpu_value != cpu_value:
                return self.differ(aspect, f"{what}: {xpu_value} where the CPU gives {cpu_value}")
        if not torch.equal(bits(xpu), bits(cpu)):
            self.differ("values", f"{what}: {values_summary(xpu, cpu)}")

    def values(self, xpu, cpu, what):
        if isinstance(cpu, dict):  # the parts of an autograd check's outcome, each named by its key
            if not isinstance(xpu, dict) or xpu.keys() != cpu.keys():
                return self.differ("type", f"{what}: {xpu!r} where the CPU gives parts {list(cpu)}")
            for key in cpu:
                self.values(xpu[key], cpu[key], key)
            return
        if isinstance(cpu, torch.Tensor):
            if not isinstance(xpu, torch.Tensor):
                return self.differ("type", f"{what}: {type(xpu).__name__} where the CPU gives a tensor")
            return self.tensors(xpu, cpu, what)
        if type(xpu) != type(cpu):
            return self.differ("type", f"{what}: {type(xpu).__name__} where the CPU gives {type(cpu).__name__}")
        if isinstance(cpu, (list, tuple)):
            if len(xpu) != len(cpu):
                return self.differ("type", f"{what}: {len(xpu)} items where the CPU gives {len(cpu)}")
            for index, (xpu_item, cpu_item) in enumerate(zip(xpu, cpu)):
                self.values(xpu_item, cpu_item, f"{what}[{index}]")
            return
        same = xpu == cpu or (isinstance(cpu, float) and math.isnan(cpu) and math.isnan(xpu))
        if not same:
            self.differ("values", f"{what}: {xpu!r} where the CPU gives {cpu!r}")

    def aliasing(self, xpu_result, cpu_result, xpu_inputs, cpu_inputs):
        """Which inputs each result tensor shares its storage with must be the same on both."""
        def shared(result, inputs):
            storages = [storage_of(tensor) for tensor in inputs]
            return [[index for index, storage in enumerate(storages)
                     if storage is not None and storage == storage_of(tensor)] for tensor in tensors_in(result)]
        xpu_shared, cpu_shared = shared(xpu_result, xpu_inputs), shared(cpu_result, cpu_inputs)
        if len(xpu_shared) == len(cpu_shared) and xpu_shared != cpu_shared:
            self.differ("aliasing", f"the results share the storage of inputs {xpu_shared} where the CPU's share "
                                    f"{cpu_shared}")

    def identity(self, xpu_result, cpu_result, xpu_given, cpu_given, what):
        """An in-place or out= call returns the tensors it was given where the CPU's does."""
        for index, (xpu_tensor, cpu_tensor) in enumerate(zip(tensors_in(xpu_result), tensors_in(cpu_result))):
            cpu_is = [cpu_tensor is given for given in cpu_given]
            xpu_is = [xpu_tensor is given for given in xpu_given]
            if cpu_is != xpu_is:
                self.differ("identity", f"result {index} is {what} {xpu_is} where the CPU's is {cpu_is}")

    def outcomes(self, xpu, cpu):
        """Compares (result, error) pairs; returns whether both calls returned."""
        (xpu_result, xpu_error), (cpu_result, cpu_error) = xpu, cpu
        if cpu_error is None and xpu_error is None:
            self.values(xpu_result, cpu_result, "result")
            return True
        if cpu_error is None:
            self.differ("error", f"raises {type(xpu_error).__name__}: {first_line(xpu_error)}")
        elif xpu_error is None:
            self.differ("no error", f"returns where the CPU raises {type(cpu_error).__name__}: "
                                    f"{first_line(cpu_error)}")
        elif type(xpu_error) != type(cpu_error):
            self.differ("error type", f"raises {type(xpu_error).__name__}: {first_line(xpu_error)} where the CPU "
                                      f"raises {type(cpu_error).__name__}: {first_line(cpu_error)}")
        return False


@contextlib.contextmanager
def distinct_warnings():
    """The warnings given within, each once (its category and message), in the order first given: torch's warnings
    once a process given every time, since how often a call meets one depends on the steps each device takes."""
    given = []
    warned_always = torch.is_warn_always_enabled()
    torch.set_warn_always(True)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            yield given
        given.extend(dict.fromkeys(f"{warning.category.__name__}: {warning.message}" for warning in caught))
    finally:
        torch.set_warn_always(warned_always)


def call(function, seed, *arguments, **keywords):
    """((result, None) or (None, the exception), the distinct warnings given), with the generator seeded alike for
    each device."""
    torch.manual_seed(seed)
    with distinct_warnings() as given:
        try:
            outcome = function(*arguments, **keywords), None
        except Exception as error:  # compared with the CPU's
            outcome = None, error
    return outcome, given


class Run(NamedTuple):
    outcome: tuple  # (result, None) or (None, the exception)
    inputs: list  # the tensors passed
    extras: dict  # the tensors prepare named
    versions: list  # how far the call moved each passed tensor's version
    warnings: list  # the distinct warnings the call gave (distinct_warnings)


def run(function, sample, device, seed, prepare=None, copier=Copier):
    """Calls function(input, *args, **kwargs) on fresh copies of the sample for `device`, made by copier(); `prepare(
    copier, device, input, kwargs)` may replace the input and kwargs and name tensors given beside them."""
    copier = copier()
    try:
        tensor, arguments, keywords = sample.arguments(device, copier)
        extras = {}
        if prepare is not None:
            tensor, keywords, extras = prepare(copier, device, tensor, keywords)
    except Exception as error:  # a sparse input, which xpu has not
        return Run((None, error), [], {}, [], [])
    inputs = tensors_in([tensor, arguments, keywords])
    before = [tensor._version for tensor in inputs]
    outcome, given = call(function, seed, tensor, *arguments, **keywords)
    return Run(outcome, inputs, extras, [tensor._version - version for tensor, version in zip(inputs, before)], given)


def compare(check, xpu_run, cpu_run, given=None):
    """Adds the differences of two runs to `check`; returns whether both calls returned."""
    returned = check.outcomes(xpu_run.outcome, cpu_run.outcome)
    if returned:
        check.aliasing(xpu_run.outcome[0], cpu_run.outcome[0], xpu_run.inputs, cpu_run.inputs)
        if given is not None:
            check.identity(xpu_run.outcome[0], cpu_run.outcome[0], xpu_run.extras[given], cpu_run.extras[given],
                           given)
    for index, (xpu_input, cpu_input) in enumerate(zip(xpu_run.inputs, cpu_run.inputs)):
        check.tensors(xpu_input, cpu_input, f"input {index} after the call", result=False)
    for index, (xpu_moved, cpu_moved) in enumerate(zip(xpu_run.versions, cpu_run.versions)):
        if xpu_moved != cpu_moved:
            check.differ("version", f"input {index}: the call moves its version by {xpu_moved} where the CPU's "
                                    f"moves it by {cpu_moved}")
    for name in sorted(cpu_run.extras):
        check.values(xpu_run.extras[name], cpu_run.extras[name], f"{name} after the call")
    if xpu_run.warnings != cpu_run.warnings:
        check.differ("warnings", f"{xpu_run.warnings} where the CPU gives {cpu_run.warnings}")
    return returned


def relative_difference(xpu, cpu):
    """The largest difference of a floating-point tensor of `xpu` from its counterpart in `cpu`, relative to the
    largest magnitude of that tensor of `cpu`, in units of its element type's epsilon (infinite where one is NaN and
    the other not)."""
    largest = 0.0
    for xpu_tensor, cpu_tensor in zip(tensors_in(xpu), tensors_in(cpu)):
        if not cpu_tensor.is_floating_point() or xpu_tensor.shape != cpu_tensor.shape or not cpu_tensor.numel():
            continue
        epsilon = torch.finfo(cpu_tensor.dtype).eps
        xpu_tensor = xpu_tensor.detach().to("cpu", torch.float64)
        cpu_tensor = cpu_tensor.detach().to(torch.float64)
        same = (xpu_tensor == cpu_tensor) | (xpu_tensor.isnan() & cpu_tensor.isnan())
        difference = float(torch.where(same, 0.0, (xpu_tensor - cpu_tensor).abs().nan_to_num(math.inf)).max())
        scale = float(cpu_tensor.abs().nan_to_num(0.0, 0.0).max())
        if difference:
            largest = max(largest, difference / scale / epsilon if scale else math.inf)
    return largest


def unexplained(check, exceptions, applies, xpu_run, cpu_run, taken_otherwise, given, report):
    """The differences of `check` between xpu_run and cpu_run that no exception of `exceptions` meeting the check
    (applies(exception)) allows; report["explained"] counts each exception that allowed them, and
    report["largest relative difference"] holds, for each exception with a bound, the largest it allowed.
    taken_otherwise(exception) runs the CPU's check as an exception with an alternative or a mode says."""
    differences = check.differences
    for name, exception in exceptions.items():
        if not differences or not applies(exception):
            continue
        if exception.alternative is not None or exception.mode is not None:
            alternative = Check(check.result_device)
            compare(alternative, xpu_run, taken_otherwise(exception), given)
            explained = not alternative.differences
        else:
            explained = all(aspect in exception.aspects for aspect, _ in differences)
            if explained and exception.bound is not None:
                difference = relative_difference(xpu_run.outcome[0], cpu_run.outcome[0])
                explained = difference <= exception.bound
                largest = report.setdefault("largest relative difference", {})
                largest[name] = max(largest.get(name, 0.0), difference)
        if explained:
            report["explained"][name] = report["explained"].get(name, 0) + 1
            differences = []
    return differences


def view_of_base(copier, device, tensor, keywords, leaf=False):
    """The input as a view into a larger base (with `leaf`, a leaf that requires grad): every second element of its
    last dimension, from the second one."""
    shape = tuple(tensor.shape)
    base = copier.tensor(pattern(shape[:-1] + (2 * shape[-1],) if shape else (2,), tensor.dtype), device)
    if leaf:
        base = base.detach().requires_grad_()
    view = base[..., 1::2] if shape else base[1]
    with torch.no_grad():
        view.copy_(tensor)
    return view, keywords, {"base": base, "self": [view]}


def view_of_a_leaf(copier, device, tensor, keywords):
    return view_of_base(copier, device, tensor, keywords, leaf=True)


def given_self(copier, device, tensor, keywords):
    return tensor, keywords, {"self": [tensor]}


def out_tensors(make, expected):
    """prepare for out= given as make(copier, result, device) -> (out, its buffer or None) for each result like
    `expected` (a tensor or a tuple of tensors)."""
    results = list(expected) if isinstance(expected, tuple) else [expected]

    def prepare(copier, device, tensor, keywords):
        outs = [make(copier, result, device) for result in results]
        out = tuple(out for out, _ in outs) if isinstance(expected, tuple) else outs[0][0]
        extras = {"out": [out for out, _ in outs]}
        buffers = [buffer for _, buffer in outs if buffer is not None]
        if buffers:
            extras["buffer"] = buffers
        return tensor, dict(keywords, out=out), extras
    return prepare


def right_shape(copier, result, device):
    return copier.tensor(pattern(tuple(result.shape), result.dtype), device), None


def empty(copier, result, device):
    return copier.tensor(torch.empty(0, dtype=result.dtype), device), None


def view_into_buffer(copier, result, device, leaf=False):
    """A strided view into a larger buffer (with `leaf`, a leaf that requires grad)."""
    shape, strides, step = tuple(result.shape), [], 2
    for size in reversed(shape):
        strides.insert(0, step)
        step *= max(size, 1)
    buffer = copier.tensor(pattern((step + 1,), result.dtype), device)
    if leaf:
        buffer = buffer.detach().requires_grad_()
    return buffer.as_strided(shape, strides, 1), buffer


def leaf_requiring_grad(copier, result, device):
    return copier.tensor(pattern(tuple(result.shape), result.dtype), device).detach().requires_grad_(), None


def computed_from_a_leaf(copier, result, device):
    return leaf_requiring_grad(copier, result, device)[0] * 1, None


def view_of_a_leaf_requiring_grad(copier, result, device):
    return view_into_buffer(copier, result, device, leaf=True)


OUT_FORMS = {"out": right_shape, "out empty": empty, "out view": view_into_buffer}
# Out tensors that carry autograd state, for results of floating point.
OUTS_REQUIRING_GRAD = {"out, a leaf requiring grad": leaf_requiring_grad,
                       "out, a non-leaf requiring grad": computed_from_a_leaf,
                       "out, a view of a leaf requiring grad": view_of_a_leaf_requiring_grad}


def takes_out(result):
    results = list(result) if isinstance(result, tuple) else [result]
    return bool(results) and all(isinstance(tensor, torch.Tensor) and tensor.layout == torch.strided
                                 for tensor in results)


def seeded_like(tensors, seed):
    """Gradients or tangents for `tensors`: seeded normal values, made on the CPU, so that every device gets the same
    ones."""
    generator = torch.Generator().manual_seed(seed)
    return [torch.randn(tensor.shape, generator=generator, dtype=tensor.dtype).to(tensor.device)
            for tensor in tensors]


def leaves_in(value):
    """The leaves that require grad among the tensors of `value`, then those that the others were computed from."""
    tensors = tensors_in(value)
    leaves = [tensor for tensor in tensors if tensor.requires_grad and tensor.is_leaf]
    nodes, seen = [tensor.grad_fn for tensor in reversed(tensors) if tensor.grad_fn is not None], set()
    while nodes:
        node = nodes.pop()
        if node in seen:
            continue
        seen.add(node)
        if hasattr(node, "variable") and not any(node.variable is leaf for leaf in leaves):
            leaves.append(node.variable)
        nodes.extend(next_node for next_node, _ in reversed(node.next_functions) if next_node is not None)
    return leaves


def backward_from(outputs, seed):
    """Backward from the outputs that require grad, with seeded gradients."""
    outputs = [tensor for tensor in tensors_in(outputs) if tensor.requires_grad]
    if outputs:
        torch.autograd.backward(outputs, seeded_like(outputs, seed))


def backward(operator, sample, seed):
    """The operator, then backward from its differentiable outputs: the result and the .grad of every leaf given."""
    def form(*arguments, **keywords):
        leaves = leaves_in([arguments, keywords])
        result = operator(*arguments, **keywords)
        backward_from(sample.differentiable_outputs(result), seed)
        return {"result": result, "grads of the leaves": [leaf.grad for leaf in leaves]}
    return form


def backward_through_a_view(inplace, seed):
    """The in-place variant on a view of a tensor computed from the input leaf (each element of the input twice over
    its last dimension; the view is every second element, the input's values), then backward from that tensor."""
    def form(tensor, *arguments, **keywords):
        leaves = leaves_in([tensor, arguments, keywords])
        whole = torch.stack((tensor, tensor), -1).flatten(-2) if tensor.dim() else torch.stack((tensor, tensor))
        view = whole[..., 1::2] if tensor.dim() else whole[1]
        result = inplace(view, *arguments, **keywords)
        backward_from(whole, seed)
        return {"result": result, "whole": whole, "grads of the leaves": [leaf.grad for leaf in leaves]}
    return form


def saved_then_overwritten(operator, seed):
    """Each out tensor multiplied by a leaf that requires grad, which saves it for backward; then the operator
    writes it, and backward runs: the CPU refuses where the operator moved its version."""
    def form(*arguments, out, **keywords):
        outs = list(out) if isinstance(out, tuple) else [out]
        weights = [torch.ones(tensor.shape, dtype=tensor.dtype if differentiable(tensor) else torch.float32,
                              device=tensor.device, requires_grad=True) for tensor in outs]
        products = [weight * tensor for weight, tensor in zip(weights, outs)]
        result = operator(*arguments, out=out, **keywords)
        backward_from(products, seed)
        return {"result": result, "grads of the weights": [weight.grad for weight in weights]}
    return form


# The tensors with_duals makes dual: those of the input, of every argument, or of out=.
DUALS_OF = {"input": lambda arguments, keywords: arguments[:1],
            "every argument": lambda arguments, keywords: [arguments, keywords],
            "out": lambda arguments, keywords: keywords["out"]}


def with_duals(operator, seed, duals_of):
    """The operator with the floating-point tensors that DUALS_OF[duals_of] names made dual with seeded tangents: the
    result and the tangent of every result tensor."""
    def form(*arguments, **keywords):
        chosen = [tensor for tensor in tensors_in(DUALS_OF[duals_of](arguments, keywords)) if differentiable(tensor)]
        with forward_ad.dual_level():
            duals = {id(tensor): forward_ad.make_dual(tensor, tangent)
                     for tensor, tangent in zip(chosen, seeded_like(chosen, seed))}
            dual = lambda tensor: duals.get(id(tensor), tensor)
            result = operator(*mapped(list(arguments), dual), **mapped(keywords, dual))
            tangents = [forward_ad.unpack_dual(tensor).tangent for tensor in tensors_in(result)]
        return {"result": result, "tangents": tangents}
    return form


UNDER_A_MODE = ", under a dispatch mode"


def under_a_mode(form):
    """form, called under a dispatch mode that passes every call through."""
    def under(*arguments, **keywords):
        with PassThrough():
            return form(*arguments, **keywords)
    return under


class Operator:
    """The checks of one op_db operator and its report: samples and checks run, the differences no exception
    allows, and how often each exception allowed one. announce(text) is told of each check as it starts."""

    def __init__(self, op, announce=lambda text: None):
        self.op = op
        self.name = full_name(op)
        self.announce = announce
        self.position = ""  # the element type and sample being checked
        self.report = {"name": self.name, "samples": 0, "checks": 0, "differences": [], "explained": {}}
        # (alias name or "", operator, in-place variant or None): the operator's own, then each alias's
        self.variants = [("", op.op, op.get_inplace())] + [
            (alias.name, alias.op, alias.inplace_variant) for alias in op.aliases]

    def check(self, variant, check_name, operator, sample, dtype, seed, result_device, prepare=None, given=None,
              form=None, copier=Copier):
        """Runs one check of `operator` (taken by `form` where given: form(operator) is the call); returns the CPU's
        run."""
        label = f"{variant}: {check_name}" if variant else check_name
        self.announce(f"{self.name} ({label}, {self.position})")
        function = form(operator) if form else operator
        check = Check(result_device)
        cpu_run = run(function, sample, torch.device("cpu"), seed, prepare, copier)
        xpu_run = run(function, sample, XPU, seed, prepare, copier)
        compare(check, xpu_run, cpu_run, given)
        self.report["checks"] += 1

        def taken_otherwise(exception):
            taken = operator if exception.alternative is None else (
                lambda *arguments, **keywords: exception.alternative(operator, *arguments, **keywords))
            with exception.mode() if exception.mode is not None else contextlib.nullcontext():
                return run(form(taken) if form else taken, sample, torch.device("cpu"), seed, prepare, copier)
        differences = unexplained(check, EXCEPTIONS, lambda exception: exception.applies(
            self.name, dtype, check_name, sample), xpu_run, cpu_run, taken_otherwise, given, self.report)
        for aspect, detail in differences:
            self.report["differences"].append({"check": label, "dtype": str(dtype)[6:], "aspect": aspect,
                                               "detail": detail})
        return cpu_run

    def sample(self, sample, dtype, seed):
        """The checks of a sample whose inputs do not require grad."""
        op = self.op
        autograd = op.supports_autograd and dtype in AUTOGRAD_DTYPES
        forward = op.supports_forward_ad and dtype in FORWARD_AD_DTYPES
        for variant, operator, inplace in self.variants:
            cpu_run = self.check(variant, "function", operator, sample, dtype, seed, sample.result_device)
            if inplace is not None and isinstance(sample.input, torch.Tensor):
                self.check(variant, "in-place", inplace, sample, dtype, seed, sample.result_device, given_self,
                           "self")
                if sample.input.layout == torch.strided and sample.input.numel() > 0:
                    self.check(variant, "in-place on a view", inplace, sample, dtype, seed, sample.result_device,
                               view_of_base, "self")
            result, error = cpu_run.outcome
            if op.supports_out and error is None and takes_out(result):
                for check_name, make in OUT_FORMS.items():
                    self.check(variant, check_name, operator, sample, dtype, seed, XPU, out_tensors(make, result),
                               "out")
                if all(differentiable(tensor) for tensor in tensors_in(result)):
                    self.outs_with_autograd_state(variant, operator, sample, dtype, seed, result)
                if autograd:
                    self.check(variant, "out saved for backward, then overwritten", operator, sample, dtype, seed,
                               XPU, out_tensors(right_shape, result), "out",
                               form=lambda taken: saved_then_overwritten(taken, seed))
            if forward:
                self.forward_ad_checks(variant, operator, sample, dtype, seed)

    def outs_with_autograd_state(self, variant, operator, sample, dtype, seed, result):
        """Each check plainly and under a dispatch mode that passes every call through: a composite whose steps run
        below autograd on XPU tensors records its graph plainly but not under the mode."""
        for suffix, between in (("", lambda form: form), (UNDER_A_MODE, under_a_mode)):
            if dtype in AUTOGRAD_DTYPES:
                for check_name, make in OUTS_REQUIRING_GRAD.items():
                    self.check(variant, check_name + suffix, operator, sample, dtype, seed, XPU,
                               out_tensors(make, result), "out",
                               form=lambda taken: between(backward(taken, sample, seed)))
            if dtype in FORWARD_AD_DTYPES:
                self.check(variant, "out, a dual tensor" + suffix, operator, sample, dtype, seed, XPU,
                           out_tensors(right_shape, result),
                           form=lambda taken: between(with_duals(taken, seed, "out")))

    def forward_ad_checks(self, variant, operator, sample, dtype, seed):
        dual_inputs = [tensor for tensor in tensors_in(sample.input) if differentiable(tensor)]
        every_dual = [tensor for tensor in sample.tensors if differentiable(tensor)]
        if dual_inputs:
            self.check(variant, "forward AD, the input dual", operator, sample, dtype, seed, sample.result_device,
                       form=lambda taken: with_duals(taken, seed, "input"))
        if len(every_dual) > len(dual_inputs):
            self.check(variant, "forward AD, every argument dual", operator, sample, dtype, seed,
                       sample.result_device, form=lambda taken: with_duals(taken, seed, "every argument"))

    def grad_sample(self, sample, dtype, seed):
        """The checks of a sample whose inputs require grad."""
        leaves = lambda: Copier(leaves=True)
        strided_leaves = lambda: Copier(leaves=True, strided=True)
        with_backward = lambda taken: backward(taken, sample, seed)
        device = sample.result_device
        for variant, operator, inplace in self.variants:
            cpu_run = self.check(variant, "backward", operator, sample, dtype, seed, device, form=with_backward,
                                 copier=leaves)
            self.check(variant, "backward, strided inputs", operator, sample, dtype, seed, device,
                       form=with_backward, copier=strided_leaves)
            if inplace is not None and isinstance(sample.input, torch.Tensor) and sample.input.requires_grad:
                self.check(variant, "in-place on a leaf that requires grad", inplace, sample, dtype, seed, device,
                           given_self, "self", copier=leaves)
                self.check(variant, "in-place on a view of a leaf that requires grad", inplace, sample, dtype, seed,
                           device, view_of_a_leaf, "self", copier=leaves)
                self.check(variant, "in-place on a view, backward", inplace, sample, dtype, seed, device,
                           form=lambda taken: backward_through_a_view(taken, seed), copier=leaves)
            outcome, error = cpu_run.outcome
            if self.op.supports_out and error is None and takes_out(outcome["result"]):
                self.check(variant, "out, an input requiring grad", operator, sample, dtype, seed, XPU,
                           out_tensors(right_shape, outcome["result"]), "out", form=with_backward, copier=leaves)


def samples_of(op, device, dtype, seed, requires_grad=False):
    torch.manual_seed(seed)
    return list(op.sample_inputs(device, dtype, requires_grad=requires_grad))


def paired_samples(op, dtype, seed, requires_grad=False):
    """op_db's samples for the CPU, each with op_db's sample for xpu (None where it makes fewer)."""
    cpu_samples = samples_of(op, "cpu", dtype, seed, requires_grad)
    try:
        xpu_samples = samples_of(op, "xpu", dtype, seed, requires_grad)
    except Exception:  # op_db cannot make them on xpu: the CPU's, moved
        xpu_samples = []
    xpu_samples += [None] * (len(cpu_samples) - len(xpu_samples))
    return [Sample(cpu, xpu) for cpu, xpu in zip(cpu_samples, xpu_samples)]


def check_operator(index, announce=lambda text: None):
    """The report of op_db[index] (Operator.report)."""
    checked = Operator(operators()[index], announce)
    op = checked.op
    supported = op.supported_dtypes("cpu")
    for dtype in DTYPES:
        if dtype not in supported:
            continue
        seed = zlib.crc32(f"{checked.name} {dtype}".encode())
        for number, sample in enumerate(paired_samples(op, dtype, seed)):
            checked.position = f"{str(dtype)[6:]} sample {number}"
            checked.report["samples"] += 1
            checked.sample(sample, dtype, seed + number)
        if op.supports_autograd and dtype in AUTOGRAD_DTYPES and dtype in op.supported_backward_dtypes("cpu"):
            for number, sample in enumerate(paired_samples(op, dtype, seed, requires_grad=True)):
                checked.position = f"{str(dtype)[6:]} sample {number} requiring grad"
                checked.report["samples"] += 1
                checked.grad_sample(sample, dtype, seed + number)
    return checked.report


if __name__ == "__main__":
    database_workers.serve(MARK, lambda: len(operators()), lambda index: full_name(operators()[index]), check_operator)
