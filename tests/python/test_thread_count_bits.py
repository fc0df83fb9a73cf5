"""XPU_HOST_THREADS changes no bit of a result, NaN payloads included. Each call runs over packed weights of
random bytes (fp16 scales and fp8 codes NaN or infinite among them) and inputs holding NaNs of random signs and
payloads and infinities, in a worker process at one thread and in one at seven, and gives the same bits in both.

Where both operands of a float32 or float64 sum or product are NaN, which one's bits the result keeps is the
order the compiler gave the operands, which can differ between two codes of the same operations. The thread
count splits a launch into runs of work-groups, and the forms that take several groups or items together run
them by codes of their own: the row kernels' pairs of groups (the one-row kernels of many formats, the fused
projections and MLP) and bmm's tiles. One thread and seven split these launches at other places, so without
runs that keep the same groups together (or operations that keep the first NaN) some NaN outputs take the
other NaN.

XPU_HOST_WORK_GROUP_LOOPS=0 (every work-item on a fiber, bmm element by element) gives the work-group forms' bits
too, NaN payloads included, where docs/operators.md says so: bmm, which keeps the first operand's NaN in each sum
and product of both forms, and the kernels whose NaNs meet in float16 or bfloat16 operations that keep the first
NaN. Elsewhere (float operations) only the NaN payloads may differ: their positions and every other bit are kept.
"""
import numpy as np
import pytest
import torch

import morvex
from linear_cases import DEVICE_NAMES, nan_bearing, random_bytes, run_cases
from oracle import formats as fmt
from plugins.gpu_kind_worker import Call

THREADS = ("1", "7")


PATTERNS = {2: (torch.int16, np.uint16), 4: (torch.int32, np.uint32), 8: (torch.int64, np.uint64)}


def bits(tensor):
    """A tensor's elements as their bit patterns (NaNs as they stand), and how many of them are NaN."""
    tensor = tensor.detach().cpu().contiguous()
    signed, unsigned = PATTERNS[tensor.element_size()]
    patterns = tensor.view(signed).numpy().view(unsigned)
    return {"bits": patterns.flatten().tolist(), "nans": int(tensor.isnan().sum())}


def forward_new_bits(name, dtype, rows, n, k):
    x = nan_bearing(n + k, rows, k, dtype=dtype)
    weight = random_bytes(name, n, k, seed=k)
    return {"out": bits(morvex.forward_new(x.to("xpu"), weight.to("xpu"), fmt.QTYPE[name], 0))}


