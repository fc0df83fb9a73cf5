"""q8_0 linear kernels: the one-row GEMV and the few-row kernel against the row-kernel reference of
oracle.row_kernels, which follows their order of operations in the element type, for both sub-group builds;
the float32 block scales; the tiled path of GPU kind 1. Every case runs in a worker process presenting the
GPU kind's device name. Their launches and refused sizes are in test_row_kernels."""
import pytest
import torch

from element_types import FLOATING
from linear_cases import (Call, random_forward, random_input, result_of, row_forward, run_table, sub_group,
                          tiled_identity)
from oracle import formats as fmt
from oracle.row_kernels import assert_matches_reference, chunks_2x8, row_kernel_reference


# ---------------------------------------------------------------- one-row and few-row results

# Shapes off the batch and XMX paths (k never a multiple of 256, n never a multiple of 16): k = 64 gives
# only lanes 0-7 a step; 576 gives lanes 0-7 one step more than the others; 4160 is 65 blocks. n = 11 and
# 5 leave a last work-group of one row.
SHAPES = [(11, 64), (18, 576), (5, 4160)]
ROWS = [1, 0, 2, 3, 7]


def q8_0_reference(dtype, kind, rows, n, k, seed):
    packed = fmt.random_weight("q8_0", n, k, seed=seed)
    codes, scales = fmt.unpack_q8_0(packed, n, k)
    x = random_input(rows, k, dtype, seed)
    torch_dtype = FLOATING[dtype]
    # One row runs the GEMV of the kind's build, a few rows the few-row kernel, sub-group 16 everywhere.
    group_size = 2 * sub_group(kind) if rows == 1 else 32
    reference = row_kernel_reference(x, codes.double(), scales.to(torch_dtype), torch_dtype, group_size,
                                     chunks_2x8(k))
    dense = fmt.dequantize("q8_0", packed, n, k)
    return x, dense, reference


def result_cases(kind):
    return {f"{dtype} {rows} {n}x{k}": Call(random_forward, "q8_0", dtype, rows, n, k, seed=n + k)
            for dtype in FLOATING for rows in ROWS for n, k in SHAPES}


@pytest.fixture(scope="module")
def results(gpu_kind_worker):
    """Outcomes of result_cases() on GPU kinds 0 (sub-group-32 GEMV) and 2 (sub-group-16 GEMV)."""
    return {kind: run_table(gpu_kind_worker, kind, result_cases(kind)) for kind in (0, 2)}


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("n, k", SHAPES)
@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("dtype", FLOATING)
def test_rows_equal_the_reference(results, kind, dtype, rows, n, k):
    result = result_of(results[kind][f"{dtype} {rows} {n}x{k}"])
    assert result["shape"] == [rows, n]
    x, dense, reference = q8_0_reference(dtype, kind, rows, n, k, seed=n + k)
    assert_matches_reference(result["values"], x, dense, reference, FLOATING[dtype])


# ---------------------------------------------------------------- float32 block scales

def scaled_ones(scale, rows, dtype):
    """One row of codes 1 with the float32 block scale `scale` times `rows` input rows of ones (k = 64)."""
    codes = torch.ones((1, 64), dtype=torch.int64)
    packed = fmt.pack_q8_0(codes, torch.tensor([[scale]], dtype=torch.float32))
    return row_forward("q8_0", packed, torch.ones(rows, 64, dtype=FLOATING[dtype]))["values"]


# The output is 64 · d with d as the element type holds the float32 scale: kept in float64 and float32,
# rounded in float16 and bfloat16.
SCALES = [
    (1.0 + 2.0 ** -20, {"float64": 64 + 2 ** -14, "float32": 64 + 2 ** -14, "float16": 64.0, "bfloat16": 64.0}),
    # 2^-26 rounds to zero in float16: the block contributes nothing.
    (2.0 ** -26, {"float64": 2 ** -20, "float32": 2 ** -20, "float16": 0.0, "bfloat16": 2 ** -20}),
    (1.0 + 2.0 ** -10, {"float64": 64 + 2 ** -4, "float32": 64 + 2 ** -4, "float16": 64 + 2 ** -4,
                        "bfloat16": 64.0}),
]


@pytest.mark.parametrize("rows", [1, 2])
@pytest.mark.parametrize("scale, expected", SCALES)
def test_float32_scale_in_each_element_type(gpu_kind_worker, scale, expected, rows):
    cases = {dtype: Call(scaled_ones, scale, rows, dtype) for dtype in FLOATING}
    outcomes = run_table(gpu_kind_worker, 2, cases)
    for dtype in FLOATING:
        assert result_of(outcomes[dtype]) == [[expected[dtype]]] * rows, dtype


# ---------------------------------------------------------------- tiled path of GPU kind 1

# TILE_THRESHOLD 50 and TILE_SIZE 16: n = 50 tiles as 16, 16, 16 and a last tile of 2 rows; n = 49 lies
# below the threshold.
TILE_SHAPES = [(50, 64), (50, 384), (49, 64)]
TILE_ROUNDING = {"float64": (None, None), "float32": (None, torch.float32),
                 "float16": (torch.float16, torch.float16), "bfloat16": (torch.bfloat16, torch.bfloat16)}


@pytest.fixture(scope="module")
def tiled(gpu_kind_worker):
    cases = {f"{dtype} {n}x{k}": Call(tiled_identity, "q8_0", n, k, dtype) for dtype in FLOATING
             for n, k in TILE_SHAPES}
    return {kind: run_table(gpu_kind_worker, kind, cases) for kind in (1, 2)}


@pytest.mark.parametrize("n, k", TILE_SHAPES)
@pytest.mark.parametrize("dtype", FLOATING)
def test_tiles_hold_the_weight(tiled, dtype, n, k):
    result = result_of(tiled[1][f"{dtype} {n}x{k}"])
    scale_dtype, out_dtype = TILE_ROUNDING[dtype]
    expected = fmt.dequantize("q8_0", fmt.random_weight("q8_0", n, k, seed=k), n, k, scale_dtype=scale_dtype,
                              out_dtype=out_dtype)
    assert torch.equal(torch.tensor(result["values"], dtype=torch.float64), expected.T)


@pytest.mark.parametrize("n, k", TILE_SHAPES)
def test_tile_launches(tiled, n, k):
    launches = result_of(tiled[1][f"float32 {n}x{k}"])["launches"]
    if n < 50:
        assert [launch["function"] for launch in launches] == ["qlinear_xpu_dequantize_kernel_q8_0_1x1"]
        return
    size = 256 if k % 256 == 0 else 128 if k % 128 == 0 else 64
    assert launches == [{"function": "qlinear_xpu_tile_dequantize_kernel_q8_0_1x1", "global": [size * rows],
                         "local": [size], "sub_group_size": 16, "local_memory_bytes": 0, "waited": True,
                         "name": "dpcpp_kernel"} for rows in (16, 16, 16, 2)]


def test_no_other_kind_tiles(tiled):
    launches = result_of(tiled[2]["float32 50x64"])["launches"]
    assert [launch["function"] for launch in launches] == ["qlinear_xpu_dequantize_kernel_q8_0_1x1"]
