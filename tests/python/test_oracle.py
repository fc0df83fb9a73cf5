"""The formats' oracle against the worked examples, table values and extreme codes that the
format definitions give. Packed bytes are written out by hand here wherever the layout is
what is being checked."""
import math
import struct

import numpy as np
import pytest
import torch

from oracle import formats as fmt

F16, BF16, F32, F64 = torch.float16, torch.bfloat16, torch.float32, torch.float64


def half_bytes(bits):
    return list(struct.pack("<H", bits))


def float_bytes(value):
    return list(struct.pack("<f", value))


def float_bits_bytes(bits):
    return list(struct.pack("<I", bits))


def as_packed(byte_list):
    return torch.tensor(byte_list, dtype=torch.uint8)


def single_block(qtype, code_bytes, scale_bytes):
    """One 64-element block: the code plane then the scale region, as given."""
    packed = as_packed(list(code_bytes) + list(scale_bytes))
    assert packed.numel() == fmt.BLOCK_BYTES[fmt.QTYPE[qtype]]
    return packed


# ---------------------------------------------------------------- tables

def test_qtype_codes_and_block_sizes():
    assert fmt.QTYPE == {
        "q4_0": 2, "q4_1": 3, "q5_0": 6, "q5_1": 7, "q8_0": 8, "nf4": 10, "nf3": 11,
        "fp8_e4m3": 15, "fp4": 16, "fp8_e5m2": 19, "iq2_xxs": 21, "q2_k": 23, "iq1_s": 24,
        "q6_k": 26, "q4_k": 27, "q5_k": 28, "fp6": 29}
    sizes = {2: (64, 34), 3: (64, 36), 6: (64, 44), 7: (64, 44), 8: (64, 68), 9: (32, 36),
             10: (64, 34), 11: (64, 26), 15: (64, 68), 16: (64, 34), 19: (64, 68),
             21: (256, 66), 22: (256, 74), 23: (256, 84), 24: (256, 50), 25: (256, 56),
             26: (256, 210), 27: (256, 144), 28: (256, 176), 29: (64, 50)}
    assert len(fmt.BLOCK_ELEMS) == 32 and len(fmt.BLOCK_BYTES) == 30
    for code in range(32):
        elems, size = sizes.get(code, (0, 0))
        assert fmt.BLOCK_ELEMS[code] == elems
        if code < 30:
            assert fmt.BLOCK_BYTES[code] == size


@pytest.mark.parametrize("qtype, n, k, size", [
    ("q4_0", 3, 128, 204),
    ("q4_1", 2, 64, 72),
    ("q8_0", 4096, 4096, 17825792),
])
def test_packed_size(qtype, n, k, size):
    assert fmt.packed_size(qtype, n, k) == size
    # The readers derive n as bytes / block bytes * block elements / k.
    code = fmt.QTYPE[qtype]
    assert size // fmt.BLOCK_BYTES[code] * fmt.BLOCK_ELEMS[code] // k == n


@pytest.mark.parametrize("call", [
    lambda: fmt.dequantize(9, torch.zeros(36, dtype=torch.uint8), 1, 32),     # a size, no format
    lambda: fmt.random_weight(25, 1, 256),
    lambda: fmt.dequantize("q4_0", torch.zeros(33, dtype=torch.uint8), 1, 64),  # one byte short
    lambda: fmt.dequantize("q4_k", torch.zeros(144, dtype=torch.uint8), 1, 128),  # half a block
    lambda: fmt.pack_q4_0(torch.full((1, 64), 16), torch.ones(1, 1)),          # code out of range
    lambda: fmt.pack_q8_0(torch.zeros(1, 64, dtype=torch.int64), torch.ones(1, 2)),  # scale count
    lambda: fmt.packed_size("q2_k", 1, 128),
])
def test_misuse_is_refused(call):
    with pytest.raises(ValueError):
        call()


# ---------------------------------------------------------------- q4_0

def test_q4_0_element_addresses():
    # n = 3, k = 128: (2, 70) is block 5 position 6, low nibble of byte 166; (2, 100) is
    # block 5 position 36, high nibble of byte 164; block 5's scale at bytes 202-203.
    raw = [0x88] * 192 + [0] * 12
    raw[166] = 0x8F
    raw[164] = 0xA8
    raw[202:204] = half_bytes(0x4000)  # 2.0
    values = fmt.dequantize("q4_0", as_packed(raw), 3, 128)
    expected = torch.zeros(3, 128, dtype=F64)
    expected[2, 70] = 7 * 2.0
    expected[2, 100] = 2 * 2.0
    assert torch.equal(values, expected)


@pytest.mark.parametrize("byte, low, high", [(0x8F, 7, 0), (0x08, 0, -8)])
def test_q4_0_nibble_order(byte, low, high):
    d = 0.75
    raw = [0x88] * 32
    raw[5] = byte
    values = fmt.dequantize("q4_0", single_block("q4_0", raw, half_bytes(0x3A00)), 1, 64)[0]
    assert values[5] == low * d and values[37] == high * d
    assert int(torch.count_nonzero(values)) == (low != 0) + (high != 0)


@pytest.mark.parametrize("code, value", [(15, 7.0068359375), (9, 1.0009765625), (0, -8.0078125)])
def test_q4_0_exact_values(code, value):
    packed = single_block("q4_0", [code | code << 4] * 32, half_bytes(0x3C01))
    assert torch.all(fmt.dequantize(2, packed, 1, 64) == value)


def test_q4_0_zero_code_takes_the_scale_sign():
    packed = single_block("q4_0", [0x88] * 32, half_bytes(0xBC00))
    values = fmt.dequantize("q4_0", packed, 1, 64)
    assert torch.all(values == 0) and torch.all(torch.signbit(values))


