"""The one-row (GEMV) and few-row kernels of forward_new, every format in one table: the launch each call takes
on each GPU kind (work-groups, sub-group size, local memory, or the whole-weight dequantiser where rows are
too many), and the sizes each kernel refuses before it launches. Every case runs in a worker process
presenting the GPU kind's device name; the refusals in checked mode."""
import pytest

from element_types import FLOATING
from linear_cases import (Call, expected_row_launch, kind_id, random_forward, refusal, result_of, run_cases, run_table,
                          sub_group)

# ---------------------------------------------------------------- launches

# format -> its GEMV (the few-row kernel adds "_batch") and the sub-group size of its few-row kernel by GPU
# kind: q8_0's few-row kernel exists in the sub-group-16 build only and serves GPU kind 0 too.
ROW_KERNELS = {
    "q8_0": ("qlinear_xpu_kernel_q8_0_2x8", lambda kind: 16),
    "fp4": ("qlinear_xpu_kernel_fp4_2x16", lambda kind: 16),
    "fp6": ("qlinear_xpu_kernel_fp6_2x16", sub_group),
    "fp8_e4m3": ("qlinear_xpu_kernel_fp8_e4m3_2x8", sub_group),
    "fp8_e5m2": ("qlinear_xpu_kernel_fp8_e5m2_2x8", sub_group),
    "nf4": ("qlinear_xpu_kernel_nf4_2x16", sub_group),
    "nf3": ("qlinear_xpu_kernel_nf3_2x16", sub_group),
}
N = 11

# format -> (GPU kinds, element types, k, row counts) of its cases. k = 64 and 576 stay off the batch path; N
# off the matrix engine's.
LAUNCH_TABLE = {
    "q8_0": [((0, 2), FLOATING, 64, [1, 0, 2, 3, 7]), ((1, 3, 4, 5), ["float16"], 576, [1, 3])],
    "fp4": [((0,), FLOATING, 64, [1]), ((2,), FLOATING, 64, [1, 0, 3, 7]),
            ((0, 1, 3, 4, 5), ["bfloat16"], 576, [1, 2, 7, 8])],
    "fp6": [((0, 2), FLOATING, 64, [1]), ((1, 3, 4, 5), ["float16"], 576, [1])],
    "fp8_e4m3": [((0, 2), FLOATING, 64, [1]), ((1, 3, 4, 5), ["bfloat16"], 576, [1])],
    "fp8_e5m2": [((0, 2), FLOATING, 64, [1, 0, 2, 3, 7]), ((1, 3, 4, 5), ["bfloat16"], 576, [5])],
    "nf4": [((0, 2), FLOATING, 64, [1, 0, 2, 14, 15]), ((1, 3, 4, 5), ["float32"], 64, [1, 5, 20])],
    "nf3": [((0, 2), FLOATING, 64, [1])],
}
LAUNCH_CASES = [(name, kind, dtype, k, rows) for name, groups in LAUNCH_TABLE.items()
                for kinds, dtypes, k, row_counts in groups for kind in kinds for dtype in dtypes for rows in row_counts]


def launch_id(name, kind, dtype, k, rows):
    return f"{name} kind{kind} {dtype} k={k} rows={rows}"


def expected_launch(name, kind, dtype, rows):
    """The one launch of the call, as the fields it fixes: nf4 expands beyond 14 rows, fp4 beyond 7 and on GPU
    kind 0 beyond one (its dequantiser is named only); the others take the GEMV or the few-row kernel."""
    if name == "nf4" and rows > 14:
        size = 16 if kind == 0 else 32   # k = 64: one block per step
        return {"function": "qlinear_xpu_dequantize_kernel_nf4_" + ("1x4" if kind == 0 else "1x2"),
                "global": [size * N], "local": [size], "sub_group_size": sub_group(kind), "local_memory_bytes": 0,
                "waited": True, "name": "dpcpp_kernel"}
    if name == "fp4" and (rows > 7 or (kind == 0 and rows != 1)):
        return {"function": "qlinear_xpu_dequantize_kernel_fp4_" + ("1x4" if kind == 0 else "1x2")}
    gemv, few_row_build = ROW_KERNELS[name]
    if rows == 1:
        return expected_row_launch(gemv, sub_group(kind), rows, N, dtype)
    return expected_row_launch(gemv + "_batch", few_row_build(kind), rows, N, dtype)


