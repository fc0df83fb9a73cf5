"""PyTorch's module database (module_db, the modules and inputs its own module tests run every backend with) on the
xpu device against the CPU. For every module, each of its inputs in float32 and float64, in three checks ("train",
"eval" and "eval without grad"): the module is made on the CPU with a seed, in the element type and the mode the
check names, and a deep copy of it moved to xpu; each device runs forward on its own copies of the inputs (leaves
that require grad, where module_db's do), with the generator seeded alike before it, so that dropout and the other
modules that draw random numbers draw alike; then, except without grad, backward from the sum of the outputs'
floating-point tensors. The outputs, the inputs' gradients, the parameters' gradients and the buffers (running
statistics) after the call are compared bit for bit, as are the inputs after the call, their versions and the
warnings (operator_database's run and compare); where the CPU raises, the xpu run must raise an error of the same
type. The differences EXCEPTIONS documents are the only ones allowed. Training runs once more on xpu under a dispatch
mode that passes every call through, and must give exactly what it gives without it.

Run as a script, this module is a worker (database_workers.py) that test_module_database.py starts: it answers each
module index with the module's report (check_module).
"""
import copy
import dataclasses
import zlib
from typing import Callable, NamedTuple

import torch

import database_workers
import operator_database as database
from operator_database import XPU, Check, Copier, Documented, compare, mapped, run, tensors_in, unexplained
from pass_through import PassThrough

DTYPES = (torch.float32, torch.float64)
MARK = "@@module-database@@ "
CPU = torch.device("cpu")


class Entry(NamedTuple):
    """A module with inputs of the test's own, beside module_db's (as a ModuleInfo gives them)."""
    name: str
    module_cls: type
    module_inputs_func: Callable
    dtypes: tuple = DTYPES


def self_attention_inputs(info, device, dtype, requires_grad, training):
    """Self-attention over a batch-first sequence with and without a key padding mask: the inputs on which
    MultiheadAttention and TransformerEncoder take their fused fast path for CPU tensors (module_db's seldom do)."""
    from torch.testing._internal.common_modules import FunctionInput, ModuleInput
    sequence = torch.randn(2, 5, 8, device=device, dtype=dtype).requires_grad_(requires_grad)
    padding = torch.tensor([[False] * 5, [False] * 3 + [True] * 2], device=device)
    if info.module_cls is torch.nn.MultiheadAttention:
        made = lambda: FunctionInput(8, 2, batch_first=True)
        given = lambda mask: FunctionInput(sequence, sequence, sequence, key_padding_mask=mask)
    else:
        made = lambda: FunctionInput(torch.nn.TransformerEncoderLayer(8, 2, 16, 0.0, batch_first=True), 2)
        given = lambda mask: FunctionInput(sequence, src_key_padding_mask=mask)
    return [ModuleInput(made(), given(mask)) for mask in (None, padding)]


EXTRA_ENTRIES = [Entry("nn.MultiheadAttention, self-attention", torch.nn.MultiheadAttention, self_attention_inputs),
                 Entry("nn.TransformerEncoder", torch.nn.TransformerEncoder, self_attention_inputs)]


def modules():
    """module_db, loaded with the stand-in for expecttest on the path, then EXTRA_ENTRIES."""
    database.with_stand_ins()
    from torch.testing._internal.common_modules import module_db
    return module_db + EXTRA_ENTRIES