@pytest.mark.parametrize("scale_bits, code, options, value", [
    # Linear-path dequantisers: bfloat16 output rounds the scale first.
    (0x3C01, 9, dict(scale_dtype=BF16, out_dtype=BF16), 1.0),
    (0x3C01, 9, dict(out_dtype=F32), 1.0009765625),
    # Whole-weight kernel: the product is rounded to fp16, also for fp32 output.
    (0x3C01, 15, dict(out_dtype=F16), 7.0078125),
    (0x2E66, 15, dict(out_dtype=F16), 0.69970703125),
    (0x2E66, 5, dict(out_dtype=F16), -0.2998046875),
    (0x0080, 10, dict(out_dtype=F16), 2.0 ** -16),
    (0x0080, 6, dict(out_dtype=F16), -(2.0 ** -16)),
    (0x6FFF, 0, dict(out_dtype=F16), -65504.0),  # d = 8188
])
def test_q4_0_reader_rounding(scale_bits, code, options, value):
    packed = single_block("q4_0", [code | code << 4] * 32, half_bytes(scale_bits))
    assert torch.all(fmt.dequantize("q4_0", packed, 1, 64, **options) == value)


# ---------------------------------------------------------------- q4_1

def test_q4_1_layout_two_rows():
    # n = 2, k = 64: codes of rows 0 and 1 at 0-31 and 32-63, (d, m) at 64-67 and 68-71.
    raw = [0x00] * 32 + [0xFF] * 32 + half_bytes(0x3800) + half_bytes(0xC400) \
        + half_bytes(0x3C00) + half_bytes(0x4000)
    values = fmt.dequantize("q4_1", as_packed(raw), 2, 64)
    assert torch.all(values[0] == -4.0)          # m of row 0
    assert torch.all(values[1] == 15 * 1.0 + 2)  # 15·d + m of row 1


def test_q4_1_second_row_block_of_k128():
    # k = 128, n = 2: row 1's first block is block 2, codes 64-95, pair at 32·nb + 8.
    nb = 4
    raw = [0] * (36 * nb)
    raw[64:96] = [0x11] * 32
    raw[32 * nb + 8:32 * nb + 12] = half_bytes(0x4200) + half_bytes(0x3C00)  # d 3, m 1
    values = fmt.dequantize("q4_1", as_packed(raw), 2, 128)
    assert torch.all(values[1, :64] == 4.0)
    assert torch.count_nonzero(values) == 64


def test_q4_1_nibble_order():
    raw = [0x00] * 32
    raw[0] = 0x21
    raw[7] = 0xAB
    values = fmt.dequantize("q4_1", single_block("q4_1", raw, half_bytes(0x3C00) + half_bytes(0x3800)), 1, 64)[0]
    expected = torch.full((64,), 0.5, dtype=F64)
    expected[0], expected[32] = 1.5, 2.5
    expected[7], expected[39] = 11.5, 10.5
    assert torch.equal(values, expected)


@pytest.mark.parametrize("d, m, code, options, value", [
    (0x3555, 0xB800, 7, {}, 1.832763671875),
    (0x3555, 0xB800, 7, dict(out_dtype=F32), 1.832763671875),
    (0x3555, 0xB800, 7, dict(out_dtype=F16), 1.83203125),
    (0x3555, 0xB800, 7, dict(scale_dtype=BF16, out_dtype=BF16), 1.84375),
    # Whole-weight kernel: fp16(fp16(d·q) + m).
    (0x3800, 0xC400, 0, dict(out_dtype=F16), -4.0),
    (0x3800, 0xC400, 8, dict(out_dtype=F16), 0.0),
    (0x3800, 0xC400, 15, dict(out_dtype=F16), 3.5),
    (0x2E66, 0xBC00, 15, dict(out_dtype=F16), 0.5),
])
def test_q4_1_reader_rounding(d, m, code, options, value):
    packed = single_block("q4_1", [code | code << 4] * 32, half_bytes(d) + half_bytes(m))
    assert torch.all(fmt.dequantize("q4_1", packed, 1, 64, **options) == value)


# ---------------------------------------------------------------- q8_0

@pytest.mark.parametrize("byte, factor", [(0x80, -128), (0x7F, 127), (0x00, 0), (0xFF, -1)])
def test_q8_0_codes_are_twos_complement(byte, factor):
    packed = single_block("q8_0", [byte] * 64, float_bytes(0.25))
    assert torch.all(fmt.dequantize("q8_0", packed, 1, 64) == factor * 0.25)


@pytest.mark.parametrize("options, value", [
    ({}, 0.30000000447034836),
    (dict(out_dtype=F32), 0.30000001192092896),
    (dict(scale_dtype=F16, out_dtype=F16), 0.2998046875),
    (dict(scale_dtype=BF16, out_dtype=BF16), 0.30078125),
])
def test_q8_0_reader_rounding(options, value):
    packed = single_block("q8_0", [3] * 64, float_bits_bytes(0x3DCCCCCD))
    assert torch.all(fmt.dequantize("q8_0", packed, 1, 64, **options) == value)


@pytest.mark.parametrize("scale, code, value", [
    (0.1, 127, 12.6953125), (0.1, 3, 0.2998046875), (0.1, -128, -12.796875),
    (3.0e-5, 1, 2.9981136322021484e-05), (3.0e-5, 100, 0.00299835205078125),
    (2.0 ** -26, 100, 0.0),
])
def test_q8_0_whole_weight_rounding(scale, code, value):
    packed = single_block("q8_0", [code & 0xFF] * 64, float_bytes(scale))
    values = fmt.dequantize("q8_0", packed, 1, 64, scale_dtype=F16, out_dtype=F16)
    assert torch.all(values == value)


def test_q8_0_scales_follow_all_codes():
    n, k = 2, 128
    raw = [1] * (n * k) + float_bytes(1.0) + float_bytes(2.0) + float_bytes(3.0) + float_bytes(4.0)
    values = fmt.dequantize("q8_0", as_packed(raw), n, k)
    assert values[:, ::64].tolist() == [[1.0, 2.0], [3.0, 4.0]]


# ---------------------------------------------------------------- fp4

def test_fp4_code_table():
    magnitude_bits = [0x3D000000, 0x3F000000, 0x3F800000, 0x3FC00000,
                      0x40000000, 0x40400000, 0x40800000, 0x40C00000]
    half_bits = [0x2800, 0x3800, 0x3C00, 0x3E00, 0x4000, 0x4200, 0x4400, 0x4600]
    magnitudes = [struct.unpack("<f", struct.pack("<I", bits))[0] for bits in magnitude_bits]
    halves = np.array(half_bits + [bits | 0x8000 for bits in half_bits], dtype=np.uint16)
    assert magnitudes == [np.frombuffer(struct.pack("<H", bits), "<f2")[0] for bits in half_bits]
    raw = [code | code << 4 for code in range(16)] + [0] * 16
    values = fmt.dequantize("fp4", single_block("fp4", raw, half_bytes(0x3C00)), 1, 64)[0]
    assert values[:16].tolist() == halves.view(np.float16).astype(float).tolist()
    assert values[32:48].tolist() == values[:16].tolist()
    assert values[0] == 0.03125 and values[8] == -0.03125  # no zero code


