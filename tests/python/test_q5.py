"""q5_0 and q5_1 linear layers through forward_new, in one worker process per GPU kind: the one-row GEMV
kernels (both sub-group builds, odd block counts included) and, for every other row count, the dequantisers
feeding at::linear; against the formats' oracle, with the worked values of the block format.

The GEMV kernels decode each weight in the element type (bfloat16 rounds d and m first; fp16 rounds each
step); the dequantisers decode in float32 and round once, when they store.
"""
import pytest
import torch

from element_types import ELEMENT_BYTES, FLOATING
from linear_cases import (GPU_KINDS, Call, forward, half_bytes, kind_id, no_linear_launch, oracle_results, random_input,
                          run_cases, run_errors, sub_group)
from oracle import formats as fmt

QTYPES = {"q5_0": 6, "q5_1": 7}
DEQUANTIZER_WAITS = {"q5_0": True, "q5_1": False}


def work_group(kind):
    return 2 * sub_group(kind)


# ---------------------------------------------------------------- against the oracle

# k of 1, 3, 9 and 64 blocks: odd block counts leave the sub-group-32 build's last step half idle.
ONE_ROW_SHAPES = [(k, n) for k in (64, 192, 576, 4096) for n in (1, 3, 11)]
MANY_ROW_CASES = [(m, k, n) for m in (0, 2, 3, 100) for k, n in ((64, 3), (192, 11), (576, 4))]


@pytest.mark.parametrize("dtype", FLOATING)
@pytest.mark.parametrize("format_name", QTYPES)
@pytest.mark.parametrize("kind", GPU_KINDS, ids=kind_id)
def test_one_row_against_oracle(kind_worker, kind, format_name, dtype):
    results = oracle_results(kind_worker(kind), QTYPES[format_name], dtype,
                             {(1, k, n): k + n for k, n in ONE_ROW_SHAPES})
    size = work_group(kind)
    for (_, k, n), result in results.items():
        # One work-group per output row.
        assert result["launches"] == [{
            "name": "dpcpp_kernel", "recorded": True, "function": f"qlinear_xpu_kernel_{format_name}",
            "global_range": [size * n], "local_range": [size], "sub_group_size": sub_group(kind),
            "local_memory_bytes": size * ELEMENT_BYTES[dtype], "waited": False}], (k, n)


