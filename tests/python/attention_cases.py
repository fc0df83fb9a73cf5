"""What the attention, cache and fp8 matmul tests share: the calls their workers run (seeded inputs, one call
of an operator on the XPU with its launch log, the error of a result against the float64 reference of
oracle/attention.py, the refusals of a module's REFUSALS table) and the runners of a table of cases in the
checked-mode worker of the attention_worker fixture (plugins/kind_workers.py) presenting a GPU kind."""
import importlib
import math

import torch

import morvex
import xpu_host
from element_types import TYPES
from linear_cases import run_cases
from oracle import attention as ref
from plugins.gpu_kind_worker import Call

HEAD_DIMS = [64, 96, 128]
LAUNCH_FIELDS = ("name", "recorded", "file", "function", "global_range", "local_range", "local_memory_bytes",
                 "waited")


def seeded(seed, *shape, dtype="float32", scale=1.0):
    generator = torch.Generator().manual_seed(seed)
    return (scale * torch.randn(*shape, generator=generator, dtype=torch.float64)).to(TYPES[dtype])


def seeded_codes(seed, *shape, role):
    """Cache bytes of moderate values: the oracle's encoding of normal values (keys of spread 1, values 0.5)."""
    values = seeded(seed, *shape, dtype="float32", scale=1.0 if role == "key" else 0.5)
    return torch.from_numpy(ref.encode_cache(values, role))


def xpu(tensor):
    return None if tensor is None else tensor.to("xpu")


def call(operator, *arguments):
    """operator(*arguments) on XPU copies of the CPU tensors given: (result on the CPU, the launches)."""
    on_device = [xpu(argument) if isinstance(argument, torch.Tensor) or argument is None else argument
                 for argument in arguments]
    xpu_host.synchronize()
    xpu_host.clear_launch_log()
    out = getattr(morvex, operator)(*on_device)
    xpu_host.synchronize()
    launches = [{field: entry[field] for field in LAUNCH_FIELDS} for entry in xpu_host.launch_log()]
    return (None if out is None else out.cpu()), launches


def mask_of(kind, bsz, heads, rows, keys, seed):
    """None, or an additive mask: "float32" and "float16" of moderate values for every head, "one head" (one
    float32 plane broadcast over the heads), "some -inf" (float32, every third key masked, never key 0)."""
    if kind == "none":
        return None
    if kind == "one head":
        return seeded(seed, bsz, 1, rows, keys)
    mask = seeded(seed, bsz, heads, rows, keys, dtype="float32" if kind == "some -inf" else kind)
    if kind == "some -inf":
        j = torch.arange(keys)
        i = torch.arange(rows).unsqueeze(-1)
        mask = mask.masked_fill(((i + j) % 3 == 1) & (j > 0), -math.inf)
    return mask


def attention_inputs(hd, dtype, keys, group, rows, seed, bsz=2, kv_heads=2):
    heads = kv_heads * group
    query = seeded(seed, bsz, heads, rows, hd, dtype=dtype)
    key = seeded(seed + 1, bsz, kv_heads, keys, hd, dtype=dtype)
    value = seeded(seed + 2, bsz, kv_heads, keys, hd, dtype=dtype)
    return query, key, value


def sdp_error(hd, dtype, mask_kind, keys, group, rows, seed=0):
    """The row error of sdp against the reference, and whether the output kept the query's type and shape."""
    query, key, value = attention_inputs(hd, dtype, keys, group, rows, seed)
    mask = mask_of(mask_kind, query.shape[0], query.shape[1], rows, keys, seed + 3)
    out, _ = call("sdp", query, key, value, mask)
    kept = out.dtype == query.dtype and list(out.shape) == list(query.shape)
    return {"error": ref.row_error(out, ref.attention(query, key, value, mask)), "kept": kept}


def causal_error(operator, hd, dtype, seq_len, group, seed=0):
    query, key, value = attention_inputs(hd, dtype, seq_len, group, seq_len, seed)
    out, _ = call(operator, query, key, value)
    return ref.row_error(out, ref.attention(query, key, value, causal=True))


def t(*shape, dtype="float32", device="xpu"):
    """Zeros of a shape, element type and device: the operands of refusal cases."""
    return torch.zeros(*shape, dtype=TYPES[dtype], device=device)


def codes(*shape, device="xpu"):
    return t(*shape, dtype="uint8", device=device)


def same(a, b):
    """Equal values, NaN equal to NaN."""
    return bool(torch.equal(a.isnan(), b.isnan()) and torch.equal(a.nan_to_num(), b.nan_to_num()))


def refusal(module, case):
    """[error type, first line of its message] of the call of the row named `case` of the REFUSALS table of
    `module` ((case, call, message) rows), or None when it returns."""
    call = next(row[1] for row in importlib.import_module(module).REFUSALS if row[0] == case)
    try:
        call()
    except Exception as error:
        return [type(error).__name__, str(error).splitlines()[0]]
    return None


def launch(name, global_range, local_range, local_memory):
    """The launch-log entry of one kernel submitted through submit_kernel under `name`, not waited for."""
    return {"name": name, "recorded": True, "file": "utils", "function": "submit_kernel",
            "global_range": global_range, "local_range": local_range, "local_memory_bytes": local_memory,
            "waited": False}


def worker_results(attention_worker, kind, cases):
    """{case name: result} of the cases (name: Call) in the worker of GPU kind `kind`."""
    return run_cases(attention_worker(kind), cases)


def assert_refused(attention_worker, refusals):
    """Every (case, call, message) of `refusals`, the REFUSALS table of the calls' module, raises a RuntimeError
    whose first line is the message."""
    module = refusals[0][1].__module__
    cases = {name: Call(refusal, module, name) for name, _, _ in refusals}
    raised = worker_results(attention_worker, 0, cases)
    assert raised == {name: ["RuntimeError", message] for name, _, message in refusals}


def assert_all_hold(results):
    """Every case of {case name: result} returned a true result."""
    assert all(results.values()), {name: result for name, result in results.items() if not result}