def test_fp4_byte_0x8f():
    d = 0.5
    raw = [0x11] * 32
    raw[3] = 0x8F
    values = fmt.dequantize("fp4", single_block("fp4", raw, half_bytes(0x3800)), 1, 64)[0]
    assert values[3] == -6 * d and values[35] == -0.03125 * d and values[4] == 0.5 * d


@pytest.mark.parametrize("options, value", [
    ({}, 1.0009765625),
    (dict(out_dtype=F32), 1.0009765625),
    (dict(out_dtype=F16), 1.0009765625),
    (dict(scale_dtype=BF16, out_dtype=BF16), 1.0),
])
def test_fp4_reader_rounding(options, value):
    packed = single_block("fp4", [0x22] * 32, half_bytes(0x3C01))
    assert torch.all(fmt.dequantize("fp4", packed, 1, 64, **options) == value)


def test_fp4_scale_of_second_block_of_row_1():
    # n = 2, k = 128: scales at byte 128; row 1's second block takes the fp16 at byte 134.
    raw = [0x22] * 128 + half_bytes(0) * 3 + half_bytes(0x4400)
    values = fmt.dequantize("fp4", as_packed(raw), 2, 128)
    assert torch.all(values[1, 64:] == 4.0) and torch.count_nonzero(values) == 64


# ---------------------------------------------------------------- fp8_e5m2

@pytest.mark.parametrize("code, value", [
    (0x3C, 1.125), (0x38, 0.5625), (0xBC, -1.125), (0x7B, 61440.0), (0xFB, -61440.0),
    (0x00, 2.0 ** -17), (0x80, -(2.0 ** -17)),
    (0x01, 2.288818359375e-05), (0x02, 3.814697265625e-05), (0x03, 5.340576171875e-05),
    (0x7C, math.nan), (0x7F, math.nan), (0xFC, math.nan), (0xFF, math.nan),
])
def test_fp8_e5m2_decode(code, value):
    packed = single_block("fp8_e5m2", [code] * 64, float_bytes(3.0))  # the scale is not applied
    values = fmt.dequantize("fp8_e5m2", packed, 1, 64)
    if math.isnan(value):
        assert torch.all(torch.isnan(values))
    else:
        assert torch.all(values == value)


def test_fp8_e5m2_every_finite_code_is_half_a_step_high():
    codes = np.array([c for c in range(256) if (c >> 2) & 0x1F != 0x1F])
    sign = np.where(codes & 0x80, -1.0, 1.0)
    exponent, mantissa = (codes >> 2) & 0x1F, codes & 3
    plain = np.where(exponent == 0, 2.0 ** -14 * mantissa / 4, 2.0 ** (exponent - 15.0) * (1 + mantissa / 4))
    half_step = 2.0 ** (np.maximum(exponent, 1) - 15.0) / 8
    assert np.array_equal(fmt.decode_fp8_e5m2(codes), sign * (plain + half_step))
    # The fused readers' decode, low byte 0: the plain E5M2 value, with infinities.
    assert np.array_equal(fmt.decode_fp8_e5m2(codes, low_byte=0), sign * plain)
    assert fmt.decode_fp8_e5m2([0x7C], low_byte=0)[0] == math.inf


def test_fp8_e5m2_ignores_bytes_after_the_codes():
    codes = list(range(0x30, 0x70))
    a = fmt.dequantize("fp8_e5m2", single_block("fp8_e5m2", codes, float_bytes(1.0)), 1, 64)
    b = fmt.dequantize("fp8_e5m2", single_block("fp8_e5m2", codes, [0xFF] * 4), 1, 64)
    assert torch.equal(a, b)


@pytest.mark.parametrize("options, scale", [({}, 1.0), ({"block_scales": True}, 3.0),
                                            ({"block_scales": True, "scale_dtype": torch.float16}, 3.0)])
def test_fp8_e5m2_block_scales_option(options, scale):
    # Row 1's second block (n = 2, k = 128) takes the float32 at byte 256 + 12.
    raw = [0x3C] * 256 + float_bytes(1.0) * 3 + float_bytes(3.0)
    values = fmt.dequantize("fp8_e5m2", as_packed(raw), 2, 128, **options)
    assert torch.all(values[1, 64:] == 1.125 * scale) and torch.all(values[:, :64] == 1.125)


# ---------------------------------------------------------------- rounding helper

def test_round_to_rounds_once_or_in_the_given_steps():
    x = 1 + 2.0 ** -11 + 2.0 ** -30
    assert fmt.round_to([x], F16)[0] == 1 + 2.0 ** -10
    assert fmt.round_to([x], (F32, F16))[0] == 1.0  # float32 first makes it a tie
    assert fmt.round_to([1 + 2.0 ** -8], BF16)[0] == 1.0           # tie to even
    assert fmt.round_to([1 + 3 * 2.0 ** -8], BF16)[0] == 1 + 2.0 ** -6
    assert math.isnan(fmt.round_to([math.nan], BF16)[0])
    assert fmt.round_to([70000.0], F16)[0] == math.inf
    assert fmt.round_to([2.0 ** -25 * 1.5], F16)[0] == 2.0 ** -24  # subnormals kept


# ---------------------------------------------------------------- q5_0 and q5_1

def q5_block(d_bits, m_bits, qh_bytes, qs_bytes):
    return as_packed(half_bytes(d_bits) + half_bytes(m_bits) + list(qh_bytes) + list(qs_bytes))


EXAMPLE_QH = [1, 0, 0, 0, 1, 0, 0, 0]
EXAMPLE_QS = [0x21] + [0] * 31


@pytest.mark.parametrize("qtype, m_bits", [("q5_0", 0x0000), ("q5_0", 0x7BFF), ("q5_1", 0xCC00)])
def test_q5_worked_block(qtype, m_bits):
    values = fmt.dequantize(qtype, q5_block(0x3C00, m_bits, EXAMPLE_QH, EXAMPLE_QS), 1, 64)[0]
    expected = torch.full((64,), -16.0, dtype=F64)
    expected[0], expected[32] = 1.0, 2.0
    assert torch.equal(values, expected)


