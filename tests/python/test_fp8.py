"""fp8 linear kernels: fp8_e4m3 (its code values, the one-row GEMV, the whole-weight dequantisers behind
`dequant` and many-row layers) and fp8_e5m2 (the one-row GEMV, the few-row kernel and the tile dequantiser,
none of which applies the stored block scales). Results are compared with the row-kernel reference of
oracle.row_kernels, dense weights with the oracle. Every case runs in a worker process presenting the GPU
kind. Their launches and refused sizes are in test_row_kernels."""
import pytest
import torch

import morvex
import xpu_host
from element_types import FLOATING
from linear_cases import (Call, random_forward_cases, random_input, result_of, row_forward, row_launches,
                          run_table, sub_group, tiled_identity)
from oracle import formats as fmt
from oracle import row_kernels

SHAPES = [(11, 64), (18, 576), (5, 4160)]


def e4m3_value(code):
    """fp8_e4m3 from its fields: exponent field 0 gives m/512, the others 2^(e - 7)·(1 + m/8)."""
    sign = -1.0 if code & 0x80 else 1.0
    exponent, mantissa = (code >> 3) & 0x0F, code & 0x07
    return sign * (mantissa / 512.0 if exponent == 0 else 2.0 ** (exponent - 7) * (1 + mantissa / 8.0))


def same_values(got, expected):
    """Equal lists of floats, NaN matching NaN."""
    return len(got) == len(expected) and all(a == b or (a != a and b != b) for a, b in zip(got, expected))


def e5m2_value(code):
    """fp8_e5m2 as the linear kernels read it: the fp16 number with bits (code << 8) | 0x80."""
    return torch.tensor([(code << 8) | 0x80], dtype=torch.int32).to(torch.int16).view(torch.float16).item()


# ---------------------------------------------------------------- fp8_e4m3 code values

def test_code_value_table():
    # Values fixed by the format, independent of the formula above.
    assert [e4m3_value(c) for c in (0x00, 0x01, 0x07, 0x08, 0x38, 0xB8, 0x7E, 0x7F, 0xFF)] == \
        [0.0, 0.001953125, 0.013671875, 0.015625, 1.0, -1.0, 448.0, 480.0, -480.0]


def every_code(dtype):
    """Every code once as a whole row: row c of a [256, 64] weight holds code c, every scale 1, and the input
    is all ones, so GEMV output c is 64·value(c); `dequant` gives value(c) itself."""
    codes = torch.arange(256).repeat_interleave(64).reshape(256, 64)
    packed = fmt.pack_fp8_e4m3(codes, torch.ones(256, 1))
    return {"gemv": row_forward("fp8_e4m3", packed, torch.ones(1, 64, dtype=FLOATING[dtype]))["values"][0],
            "dense": morvex.dequant(torch.empty(1, 64, dtype=FLOATING[dtype], device="xpu"), packed.to("xpu"), 15)
                     .cpu()[:, 0].double().tolist()}


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("dtype", FLOATING)
def test_every_code_decodes_as_defined(gpu_kind_worker, kind, dtype):
    result = result_of(run_table(gpu_kind_worker, kind, {"case": Call(every_code, dtype)})["case"])
    values = [e4m3_value(code) for code in range(256)]
    assert result["dense"] == values
    assert result["gemv"] == [64 * value for value in values]


# ---------------------------------------------------------------- one-row and few-row results

def reference(name, dtype, kind, rows, n, k, seed):
    packed = fmt.random_weight(name, n, k, seed=seed)
    x = random_input(rows, k, dtype, seed)
    torch_dtype = FLOATING[dtype]
    codes, scales = (fmt.unpack_fp8_e4m3 if name == "fp8_e4m3" else fmt.unpack_fp8_e5m2)(packed, n, k)
    if name == "fp8_e4m3":
        values = torch.from_numpy(fmt.decode_fp8_e4m3(codes))
        scales = scales.to(torch_dtype)
    else:
        values, scales = torch.from_numpy(fmt.decode_fp8_e5m2(codes)), None
    expected = row_kernels.row_kernel_reference(x, values, scales, torch_dtype, 2 * sub_group(kind),
                                                row_kernels.chunks(name, k))
    return x, fmt.dequantize(name, packed, n, k), expected


CASES = [("fp8_e4m3", 1), ("fp8_e5m2", 1), ("fp8_e5m2", 0), ("fp8_e5m2", 2), ("fp8_e5m2", 3), ("fp8_e5m2", 7)]