class ModuleSample:
    """One of module_db's inputs of a module: the module made on the CPU with `seed` from its constructor input, in
    `dtype` and in training mode or not, and the forward input. arguments(device, copier) gives run() a deep copy
    of the module on `device` and copies of the forward arguments."""

    def __init__(self, info, module_input, dtype, training, seed):
        constructor, forward = module_input.constructor_input, module_input.forward_input
        self.forward_arguments, self.forward_keywords = list(forward.args), dict(forward.kwargs)
        self.tensors = tensors_in([self.forward_arguments, self.forward_keywords])
        self.constructor_keywords = dict(constructor.kwargs)
        torch.manual_seed(seed)
        try:
            self.module, self.error = info.module_cls(*constructor.args, **constructor.kwargs), None
            self.module.to(dtype).train(training)
        except Exception as error:  # run() gives both devices the CPU's error
            self.module, self.error = None, error

    def arguments(self, device, copier):
        if self.module is None:
            raise self.error
        module = copy.deepcopy(self.module).to(device)
        arguments, keywords = copier.like([self.forward_arguments, self.forward_keywords], self.tensors, device)
        return module, arguments, keywords


def state(module, outputs, inputs):
    """What a check compares beside the inputs: the outputs, the inputs' gradients, the parameters' gradients and
    the buffers."""
    return {"outputs": outputs, "gradients of the inputs": [tensor.grad for tensor in inputs],
            "gradients of the parameters": {name: parameter.grad for name, parameter in module.named_parameters()},
            "buffers": dict(module.named_buffers())}


def with_backward(module, *arguments, **keywords):
    """Forward, then backward from the sum of the outputs' floating-point tensors that require grad."""
    inputs = [tensor for tensor in tensors_in([arguments, keywords]) if tensor.requires_grad]
    outputs = module(*arguments, **keywords)
    summed = [tensor.sum() for tensor in tensors_in(outputs) if tensor.is_floating_point() and tensor.requires_grad]
    if summed:
        sum(summed).backward()
    return state(module, outputs, inputs)


def without_grad(module, *arguments, **keywords):
    with torch.no_grad():
        return state(module, module(*arguments, **keywords), [])


def slow_path(form, module, *arguments, **keywords):
    """Forward as without grad, but with grad enabled, which keeps PyTorch's attention and transformer layers off
    their fused fast path (outputs detached)."""
    return state(module, mapped(module(*arguments, **keywords), torch.Tensor.detach), [])


# check -> (training, its form)
CHECKS = {"train": (True, with_backward), "eval": (False, with_backward), "eval without grad": (False, without_grad)}


def several_steps(sample):
    """Whether an RNN or LSTM input is a sequence of more than one step."""
    tensor = sample.forward_arguments[0]
    if tensor.dim() == 2:  # unbatched: (steps, features)
        return tensor.shape[0] > 1
    return tensor.shape[1 if sample.constructor_keywords.get("batch_first") else 0] > 1


def nested(sample):
    """Whether a TransformerEncoder's input comes with a key padding mask (then it can run over nested tensors)."""
    return sample.forward_keywords.get("src_key_padding_mask") is not None


CONVOLUTIONS = frozenset(f"nn.{lazy}Conv{transposed}{dimensions}d" for lazy in ("", "Lazy")
                         for transposed in ("", "Transpose") for dimensions in (1, 2, 3))