def test_q5_fifth_bits_split_at_element_32():
    qs = np.random.default_rng(0).integers(0, 256, 32).tolist()
    codes, _, _ = fmt.unpack_q5_0(q5_block(0x3C00, 0, [0xFF] * 4 + [0] * 4, qs), 1, 64)
    assert torch.all(codes[0, :32] >= 16) and torch.all(codes[0, 32:] < 16)
    # Bit 7 of block byte 7 is element 31's, bit 0 of byte 8 element 32's.
    codes, _, _ = fmt.unpack_q5_1(q5_block(0x3C00, 0, [0, 0, 0, 0x80, 1, 0, 0, 0], [0] * 32), 1, 64)
    assert torch.nonzero(codes[0]).flatten().tolist() == [31, 32]


def test_q5_blocks_are_self_contained_records():
    # Row 1 of n = 2, k = 64 is the second 44-byte record, its scale at bytes 44-45.
    raw = list(q5_block(0x3C00, 0, [0] * 8, [0] * 32)) + list(q5_block(0x4000, 0x3C00, [0xFF] * 8, [0xFF] * 32))
    values = fmt.dequantize("q5_1", as_packed(raw), 2, 64)
    assert torch.all(values[0] == 0.0) and torch.all(values[1] == 31 * 2.0 + 1.0)


@pytest.mark.parametrize("options, value", [
    ({}, 3.017578125),
    (dict(out_dtype=F32), 3.017578125),
    (dict(out_dtype=F16), 3.017578125),
    (dict(scale_dtype=BF16, out_dtype=BF16), 3.03125),  # d rounded to 1.0078125 first
    (dict(out_dtype=BF16), 3.015625),
])
def test_q5_0_reader_rounding(options, value):
    qs = [0x33] * 32
    packed = q5_block(0x3C06, 0, [0xFF] * 8, qs)  # code 19 everywhere
    assert torch.all(fmt.dequantize("q5_0", packed, 1, 64, **options) == value)


# ---------------------------------------------------------------- fp8_e4m3

@pytest.mark.parametrize("code, value", [
    (0x01, 0.001953125), (0x07, 0.013671875), (0x08, 0.015625), (0x38, 1.0), (0xB8, -1.0),
    (0x7E, 448.0), (0x7F, 480.0), (0xFF, -480.0),
])
def test_fp8_e4m3_decode(code, value):
    packed = single_block("fp8_e4m3", [code] * 64, float_bytes(1.0))
    assert torch.all(fmt.dequantize("fp8_e4m3", packed, 1, 64) == value)


def test_fp8_e4m3_signed_zeros_and_no_nan():
    values = fmt.decode_fp8_e4m3(np.arange(256))
    assert np.isfinite(values).all()
    assert values[0] == 0 and not np.signbit(values[0]) and np.signbit(values[0x80])
    assert np.array_equal(values[0x80:], -values[:0x80])


@pytest.mark.parametrize("e, smallest, largest, step", [
    (0, 0, 0.013671875, 0.001953125), (1, 0.015625, 0.029296875, 0.001953125),
    (2, 0.03125, 0.05859375, 0.00390625), (3, 0.0625, 0.1171875, 0.0078125),
    (4, 0.125, 0.234375, 0.015625), (5, 0.25, 0.46875, 0.03125), (6, 0.5, 0.9375, 0.0625),
    (7, 1, 1.875, 0.125), (8, 2, 3.75, 0.25), (9, 4, 7.5, 0.5), (10, 8, 15, 1),
    (11, 16, 30, 2), (12, 32, 60, 4), (13, 64, 120, 8), (14, 128, 240, 16), (15, 256, 480, 32),
])
def test_fp8_e4m3_exponent_rows(e, smallest, largest, step):
    values = fmt.decode_fp8_e4m3(np.arange(8 * e, 8 * e + 8))
    assert values[0] == smallest and values[7] == largest
    assert np.all(np.diff(values) == step)


def test_fp8_e4m3_scale_of_block_3():
    # n = 2, k = 128: 272 bytes, scales at 256, 260, 264, 268; W[1][70] uses block 3's.
    raw = [0x38] * 256 + float_bytes(1.0) + float_bytes(2.0) + float_bytes(0.0) + float_bytes(-4.0)
    values = fmt.dequantize("fp8_e4m3", as_packed(raw), 2, 128)
    assert values[1, 70] == -4.0 and torch.all(values[1, :64] == 0.0)


@pytest.mark.parametrize("code, scale, options, value", [
    (0x39, 0.1, {}, 1.125 * float(np.float32(0.1))),
    (0x38, 0.1, dict(scale_dtype=BF16, out_dtype=BF16), 0.10009765625),
    (0x38, 0.1, dict(scale_dtype=F16, out_dtype=F16), 0.0999755859375),
    (0x38, 100000.0, dict(scale_dtype=F16, out_dtype=F16), math.inf),
    (0x38, 100000.0, dict(scale_dtype=BF16, out_dtype=BF16), 99840.0),
])
def test_fp8_e4m3_reader_rounding(code, scale, options, value):
    packed = single_block("fp8_e4m3", [code] * 64, float_bytes(scale))
    assert torch.all(fmt.dequantize("fp8_e4m3", packed, 1, 64, **options) == value)


# ---------------------------------------------------------------- nf4 and nf3

