"""Contiguous views that start off an aligned address: a packed weight at byte offsets 1, 2, 4 and 8 into a
larger uint8 buffer, an input at element offsets 1 and 3 into a larger buffer of its type. Kernels that move
their data in 32-bit words or 16-byte vectors (the batch and matrix-engine routes, the whole-weight
dequantisers) read such data from an aligned copy, so every route gives the aligned call's result bit for bit:

- forward_new at 1, 3, 8, 16, 21, 64 and 65 rows on GPU kinds 0, 1, 3 and 4, every format, with N and K that
  take the batch route and with N and K that leave it for the matrix engine or the whole-weight dequantiser,
  and the tiled routes; each kind's cases reach its one-row, few-row, batch, XMX, tiled and whole-weight
  kernels (the launch log shows which);
- batch_forward called directly, dequant and dequantize_rows.

Every case runs in a checked-mode worker presenting the GPU kind (guard bytes around every allocation).
"""
import hashlib

import pytest
import torch

import morvex
import xpu_host
from element_types import FLOAT32_AND_16_BIT, FLOAT32_AND_FLOAT16, FLOATING
from linear_cases import kind_id, random_input, run_cases, with_environment
from oracle import formats as fmt
from plugins.gpu_kind_worker import Call

WEIGHT_OFFSETS = [1, 2, 4, 8]  # bytes
INPUT_OFFSETS = [1, 3]  # elements


def offset_view(tensor, offset):
    """A copy of `tensor` on the XPU as a contiguous view `offset` elements into a larger buffer."""
    buffer = torch.zeros(tensor.numel() + 64, dtype=tensor.dtype, device="xpu")
    view = buffer[offset:offset + tensor.numel()].view(tensor.shape)
    view.copy_(tensor.to("xpu"))
    return view


def bits(tensor):
    return hashlib.sha1(tensor.cpu().contiguous().view(torch.uint8).numpy().tobytes()).hexdigest()


def launched(call):
    """call()'s result bits and the functions of the kernels it launched."""
    xpu_host.synchronize()
    xpu_host.clear_launch_log()
    result = bits(call())
    xpu_host.synchronize()
    return result, sorted({entry["function"] for entry in xpu_host.launch_log()})


def offsets_match(call, weight, x):
    """call(x, weight) with the weight at each byte offset and the input at each element offset: the offsets
    whose result differs from the aligned call's, and the aligned call's kernels."""
    aligned, route = launched(lambda: call(x.to("xpu"), weight.to("xpu")))
    moved = {f"weight +{offset}": lambda offset=offset: call(x.to("xpu"), offset_view(weight, offset))
             for offset in WEIGHT_OFFSETS}
    moved.update({f"input +{offset}": lambda offset=offset: call(offset_view(x, offset), weight.to("xpu"))
                  for offset in INPUT_OFFSETS})
    return {"differ": [name for name, moved_call in moved.items() if launched(moved_call)[0] != aligned],
            "route": route}


def misaligned_forward(qtype, m, n, k, dtype, tiling_hint=0, environment=None):
    weight = fmt.random_weight(qtype, n, k, seed=n + k)
    x = random_input(m, k, dtype, seed=m + k)

    def call(x, weight):
        return with_environment(environment or {}, lambda: morvex.forward_new(x, weight, qtype, tiling_hint))
    return offsets_match(call, weight, x)


# N and K of the batch route (K a multiple of 256, N of 32), and of the routes beside it (the matrix engine
# for q4_0 and q8_0, the one-row, few-row and whole-weight kernels elsewhere); formats of 256-element blocks
# take the first only.
SHAPES = [(64, 256), (48, 320)]
ROWS = [1, 3, 8, 16, 21, 64, 65]
TILES = {"TILE_THRESHOLD": "10", "TILE_SIZE": "16"}
# (format, rows, tiling_hint, environment): q8_0 and fp8_e5m2 tiles on kind 1, q4_0 tiles on kind 4 and, with
# KOTA_LLM_LOW_MEM=1, on every kind.
TILED = [("q8_0", 65, 0, TILES), ("fp8_e5m2", 65, 0, TILES), ("q4_0", 65, 200, TILES),
         ("q4_0", 21, 200, {**TILES, "KOTA_LLM_LOW_MEM": "1"})]