@pytest.fixture(scope="module")
def results(gpu_kind_worker):
    cases = random_forward_cases(CASES, FLOATING, SHAPES)
    return {kind: run_table(gpu_kind_worker, kind, cases) for kind in (0, 2)}


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("n, k", SHAPES)
@pytest.mark.parametrize("dtype", FLOATING)
@pytest.mark.parametrize("name, rows", CASES)
def test_rows_equal_the_reference(results, kind, name, rows, dtype, n, k):
    result = result_of(results[kind][f"{name} {dtype} {rows} {n}x{k}"])
    assert result["shape"] == [rows, n]
    x, dense, expected = reference(name, dtype, kind, rows, n, k, seed=n * k)
    row_kernels.assert_matches_reference(result["values"], x, dense, expected, FLOATING[dtype])


# ---------------------------------------------------------------- fp8_e4m3 edge values through the GEMV

def edge_rows(codes, scale, input_value, dtype):
    """Rows of one code each (k = 512), every scale `scale`, one input row of `input_value`."""
    codes = torch.tensor(codes).repeat_interleave(512).reshape(-1, 512)
    packed = fmt.pack_fp8_e4m3(codes, torch.full((codes.shape[0], 8), scale))
    return row_forward("fp8_e4m3", packed, torch.full((1, 512), input_value, dtype=FLOATING[dtype]))["values"][0]


# k = 512, every scale 1, input all ones: codes 0x7F sum to 512 · 480 (no NaN); 0x01 enters as 2^-9.
EDGES = [
    ("largest codes", [0x7F, 0xFF], 1.0, 1.0, "float64", [245760.0, -245760.0]),
    ("largest codes", [0x7F, 0xFF], 1.0, 1.0, "float32", [245760.0, -245760.0]),
    ("smallest codes", [0x01, 0x07, 0x00, 0x80], 1.0, 1.0, "float32", [1.0, 7.0, 0.0, 0.0]),
    # 480 · 200 is beyond float16 at the product: infinity, whatever the later terms.
    ("float16 product overflow", [0x7F, 0xFF], 1.0, 200.0, "float16", [float("inf"), float("-inf")]),
    # A scale of 1e-8 rounds to zero in float16: its blocks contribute nothing.
    ("float16 scale to zero", [0x7F], 1e-8, 1.0, "float16", [0.0]),
]


@pytest.mark.parametrize("codes, scale, input_value, dtype, expected", [case[1:] for case in EDGES],
                         ids=[f"{case[0]} {case[4]}" for case in EDGES])
def test_gemv_edge_values(gpu_kind_worker, codes, scale, input_value, dtype, expected):
    case = Call(edge_rows, codes, scale, input_value, dtype)
    for kind in (0, 2):
        assert result_of(run_table(gpu_kind_worker, kind, {"case": case})["case"]) == expected


# ---------------------------------------------------------------- fp8_e4m3 dequantisers

# The dequantisers round as the element type requires: float16 and bfloat16 round the scale first, then
# the product; float32 rounds the product once; float64 is exact.
DENSE_ROUNDING = {"float64": (None, None), "float32": (None, torch.float32),
                  "float16": (torch.float16, torch.float16), "bfloat16": (torch.bfloat16, torch.bfloat16)}
DENSE_SHAPES = [(3, 64), (2, 192), (2, 4096), (1, 11008)]


def dense_weight(n, k, dtype):
    """`dequant` of a random fp8_e4m3 weight: its values and launches."""
    packed = fmt.random_weight("fp8_e4m3", n, k, seed=k)
    xpu_host.clear_launch_log()
    dense = morvex.dequant(torch.empty(2, k, dtype=FLOATING[dtype], device="xpu"), packed.to("xpu"), 15)
    return {"values": dense.cpu().double().tolist(), "launches": row_launches()}


@pytest.fixture(scope="module")
def dense(gpu_kind_worker):
    cases = {f"{dtype} {n}x{k}": Call(dense_weight, n, k, dtype) for dtype in FLOATING for n, k in DENSE_SHAPES}
    return {kind: run_table(gpu_kind_worker, kind, cases) for kind in (0, 2)}


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("n, k", DENSE_SHAPES)
@pytest.mark.parametrize("dtype", FLOATING)
def test_dequant_equals_the_oracle(dense, kind, dtype, n, k):
    scale_dtype, out_dtype = DENSE_ROUNDING[dtype]
    expected = fmt.dequantize("fp8_e4m3", fmt.random_weight("fp8_e4m3", n, k, seed=k), n, k,
                              scale_dtype=scale_dtype, out_dtype=out_dtype)
    values = result_of(dense[kind][f"{dtype} {n}x{k}"])["values"]
    assert torch.equal(torch.tensor(values, dtype=torch.float64), expected)


