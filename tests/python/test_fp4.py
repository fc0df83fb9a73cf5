"""fp4 linear kernels: the one-row GEMV (both sub-group builds) and the few-row kernel of GPU kinds 1 to 5
against the row-kernel reference of test_q8_0; code 0 as 0.03125; the launch log; the refused sizes. Every
case runs in a worker process presenting the GPU kind's device name."""
import pytest
import torch

from oracle import formats as fmt
from test_q8_0 import (DTYPES, activation, assert_matches_reference, expected_row_launch, quarter_chunks,
                       result_of, row_kernel_reference, run_table, sub_group_size)

# Summation order within a quarter: element 8q + t (the low nibble of byte t), then 8q + t + 32.
FP4_ORDER = lambda q: [8 * q + j // 2 + 32 * (j % 2) for j in range(16)]  # noqa: E731

# Off the batch path (k never a multiple of 256): k = 64 gives lanes 0-3 a step; 576 and 1088 give lanes
# 0-3 one step more than the others in one build each; 4160 is 65 blocks.
SHAPES = [(11, 64), (6, 576), (3, 1088), (5, 4160)]
FEW_ROWS = [0, 2, 3, 4, 5, 6, 7]


def reference(dtype, kind, rows, n, k, seed):
    packed = fmt.random_weight("fp4", n, k, seed=seed)
    x = activation(rows, k, DTYPES[dtype], seed)
    torch_dtype = DTYPES[dtype]
    codes, scales = fmt.unpack_fp4(packed, n, k)
    values = torch.from_numpy(fmt.decode_fp4(codes))
    # One row runs the GEMV of the kind's build; the few-row kernel is the sub-group-16 build.
    group_size = 2 * sub_group_size(kind) if rows == 1 else 32
    expected = row_kernel_reference(x, values, scales.to(torch_dtype), torch_dtype, group_size,
                                    quarter_chunks(k, FP4_ORDER))
    return x, fmt.dequantize("fp4", packed, n, k), expected


@pytest.fixture(scope="module")
def results(gpu_kind_worker):
    source = "result = random_forward('fp4', {dtype!r}, {rows}, {n}, {k}, seed={seed})"
    cases = {kind: {f"{dtype} {rows} {n}x{k}": source.format(dtype=dtype, rows=rows, n=n, k=k, seed=n + k)
                    for dtype in DTYPES for rows in ([1] if kind == 0 else [1] + FEW_ROWS) for n, k in SHAPES}
             for kind in (0, 2)}
    return {kind: run_table(gpu_kind_worker, kind, cases[kind]) for kind in (0, 2)}


@pytest.mark.parametrize("n, k", SHAPES)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind, rows", [(0, 1)] + [(2, rows) for rows in [1] + FEW_ROWS])
def test_rows_equal_the_reference(results, kind, rows, dtype, n, k):
    result = result_of(results[kind][f"{dtype} {rows} {n}x{k}"])
    assert result["shape"] == [rows, n]
    x, dense, expected = reference(dtype, kind, rows, n, k, seed=n + k)
    assert_matches_reference(result["values"], x, dense, expected, DTYPES[dtype])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind, rows", [(0, 1), (2, 1), (2, 0), (2, 3), (2, 7)])
def test_launch_log(results, kind, rows, dtype):
    n, k = SHAPES[0]
    launches = result_of(results[kind][f"{dtype} {rows} {n}x{k}"])["launches"]
    function = "qlinear_xpu_kernel_fp4_2x16" + ("" if rows == 1 else "_batch")
    assert launches == [expected_row_launch(function, sub_group_size(kind) if rows == 1 else 16, rows, n, dtype)]


OTHER_KIND_SOURCE = ("result = [random_forward('fp4', 'bfloat16', rows, 11, 576, seed=1)['launches'] "
                     "for rows in (1, 2, 7, 8)]")


@pytest.mark.parametrize("kind", [0, 1, 3, 4, 5])
def test_each_kind_takes_its_kernels(gpu_kind_worker, kind):
    one, two, seven, eight = result_of(run_table(gpu_kind_worker, kind, {"case": OTHER_KIND_SOURCE})["case"])
    assert one == [expected_row_launch("qlinear_xpu_kernel_fp4_2x16", sub_group_size(kind), 1, 11, "bfloat16")]
    # Eight rows, and on GPU kind 0 every count but one, expand the whole weight instead.
    expand = "qlinear_xpu_dequantize_kernel_fp4_" + ("1x4" if kind == 0 else "1x2")
    assert [launch["function"] for launch in eight] == [expand]
    if kind == 0:
        assert [launch["function"] for launch in two + seven] == [expand, expand]
    else:
        assert two == [expected_row_launch("qlinear_xpu_kernel_fp4_2x16_batch", 16, 2, 11, "bfloat16")]
        assert seven == [expected_row_launch("qlinear_xpu_kernel_fp4_2x16_batch", 16, 7, 11, "bfloat16")]


# Code 0 is 0.03125, not zero, and code 8 its negative: rows of one code each, scale 1, input all ones
# (k = 64) give 64 · 0.03125 = 2.
CODE_SOURCE = '''
codes = torch.tensor([0, 8, 2, 15]).repeat_interleave(64).reshape(4, 64)
packed = fmt.pack_fp4(codes, torch.ones(4, 1, dtype=torch.float16))
result = forward("fp4", packed, torch.ones({rows}, 64, dtype=DTYPES[{dtype!r}]))["values"]
'''


@pytest.mark.parametrize("kind, rows", [(0, 1), (2, 1), (2, 3)])
@pytest.mark.parametrize("dtype", DTYPES)
def test_code_values(gpu_kind_worker, kind, rows, dtype):
    values = result_of(run_table(gpu_kind_worker, kind, {"case": CODE_SOURCE.format(rows=rows, dtype=dtype)})["case"])
    assert values == [[2.0, -2.0, 64.0, -384.0]] * rows


REFUSALS = [
    ("one row, k not a multiple of 16", 0, 1, 8, 72, "72 must be a multiple of 16"),
    ("few rows, k not a multiple of 16", 5, 3, 8, 72, "72 must be a multiple of 16"),
    ("one row, k not whole blocks", 2, 1, 4, 80, "80 must be a multiple of 64"),
    ("few rows, k not whole blocks", 5, 3, 4, 80, "80 must be a multiple of 64"),
]


@pytest.mark.parametrize("kind, rows, n, k, message", [case[1:] for case in REFUSALS],
                         ids=[case[0] for case in REFUSALS])
def test_refused_sizes(gpu_kind_worker, kind, rows, n, k, message):
    source = f"result = refusal('fp4', 'float32', {rows}, {n}, {k})"
    assert result_of(run_table(gpu_kind_worker, kind, {"case": source})["case"]) == ["RuntimeError", message]