# The documented exceptions: every difference the run finds must be one of these.
EXCEPTIONS = {
    "convolution": dataclasses.replace(database.EXCEPTIONS["convolution"], ops=CONVOLUTIONS),
    "the input projection of every step in one product": Documented(
        "PyTorch's RNN and LSTM layers on CPU tensors compute the input projection of every step of a sequence in "
        "one product before the steps, and on other devices' tensors one product a step (the cells' own form): "
        "outputs and every gradient differ in the last bits, the more the more steps; over module_db's sequences by "
        "at most 2.1 epsilons of the largest magnitude of their tensor (float32 and float64; 8 allowed)",
        aspects=frozenset({"values"}), ops=frozenset({"nn.RNN", "nn.LSTM"}), when=several_steps, bound=8),
    "the fused fast path": Documented(
        "PyTorch's MultiheadAttention and TransformerEncoderLayer (and those within TransformerEncoder and "
        "Transformer) in eval mode without grad take their fused fast path for CPU and CUDA tensors only: xpu "
        "tensors take the layers' own steps, as CPU tensors do with grad, and the values differ in the last bits "
        "(MultiheadAttention's outputs in their strides too)", aspects=frozenset({"values", "strides"}), ops=frozenset({
            "nn.MultiheadAttention", "nn.MultiheadAttention, self-attention", "nn.TransformerEncoderLayer",
            "nn.Transformer", "nn.TransformerEncoder"}), checks=frozenset({"eval without grad"}),
        when=lambda sample: not nested(sample), alternative=slow_path),
    "nested tensors": Documented(
        "PyTorch's TransformerEncoder in eval mode without grad runs its layers' fast path over nested tensors, "
        "where a key padding mask is given, for CPU and CUDA tensors only: on the CPU the padded positions of the "
        "output are 0 (and PyTorch warns that nested tensors are a prototype), on xpu they are computed as the "
        "others, as CPU tensors with grad compute them; the other values differ in the last bits",
        aspects=frozenset({"values", "warnings"}), ops=frozenset({"nn.TransformerEncoder"}),
        checks=frozenset({"eval without grad"}), when=nested, alternative=slow_path),
}
# Exceptions that every run meets (the others depend on the CPU's kernels).
ALWAYS_MET = frozenset({"convolution", "nested tensors"})


def under_a_mode(form, sample, seed, copier, xpu_run):
    """The differences of the xpu run under a dispatch mode that passes every call through from the xpu run without
    it: none, unless an operator's XPU steps lie below autograd, whose graph the mode then keeps from recording."""
    check = Check(XPU)

    def passed_through(*arguments, **keywords):
        with PassThrough():
            return form(*arguments, **keywords)
    compare(check, run(passed_through, sample, XPU, seed, copier=copier), xpu_run)
    return [(aspect, f"under a dispatch mode, against xpu without it as 'the CPU': {detail}")
            for aspect, detail in check.differences]


def check_module(index, announce=lambda text: None):
    """The report of module_db[index]: its name, the checks run, the differences no exception allows, how often each
    exception allowed one, and the largest relative difference each exception with a bound allowed."""
    info = modules()[index]
    report = {"name": info.name, "checks": 0, "differences": [], "explained": {}}
    for dtype in DTYPES:
        if dtype not in info.dtypes:
            continue
        for check_name, (training, form) in CHECKS.items():
            seed = zlib.crc32(f"{info.name} {dtype} {check_name}".encode())
            torch.manual_seed(seed)
            inputs = info.module_inputs_func(info, device="cpu", dtype=dtype, requires_grad=True, training=training)
            for number, module_input in enumerate(inputs):
                label = f"{check_name}, input {number}"
                announce(f"{info.name} ({label}, {str(dtype)[6:]})")
                sample = ModuleSample(info, module_input, dtype, training, seed + number)
                copier = lambda: Copier(leaves=True)
                check = Check(XPU)
                cpu_run = run(form, sample, CPU, seed + number, copier=copier)
                xpu_run = run(form, sample, XPU, seed + number, copier=copier)
                compare(check, xpu_run, cpu_run)
                report["checks"] += 1
                taken_otherwise = lambda exception: run(
                    lambda *arguments, **keywords: exception.alternative(form, *arguments, **keywords), sample, CPU,
                    seed + number, copier=copier)
                differences = unexplained(check, EXCEPTIONS, lambda exception: exception.applies(
                    info.name, dtype, check_name, sample), xpu_run, cpu_run, taken_otherwise, None, report)
                if check_name == "train":
                    differences += under_a_mode(form, sample, seed + number, copier, xpu_run)
                    report["checks"] += 1
                report["differences"] += [{"check": label, "dtype": str(dtype)[6:], "aspect": aspect,
                                           "detail": detail} for aspect, detail in differences]
    return report


if __name__ == "__main__":
    database_workers.serve(MARK, lambda: len(modules()), lambda index: modules()[index].name, check_module)