# (k, local size of the 1x2 member, of the 1x1 member)
DENSE_LAUNCHES = {64: (32, 64), 192: (32, 64), 4096: (256, 256), 11008: (128, 256)}


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("n, k", DENSE_SHAPES)
def test_dequantiser_launch(dense, kind, n, k):
    launches = result_of(dense[kind][f"float16 {n}x{k}"])["launches"]
    size = DENSE_LAUNCHES[k][0 if kind == 0 else 1]
    function = "qlinear_xpu_dequantize_kernel_fp8_e4m3_" + ("1x2" if kind == 0 else "1x1")
    assert launches == [{"function": function, "global": [size * n], "local": [size],
                         "sub_group_size": sub_group(kind), "local_memory_bytes": 0, "waited": True,
                         "name": "dpcpp_kernel"}]


def overflowing_scale(dtype):
    """`dequant` of codes 0x38, 0xB8, 0x7F and 0x00 with the block scale 1e5: the first four values."""
    codes = torch.tensor([0x38, 0xB8, 0x7F, 0x00] * 16).reshape(1, 64)
    packed = fmt.pack_fp8_e4m3(codes, torch.tensor([[1e5]]))
    dense = morvex.dequant(torch.empty(1, 64, dtype=FLOATING[dtype], device="xpu"), packed.to("xpu"), 15)
    return dense.cpu()[0, :4].double().tolist()


# A scale of 1e5 lies beyond float16: the block's non-zero codes become infinities of their sign (code 0
# gives 0 · inf), while float32 and bfloat16 stay finite.
OVERFLOW = {
    "float16": [float("inf"), float("-inf"), float("inf"), float("nan")],
    "float32": [1e5, -1e5, 480 * 1e5, 0.0],
    # 1e5 as bfloat16 is 99840.
    "bfloat16": [99840.0, -99840.0, 47972352.0, 0.0],
}


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("dtype", sorted(OVERFLOW))
def test_dequant_half_scale_overflow(gpu_kind_worker, kind, dtype):
    values = result_of(run_table(gpu_kind_worker, kind, {"case": Call(overflowing_scale, dtype)})["case"])
    assert same_values(values, OVERFLOW[dtype])


def identity_and_no_rows(dtype):
    """The values of the identity times a random fp8_e4m3 weight, and the shape of no rows times it."""
    packed = fmt.random_weight("fp8_e4m3", 11, 64, seed=5)
    return [row_forward("fp8_e4m3", packed, torch.eye(64).to(FLOATING[dtype]))["values"],
            row_forward("fp8_e4m3", packed, torch.empty(0, 64, dtype=FLOATING[dtype]))["shape"]]


# Two or more rows (and no rows) expand the whole weight and multiply: with the identity as input the
# output is the dense weight itself.


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("dtype", FLOATING)
def test_many_rows_multiply_the_dense_weight(gpu_kind_worker, kind, dtype):
    case = Call(identity_and_no_rows, dtype)
    values, empty_shape = result_of(run_table(gpu_kind_worker, kind, {"case": case})["case"])
    scale_dtype, out_dtype = DENSE_ROUNDING[dtype]
    expected = fmt.dequantize("fp8_e4m3", fmt.random_weight("fp8_e4m3", 11, 64, seed=5), 11, 64,
                              scale_dtype=scale_dtype, out_dtype=out_dtype)
    assert torch.equal(torch.tensor(values, dtype=torch.float64), expected.T)
    assert empty_shape == [0, 11]


# ---------------------------------------------------------------- fp8_e5m2: no scale, odd codes

def test_e5m2_code_values():
    assert [e5m2_value(c) for c in (0x00, 0x80, 0x3C, 0x3B, 0x40, 0xC0, 0x7B, 0xFB)] == \
        [2.0 ** -17, -2.0 ** -17, 1.125, 0.9375, 2.25, -2.25, 61440.0, -61440.0]