def float32_value(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def test_nf4_nibble_order_is_high_first():
    raw = [0x77] * 32
    raw[0] = 0xF0
    raw[5] = 0x79
    values = fmt.dequantize("nf4", single_block("nf4", raw, half_bytes(0x3C00)), 1, 64)[0]
    assert values[0] == 1.0 and values[32] == -1.0
    assert values[5] == 0.0 and values[37] == float32_value(0x3E24CAE3)
    assert int(torch.count_nonzero(values)) == 3


def test_normal_float_code_books():
    for table in (fmt.NF4_TABLE, fmt.NF3_TABLE):
        half = len(table) // 2
        assert table[0] == -1.0 and table[-1] == 1.0 and np.all(np.diff(table) > 0)
        assert np.all(table[:half] <= 0) and np.all(table[half:] > 0)
        assert np.array_equal(table, table.astype(np.float32))
    assert np.array_equal(fmt.NF3_TABLE[4:], fmt.NF4_TABLE[[9, 11, 13, 15]])
    assert fmt.NF4_TABLE[1] == float32_value(0xBF3239B1) and fmt.NF3_TABLE[1] == float32_value(0xBEF50EE3)


@pytest.mark.parametrize("code, options, bits", [
    (3, dict(scale_dtype=F16, out_dtype=F16), 0xB654),  # table value rounded first
    (3, dict(out_dtype=F16), 0xB653),
])
def test_nf4_half_rounding(code, options, bits):
    packed = single_block("nf4", [code << 4 | code] * 32, half_bytes(0x3C01))
    values = fmt.dequantize("nf4", packed, 1, 64, **options)
    assert torch.all(values.to(F16).view(torch.int16) == np.int16(np.uint16(bits)))


@pytest.mark.parametrize("options, bits", [
    (dict(scale_dtype=BF16, out_dtype=BF16), 0xBF06),  # scale rounded to 1.0 first
    (dict(out_dtype=BF16), 0xBF07),
])
def test_nf4_bfloat16_rounding(options, bits):
    packed = single_block("nf4", [0x22] * 32, half_bytes(0x3C01))
    values = fmt.dequantize("nf4", packed, 1, 64, **options)
    assert torch.all(values.float().to(BF16).view(torch.int16) == np.int16(np.uint16(bits)))


def nf3_block(high_bytes, low_bytes, scale_bits):
    return as_packed(list(high_bytes) + list(low_bytes) + half_bytes(scale_bits))


def test_nf3_worked_example():
    packed = nf3_block([0x05] + [0] * 7, [0xE4] + [0xFF] * 15, 0x4000)
    values = fmt.dequantize("nf3", packed, 1, 64)[0]
    assert values[:4].tolist() == [2.0, 2 * float32_value(0xBE5E5A6B), 2 * float32_value(0x3EAD033A), -2.0]
    assert torch.all(values[4:] == 0.0)  # code 3


def test_nf3_blocks_run_across_row_ends():
    packed = nf3_block([0xFF] * 4 + [0] * 4, [0x1B] * 16, 0x3C00)
    one_row = fmt.dequantize("nf3", packed, 1, 64)
    assert torch.equal(fmt.dequantize("nf3", packed, 2, 32), one_row.reshape(2, 32))
    # k = 96, n = 8: element 64 (row 0, column 64) is in block 1 and takes its scale.
    raw = [0] * (12 * 24) + half_bytes(0x3C00) + half_bytes(0x4400) + half_bytes(0) * 10
    values = fmt.dequantize("nf3", as_packed(raw), 8, 96)
    assert values[0, 63] == -1.0 and values[0, 64] == -4.0 and values[1, 31] == -4.0
    assert values[1, 32] == 0.0


@pytest.mark.parametrize("options, value", [
    ({}, 3 * float32_value(0xBEF50EE3)),
    (dict(out_dtype=F32), float(np.float32(-1.4358876))),
    (dict(out_dtype=(F32, F16)), -1.435546875),
    (dict(out_dtype=(F32, BF16)), -1.4375),
])
def test_nf3_dequantiser_rounding(options, value):
    packed = nf3_block([0] * 8, [0x55] * 16, 0x4200)  # code 1 everywhere, d = 3
    assert torch.all(fmt.dequantize("nf3", packed, 1, 64, **options) == value)


# ---------------------------------------------------------------- fp6

def fp6_block(nibble_bytes, pair_bytes, scale_bits=0x3C00):
    return as_packed(list(nibble_bytes) + list(pair_bytes) + half_bytes(scale_bits))


TINY = 2.0 ** -17


@pytest.mark.parametrize("nibble, pair, value", [
    (0x00, 0x00, TINY), (0xFF, 0x55, 960 * TINY), (0xFF, 0xFF, -960 * TINY), (0x00, 0xAA, -TINY),
])
def test_fp6_uniform_blocks(nibble, pair, value):
    values = fmt.dequantize("fp6", fp6_block([nibble] * 32, [pair] * 16), 1, 64)
    assert torch.all(values == value)


def element_holding(nibble_byte=None, high=True, pair_byte=None, pair_bits=None):
    """The element whose code changes when one nibble or bit pair is set."""
    nibbles, pairs = [0] * 32, [0] * 16
    if nibble_byte is not None:
        nibbles[nibble_byte] = 0xF0 if high else 0x0F
    else:
        pairs[pair_byte] = 0b01 << pair_bits
    values = fmt.dequantize("fp6", fp6_block(nibbles, pairs), 1, 64)[0]
    changed = torch.nonzero(values != TINY).flatten().tolist()
    assert len(changed) == 1
    return changed[0]


def test_fp6_element_positions():
    assert [element_holding(p, True) for p in range(10)] == [2, 0, 3, 1, 10, 8, 11, 9, 18, 16]
    assert [element_holding(p, False) for p in range(10)] == [6, 4, 7, 5, 14, 12, 15, 13, 22, 20]
    pair_rows = [[element_holding(pair_byte=q, pair_bits=bits) for bits in (6, 4, 2, 0)] for q in range(6)]
    assert pair_rows == [[2, 6, 10, 14], [0, 4, 8, 12], [3, 7, 11, 15], [1, 5, 9, 13],
                         [18, 22, 26, 30], [16, 20, 24, 28]]
    assert element_holding(1, True) == 0 and element_holding(pair_byte=1, pair_bits=6) == 0
    assert element_holding(30, False) == 63 and element_holding(pair_byte=14, pair_bits=0) == 63


def test_fp6_magnitudes():
    multiples = [[1, 3, 5, 7], [9, 11, 13, 15], [18, 22, 26, 30], [36, 44, 52, 60],
                 [72, 88, 104, 120], [144, 176, 208, 240], [288, 352, 416, 480], [576, 704, 832, 960]]
    codes = np.arange(32)  # exponent E = code >> 2, mantissa code & 3, sign clear
    assert np.array_equal(fmt.decode_fp6(codes), np.array(multiples).reshape(-1) * TINY)
    assert np.array_equal(fmt.decode_fp6(codes + 32), -fmt.decode_fp6(codes))


def test_fp6_planes_of_two_blocks():
    # n = 2, k = 64: 4-bit plane 0-63, 2-bit plane 64-95, scales 96-99.
    raw = [0] * 32 + [0xFF] * 32 + [0] * 16 + [0x55] * 16 + half_bytes(0x3C00) + half_bytes(0x4000)
    values = fmt.dequantize("fp6", as_packed(raw), 2, 64)
    assert torch.all(values[0] == TINY) and torch.all(values[1] == 2 * 960 * TINY)


@pytest.mark.parametrize("scale_bits, options, value", [
    (0x3C01, dict(out_dtype=F16), 0.00733184814453125),  # whole-weight kernel: fp16 product
    (0x3C01, {}, 960 * TINY * (1 + 2.0 ** -10)),
    (0x0000, {}, 0.0),
])
def test_fp6_scale(scale_bits, options, value):
    packed = fp6_block([0xFF] * 32, [0x55] * 16, scale_bits)
    assert torch.all(fmt.dequantize("fp6", packed, 1, 64, **options) == value)


@pytest.mark.parametrize("scale_bits, code, value", [(0x3555, 5, 1.0), (0x2E66, 3, 0.14990234375)])
def test_fp4_whole_weight_rounding(scale_bits, code, value):
    packed = single_block("fp4", [code << 4 | code] * 32, half_bytes(scale_bits))
    assert torch.all(fmt.dequantize("fp4", packed, 1, 64, out_dtype=F16) == value)


# ---------------------------------------------------------------- q2_k

def q2_k_block(scales, qs, d_bits=0x3C00, dmin_bits=0x3C00):
    return as_packed(list(scales) + list(qs) + half_bytes(d_bits) + half_bytes(dmin_bits))


@pytest.mark.parametrize("scale_byte, code_byte, value", [
    (0x0F, 0xFF, 45.0),      # code 3, scale 15, min 0
    (0xF0, 0x00, -15.0),     # code 0, min 15 (dmin = 1)
    (0x00, 0xFF, 0.0),
])
def test_q2_k_value(scale_byte, code_byte, value):
    values = fmt.dequantize("q2_k", q2_k_block([scale_byte] * 16, [code_byte] * 64), 1, 256)
    assert torch.all(values == value)


def test_q2_k_element_mapping():
    # Byte qs[33] holds weights 128 + 1 + 32j in its bit pairs j = 0..3; scale byte s serves
    # weights 16s..16s+15.
    qs = [0] * 64
    qs[33] = 0b11100100
    scales = [1] * 16
    scales[10] = 2  # weights 160..175, among them 161
    values = fmt.dequantize("q2_k", q2_k_block(scales, qs, dmin_bits=0), 1, 256)[0]
    assert {e: values[e].item() for e in torch.nonzero(values).flatten().tolist()} == \
        {161: 2.0, 193: 2.0, 225: 3.0}


def test_k_quant_values_are_formed_in_float32():
    # 45·d − 2^-24·dmin rounds to 45 in float32.
    values = fmt.dequantize("q2_k", q2_k_block([0x1F] * 16, [0xFF] * 64, 0x3C00, 0x0001), 1, 256)
    assert torch.all(values == 45.0)


# ---------------------------------------------------------------- q4_k and q5_k

def q4_k_block(d_bits, dmin_bits, scale_bytes, qs):
    return as_packed(half_bytes(d_bits) + half_bytes(dmin_bits) + list(scale_bytes) + list(qs))


def test_k_quant_scale_packing():
    scales, mins = fmt.unpack_scales_and_mins(np.array([[0xFF] * 12]))
    assert scales.tolist() == [[63] * 8] and mins.tolist() == [[63] * 8]
    packed = np.array([[0xC0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0]])
    scales, mins = fmt.unpack_scales_and_mins(packed)
    assert scales[0, 4] == 53 and scales[0, 0] == 0 and mins.sum() == 0
    # Sub-block 4's min: bits 4-7 of s[8] and bits 6-7 of s[4].
    scales, mins = fmt.unpack_scales_and_mins(np.array([[0, 0, 0, 0, 0x80, 0, 0, 0, 0x30, 0, 0, 0]]))
    assert mins[0, 4] == 35 and scales.sum() == 0


def test_q4_k_nibbles_and_sub_blocks():
    # Scale j = j + 1, min 0; qs[32p + i] low nibble is value 64p + i, high value 64p + 32 + i.
    scale_bytes = [1, 2, 3, 4, 0, 0, 0, 0, 5 | 0, 6, 7, 8]
    qs = [0] * 128
    qs[32 * 2 + 3] = 0x71
    values = fmt.dequantize("q4_k", q4_k_block(0x3C00, 0x3C00, scale_bytes, qs), 1, 256)[0]
    assert {e: values[e].item() for e in torch.nonzero(values).flatten().tolist()} == \
        {128 + 3: 5.0 * 1, 128 + 32 + 3: 6.0 * 7}


@pytest.mark.parametrize("d_bits, dmin_bits, code_byte, expected", [
    (0x0000, 0x0000, 0x77, lambda sc, m: 0.0),
    (0x3C00, 0x4000, 0x00, lambda sc, m: -2.0 * m),
    (0x3800, 0x3C00, 0xFF, lambda sc, m: 0.5 * sc * 15 - m),
])
def test_q4_k_block_formula(d_bits, dmin_bits, code_byte, expected):
    scale_bytes = list(range(1, 13))
    scales, mins = fmt.unpack_scales_and_mins(np.array([scale_bytes]))
    values = fmt.dequantize("q4_k", q4_k_block(d_bits, dmin_bits, scale_bytes, [code_byte] * 128), 1, 256)[0]
    for j in range(8):
        assert torch.all(values[32 * j:32 * j + 32] == expected(int(scales[0, j]), int(mins[0, j])))


def q5_k_block(qh, qs, scale_bytes=(1,) * 4 + (0,) * 8, d_bits=0x3C00, dmin_bits=0x3C00):
    return as_packed(half_bytes(d_bits) + half_bytes(dmin_bits) + list(scale_bytes) + list(qh) + list(qs))


@pytest.mark.parametrize("qh_byte, element", [(0x01, 5), (0x80, 229)])
def test_q5_k_fifth_bit(qh_byte, element):
    qh = [0] * 32
    qh[5] = qh_byte
    codes = fmt.unpack_q5_k(q5_k_block(qh, [0] * 128), 1, 256)[0][0]
    assert torch.nonzero(codes).flatten().tolist() == [element] and codes[element] == 16


def test_q5_k_code_31_and_0():
    scale_bytes = list(range(1, 13))
    scales, mins = fmt.unpack_scales_and_mins(np.array([scale_bytes]))
    top = fmt.dequantize("q5_k", q5_k_block([0xFF] * 32, [0xFF] * 128, scale_bytes, 0x3800, 0x4000), 1, 256)[0]
    bottom = fmt.dequantize("q5_k", q5_k_block([0] * 32, [0] * 128, scale_bytes, 0x3800, 0x4000), 1, 256)[0]
    for j in range(8):
        assert torch.all(top[32 * j:32 * j + 32] == 31 * 0.5 * int(scales[0, j]) - 2.0 * int(mins[0, j]))
        assert torch.all(bottom[32 * j:32 * j + 32] == -2.0 * int(mins[0, j]))


# ---------------------------------------------------------------- q6_k

def q6_k_block(ql, qh, scales, d_bits=0x3C00):
    return as_packed(list(ql) + list(qh) + [s & 0xFF for s in scales] + half_bytes(d_bits))


def test_q6_k_worked_codes():
    ql, qh = [0] * 128, [0] * 64
    ql[0], qh[0] = 0x21, 0xE4
    values = fmt.dequantize("q6_k", q6_k_block(ql, qh, [1] * 16), 1, 256)[0]
    assert [values[p].item() for p in (0, 32, 64, 96)] == [-31.0, -16.0, 2.0, 16.0]
    assert torch.all(values[1:32] == -32.0)


@pytest.mark.parametrize("ql_byte, qh_byte, factor", [(0x00, 0x00, -32), (0xFF, 0xFF, 31), (0x00, 0xAA, 0)])
def test_q6_k_code_range_and_scale_runs(ql_byte, qh_byte, factor):
    scales = [3 - 16 * (s % 2) for s in range(16)]  # 3 for even runs of 16, -13 for odd ones
    values = fmt.dequantize("q6_k", q6_k_block([ql_byte] * 128, [qh_byte] * 64, scales, 0x3800), 1, 256)[0]
    for run in range(16):
        assert torch.all(values[16 * run:16 * run + 16] == 0.5 * scales[run] * factor)


# ---------------------------------------------------------------- iq2_xxs

def test_iq2_xxs_tables():
    assert fmt.KSIGNS_IQ2XS[:8].tolist() == [0, 129, 130, 3, 132, 5, 6, 135]
    assert fmt.KMASK_IQ2XS.tolist() == [1, 2, 4, 8, 16, 32, 64, 128]
    magnitudes = fmt.iq2xxs_magnitudes(np.arange(256))
    assert set(np.unique(magnitudes).tolist()) == {8, 25, 43}
    assert magnitudes[[0, 1, 2, 3, 255]].tolist() == [
        [8] * 8, [43] + [8] * 7, [25, 25] + [8] * 6, [8, 43] + [8] * 6, [8, 25, 8, 8, 25, 43, 43, 43]]
    signs = fmt.iq2xxs_signs(np.arange(128))
    assert np.all((signs == -1).sum(axis=1) % 2 == 0)


def iq2_xxs_block(d_bits, groups):
    """groups: 8 tuples (grid indices of 4 runs, sign indices of 4 runs, ls)."""
    raw = half_bytes(d_bits)
    for grid, signs, ls in groups:
        control = sum(sign << (7 * run) for run, sign in enumerate(signs)) | (ls << 28)
        raw += list(grid) + list(struct.pack("<I", control))
    return as_packed(raw)


@pytest.mark.parametrize("d_bits, grid, sign, ls, run_values", [
    (0x3C00, 0, 0, 0, [1.0] * 8),
    (0x3C00, 1, 0, 1, [16.125] + [3.0] * 7),
    (0x3C00, 0, 127, 15, [-31.0] * 8),                       # 31·d/8 per unit, all negative
    (0x3C00, 0, 1, 0, [-1.0] + [1.0] * 6 + [-1.0]),          # sign entry 129
    (0xC000, 3, 0, 0, [-2.0, -2.0 * 43 / 8] + [-2.0] * 6),   # negative d flips every sign
    (0x0000, 255, 5, 9, [0.0] * 8),
])
def test_iq2_xxs_runs(d_bits, grid, sign, ls, run_values):
    packed = iq2_xxs_block(d_bits, [((grid,) * 4, (sign,) * 4, ls)] * 8)
    values = fmt.dequantize("iq2_xxs", packed, 1, 256)[0]
    assert values.reshape(32, 8).tolist() == [run_values] * 32


def test_iq2_xxs_record_layout():
    # Group 5, run 2 uses grid row 1 and sign index 1; the block is row 1's second block.
    groups = [((0,) * 4, (0,) * 4, 0)] * 8
    groups[5] = ((0, 0, 1, 0), (0, 0, 1, 0), 3)
    rows = [iq2_xxs_block(0x3C00, [((0,) * 4, (0,) * 4, 0)] * 8)] * 3 + [iq2_xxs_block(0x4000, groups)]
    values = fmt.dequantize("iq2_xxs", torch.cat(rows), 2, 512)
    run = values[1, 256 + 32 * 5 + 16:256 + 32 * 5 + 24]
    assert run.tolist() == [-2 * 3.5 / 4 * 43] + [2 * 3.5 / 4 * 8] * 6 + [-2 * 3.5 / 4 * 8]
    assert torch.all(values[1, 256 + 32 * 5:256 + 32 * 5 + 16] == 2 * 3.5 / 4 * 8)


# ---------------------------------------------------------------- iq1_s

def test_iq1_s_grid():
    assert fmt.IQ1S_GRID[:8].tolist() == [0x00000000, 0x00000002, 0x00000101, 0x00000200,
                                           0x00000202, 0x00010001, 0x00010101, 0x00020000]
    assert fmt.IQ1S_GRID[2047] == 0x22222222
    assert fmt.iq1s_values([1]).tolist() == [[1] + [-1] * 7]
    assert set(np.unique(fmt.iq1s_values(np.arange(2048))).tolist()) == {-1, 0, 1}


def iq1_s_block(d_bits, qs, qh):
    return as_packed(half_bytes(d_bits) + list(qs) + [b for word in qh for b in struct.pack("<H", word)])


@pytest.mark.parametrize("qs0, qh0, group_values", [
    (1, 0x0000, [1.125] + [-0.875] * 7),
    (1, 0x8000, [0.875] + [-1.125] * 7),
    (255, 0x0007, [1.125] * 8),
    (255, 0x7007, [15 * 1.125] * 8),
    (0, 0x8000, [-1.125] * 8),
])
def test_iq1_s_first_group(qs0, qh0, group_values):
    values = fmt.dequantize("iq1_s", iq1_s_block(0x3C00, [qs0] + [0] * 31, [qh0] + [0] * 7), 1, 256)[0]
    assert values[:8].tolist() == group_values
    assert torch.all(values[32:] == -0.875)


def test_iq1_s_index_bits_and_levels():
    # Group l of a sub-block takes its high index bits from qh bits 3l..3l+2.
    for group in range(4):
        qh = [0x7 << (3 * group)] + [0] * 7
        index = fmt.unpack_iq1_s(iq1_s_block(0x3C00, [0] * 32, qh), 1, 256)[0][0]
        assert index[:4].tolist() == [1792 if l == group else 0 for l in range(4)]
    # d = 2, scale field 3 (dl = 14): levels dl·{-1.125, -0.125, 0.875} with the sign bit.
    # Entries 5 (0x00010001) and 1 (0x00000002) hold all three grid values between them.
    values = fmt.dequantize("iq1_s", iq1_s_block(0x4000, [5, 1] + [0] * 30, [0xB000] + [0] * 7), 1, 256)[0]
    assert set(values[:16].tolist()) == {14 * -1.125, 14 * -0.125, 14 * 0.875}


# ---------------------------------------------------------------- q8_1

def q8_1_fields(values, dtype=F32):
    d, s, codes = fmt.unpack_q8_1(fmt.quantize_q8_1(torch.tensor(values, dtype=dtype)))
    return d[0].item(), s[0].item(), codes[0].tolist()


def test_q8_1_zero_and_ones():
    assert q8_1_fields([0.0] * 32) == (0.0, 0.0, [0] * 32)
    d, s, codes = q8_1_fields([1.0] * 32)
    assert np.float16(d).view(np.uint16) == 0x2008 and s == 32.0 and codes == [127] * 32


@pytest.mark.parametrize("dtype", [F32, F64, F16, BF16])
def test_q8_1_halfway_codes_go_away_from_zero(dtype):
    # max 127 gives d = float32(127/127) = 1, so the codes are the inputs rounded.
    values = [127.0, 2.5, -2.5, 0.5, -0.5, 1.25, -127.0] + [0.0] * 25
    d, _, codes = q8_1_fields(values, dtype)
    assert d == 1.0 and codes[:7] == [127, 3, -3, 1, -1, 1, -127]


def test_q8_1_extreme_codes_and_record_count():
    x = torch.randn(4096, generator=torch.Generator().manual_seed(0))
    records = fmt.quantize_q8_1(x)
    assert records.numel() == 4608
    _, _, codes = fmt.unpack_q8_1(records)
    assert torch.all(codes.abs().max(dim=1).values == 127) and codes.min() > -128
    assert torch.allclose(fmt.dequantize_q8_1(records).float(), x, atol=float(x.abs().max()) / 127)


def test_q8_1_sum_is_of_the_inputs_in_butterfly_order():
    values = [0.0] * 32
    values[0], values[16], values[1] = 2.0 ** 25, -(2.0 ** 25), 1.0  # a left-to-right float sum gives 0
    _, s, codes = q8_1_fields(values)
    assert s == 1.0 and codes[1] == 0
    _, s, _ = q8_1_fields([2100.0] * 32)
    assert s == math.inf  # 67200 is beyond fp16


# ---------------------------------------------------------------- all formats

ALL_FORMATS = list(fmt.QTYPE)


@pytest.mark.parametrize("qtype", ALL_FORMATS)
def test_random_weight_is_finite_and_sized(qtype):
    n, k = 8, 4096
    packed = fmt.random_weight(qtype, n, k, seed=3)
    assert packed.dtype == torch.uint8 and packed.dim() == 1
    assert packed.numel() == fmt.packed_size(qtype, n, k)
    values = fmt.dequantize(qtype, packed, n, k)
    assert torch.isfinite(values).all()
    assert 1.0 / 64 < float(values.abs().max()) <= 2.0
    # A row times an input of ones stays finite in fp16.
    assert torch.isfinite(values.sum(dim=1).to(F16)).all()
    assert torch.equal(packed, fmt.random_weight(fmt.QTYPE[qtype], n, k, seed=3))
    assert not torch.equal(packed, fmt.random_weight(qtype, n, k, seed=4))


@pytest.mark.parametrize("qtype", ALL_FORMATS)
def test_pack_inverts_unpack(qtype):
    n, k = 3, 512
    packed = fmt.random_weight(qtype, n, k, seed=5)
    parts = getattr(fmt, "unpack_" + qtype)(packed, n, k)
    assert parts[0].shape[0] == n
    assert torch.equal(getattr(fmt, "pack_" + qtype)(*parts), packed)


# ---------------------------------------------------------------- fused operators

def test_fused_fp8_e5m2_is_the_plain_value_times_the_block_scale():
    from oracle import fused
    packed = single_block("fp8_e5m2", [0x3C, 0x01, 0x80, 0xBC] + [0] * 60, float_bytes(3.0))
    values = fused.fused_weight("fp8_e5m2", packed, 1, 64)[0, :4].tolist()
    assert values == [3.0, 3.0 * 2.0 ** -16, -0.0, -3.0]
    # The other formats keep their own values.
    q4_0 = single_block("q4_0", [0x9F] * 32, half_bytes(0x3C00))
    assert torch.equal(fused.fused_weight("q4_0", q4_0, 1, 64), fmt.dequantize("q4_0", q4_0, 1, 64))


def test_gated_activations():
    from oracle import fused
    assert fused.gelu_tanh(1.0) == pytest.approx(0.841192, abs=1e-6)
    assert fused.silu(0.0) == 0.0 and fused.gelu_tanh(0.0) == 0.0
    assert fused.activation(0) is fused.silu and fused.activation(-1) is fused.gelu_tanh