def fused_bits(operator, name, dtype, k, head_size, n_q=256, n_kv=128, positions=8):
    """forward_qkv, forward_qkv_bias or forward_qk of one token: the query and the caches (iq2_xxs's value weight
    is q2_k)."""
    qtype, vtype = fmt.QTYPE[name], fmt.QTYPE["q2_k" if name == "iq2_xxs" else name]
    x = nan_bearing(k, 1, k, dtype=dtype).to("xpu")
    weights = [random_bytes(weight_format, n, k, seed=k + c).to("xpu")
               for c, (weight_format, n) in enumerate([(name, n_q), (name, n_kv), (fmt.QTYPE_NAME[vtype], n_kv)])]
    storages = [nan_bearing(k + 3 + c, 1, n_kv // head_size, positions + 1, head_size, dtype=dtype).to("xpu")
                for c in range(2)]
    caches = [storage[:, :, :positions] for storage in storages]
    position_ids = torch.tensor([5], device="xpu")
    if operator == "forward_qkv":
        query, _, _ = morvex.forward_qkv(x, *weights, position_ids, *caches, qtype, vtype, 3, head_size)
    elif operator == "forward_qkv_bias":
        biases = [nan_bearing(k + 5 + c, n, dtype=dtype).to("xpu") for c, n in enumerate((n_q, n_kv, n_kv))]
        query, _, _ = morvex.forward_qkv_bias(x, *weights, *biases, position_ids, *caches, qtype, vtype, 7,
                                              head_size, 500000.0)
    else:
        query, _ = morvex.forward_qk(x, weights[0], weights[1], position_ids, caches[0], qtype, 2, head_size, 10000.0)
        return {"query": bits(query), "cache_k": bits(storages[0])}
    return {"query": bits(query), "cache_k": bits(storages[0]), "cache_v": bits(storages[1])}


def mlp_bits(name, dtype, k, n):
    x = nan_bearing(k, 1, k, dtype=dtype)
    gate, up = random_bytes(name, n, k, seed=k), random_bytes(name, n, k, seed=k + 1)
    return {"out": bits(morvex.mlp_forward_xpu(x.to("xpu"), gate.to("xpu"), up.to("xpu"), 1, k, n, 1,
                                               fmt.QTYPE[name]))}


def bmm_bits(batch, m, k, n):
    c = torch.zeros(batch, m, n, device="xpu")
    morvex.bmm(nan_bearing(m, batch, m, k).to("xpu"), nan_bearing(n, batch, k, n).to("xpu"), c)
    return {"C": bits(c)}


# (GPU kind, case name, call). On GPU kind 0 one row of 301 x 4096 is 151 work-groups of the two-row kernels, which
# a launch of groups taken one at a time splits into runs of 19 at one thread and of 3 at seven; on kind 1,
# 40 x 4096 is 20 groups of two rows (runs of 3 and of 1) or 40 of one (q5: runs of 5 and of 1). float16 rows
# take the rows side by side at one thread only (a form chosen by the rows a worker sums). The fused kernels'
# groups are the rows of their projections; bmm's range form takes tiles of rows and columns from where each run
# starts.
FUSED_FORMATS = {"q4_0": 1088, "fp4": 1088, "fp8_e5m2": 1088, "iq2_xxs": 1024, "fp6": 1088}  # with their K
CASES = (
    [(0, f"forward_new {name} {dtype} 1x301x4096", Call(forward_new_bits, name, dtype, 1, 301, 4096))
     for name in fmt.QTYPE for dtype in ("float32", "float16", "float64")]
    + [(1, f"forward_new {name} {dtype} 1x40x4096", Call(forward_new_bits, name, dtype, 1, 40, 4096))
       for name in fmt.QTYPE for dtype in ("float32", "float64")]
    + [(0, f"{operator} {name} {dtype} k={k}", Call(fused_bits, operator, name, dtype, k, 128))
       for name, k in FUSED_FORMATS.items() for dtype in ("float32", "float64")
       for operator in ["forward_qkv", "forward_qkv_bias"] + (["forward_qk"] if name == "iq2_xxs" else [])]
    + [(0, "forward_qkv fp8_e5m2 float32 k=576 head_size=64", Call(fused_bits, "forward_qkv", "fp8_e5m2", "float32",
                                                                   576, 64))]
    + [(0, f"mlp_forward_xpu {name} {dtype} k={k}", Call(mlp_bits, name, dtype, k, 40))
       for name, k in FUSED_FORMATS.items() for dtype in ("float32", "float64")]
    + [(0, "bmm 2x64x96x80", Call(bmm_bits, 2, 64, 96, 80))]
)


def differing(first, second):
    """Where two results' bits differ: (output, element index, bits at each thread count) of the first few."""
    found = []
    for output in first:
        a, b = first[output]["bits"], second[output]["bits"]
        found += [(output, i, hex(a[i]), hex(b[i])) for i in range(len(a)) if a[i] != b[i]]
    return found[:5]


@pytest.mark.parametrize("kind", sorted({kind for kind, _, _ in CASES}), ids=lambda kind: f"kind{kind}")
def test_nan_bits_at_two_thread_counts(gpu_kind_worker, kind):
    cases = {name: call for case_kind, name, call in CASES if case_kind == kind}
    results = []
    for threads in THREADS:
        worker = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": DEVICE_NAMES[kind], "XPU_HOST_CHECKED": "1",
                                  "XPU_HOST_THREADS": threads})
        assert worker.startup["imported"], worker.startup
        results.append(run_cases(worker, cases))
    one, seven = results
    # Every case meets NaNs in its outputs, or it would show nothing of them.
    assert all(sum(output["nans"] for output in one[name].values()) > 0 for name in cases)
    differences = {name: differing(one[name], seven[name]) for name in cases}
    assert {name: found for name, found in differences.items() if found} == {}


# (case name, call, whether the NaN payloads are kept too)
FORM_CASES = (
    [(f"bmm {batch}x{m}x{k}x{n}", Call(bmm_bits, batch, m, k, n), True)
     for batch, m, k, n in [(2, 64, 96, 80), (3, 7, 33, 53), (1, 5, 300, 700)]]
    + [(f"forward_new {name} float16 1x301x4096", Call(forward_new_bits, name, "float16", 1, 301, 4096), True)
       for name in ("q4_0", "nf4", "q8_0", "fp8_e5m2")]
    + [(f"forward_new {name} bfloat16 1x301x4096", Call(forward_new_bits, name, "bfloat16", 1, 301, 4096), True)
       for name in ("q4_1", "q4_k")]
    + [("forward_qkv q4_0 float16 k=1088", Call(fused_bits, "forward_qkv", "q4_0", "float16", 1088, 128), True)]
    + [(f"forward_new {name} float32 1x301x4096", Call(forward_new_bits, name, "float32", 1, 301, 4096), False)
       for name in ("q4_0", "q6_k")]
)


def nan_blind(result):
    """A float32 result's bit patterns with every NaN the positive quiet NaN."""
    def canonical(bits):
        return 0x7FC00000 if bits & 0x7F800000 == 0x7F800000 and bits & 0x7FFFFF else bits
    return {output: [canonical(bits) for bits in value["bits"]] for output, value in result.items()}


def test_the_work_items_give_the_work_group_forms_bits(gpu_kind_worker):
    results = []
    for loops in ("1", "0"):
        worker = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": DEVICE_NAMES[0], "XPU_HOST_CHECKED": "1",
                                  "XPU_HOST_WORK_GROUP_LOOPS": loops})
        assert worker.startup["imported"], worker.startup
        results.append(run_cases(worker, {name: call for name, call, _ in FORM_CASES}))
    loops, items = results
    # Every case meets NaNs in its outputs, or it would show nothing of them.
    assert all(sum(output["nans"] for output in loops[name].values()) > 0 for name, _, _ in FORM_CASES)
    kept = {name: differing(loops[name], items[name]) for name, _, payloads in FORM_CASES if payloads}
    assert {name: found for name, found in kept.items() if found} == {}
    blind = {name: nan_blind(loops[name]) == nan_blind(items[name]) for name, _, payloads in FORM_CASES if not payloads}
    assert all(blind.values()), blind
