"""q4_1 linear layers through forward_new, in one worker process per GPU kind: the one-row GEMV kernel and
the batch kernel for up to twenty rows, in both sub-group builds, against the formats' oracle.

N stays off a multiple of 32, so the calls stay off the batch path (q4_1 never takes the matrix engine). The
sizes the kernels refuse are in test_row_kernels.
"""
import pytest
import torch

from element_types import ELEMENT_BYTES, FLOATING
from linear_cases import GPU_KINDS, Call, forward, half_bytes, kind_id, oracle_results, run_cases, sub_group

QTYPE = 3


def work_group(kind):
    return 2 * sub_group(kind)


def ceil_half(value):
    return -(-value // 2)


# ---------------------------------------------------------------- one row and a few rows against the oracle

ONE_ROW_SHAPES = [(k, n) for k in (64, 576, 1088, 4096) for n in (1, 3, 11, 12)]
BATCH_ROWS = [0, 1, 2, 3, 20]
BATCH_SHAPES = [(64, 3), (576, 11), (1088, 1)]


@pytest.mark.parametrize("dtype", FLOATING)
@pytest.mark.parametrize("kind", GPU_KINDS, ids=kind_id)
def test_one_row_against_oracle(kind_worker, kind, dtype):
    results = oracle_results(kind_worker(kind), QTYPE, dtype, {(1, k, n): k + n for k, n in ONE_ROW_SHAPES})
    size = work_group(kind)
    for (_, k, n), result in results.items():
        assert result["launches"] == [{
            "name": "dpcpp_kernel", "recorded": True, "function": "qlinear_xpu_kernel_q4_1_2x16",
            "global_range": [size * ceil_half(n)], "local_range": [size], "sub_group_size": sub_group(kind),
            "local_memory_bytes": 2 * size * ELEMENT_BYTES[dtype], "waited": False}], (k, n)


@pytest.mark.parametrize("dtype", FLOATING)
@pytest.mark.parametrize("kind", GPU_KINDS, ids=kind_id)
def test_batch_against_oracle(kind_worker, kind, dtype):
    results = oracle_results(kind_worker(kind), QTYPE, dtype,
                             {(m, k, n): m + k + n for m in BATCH_ROWS for k, n in BATCH_SHAPES})
    size = work_group(kind)
    for (m, k, n), result in results.items():
        [launch] = result["launches"]
        if m == 1:
            assert launch["function"] == "qlinear_xpu_kernel_q4_1_2x16"
            continue
        # Two weight rows by two input rows per work-group; zero rows launch an empty range.
        assert launch == {
            "name": "dpcpp_kernel", "recorded": True, "function": "qlinear_xpu_kernel_q4_1_2x16_batch",
            "global_range": [size * ceil_half(n), ceil_half(m)], "local_range": [size, 1],
            "sub_group_size": sub_group(kind), "local_memory_bytes": 2 * 2 * size * ELEMENT_BYTES[dtype],
            "waited": False}, (m, k, n)


# ---------------------------------------------------------------- exact values

def q4_1_block(scale_bits, minimum_bits, code_bytes):
    """A one-row, one-block q4_1 weight: 32 code bytes, then the fp16 scale d and minimum m."""
    return list(code_bytes) + half_bytes(scale_bits) + half_bytes(minimum_bits)


# (case, weight bytes, input row, output per dtype)
EXACT_FACTS = [
    # code 15 at element 0 with d = 1.0009765625 (0x3C01): bfloat16 applies d as 1.0, fp16 rounds 15·d.
    ("scale 0x3C01", q4_1_block(0x3C01, 0x0000, [0x0F] + [0x00] * 31), [1.0] + [0.0] * 63,
     {"float64": 15.0146484375, "float32": 15.0146484375, "float16": 15.015625, "bfloat16": 15.0}),
    # all codes 0: the output is m·Σx, with m = -0.5 (0xB800) added for each of the 64 inputs of 1.
    ("codes 0", q4_1_block(0x3C00, 0xB800, [0x00] * 32), [1.0] * 64,
     {"float64": -32.0, "float32": -32.0, "float16": -32.0, "bfloat16": -32.0}),
    # codes 15, d = 2048 (0x6800): a 16-value slice of inputs 1 sums to 240, times d 491520, beyond fp16.
    ("fp16 overflow", q4_1_block(0x6800, 0x0000, [0xFF] * 32), [1.0] * 64,
     {"float64": 1966080.0, "float32": 1966080.0, "float16": float("inf"), "bfloat16": 1966080.0}),
]


def rows_values(packed, x_values, dtype, rows):
    """forward_new of `rows` copies of one input row against a hand-made weight: each row's values."""
    x = torch.tensor([x_values] * rows, dtype=torch.float64).to(FLOATING[dtype])
    out, _ = forward(x, torch.tensor(packed, dtype=torch.uint8), 3)
    return out.double().tolist()


@pytest.mark.parametrize("kind", GPU_KINDS, ids=kind_id)
def test_exact_values(kind_worker, kind):
    # One row takes the GEMV kernel, two and three rows the batch kernel: each must give the same value.
    cases = {f"{case} {dtype} {rows}": Call(rows_values, packed=packed, x_values=x, dtype=dtype, rows=rows)
             for case, packed, x, _ in EXACT_FACTS for dtype in FLOATING for rows in (1, 2, 3)}
    results = run_cases(kind_worker(kind), cases)
    for case, _, _, expected in EXACT_FACTS:
        for dtype in FLOATING:
            for rows in (1, 2, 3):
                assert results[f"{case} {dtype} {rows}"] == [[expected[dtype]]] * rows, (case, dtype, rows)
