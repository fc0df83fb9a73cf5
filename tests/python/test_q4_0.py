"""q4_0 linear layers through forward_new, in one worker process per GPU kind: the one-row GEMV kernels, the
by-batch and batch kernels of GPU kinds 1 to 5, and the tiled path with its tile dequantisers (the sizes the
kernels refuse are in test_row_kernels).

Cases stay off the batch and matrix-engine paths (N not a multiple of 16, or those paths switched off). The
references come from the formats' oracle in float64; 16-bit results get a tolerance that grows with K. The
workers run in checked mode and verify the guard bytes around every XPU allocation after each call.
"""
import math

import pytest
import torch

from element_types import ELEMENT_BYTES, FLOATING, UNIT_ROUNDOFF
from linear_cases import (GPU_KINDS, Call, excess, forward, half_bytes, kernel_scales, kind_id, oracle_results,
                          random_input, run_cases, single_row_values)
from oracle import formats as fmt


# ---------------------------------------------------------------- one row: the GEMV kernels

QTYPE = 2
ONE_ROW_K = [64, 576, 1088, 4096]
ONE_ROW_N = [1, 3, 11, 12]

# (sub-group, work-group, rows per work-group) of the GEMV instance of each GPU kind.
GEMV_SHAPE = {0: (32, 64, 2), 1: (16, 32, 2), 2: (16, 32, 2), 3: (16, 32, 2), 4: (16, 32, 2), 5: (16, 32, 8)}