# Kernels each kind's cases must reach, the routes whose kernels move aligned words or vectors among them.
ROUTES = {
    0: {"qlinear_xpu_kernel_q4_0_2x16", "vector_forward_kernel_q4_0", "xmx_forward_kernel",
        "dequantize_q8_0_kernel", "qlinear_xpu_tile_dequantize_kernel_q4_0_1x4"},
    1: {"qlinear_xpu_kernel_q4_0_2x16_by_batch", "vector_forward_kernel_q8_0", "xmx_forward_kernel",
        "qlinear_xpu_tile_dequantize_kernel_q8_0_1x1", "qlinear_xpu_tile_dequantize_kernel_fp8_e5m2_1x1"},
    3: {"qlinear_xpu_kernel_q4_0_2x16_batch", "dequantize_q4_0_kernel", "dequantize_fp6_kernel",
        "qlinear_xpu_tile_dequantize_kernel_q4_0_1x2", "qlinear_xpu_dequantize_kernel_fp8_e4m3_1x1"},
    4: {"vector_forward_kernel_q4_0_mtl", "vector_forward_kernel_q4_0", "dequantize_q4_1_kernel",
        "qlinear_xpu_tile_dequantize_kernel_q4_0_1x2"},
}


def forward_cases():
    cases = {}
    for name, qtype in fmt.QTYPE.items():
        for n, k in SHAPES:
            if k % fmt.BLOCK_ELEMS[qtype] != 0:
                continue
            for m in ROWS:
                # fp6 expands its weight for more than one row in float32 and float16 only.
                for dtype in FLOAT32_AND_16_BIT if name != "fp6" or m == 1 else FLOAT32_AND_FLOAT16:
                    cases[f"{name} {m}x{k} n{n} {dtype}"] = Call(misaligned_forward, qtype, m, n, k, dtype)
    for name, m, hint, environment in TILED:
        for dtype in FLOAT32_AND_16_BIT:
            cases[f"{name} {m} tiled {environment} {dtype}"] = Call(misaligned_forward, fmt.QTYPE[name], m, 64, 256,
                                                                    dtype, hint, environment)
    return cases


@pytest.mark.parametrize("kind", sorted(ROUTES), ids=kind_id)
def test_forward_new_reads_misaligned_views_on_every_route(kind_worker, kind):
    results = run_cases(kind_worker(kind), forward_cases())
    assert {case: result["differ"] for case, result in results.items() if result["differ"]} == {}
    reached = set().union(*(result["route"] for result in results.values()))
    assert ROUTES[kind] <= reached, ROUTES[kind] - reached


# batch_forward called directly (GPU kind as its argument): (format, rows, kind) of the few-row (kind 4, up to
# 8 rows) and generic kernels.
BATCH_FORMATS = ["q4_0", "q4_1", "q8_0", "fp4", "fp8_e5m2", "fp6"]
BATCH_CASES = [(name, m, kind) for name in BATCH_FORMATS for m, kind in [(1, 0), (3, 0), (21, 0), (3, 4), (21, 4)]]


def misaligned_batch_forward(name, m, kind, dtype):
    qtype = fmt.QTYPE[name]
    return offsets_match(lambda x, weight: morvex.batch_forward(x, weight, m, 256, 64, qtype, kind),
                         fmt.random_weight(qtype, 64, 256, seed=m), random_input(m, 256, dtype, seed=m))


@pytest.mark.parametrize("dtype", FLOAT32_AND_FLOAT16)
def test_batch_forward_reads_misaligned_views(kind_worker, dtype):
    cases = {f"{name} {m} kind {kind}": Call(misaligned_batch_forward, name, m, kind, dtype)
             for name, m, kind in BATCH_CASES}
    results = run_cases(kind_worker(3), cases)
    assert {case: result["differ"] for case, result in results.items() if result["differ"]} == {}


DEQUANT_FORMATS = ["q4_0", "q4_1", "q8_0", "nf4", "fp8_e4m3", "fp4", "fp8_e5m2", "iq2_xxs"]


def misaligned_dequant(name, dtype):
    qtype = fmt.QTYPE[name]
    return offsets_match(lambda x, weight: morvex.dequant(x, weight, qtype), fmt.random_weight(qtype, 48, 512, seed=3),
                         random_input(2, 512, dtype, seed=3))


# dequant's kernels differ between kind 0 (sub-group 32) and the others.
@pytest.mark.parametrize("kind", [0, 3], ids=kind_id)
def test_dequant_reads_misaligned_weights(kind_worker, kind):
    cases = {f"{name} {dtype}": Call(misaligned_dequant, name, dtype) for name in DEQUANT_FORMATS for dtype in FLOATING}
    results = run_cases(kind_worker(kind), cases)
    assert {case: result["differ"] for case, result in results.items() if result["differ"]} == {}


def misaligned_dequantize_rows(name):
    qtype = fmt.QTYPE[name]
    return offsets_match(lambda index, weight: morvex.dequantize_rows(index, weight, qtype, 512),
                         fmt.random_weight(qtype, 8, 512, seed=4), torch.tensor([[0, 3], [7, 1], [2, 2]]))


@pytest.mark.parametrize("name", ["q2_k", "q4_k"])
def test_dequantize_rows_reads_misaligned_views(kind_worker, name):
    """The weight at byte offsets, the index at element offsets."""
    result = run_cases(kind_worker(3), {"case": Call(misaligned_dequantize_rows, name)})["case"]
    assert result["differ"] == []