@pytest.mark.parametrize("dtype", FLOATING)
@pytest.mark.parametrize("format_name", QTYPES)
@pytest.mark.parametrize("kind", GPU_KINDS, ids=kind_id)
def test_many_rows_against_oracle(kind_worker, kind, format_name, dtype):
    # The dequantiser rounds once from float32: the reference takes the stored scales exactly.
    results = oracle_results(kind_worker(kind), QTYPES[format_name], dtype,
                             {(m, k, n): m + k for m, k, n in MANY_ROW_CASES}, exact_scales=True)
    for (m, k, n), result in results.items():
        # One work-item per pair of weights, rounded up to whole work-groups of 256; q5_0 waits for it.
        assert result["launches"] == [{
            "name": "dpcpp_kernel", "recorded": True, "function": f"qlinear_xpu_dequantize_kernel_{format_name}",
            "global_range": [-(-n * k // 512) * 256], "local_range": [256], "sub_group_size": sub_group(kind),
            "local_memory_bytes": 0, "waited": DEQUANTIZER_WAITS[format_name]}], (m, k, n)


def dequantized_values(qtype, n, k, dtype, seed):
    """Reads the dense weight back exactly through at::linear with an identity input of k rows
    (output[c][r] = W[r][c]); counts the elements that differ from the exact value rounded to float32 and
    then to T, the dequantiser's single rounding."""
    weight = fmt.random_weight(qtype, n, k, seed)
    out, _ = forward(torch.eye(k, dtype=torch.float64).to(FLOATING[dtype]), weight, qtype)
    expected = torch.from_numpy(fmt.round_to(fmt.dequantize(qtype, weight, n, k).numpy(),
                                             (torch.float32, FLOATING[dtype])))
    return (out.double().T != expected).sum().item()


@pytest.mark.parametrize("format_name", QTYPES)
@pytest.mark.parametrize("kind", [0, 3], ids=kind_id)
def test_dequantizer_rounds_once(kind_worker, kind, format_name):
    cases = {dtype: Call(dequantized_values, qtype=QTYPES[format_name], n=37, k=192, dtype=dtype, seed=5)
             for dtype in FLOATING}
    results = run_cases(kind_worker(kind), cases)
    assert results == {dtype: 0 for dtype in FLOATING}


# ---------------------------------------------------------------- worked blocks

def q5_block(d_bits, m_bits, high_bits, low_nibbles):
    """One 44-byte block: d, m (fp16), the 64 fifth bits as a little-endian word, the 32 nibble bytes."""
    return half_bytes(d_bits) + half_bytes(m_bits) + list(high_bits.to_bytes(8, "little")) + list(low_nibbles)


# The worked block: d = 1.0, fifth bits only for elements 0 and 32, qs[0] = 0x21: codes 17 and 18 there and
# 0 elsewhere, so q5_0 decodes to 1.0, 2.0 and -16.0; q5_1 with m = -16.0 (0xCC00) to the same values.
WORKED_Q5_0 = q5_block(0x3C00, 0x0000, 0x0000000100000001, [0x21] + [0x00] * 31)
WORKED_Q5_1 = q5_block(0x3C00, 0xCC00, 0x0000000100000001, [0x21] + [0x00] * 31)


def one_hot(position, k=64):
    return [1.0 if i == position else 0.0 for i in range(k)]


# (case, qtype, block bytes, input row, GEMV output per dtype)
GEMV_FACTS = [
    # x all ones: 1 + 2 - 16·62 = -989; bfloat16 rounds a partial sum of -477 to -476 before the last step.
    ("worked block q5_0", 6, WORKED_Q5_0, [1.0] * 64,
     {"float64": -989.0, "float32": -989.0, "float16": -989.0, "bfloat16": -988.0}),
    ("worked block q5_1", 7, WORKED_Q5_1, [1.0] * 64,
     {"float64": -989.0, "float32": -989.0, "float16": -989.0, "bfloat16": -988.0}),
    # q5_0 code 19 with d = 1.005859375 (0x3C06): bfloat16 decodes with d rounded to 1.0078125 first.
    ("q5_0 code 19", 6, q5_block(0x3C06, 0x0000, 2 ** 64 - 1, [0x03] + [0x00] * 31), one_hot(0),
     {"float64": 3.017578125, "float32": 3.017578125, "float16": 3.017578125, "bfloat16": 3.03125}),
    # q5_1 code 31, d = 1.0, m = 2^-20 (0x0010): double keeps the sum exact.
    ("q5_1 code 31", 7, q5_block(0x3C00, 0x0010, 0x1, [0x0F] + [0x00] * 31), one_hot(0),
     {"float64": 31.0 + 2.0 ** -20, "float32": 31.0, "float16": 31.0, "bfloat16": 31.0}),
    # q5_1 all codes 0 with m = 1.0: the offset is added to each of the 64 elements.
    ("q5_1 codes 0", 7, q5_block(0x4000, 0x3C00, 0x0, [0x00] * 32) * 2, [1.0] * 128,
     {"float64": 128.0, "float32": 128.0, "float16": 128.0, "bfloat16": 128.0}),
]

# (case, qtype, block bytes, element, dequantiser value per dtype): float32 decode, one rounding to T.
DEQUANTIZER_FACTS = [
    ("worked block q5_0, element 32", 6, WORKED_Q5_0, 32, {dtype: 2.0 for dtype in FLOATING}),
    ("worked block q5_1, element 5", 7, WORKED_Q5_1, 5, {dtype: -16.0 for dtype in FLOATING}),
    ("q5_0 code 19", 6, GEMV_FACTS[2][2], 0,
     {"float64": 3.017578125, "float32": 3.017578125, "float16": 3.017578125, "bfloat16": 3.015625}),
    ("q5_1 code 31", 7, GEMV_FACTS[3][2], 0, {dtype: 31.0 for dtype in FLOATING}),
    ("q5_1 code 1, m = 2048", 7, q5_block(0x3C00, 0x6800, 0x0, [0x01] + [0x00] * 31), 0,
     {"float64": 2049.0, "float32": 2049.0, "float16": 2048.0, "bfloat16": 2048.0}),
]


def gemv_value(qtype, packed, x_values, dtype):
    x = torch.tensor([x_values], dtype=torch.float64).to(FLOATING[dtype])
    out, _ = forward(x, torch.tensor(packed, dtype=torch.uint8), qtype)
    return out.double().flatten().tolist()


def dequantized_element(qtype, packed, element, dtype):
    """Element `element` of a one-row weight, read through the dequantiser with an identity input."""
    x = torch.eye(64, dtype=torch.float64).to(FLOATING[dtype])
    out, _ = forward(x, torch.tensor(packed, dtype=torch.uint8), qtype)
    return out.double()[element, 0].item()


@pytest.mark.parametrize("kind", GPU_KINDS, ids=kind_id)
def test_worked_values(kind_worker, kind):
    cases = {}
    for case, qtype, packed, x, _ in GEMV_FACTS:
        for dtype in FLOATING:
            cases[f"GEMV {case} {dtype}"] = Call(gemv_value, qtype=qtype, packed=packed, x_values=x, dtype=dtype)
    for case, qtype, packed, element, _ in DEQUANTIZER_FACTS:
        for dtype in FLOATING:
            cases[f"dequantiser {case} {dtype}"] = Call(dequantized_element, qtype=qtype, packed=packed,
                                                        element=element, dtype=dtype)
    results = run_cases(kind_worker(kind), cases)
    for case, _, _, _, expected in GEMV_FACTS:
        for dtype in FLOATING:
            assert results[f"GEMV {case} {dtype}"] == [expected[dtype]], (case, dtype)
    for case, _, _, _, expected in DEQUANTIZER_FACTS:
        for dtype in FLOATING:
            assert results[f"dequantiser {case} {dtype}"] == expected[dtype], (case, dtype)


def second_field_ignored(rows, dtype):
    """q5_0 outputs with the blocks' second field zero and with it NaN (0x7E00), bit for bit equal."""
    codes = torch.randint(0, 32, (5, 128), generator=torch.Generator().manual_seed(rows))
    scales = torch.rand(5, 2, generator=torch.Generator().manual_seed(1)).half()
    x = random_input(rows, 128, dtype, rows)
    nan = torch.full((5, 2), 0x7E00, dtype=torch.int16).view(torch.float16)
    zero_field, _ = forward(x, fmt.pack_q5_0(codes, scales, torch.zeros(5, 2)), 6)
    nan_field, _ = forward(x, fmt.pack_q5_0(codes, scales, nan), 6)
    return torch.equal(zero_field.view(torch.uint8), nan_field.view(torch.uint8))


@pytest.mark.parametrize("kind", [0, 5], ids=kind_id)
def test_q5_0_ignores_its_second_field(kind_worker, kind):
    cases = {f"{rows} rows {dtype}": Call(second_field_ignored, rows=rows, dtype=dtype)
             for rows in (1, 3) for dtype in FLOATING}
    assert run_cases(kind_worker(kind), cases) == {name: True for name in cases}


# ---------------------------------------------------------------- sizes refused

# k = 96 is a multiple of 16 but not of 64: two rows hold three whole blocks, so no row starts on a block.
@pytest.mark.parametrize("format_name", QTYPES)
@pytest.mark.parametrize("kind", [0, 5], ids=kind_id)
def test_refused_state_size(kind_worker, kind, format_name):
    qtype = QTYPES[format_name]
    cases = {f"{rows} rows": Call(no_linear_launch, rows, 96, qtype, 3) for rows in (1, 3)}
    errors = run_errors(kind_worker(kind), cases)
    for name, (error, message) in errors.items():
        assert error == "RuntimeError" and "96 must be a multiple of 64" in message, (name, error, message)