@pytest.mark.parametrize("dtype", FLOATING)
@pytest.mark.parametrize("kind", GPU_KINDS, ids=kind_id)
def test_one_row_against_oracle(kind_worker, kind, dtype):
    results = oracle_results(kind_worker(kind), QTYPE, dtype, {(1, k, n): k + n for k in ONE_ROW_K for n in ONE_ROW_N})
    sub_group_size, work_group, rows = GEMV_SHAPE[kind]
    for (_, k, n), result in results.items():
        # One GEMV launch, ⌈n/ROWS⌉ work-groups with their local array, not waited for.
        assert result["launches"] == [{
            "name": "dpcpp_kernel", "recorded": True, "function": "qlinear_xpu_kernel_q4_0_2x16",
            "global_range": [work_group * -(-n // rows)], "local_range": [work_group],
            "sub_group_size": sub_group_size, "local_memory_bytes": rows * work_group * ELEMENT_BYTES[dtype],
            "waited": False}], (k, n)


def exact_block(scale_bits, code_bytes):
    """A one-row, one-block q4_0 weight: 32 code bytes then the fp16 scale."""
    return list(code_bytes) + half_bytes(scale_bits)


# (case, weight bytes, input row, output per dtype)
ONE_ROW_FACTS = [
    # scale 1.0009765625 (0x3C01), code 15 at element 0: the bfloat16 kernel uses the scale as 1.0, the fp16
    # kernel rounds 7·1.0009765625 to 7.0078125.
    ("scale 0x3C01", exact_block(0x3C01, [0x8F] + [0x88] * 31), [1.0] + [0.0] * 63,
     {"float64": 7.0068359375, "float32": 7.0068359375, "float16": 7.0078125, "bfloat16": 7.0}),
    # every code 8 is a zero weight
    ("codes 0x88", exact_block(0x3C00, [0x88] * 32), [float(i % 7 - 3) for i in range(64)],
     {"float64": 0.0, "float32": 0.0, "float16": 0.0, "bfloat16": 0.0}),
    # 16 codes of 15 (7·2048 each) against inputs of 1: a block sum of 229376 overflows fp16 only.
    ("fp16 overflow", exact_block(0x6800, [0xFF] * 32), [1.0] * 64,
     {"float64": 917504.0, "float32": 917504.0, "float16": float("inf"), "bfloat16": 917504.0}),
]


@pytest.mark.parametrize("kind", GPU_KINDS, ids=kind_id)
def test_one_row_exact_values(kind_worker, kind):
    cases = {f"{case} {dtype}": Call(single_row_values, qtype=QTYPE, packed=packed, x_values=x, dtype=dtype)
             for case, packed, x, _ in ONE_ROW_FACTS for dtype in FLOATING}
    results = run_cases(kind_worker(kind), cases)
    for case, _, _, expected in ONE_ROW_FACTS:
        for dtype in FLOATING:
            assert results[f"{case} {dtype}"] == [expected[dtype]], (case, dtype)


# ---------------------------------------------------------------- a few rows: by-batch and batch kernels

FEW_ROWS = [0, 2, 3, 7, 8, 9, 20]
FEW_ROW_SHAPES = [(64, 3), (576, 11)]  # (k, n): n off the batch and matrix-engine paths


def few_row_kernel(m):
    return "qlinear_xpu_kernel_q4_0_2x16_by_batch" if m <= 7 else "qlinear_xpu_kernel_q4_0_2x16_batch"


@pytest.mark.parametrize("dtype", FLOATING)
@pytest.mark.parametrize("kind", [1, 2, 3, 4, 5], ids=kind_id)
def test_few_rows_against_oracle(kind_worker, kind, dtype):
    results = oracle_results(kind_worker(kind), QTYPE, dtype,
                             {(m, k, n): m + k + n for m in FEW_ROWS for k, n in FEW_ROW_SHAPES})
    for (m, k, n), result in results.items():
        if m == 0:
            # An empty output still launches its kernel, over an empty range.
            [launch] = result["launches"]
            assert launch["function"] == few_row_kernel(m) and 0 in launch["global_range"]
            continue
        # Two weight rows by two input rows per work-group of 32, with a 2 × 64 local array.
        assert result["launches"] == [{
            "name": "dpcpp_kernel", "recorded": True, "function": few_row_kernel(m),
            "global_range": [32 * -(-n // 2), -(-m // 2)], "local_range": [32, 1], "sub_group_size": 16,
            "local_memory_bytes": 2 * 64 * ELEMENT_BYTES[dtype], "waited": False}], (m, k, n)


# ---------------------------------------------------------------- the tiled path

# n = 10000 in tiles of 4096 rows: two whole tiles and a last one of 1808. The threshold is lowered below n,
# the matrix engine is switched off (n is a multiple of 16) and KOTA_LLM_LOW_MEM lets every kind tile.
TILED = {"TILE_THRESHOLD": "5000", "TILE_SIZE": "4096", "KOTA_LLM_LOW_MEM": "1", "VEMRA_LLM_XMX_DISABLED": "1"}
UNTILED = dict(TILED, TILE_THRESHOLD="50000")


def tile_kernel(kind):
    # GPU kind 0: four values per work-item, not waited for; the other kinds: two values, waited for.
    if kind == 0:
        return {"function": "qlinear_xpu_tile_dequantize_kernel_q4_0_1x4", "sub_group_size": 32, "waited": False}
    return {"function": "qlinear_xpu_tile_dequantize_kernel_q4_0_1x2", "sub_group_size": 16, "waited": True}


def excess_between(first, second, x, w, dtype):
    """Largest |first - second| over k unit roundoffs of T times Σ|x·w|."""
    bound = x.double().abs() @ w.double().abs().T
    tolerance = x.shape[1] * UNIT_ROUNDOFF[dtype] * bound + 2.0 ** -24
    return ((first.double() - second.double()).abs() / tolerance).nan_to_num(nan=math.inf).max().item()


def tile_launches(launches):
    return [entry for entry in launches if "tile_dequantize" in entry["function"]]


def tiled_against_untiled(n, k, m, dtype, seed):
    """The tiled output against the oracle and against the untiled (whole-weight) output of the same call."""
    weight = fmt.random_weight(2, n, k, seed)
    x = random_input(m, k, dtype, seed)
    tiled, launches = forward(x, weight, 2, 256, TILED)
    untiled, _ = forward(x, weight, 2, 256, UNTILED)
    w = fmt.dequantize(2, weight, n, k, scale_dtype=kernel_scales(dtype))
    # The two paths multiply the same dense values; at::linear may sum in another order for another width.
    agreement = excess(tiled, x, w, dtype) if dtype == "float32" else excess_between(tiled, untiled, x, w, dtype)
    return {"shape": list(tiled.shape), "excess": excess(tiled, x, w, dtype), "agreement": agreement,
            "tiles": [(entry["global_range"], entry["local_range"]) for entry in tile_launches(launches)],
            "kernels": sorted({entry["function"]: entry for entry in tile_launches(launches)}.values(),
                              key=lambda entry: entry["function"])}


def tile_values(n, k, dtype, seed):
    """Reads the tiles back exactly through at::linear with one-hot input rows (an identity input of k rows
    gives output[c][r] = tile value (r, c)); counts the elements that differ from the oracle's value
    rounded as the dequantiser rounds it (the scale rounded to bfloat16 first, the product rounded to T)."""
    codes = torch.randint(0, 16, (n, k), generator=torch.Generator().manual_seed(seed))
    scales = (torch.rand(n, k // 64, generator=torch.Generator().manual_seed(seed + 1)) - 0.5).half()
    # Block 0 holds every code with the scale 1.0009765625 (0x3C01); the last block has the scale 65504,
    # which bfloat16 rounds to 65536 (and fp16 products overflow: an infinity read through at::linear
    # turns its whole row to NaN, so the fp16 case leaves that block out).
    codes[0, :64] = torch.arange(64) % 16
    scales.view(torch.int16)[0, 0] = 0x3C01
    if dtype != "float16":
        scales.view(torch.int16)[-1, -1] = 0x7BFF
    weight = fmt.pack_q4_0(codes, scales)
    x = torch.eye(k, dtype=torch.float64).to(FLOATING[dtype])
    out, launches = forward(x, weight, 2, 256, TILED)
    rounding = {"float64": None, "float32": None, "float16": torch.float16, "bfloat16": torch.bfloat16}[dtype]
    expected = fmt.dequantize(2, weight, n, k, scale_dtype=kernel_scales(dtype), out_dtype=rounding)
    mismatches = (out.double().T != expected).sum().item()
    return {"mismatches": mismatches, "tiles": len(tile_launches(launches)),
            "first_block": out.double().T[0, :16].tolist()}


def tile_work_group(k, kind):
    """The dequantiser's work-group: the largest of 256 … 32 (… 16 for 1x4) whose V·L values divide k."""
    values_per_item = 4 if kind == 0 else 2
    return next(size for size in (256, 128, 64, 32, 16) if k % (values_per_item * size) == 0)


@pytest.mark.parametrize("kind", GPU_KINDS, ids=kind_id)
def test_tiled_path(kind_worker, kind):
    k, n, m = 192, 10000, 21
    cases = {dtype: Call(tiled_against_untiled, n=n, k=k, m=m, dtype=dtype, seed=7) for dtype in FLOATING}
    results = run_cases(kind_worker(kind), cases)
    size = tile_work_group(k, kind)
    for dtype, result in results.items():
        assert result["shape"] == [m, n]
        assert result["excess"] <= 1.0, (dtype, result["excess"])
        # The untiled float32 layer expands the weight in fp16 (the whole-weight kernel), the other types as
        # the tiles do: those agree with the untiled output to the summation order of at::linear.
        assert result["agreement"] <= 1.0, (dtype, result["agreement"])
        # Three tiles of 4096, 4096 and 1808 rows, one work-group per tile row.
        assert result["tiles"] == [[[size * rows], [size]] for rows in (4096, 4096, 1808)], dtype
        [kernel] = result["kernels"]
        assert {key: kernel[key] for key in ("function", "sub_group_size", "waited")} == tile_kernel(kind)
        assert kernel["name"] == "dpcpp_kernel" and kernel["recorded"]


@pytest.mark.parametrize("kind", GPU_KINDS, ids=kind_id)
def test_tiles_hold_exact_values(kind_worker, kind):
    cases = {dtype: Call(tile_values, n=10000, k=128, dtype=dtype, seed=3) for dtype in FLOATING}
    results = run_cases(kind_worker(kind), cases)
    d = 1.0009765625
    # Codes 0 to 15 with the scale 0x3C01: exact in float and double, rounded in fp16 (11 gives 3.00390625),
    # the scale taken as 1.0 in bfloat16.
    expected_first_block = {
        "float64": [(q - 8) * d for q in range(16)],
        "float32": [(q - 8) * d for q in range(16)],
        "float16": [float(torch.tensor((q - 8) * d, dtype=torch.float64).half()) for q in range(16)],
        "bfloat16": [float(q - 8) for q in range(16)],
    }
    assert expected_first_block["float16"][11] == 3.00390625
    for dtype, result in results.items():
        assert result["tiles"] == 3
        assert result["mismatches"] == 0, dtype
        assert result["first_block"] == expected_first_block[dtype], dtype


# ---------------------------------------------------------------- tiling variables seen through the tile path

# (case, environment, n, tile row counts, or the error expected)
TILING_VARIABLES = [
    ("threshold ' 12abc' is 12: n = 13 tiles", {"TILE_THRESHOLD": " 12abc"}, 13, [13], None),
    ("threshold ' 12abc' is 12: n = 12 does not tile", {"TILE_THRESHOLD": " 12abc"}, 12, [], None),
    ("TILE_SIZE -1: one tile of every row", {"TILE_THRESHOLD": "100", "TILE_SIZE": "-1"}, 300, [300], None),
    ("TILE_SIZE 128", {"TILE_THRESHOLD": "100", "TILE_SIZE": "128"}, 300, [128, 128, 44], None),
    ("TILE_SIZE 0 refused", {"TILE_THRESHOLD": "100", "TILE_SIZE": "0"}, 300, None, "TILE_SIZE"),
]


def tiled_rows(m, k, n, environment):
    """A float32 layer with the environment set: its excess over the oracle and the row count of each tile."""
    x = random_input(m, k, "float32", 1)
    weight = fmt.random_weight(2, n, k, 1)
    out, launches = forward(x, weight, 2, 256, environment)
    w = fmt.dequantize(2, weight, n, k)
    return {"excess": excess(out, x, w, "float32"),
            "tiles": [entry["global_range"][0] // entry["local_range"][0] for entry in launches
                      if "tile_dequantize" in entry["function"]]}


@pytest.mark.parametrize("kind", [0, 4, 5], ids=kind_id)
def test_tiling_variables(kind_worker, kind):
    k, m = 64, 21
    cases = {name: Call(tiled_rows, m, k, n, dict(environment, KOTA_LLM_LOW_MEM="1", VEMRA_LLM_XMX_DISABLED="1"))
             for name, environment, n, _, _ in TILING_VARIABLES}
    outcomes = kind_worker(kind).run(cases)
    for name, _, _, tiles, error in TILING_VARIABLES:
        outcome = outcomes[name]
        if error is not None:
            assert "error" in outcome, (name, outcome)
            continue
        assert "error" not in outcome, (name, outcome)
        assert outcome["result"]["tiles"] == tiles, name
        assert outcome["result"]["excess"] <= 1.0, name
