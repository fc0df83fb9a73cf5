"""PyTorch's operator database (op_db, the table its own tests run every backend against) on the xpu device against
the CPU: every sample input op_db gives an operator in float32, float16, bfloat16, int64 and bool is called on CPU
tensors and on XPU copies of them with the same storage layout, and every outcome is compared.

A sample gives up to six checks: the operator itself, its in-place variant, the in-place variant on a
non-contiguous view into a larger base, and out= given as a tensor of the right shape, as an empty tensor and as a
strided view into a larger buffer. Each check compares the result (type; for tensors device, layout, dtype, shape,
strides and the elements' bits), which inputs each result tensor shares its storage with, the inputs after the
call, whether an in-place or out= call returns the tensors it was given, and the base or buffer around a view;
where the CPU raises, the xpu call must raise the same type of error. The differences EXCEPTIONS documents are
the only ones allowed.

Run as a script, this module is a worker (test_operator_database.py starts them): it reads operator indexes, one a
line, from standard input and answers each with one line, the mark and a JSON report (check_operator).
"""
import importlib
import json
import math
import os
import sys
import warnings
import zlib
from dataclasses import dataclass
from typing import Callable, Optional

import torch
from torch.utils._python_dispatch import TorchDispatchMode

STAND_INS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stand_ins")
XPU = torch.device("xpu", 0)
DTYPES = (torch.float32, torch.float16, torch.bfloat16, torch.int64, torch.bool)
MARK = "@@operator-database@@ "
INTEGER_VIEW = {1: torch.uint8, 2: torch.int16, 4: torch.int32, 8: torch.int64}
aten = torch.ops.aten


class ProductsRoundedOnce(TorchDispatchMode):
    """CPU operators with each float16 or bfloat16 matrix product (mm, addmm, bmm, baddbmm) computed as the host
    layer computes it on XPU tensors: the CPU's float32 product of the operands widened, rounded once."""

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
        if out is not None:
            return out.resize_(result.shape).copy_(result)
        return result


def products_rounded_once(function, *arguments, **keywords):
    with ProductsRoundedOnce():
        return function(*arguments, **keywords)


def pooled_without_mean(function, tensor, output_size, **keywords):
    return aten._adaptive_avg_pool3d(tensor, output_size)


@dataclass(frozen=True)
class Documented:
    """A documented difference: where `ops` (full op_db names) and `dtypes` (None: any) and `when(sample)` meet,
    differences of `aspects` are allowed; with `alternative`, only where the xpu outcome is exactly that of
    alternative(function, *arguments, **keywords) on the CPU instead, in every aspect."""
    reason: str
    aspects: frozenset
    ops: Optional[frozenset] = None
    dtypes: Optional[frozenset] = None
    when: Optional[Callable] = None
    alternative: Optional[Callable] = None

    def applies(self, name, dtype, sample):
        return ((self.ops is None or name in self.ops) and (self.dtypes is None or dtype in self.dtypes) and
                (self.when is None or self.when(sample)))


SIXTEEN_BIT = frozenset({torch.float16, torch.bfloat16})

# The documented exceptions: every difference the run finds must be one of these.
EXCEPTIONS = {
    "16-bit matrix products": Documented(
        "mm, addmm, bmm and baddbmm on float16 or bfloat16 XPU tensors compute in float32 and round once into the "
        "result, closer to the exact product than the CPU's 16-bit kernels; every composite made of them (matmul, "
        "einsum, tensordot, linalg.multi_dot, ...) gives exactly the CPU's result with each such product taken so",
        aspects=frozenset({"values"}), dtypes=SIXTEEN_BIT, alternative=products_rounded_once),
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
    "adaptive_avg_pool3d to one element": Documented(
        "PyTorch's adaptive_avg_pool3d takes the mean of each channel where the output is one element, except on "
        "xpu tensors, where it pools with _adaptive_avg_pool3d as on every device but the CPU: less exact, in "
        "float16 as in float32",
        aspects=frozenset({"values"}), ops=frozenset({"nn.functional.adaptive_avg_pool3d"}),
        when=lambda sample: tuple(sample.args[0]) == (1, 1, 1), alternative=pooled_without_mean),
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
        "refused, naming the operator",
        aspects=frozenset({"error"}), ops=frozenset({"sparse.sampled_addmm", "to_sparse"})),
}
# Exceptions that every run meets (the others depend on the CPU's kernels or on memory).
ALWAYS_MET = frozenset({"convolution", "sparse tensors"})


def operators():
    """op_db, loaded with the stand-in for expecttest on the path."""
    if STAND_INS not in sys.path:
        sys.path.insert(0, STAND_INS)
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


