"""NormalFloat linear kernels: the nf4 GEMV and few-row kernel and the nf3 GEMV against the row-kernel
reference of oracle.row_kernels; the nf4 dequantisers (`dequant` qtype 10 and many-row layers) and the nf3
dequantiser against the oracle; the code books' bit patterns, nf4's nibble order and nf3's worked example.
Every case runs in a worker process presenting the GPU kind's device name. Their launches and refused sizes
are in test_row_kernels."""
import struct

import pytest
import torch

import morvex
import xpu_host
from element_types import FLOATING, UNIT_ROUNDOFF
from linear_cases import (Call, random_forward_cases, random_input, result_of, row_forward, row_launches,
                          run_table, sub_group)
from oracle import formats as fmt
from oracle import row_kernels

# The code books as float32 bit patterns.
NF4_BITS = [0xBF800000, 0xBF3239B1, 0xBF066B30, 0xBECA32A0, 0xBE91A24D, 0xBE3D353F, 0xBDBA7871, 0x00000000,
            0x3DA2FAFF, 0x3E24CAE3, 0x3E7C04DD, 0x3EAD033A, 0x3EE1A4B8, 0x3F1007AB, 0x3F3913B3, 0x3F800000]
NF3_BITS = [0xBF800000, 0xBEF50EE3, 0xBE5E5A6B, 0x00000000, 0x3E24CAE3, 0x3EAD033A, 0x3F1007AB, 0x3F800000]


