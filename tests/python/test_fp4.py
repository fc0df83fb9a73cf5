"""fp4 linear kernels: the one-row GEMV (both sub-group builds) and the few-row kernel of GPU kinds 1 to 5
against the row-kernel reference of oracle.row_kernels; code 0 as 0.03125. Every case runs in a worker
process presenting the GPU kind's device name. Their launches and refused sizes are in test_row_kernels."""
import pytest
import torch

from element_types import FLOATING
from linear_cases import Call, random_forward, random_input, result_of, row_forward, run_table, sub_group
from oracle import formats as fmt
from oracle import row_kernels

# Off the batch path (k never a multiple of 256): k = 64 gives lanes 0-3 a step; 576 and 1088 give lanes
# 0-3 one step more than the others in one build each; 4160 is 65 blocks.
SHAPES = [(11, 64), (6, 576), (3, 1088), (5, 4160)]
FEW_ROWS = [0, 2, 3, 4, 5, 6, 7]


def reference(dtype, kind, rows, n, k, seed):
    packed = fmt.random_weight("fp4", n, k, seed=seed)
    x = random_input(rows, k, dtype, seed)
    torch_dtype = FLOATING[dtype]
    codes, scales = fmt.unpack_fp4(packed, n, k)
    values = torch.from_numpy(fmt.decode_fp4(codes))
    # One row runs the GEMV of the kind's build; the few-row kernel is the sub-group-16 build.
    group_size = 2 * sub_group(kind) if rows == 1 else 32
    expected = row_kernels.row_kernel_reference(x, values, scales.to(torch_dtype), torch_dtype, group_size,
                                                row_kernels.chunks("fp4", k))
    return x, fmt.dequantize("fp4", packed, n, k), expected


@pytest.fixture(scope="module")
def results(gpu_kind_worker):
    cases = {kind: {f"{dtype} {rows} {n}x{k}": Call(random_forward, "fp4", dtype, rows, n, k, seed=n + k)
                    for dtype in FLOATING for rows in ([1] if kind == 0 else [1] + FEW_ROWS) for n, k in SHAPES}
             for kind in (0, 2)}
    return {kind: run_table(gpu_kind_worker, kind, cases[kind]) for kind in (0, 2)}


@pytest.mark.parametrize("n, k", SHAPES)
@pytest.mark.parametrize("dtype", FLOATING)
@pytest.mark.parametrize("kind, rows", [(0, 1)] + [(2, rows) for rows in [1] + FEW_ROWS])
def test_rows_equal_the_reference(results, kind, rows, dtype, n, k):
    result = result_of(results[kind][f"{dtype} {rows} {n}x{k}"])
    assert result["shape"] == [rows, n]
    x, dense, expected = reference(dtype, kind, rows, n, k, seed=n + k)
    row_kernels.assert_matches_reference(result["values"], x, dense, expected, FLOATING[dtype])


def code_rows(rows, dtype):
    """Rows of one code each (0, 8, 2, 15), scale 1, against `rows` input rows of ones (k = 64)."""
    codes = torch.tensor([0, 8, 2, 15]).repeat_interleave(64).reshape(4, 64)
    packed = fmt.pack_fp4(codes, torch.ones(4, 1, dtype=torch.float16))
    return row_forward("fp4", packed, torch.ones(rows, 64, dtype=FLOATING[dtype]))["values"]


# Code 0 is 0.03125, not zero, and code 8 its negative: 64 · 0.03125 = 2.
@pytest.mark.parametrize("kind, rows", [(0, 1), (2, 1), (2, 3)])
@pytest.mark.parametrize("dtype", FLOATING)
def test_code_values(gpu_kind_worker, kind, rows, dtype):
    values = result_of(run_table(gpu_kind_worker, kind, {"case": Call(code_rows, rows, dtype)})["case"])
    assert values == [[2.0, -2.0, 64.0, -384.0]] * rows