class Copier:
    """Copies tensors with their storage layout: one copy of each storage, and each tensor as the same view of it
    (sizes, strides, offset), so that views, overlaps and gaps stay as they were."""

    def __init__(self):
        # (storage, dtype, device) -> (the source, kept alive so that no other storage takes its key; the copy)
        self.storages = {}

    def tensor(self, tensor, device):
        if tensor.layout != torch.strided:
            return tensor.to(device)
        key = (tensor.storage()._cdata, tensor.dtype, device)
        if key not in self.storages:
            whole = torch.tensor([], dtype=tensor.dtype, device=tensor.device).set_(tensor.storage())
            self.storages[key] = (tensor, whole.to(device, copy=True))
        return self.storages[key][1].as_strided(tensor.shape, tensor.stride(), tensor.storage_offset())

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
    """The elements as integers of their width, so that NaNs and signed zeros compare."""
    tensor = tensor.detach().resolve_conj().resolve_neg().to("cpu").contiguous().reshape(-1)
    if tensor.is_complex():
        tensor = torch.view_as_real(tensor).reshape(-1)
    if tensor.dtype == torch.bool:
        return tensor
    return tensor.view(INTEGER_VIEW[tensor.element_size()])


def storage_of(tensor):
    return tensor.storage()._cdata if tensor.layout == torch.strided else None


def first_line(error):
    text = str(error).strip()
    return text.splitlines()[0][:300] if text else ""


def values_summary(xpu, cpu):
    xpu, cpu = xpu.detach().to("cpu"), cpu.detach()
    different = (bits(xpu) != bits(cpu)).reshape(cpu.shape)
    count = int(different.sum())
    summary = f"{count} of {cpu.numel()} elements differ"
    if count and not cpu.is_complex():
        index = tuple(different.nonzero()[0].tolist())
        summary += f", first at {list(index)}: {xpu[index].item()!r} where the CPU gives {cpu[index].item()!r}"
    return summary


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


def call(function, seed, *arguments, **keywords):
    """(result, None) or (None, the exception), with the generator seeded alike for each device."""
    torch.manual_seed(seed)
    try:
        return function(*arguments, **keywords), None
    except Exception as error:  # compared with the CPU's
        return None, error


def run(function, sample, device, seed, prepare=None):
    """Calls function(input, *args, **kwargs) on fresh copies of the sample for `device`; `prepare(copier, device,
    input, kwargs)` may replace the input and kwargs and name tensors given beside them. Returns (outcome, the
    tensors passed, the named tensors)."""
    copier = Copier()
    try:
        tensor, arguments, keywords = sample.arguments(device, copier)
        extras = {}
        if prepare is not None:
            tensor, keywords, extras = prepare(copier, device, tensor, keywords)
    except Exception as error:  # a sparse input, which xpu has not
        return (None, error), [], {}
    return call(function, seed, tensor, *arguments, **keywords), tensors_in([tensor, arguments, keywords]), extras


def compare(check, xpu_run, cpu_run, given=None):
    """Adds the differences of two runs to `check`; returns whether both calls returned."""
    (xpu_outcome, xpu_inputs, xpu_extras), (cpu_outcome, cpu_inputs, cpu_extras) = xpu_run, cpu_run
    returned = check.outcomes(xpu_outcome, cpu_outcome)
    if returned:
        check.aliasing(xpu_outcome[0], cpu_outcome[0], xpu_inputs, cpu_inputs)
        if given is not None:
            check.identity(xpu_outcome[0], cpu_outcome[0], xpu_extras[given], cpu_extras[given], given)
    for index, (xpu_input, cpu_input) in enumerate(zip(xpu_inputs, cpu_inputs)):
        check.tensors(xpu_input, cpu_input, f"input {index} after the call", result=False)
    for name in sorted(cpu_extras):
        check.values(xpu_extras[name], cpu_extras[name], f"{name} after the call")
    return returned


def view_of_base(copier, device, tensor, keywords):
    """The input as a view into a larger base: every second element of its last dimension, from the second one."""
    shape = tuple(tensor.shape)
    base = copier.tensor(pattern(shape[:-1] + (2 * shape[-1],) if shape else (2,), tensor.dtype), device)
    view = base[..., 1::2] if shape else base[1]
    view.copy_(tensor)
    return view, keywords, {"base": base, "self": [view]}


def given_self(copier, device, tensor, keywords):
    return tensor, keywords, {"self": [tensor]}