def float32_of(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def bits_of(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


SHAPES = [(11, 64), (6, 576), (3, 1088), (5, 4160)]


def reference(name, dtype, kind, rows, n, k, seed):
    packed = fmt.random_weight(name, n, k, seed=seed)
    x = random_input(rows, k, dtype, seed)
    torch_dtype = FLOATING[dtype]
    codes, scales = (fmt.unpack_nf4 if name == "nf4" else fmt.unpack_nf3)(packed, n, k)
    table = torch.from_numpy(fmt.NF4_TABLE if name == "nf4" else fmt.NF3_TABLE)
    # The code-book entries and the fp16 scales enter the arithmetic rounded to the element type.
    values = table.to(torch_dtype)[codes.long()]
    expected = row_kernels.row_kernel_reference(x, values, scales.to(torch_dtype), torch_dtype,
                                                2 * sub_group(kind), row_kernels.chunks(name, k))
    return x, fmt.dequantize(name, packed, n, k), expected


CASES = [("nf4", 1), ("nf4", 0), ("nf4", 2), ("nf4", 14), ("nf4", 15), ("nf3", 1)]


@pytest.fixture(scope="module")
def results(gpu_kind_worker):
    cases = random_forward_cases(CASES, FLOATING, SHAPES)
    return {kind: run_table(gpu_kind_worker, kind, cases) for kind in (0, 2)}


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("n, k", SHAPES)
@pytest.mark.parametrize("dtype", FLOATING)
@pytest.mark.parametrize("name, rows", [case for case in CASES if case[1] <= 14])
def test_rows_equal_the_reference(results, kind, name, rows, dtype, n, k):
    result = result_of(results[kind][f"{name} {dtype} {rows} {n}x{k}"])
    assert result["shape"] == [rows, n]
    x, dense, expected = reference(name, dtype, kind, rows, n, k, seed=n * k)
    row_kernels.assert_matches_reference(result["values"], x, dense, expected, FLOATING[dtype])


# How the nf4 dequantisers round: the code-book entry and the scale to T first, then the product.
NF4_DENSE_ROUNDING = {"float64": (None, None), "float32": (None, torch.float32),
                      "float16": (torch.float16, torch.float16), "bfloat16": (torch.bfloat16, torch.bfloat16)}


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("n, k", SHAPES)
@pytest.mark.parametrize("dtype", FLOATING)
def test_many_rows_multiply_the_dense_weight(results, kind, dtype, n, k):
    result = result_of(results[kind][f"nf4 {dtype} 15 {n}x{k}"])
    scale_dtype, out_dtype = NF4_DENSE_ROUNDING[dtype]
    dense = fmt.dequantize("nf4", fmt.random_weight("nf4", n, k, seed=n * k), n, k, scale_dtype=scale_dtype,
                           out_dtype=out_dtype)
    x = random_input(15, k, dtype, n * k).double()
    got = torch.tensor(result["values"], dtype=torch.float64)
    bound = 4 * k * UNIT_ROUNDOFF[dtype] * (x.abs() @ dense.abs().T)
    assert bool(((got - x @ dense.T).abs() <= bound).all())


# ---------------------------------------------------------------- code books and layouts

def code_book(name, codes):
    """Every code of a format once, in blocks of scale 1.0 (fp16 0x3C00), read back through `dequant` (nf4)
    or the many-row path with the identity as input (nf3): the first `codes` values."""
    packed = getattr(fmt, "pack_" + name)(torch.arange(codes).repeat(64 // codes * 2).reshape(2, 64),
                                          torch.ones(2, 1, dtype=torch.float16))
    if name == "nf4":
        values = morvex.dequant(torch.empty(1, 64, device="xpu"), packed.to("xpu"), 10).cpu()
    else:
        values = morvex.forward_new(torch.eye(64, device="xpu"), packed.to("xpu"), 11, 0).cpu().T
    return values[0, :codes].double().tolist()


# The float32 values are the code-book entries.
@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("name, bits", [("nf4", NF4_BITS), ("nf3", NF3_BITS)])
def test_code_book_bit_patterns(gpu_kind_worker, kind, name, bits):
    values = result_of(run_table(gpu_kind_worker, kind, {"case": Call(code_book, name, len(bits))})["case"])
    assert [bits_of(value) for value in values] == bits


def nf4_nibbles():
    """Byte 0 = 0xF0 and byte 5 = 0x79 with scale 2, every other code 7 (value 0): elements 0, 32, 5 and 37
    through `dequant` and through the GEMV (an input that is 1 at column c gives the value at column c)."""
    raw = torch.full((34,), 0x77, dtype=torch.uint8)
    raw[0], raw[5] = 0xF0, 0x79
    raw[32:34] = torch.tensor([0x00, 0x40], dtype=torch.uint8)   # fp16 2.0
    values = morvex.dequant(torch.empty(1, 64, device="xpu"), raw.to("xpu"), 10).cpu()[0]
    gemv = []
    for column in (0, 32, 5, 37):
        x = torch.zeros(1, 64)
        x[0, column] = 1
        gemv.append(row_forward("nf4", raw, x)["values"][0][0])
    return [values[[0, 32, 5, 37]].double().tolist(), gemv]


# nf4 keeps element j of a block in the high nibble of byte j and element j + 32 in the low nibble:
# byte 0 = 0xF0 (scale 2) gives 2.0 at element 0 and -2.0 at element 32; byte 5 = 0x79 gives element 5
# code 7 (0) and element 37 code 9. The GEMV reads them the same way.
def test_nf4_nibble_order(gpu_kind_worker):
    expected = [2.0, -2.0, 0.0, 2 * float32_of(NF4_BITS[9])]
    for kind in (0, 2):
        dense, gemv = result_of(run_table(gpu_kind_worker, kind, {"case": Call(nf4_nibbles)})["case"])
        assert dense == expected
        assert gemv == expected


def nf3_worked_example():
    """high_bits byte 0 = 0x05 and low_bits byte 0 = 0xE4 with scale 2.0, every other code 0: elements 0 to 4
    through the GEMV (an input that is 1 at one column) and through the dequantiser (the identity as input of
    the many-row path)."""
    raw = torch.zeros(26, dtype=torch.uint8)
    raw[0], raw[8] = 0x05, 0xE4
    raw[24:26] = torch.tensor([0x00, 0x40], dtype=torch.uint8)   # fp16 2.0
    gemv = []
    for column in range(5):
        x = torch.zeros(1, 64, dtype=torch.float64)
        x[0, column] = 1
        gemv.append(row_forward("nf3", raw, x)["values"][0][0])
    dense = row_forward("nf3", raw, torch.eye(64))["values"]
    return [gemv, [row[0] for row in dense[:5]]]


# The worked example gives codes 7, 2, 5 and 0 to elements 0 to 3; every other element has code 0.
@pytest.mark.parametrize("kind", [0, 2])
def test_nf3_worked_example(gpu_kind_worker, kind):
    gemv, dense = result_of(run_table(gpu_kind_worker, kind, {"case": Call(nf3_worked_example)})["case"])
    # Products of the float32 entries and 2.0, exact in float32.
    expected = [2.0, 2 * float32_of(NF3_BITS[2]), 2 * float32_of(NF3_BITS[5]), -2.0, -2.0]
    assert gemv == expected
    assert dense == expected
    assert expected[1:3] == [float32_of(0xBEDE5A6B), float32_of(0x3F2D033A)]  # -0.43428358, 0.6758305


def nf3_through_identity(n, k, dtype):
    packed = fmt.random_weight("nf3", n, k, seed=4)
    return row_forward("nf3", packed, torch.eye(k).to(FLOATING[dtype]))


# The nf3 dequantiser serves any whole number of blocks (n = 3, k = 64: 192 weights, not a whole number of
# 256-item work-groups); a k of part of a block, whose rows would straddle blocks, is refused (test_row_kernels).
# Each value is formed in float32, then converted to the element type.
STRADDLE_SHAPES = [(3, 64), (5, 64), (16, 1024)]


@pytest.mark.parametrize("n, k", STRADDLE_SHAPES)
@pytest.mark.parametrize("dtype", FLOATING)
def test_nf3_dequantiser(gpu_kind_worker, dtype, n, k):
    result = result_of(run_table(gpu_kind_worker, 2, {"case": Call(nf3_through_identity, n, k, dtype)})["case"])
    expected = fmt.dequantize("nf3", fmt.random_weight("nf3", n, k, seed=4), n, k,
                              out_dtype=(torch.float32, FLOATING[dtype]))
    assert torch.equal(torch.tensor(result["values"], dtype=torch.float64), expected.T)
    dequantise = [launch for launch in result["launches"]
                  if launch["function"] == "qlinear_xpu_dequantize_kernel_nf3_new"]
    assert dequantise == [{"function": "qlinear_xpu_dequantize_kernel_nf3_new", "global": [-(-n * k // 1024) * 256],
                           "local": [256], "sub_group_size": 16, "local_memory_bytes": 0, "waited": True,
                           "name": "dpcpp_kernel"}]


# ---------------------------------------------------------------- nf4 dequantisers (dequant qtype 10)

def nf4_dequantised(n, k, dtype):
    """`dequant` of a random nf4 weight: its values and launches."""
    packed = fmt.random_weight("nf4", n, k, seed=k)
    xpu_host.clear_launch_log()
    dense = morvex.dequant(torch.empty(1, k, dtype=FLOATING[dtype], device="xpu"), packed.to("xpu"), 10)
    return {"values": dense.cpu().double().tolist(), "launches": row_launches()}


# (k, work-group size of the 1x4 form, of the 1x2 form)
DEQUANT_SHAPES = [(3, 64, 16, 32), (2, 192, 16, 32), (2, 384, 32, 64), (1, 4096, 256, 256), (1, 11008, 64, 128)]


@pytest.fixture(scope="module")
def dequantised(gpu_kind_worker):
    cases = {f"{dtype} {n}x{k}": Call(nf4_dequantised, n, k, dtype)
             for dtype in FLOATING for n, k, _, _ in DEQUANT_SHAPES}
    return {kind: run_table(gpu_kind_worker, kind, cases) for kind in (0, 2)}


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("n, k, size_1x4, size_1x2", DEQUANT_SHAPES)
@pytest.mark.parametrize("dtype", FLOATING)
def test_dequant_equals_the_oracle(dequantised, kind, dtype, n, k, size_1x4, size_1x2):
    result = result_of(dequantised[kind][f"{dtype} {n}x{k}"])
    scale_dtype, out_dtype = NF4_DENSE_ROUNDING[dtype]
    expected = fmt.dequantize("nf4", fmt.random_weight("nf4", n, k, seed=k), n, k, scale_dtype=scale_dtype,
                              out_dtype=out_dtype)
    assert torch.equal(torch.tensor(result["values"], dtype=torch.float64), expected)
    size = size_1x4 if kind == 0 else size_1x2
    assert result["launches"] == [{"function": "qlinear_xpu_dequantize_kernel_nf4_" + ("1x4" if kind == 0 else "1x2"),
                                   "global": [size * n], "local": [size], "sub_group_size": sub_group(kind),
                                   "local_memory_bytes": 0, "waited": True, "name": "dpcpp_kernel"}]


def first_element_bits(code, dtype):
    """The bits of element 0 of `dequant` of one block of `code` everywhere with the scale 0x3C01."""
    raw = torch.full((34,), code * 0x11, dtype=torch.uint8)
    raw[32:34] = torch.tensor([0x01, 0x3C], dtype=torch.uint8)
    value = morvex.dequant(torch.empty(1, 64, dtype=FLOATING[dtype], device="xpu"), raw.to("xpu"), 10).cpu()[0, 0]
    return int(value.view(torch.int16)) & 0xFFFF


# The rounding order of the 16-bit dequantisers: scale 0x3C01 (1 + 2^-10). In float16 the code-book entry
# is rounded before the product (code 3 gives 0xB654, not 0xB653); in bfloat16 the scale is rounded to 1.0
# first (code 2 gives 0xBF06, not 0xBF07).
@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("dtype, code, bits", [("float16", 3, 0xB654), ("bfloat16", 2, 0xBF06)])
def test_dequantiser_rounding_order(gpu_kind_worker, kind, dtype, code, bits):
    assert result_of(run_table(gpu_kind_worker, kind, {"case": Call(first_element_bits, code, dtype)})["case"]) == bits


# ---------------------------------------------------------------- sizes

def nf4_dequant_refusal():
    """The first line of the error of `dequant` of an nf4 weight with k = 100, or None."""
    try:
        morvex.dequant(torch.empty(1, 100, device="xpu"), torch.zeros(25 * 34, dtype=torch.uint8, device="xpu"), 10)
    except RuntimeError as error:
        return str(error).splitlines()[0]
    return None


def test_dequant_refuses_k_not_whole_blocks(gpu_kind_worker):
    for kind in (0, 2):
        assert result_of(run_table(gpu_kind_worker, kind, {"case": Call(nf4_dequant_refusal)})["case"]) == \
            "100 must be a multiple of 64"