def e5m2_code_rows(rows, dtype):
    codes = torch.tensor([0x00, 0x80, 0x3C, 0x7B, 0x7C, 0xFF]).repeat_interleave(64).reshape(6, 64)
    packed = fmt.pack_fp8_e5m2(codes, torch.full((6, 1), 1024.0))
    return row_forward("fp8_e5m2", packed, torch.ones(rows, 64, dtype=FLOATING[dtype]))["values"]


# Rows of one code each, input all ones (k = 64): outputs are 64·value; codes 0x7C..0x7F and 0xFC..0xFF
# read as NaN. The scales stored with the weight are far from 1 and never applied.


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("rows", [1, 3])
@pytest.mark.parametrize("dtype", ["float64", "float32", "bfloat16"])
def test_e5m2_odd_codes(gpu_kind_worker, kind, rows, dtype):
    values = result_of(run_table(gpu_kind_worker, kind, {"case": Call(e5m2_code_rows, rows, dtype)})["case"])
    expected = [64 * 2.0 ** -17, -64 * 2.0 ** -17, 72.0, 64 * 61440.0]
    for row in values:
        assert row[:4] == expected
        assert all(torch.tensor(v).isnan().item() for v in row[4:])


def scale_bytes_replaced(rows):
    """Whether the outputs stay the same when every scale byte is replaced, and the launched kernels."""
    packed = fmt.random_weight("fp8_e5m2", 20, 128, seed=7)
    changed = packed.clone()
    changed[20 * 128:] = torch.randint(0, 256, (changed.numel() - 20 * 128,), dtype=torch.uint8)
    x = random_input(rows, 128, "float32", 7)
    settings = {"TILE_THRESHOLD": "8", "TILE_SIZE": "8"}
    first, second = row_forward("fp8_e5m2", packed, x, settings), row_forward("fp8_e5m2", changed, x, settings)
    return [first["values"] == second["values"], [launch["function"] for launch in first["launches"]]]


# Replacing every scale byte leaves every path's output unchanged: GEMV (1 row), few rows (3) and, on GPU
# kind 1 with a low threshold, the tiles (9 rows).


@pytest.mark.parametrize("kind, rows, function", [
    (0, 1, "qlinear_xpu_kernel_fp8_e5m2_2x8"), (2, 3, "qlinear_xpu_kernel_fp8_e5m2_2x8_batch"),
    (1, 9, "qlinear_xpu_tile_dequantize_kernel_fp8_e5m2_1x1")])
def test_e5m2_ignores_its_scale_bytes(gpu_kind_worker, kind, rows, function):
    same, functions = result_of(run_table(gpu_kind_worker, kind, {"case": Call(scale_bytes_replaced, rows)})["case"])
    assert same
    assert set(functions) == {function}


# ---------------------------------------------------------------- fp8_e5m2 tiled path of GPU kind 1

TILE_SHAPES = [(50, 64), (50, 384), (49, 64)]


@pytest.fixture(scope="module")
def tiled(gpu_kind_worker):
    cases = {f"{dtype} {n}x{k}": Call(tiled_identity, "fp8_e5m2", n, k, dtype) for dtype in FLOATING
             for n, k in TILE_SHAPES}
    return run_table(gpu_kind_worker, 1, cases)


@pytest.mark.parametrize("n, k", TILE_SHAPES)
@pytest.mark.parametrize("dtype", FLOATING)
def test_tiles_hold_the_weight(tiled, dtype, n, k):
    result = result_of(tiled[f"{dtype} {n}x{k}"])
    expected = fmt.dequantize("fp8_e5m2", fmt.random_weight("fp8_e5m2", n, k, seed=k), n, k)
    assert torch.equal(torch.tensor(result["values"], dtype=torch.float64), expected.T)


@pytest.mark.parametrize("n, k", TILE_SHAPES)
def test_tile_launches(tiled, n, k):
    launches = result_of(tiled[f"float32 {n}x{k}"])["launches"]
    if n < 50:
        assert [launch["function"] for launch in launches] == ["qlinear_xpu_dequantize_kernel_fp8_e5m2_1x1"]
        return
    size = 256 if k % 256 == 0 else 128 if k % 128 == 0 else 64
    assert launches == [{"function": "qlinear_xpu_tile_dequantize_kernel_fp8_e5m2_1x1", "global": [size * rows],
                         "local": [size], "sub_group_size": 16, "local_memory_bytes": 0, "waited": True,
                         "name": "dpcpp_kernel"} for rows in (16, 16, 16, 2)]