def out_forms(expected):
    """The out= forms for results like `expected` (a tensor or a tuple of tensors): name -> prepare."""
    results = list(expected) if isinstance(expected, tuple) else [expected]

    def given(make):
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

    def view_into_buffer(copier, result, device):
        shape, strides, step = tuple(result.shape), [], 2
        for size in reversed(shape):
            strides.insert(0, step)
            step *= max(size, 1)
        buffer = copier.tensor(pattern((step + 1,), result.dtype), device)
        return buffer.as_strided(shape, strides, 1), buffer

    return {"out": given(right_shape), "out empty": given(empty), "out view": given(view_into_buffer)}


def takes_out(result):
    results = list(result) if isinstance(result, tuple) else [result]
    return bool(results) and all(isinstance(tensor, torch.Tensor) and tensor.layout == torch.strided
                                 for tensor in results)


class Operator:
    """The checks of one op_db operator and its report: samples and checks run, the differences no exception
    allows, and how often each exception allowed one."""

    def __init__(self, op):
        self.op = op
        self.name = full_name(op)
        self.report = {"name": self.name, "samples": 0, "checks": 0, "differences": [], "explained": {}}

    def check(self, check_name, function, sample, dtype, seed, result_device, prepare=None, given=None):
        """Runs one check; returns the CPU's run."""
        check = Check(result_device)
        cpu_run = run(function, sample, torch.device("cpu"), seed, prepare)
        xpu_run = run(function, sample, XPU, seed, prepare)
        compare(check, xpu_run, cpu_run, given)
        self.report["checks"] += 1
        differences = check.differences
        for exception_name, exception in EXCEPTIONS.items():
            if not differences or not exception.applies(self.name, dtype, sample):
                continue
            if exception.alternative is not None:
                alternative = Check(result_device)
                compare(alternative, xpu_run, run(lambda *arguments, **keywords: exception.alternative(
                    function, *arguments, **keywords), sample, torch.device("cpu"), seed, prepare), given)
                explained = not alternative.differences
            else:
                explained = all(aspect in exception.aspects for aspect, _ in differences)
            if explained:
                self.report["explained"][exception_name] = self.report["explained"].get(exception_name, 0) + 1
                differences = []
        for aspect, detail in differences:
            self.report["differences"].append({"check": check_name, "dtype": str(dtype)[6:], "aspect": aspect,
                                               "detail": detail})
        return cpu_run

    def sample(self, sample, dtype, seed):
        op = self.op
        cpu_run = self.check("function", op.op, sample, dtype, seed, sample.result_device)
        inplace = op.get_inplace()
        if inplace is not None and isinstance(sample.input, torch.Tensor):
            self.check("in-place", inplace, sample, dtype, seed, sample.result_device, given_self, "self")
            if sample.input.layout == torch.strided and sample.input.numel() > 0:
                self.check("in-place on a view", inplace, sample, dtype, seed, sample.result_device, view_of_base,
                           "self")
        (result, error), _, _ = cpu_run
        if op.supports_out and error is None and takes_out(result):
            for check_name, prepare in out_forms(result).items():
                self.check(check_name, op.op, sample, dtype, seed, XPU, prepare, "out")


def samples_of(op, device, dtype, seed):
    torch.manual_seed(seed)
    return list(op.sample_inputs(device, dtype))


def check_operator(index):
    """The report of op_db[index] (Operator.report)."""
    checked = Operator(operators()[index])
    supported = checked.op.supported_dtypes("cpu")
    for dtype in DTYPES:
        if dtype not in supported:
            continue
        seed = zlib.crc32(f"{checked.name} {dtype}".encode())
        cpu_samples = samples_of(checked.op, "cpu", dtype, seed)
        try:
            xpu_samples = samples_of(checked.op, "xpu", dtype, seed)
        except Exception:  # op_db cannot make them on xpu: the CPU's, moved
            xpu_samples = []
        xpu_samples += [None] * (len(cpu_samples) - len(xpu_samples))
        for number, (cpu, xpu) in enumerate(zip(cpu_samples, xpu_samples)):
            checked.report["samples"] += 1
            checked.sample(Sample(cpu, xpu), dtype, seed + number)
    return checked.report


def serve():
    """The worker: first the count of operators; then for each operator index read, the operator's name as it
    starts and its report."""
    importlib.import_module("xpu_host")  # the XPU device in torch
    warnings.simplefilter("ignore")
    print(MARK + json.dumps({"operators": len(operators())}), flush=True)
    for line in sys.stdin:
        index = int(line)
        print(MARK + json.dumps({"checking": full_name(operators()[index])}), flush=True)
        print(MARK + json.dumps(check_operator(index)), flush=True)


if __name__ == "__main__":
    serve()