@pytest.fixture(scope="module")
def launches(gpu_kind_worker):
    """{launch_id: launches} of every case of LAUNCH_CASES, one table per GPU kind."""
    results = {}
    for kind in sorted({case[1] for case in LAUNCH_CASES}):
        cases = {launch_id(*case): Call(random_forward, case[0], case[2], case[4], N, case[3], seed=N + case[3])
                 for case in LAUNCH_CASES if case[1] == kind}
        results.update({name: result_of(outcome)["launches"]
                        for name, outcome in run_table(gpu_kind_worker, kind, cases).items()})
    return results


@pytest.mark.parametrize("name, kind, dtype, k, rows", LAUNCH_CASES, ids=[launch_id(*case) for case in LAUNCH_CASES])
def test_launch_log(launches, name, kind, dtype, k, rows):
    expected = expected_launch(name, kind, dtype, rows)
    launched = launches[launch_id(name, kind, dtype, k, rows)]
    assert [{field: launch[field] for field in expected} for launch in launched] == [expected]


# ---------------------------------------------------------------- refused sizes

# (case, format, GPU kinds, rows, n, k, message, environment). The weight holds n·k whole blocks. k not a
# multiple of 8 (the 2x8 family) or 16 (the 2x16 family) fails the first check; a k of whole chunks that
# holds no whole blocks per row is refused too, by the row kernels and the tile dequantisers alike. Beyond the
# row kernels any k of part of a block is refused before the tiles or the dense weight: the whole-weight
# dequantisers would expand the weight as a flat [-1, k] matrix (fp6's before its check of whole 8-block items).
OTHER_KINDS = (1, 2, 3, 4, 5)
REFUSED_SIZES = [
    ("k not a multiple of 8, one row", "q8_0", (0,), 1, 16, 4100, "4100 must be a multiple of 8", {}),
    ("k not a multiple of 8, few rows", "q8_0", (2,), 3, 16, 4100, "4100 must be a multiple of 8", {}),
    ("k not whole blocks, one row", "q8_0", (0,), 1, 8, 72, "72 must be a multiple of 64", {}),
    ("k not whole blocks, few rows", "q8_0", (2,), 3, 8, 72, "72 must be a multiple of 64", {}),
    ("k not whole blocks, tiled", "q8_0", (1,), 9, 8, 72, "72 must be a multiple of 64", {"TILE_THRESHOLD": "1"}),
    ("k not whole blocks, whole weight", "q8_0", (0, 3), 17, 8, 160, "160 must be a multiple of 64", {}),
    ("one row, k not a multiple of 16", "fp4", (0,), 1, 8, 72, "72 must be a multiple of 16", {}),
    ("few rows, k not a multiple of 16", "fp4", (5,), 3, 8, 72, "72 must be a multiple of 16", {}),
    ("one row, k not whole blocks", "fp4", (2,), 1, 4, 80, "80 must be a multiple of 64", {}),
    ("few rows, k not whole blocks", "fp4", (5,), 3, 4, 80, "80 must be a multiple of 64", {}),
    ("whole weight, k not whole blocks", "fp4", (0, 5), 8, 16, 32, "32 must be a multiple of 64", {}),
    ("k not a multiple of 16", "fp6", (0,), 1, 8, 72, "72 must be a multiple of 16", {}),
    ("k not whole blocks", "fp6", (2,), 1, 4, 80, "80 must be a multiple of 64", {}),
    ("whole weight, k not whole blocks", "fp6", (0, 3), 2, 16, 96, "96 must be a multiple of 64", {}),
    # fp6's own checks of more rows come first
    ("whole weight, k not whole blocks nor 8-block items", "fp6", (3,), 2, 2, 96,
     "fp6 weight of 3 blocks: expanding it for more than one input row needs a multiple of 8 blocks", {}),
    ("one row, k not a multiple of 8", "fp8_e4m3", (0,), 1, 16, 4100, "4100 must be a multiple of 8", {}),
    ("one row, k not whole blocks", "fp8_e4m3", (2,), 1, 8, 72, "72 must be a multiple of 64", {}),
    ("dense, k not whole blocks", "fp8_e4m3", (0,), 2, 8, 72, "72 must be a multiple of 64", {}),
    ("dense, k not a multiple of 64", "fp8_e4m3", (2,), 0, 16, 100, "100 must be a multiple of 64", {}),
    ("one row, k not a multiple of 8", "fp8_e5m2", (0,), 1, 16, 4100, "4100 must be a multiple of 8", {}),
    ("few rows, k not a multiple of 8", "fp8_e5m2", (2,), 3, 16, 4100, "4100 must be a multiple of 8", {}),
    ("few rows, k not whole blocks", "fp8_e5m2", (0,), 3, 8, 72, "72 must be a multiple of 64", {}),
    ("k not whole blocks, tiled", "fp8_e5m2", (1,), 9, 8, 72, "72 must be a multiple of 64", {"TILE_THRESHOLD": "1"}),
    ("k not whole blocks, whole weight", "fp8_e5m2", (0, 5), 17, 8, 160, "160 must be a multiple of 64", {}),
    ("one row, k not a multiple of 16", "nf4", (0,), 1, 16, 100, "100 must be a multiple of 16", {}),
    ("one row, k not whole blocks", "nf4", (2,), 1, 8, 80, "80 must be a multiple of 64", {}),
    ("few rows, k not whole blocks", "nf4", (0,), 14, 8, 80, "80 must be a multiple of 64", {}),
    ("many rows, k not whole blocks", "nf4", (2,), 15, 8, 80, "80 must be a multiple of 64", {}),
    ("one row, k not a multiple of 16", "nf3", (0,), 1, 8, 40, "40 must be a multiple of 16", {}),
    ("one row, k not whole blocks", "nf3", (2,), 1, 8, 96, "96 must be a multiple of 64", {}),
    ("many rows, k not whole blocks", "nf3", (0,), 2, 8, 40, "40 must be a multiple of 64", {}),
    # k = 96: the dequantiser's block 1 would hold row 0's columns 64-95 and row 1's columns 0-31.
    ("many rows, k straddling blocks", "nf3", (2,), 8, 8, 96, "96 must be a multiple of 64", {}),
    ("zero rows, k not whole blocks", "nf3", (0,), 0, 8, 96, "96 must be a multiple of 64", {}),
    # q4_0: the GEMV on every kind, the by-batch (2 to 7 rows) and batch kernels (8 to 20) off GPU kind 0.
    ("k = 100, one row", "q4_0", (0,) + OTHER_KINDS, 1, 16, 100, "100 must be a multiple of 16", {}),
    ("k = 80, one row", "q4_0", (0,) + OTHER_KINDS, 1, 4, 80, "80 must be a multiple of 64", {}),
    ("k = 100, by-batch", "q4_0", OTHER_KINDS, 3, 16, 100, "100 must be a multiple of 16", {}),
    ("k = 80, by-batch", "q4_0", OTHER_KINDS, 3, 4, 80, "80 must be a multiple of 64", {}),
    ("k = 80, batch", "q4_0", OTHER_KINDS, 9, 4, 80, "80 must be a multiple of 64", {}),
    ("k = 100, whole weight", "q4_0", (0, 5), 24, 128, 100, "100 must be a multiple of 64", {}),
    # A transposed column vector [1, 512].t(), against a weight of 256 rows of 512 read as 131072 rows of 1.
    ("k = 1, whole weight", "q4_0", (0,), 512, 131072, 1, "1 must be a multiple of 64", {}),
    ("k = 100, one row", "q4_1", (0, 5), 1, 16, 100, "100 must be a multiple of 16", {}),
    ("k = 80, one row", "q4_1", (0, 5), 1, 4, 80, "80 must be a multiple of 64", {}),
    ("k = 100, batch", "q4_1", (0, 5), 3, 16, 100, "100 must be a multiple of 16", {}),
    ("k = 80, batch", "q4_1", (0, 5), 3, 4, 80, "80 must be a multiple of 64", {}),
    ("k = 32, whole weight", "q4_1", (0, 5), 21, 16, 32, "32 must be a multiple of 64", {}),
]
REFUSAL_CASES = [(f"{name} {kind_id(kind)} {case}", name, kind, rows, n, k, message, environment)
                 for case, name, kinds, rows, n, k, message, environment in REFUSED_SIZES for kind in kinds]


@pytest.fixture(scope="module")
def refusals(kind_worker):
    """{case: [error type, first line of its message, the linear launches]} of REFUSAL_CASES, one checked-mode
    table per GPU kind."""
    results = {}
    for kind in sorted({case[2] for case in REFUSAL_CASES}):
        cases = {case: Call(refusal, name, "float32", rows, n, k, environment)
                 for case, name, case_kind, rows, n, k, _, environment in REFUSAL_CASES if case_kind == kind}
        results.update(run_cases(kind_worker(kind), cases))
    return results


@pytest.mark.parametrize("case, message", [(case[0], case[6]) for case in REFUSAL_CASES],
                         ids=[case[0] for case in REFUSAL_CASES])
def test_refused_sizes(refusals, case, message):
    # Refused before any linear kernel is launched.
    assert refusals[case] == ["RuntimeError", message, []]
