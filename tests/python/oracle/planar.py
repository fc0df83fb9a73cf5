"""The 64-element formats whose value codes fill one plane over the whole matrix.

All value codes of the [n, k] matrix come first, row-major by output feature, in
blocks of 64 consecutive elements; the block scales follow in a region of their own.
"""
import numpy as np
import torch

from . import common
from .rounding import round_to

BLOCK = 64


def random_scales(rng, shape, low=1.0 / 64, high=1.0 / 8, signed=True):
    """Scales of magnitude in [low, high], random sign when `signed`."""
    magnitude = rng.uniform(low, high, size=shape)
    if signed:
        magnitude = magnitude * rng.choice([-1.0, 1.0], size=shape)
    return magnitude


def _blocks(n, k):
    """Blocks of an [n, k] weight; blocks run over the flat element order, so a weight needs
    whole blocks (n·k a multiple of 64) but k itself need not be a multiple of 64."""
    if n < 0 or k <= 0 or (n * k) % BLOCK:
        raise ValueError(f"an [{n}, {k}] weight does not hold whole blocks of {BLOCK}")
    return n * k // BLOCK


def _codes_as_blocks(codes, n, k, low, high, dtype=np.int64):
    array = common.to_numpy(codes).astype(np.int64)
    common.check_shape("codes", array, (n, k))
    common.check_integer_range("codes", array, low, high)
    return array.reshape(-1, BLOCK).astype(dtype)


def _codes_shape(codes):
    shape = common.to_numpy(codes).shape
    if len(shape) != 2:
        raise ValueError(f"codes must be a matrix [n, k], got shape {shape}")
    _blocks(*shape)
    return shape


def _scales_shape(n, k):
    """[n, k/64] when rows hold whole blocks, else one scale per block in block order."""
    return (n, k // BLOCK) if k % BLOCK == 0 else (n * k // BLOCK,)


def _stored(storage, values, n, k, name="scales"):
    array = storage(values)
    if array.size != n * k // BLOCK:
        raise ValueError(f"{name} must hold {n * k // BLOCK} values, got {array.size}")
    return array.reshape(-1)


def _scales_tensor(array, n, k):
    return torch.from_numpy(np.ascontiguousarray(array).reshape(_scales_shape(n, k)).copy())


def _per_block(values, dtype):
    """Stored per-block values as a float64 column, rounded to `dtype` first."""
    return round_to(np.asarray(values, dtype=np.float64).reshape(-1, 1), dtype)


def _result(values, n, k):
    return torch.from_numpy(np.asarray(values, dtype=np.float64).reshape(n, k).copy())


# ---------------------------------------------------------------- q4_0

def pack_q4_0(codes, scales):
    """q4_0 from codes [n, k] (0..15, value (q - 8)·d) and fp16 block scales d.

    Layout: 32 code bytes per block from byte 0 (byte j: element j in bits 0-3, element
    j + 32 in bits 4-7), then one little-endian fp16 scale per block from byte 32·nb.
    Scales are [n, k/64] (any shape with one value per block; a float16 tensor keeps its
    bits, other values are rounded to fp16).
    """
    n, k = _codes_shape(codes)
    blocks = _codes_as_blocks(codes, n, k, 0, 15)
    d = _stored(common.float16_storage, scales, n, k)
    return common.to_tensor(np.concatenate([
        common.join_nibbles_planar(blocks).reshape(-1),
        common.little_endian_bytes(d, np.float16).reshape(-1)]))


def _unpack_nibble_plane(packed, n, k, record_bytes, what):
    nb = _blocks(n, k)
    raw = common.packed_bytes(packed)
    common.check_length(raw, nb * record_bytes, what)
    scales = common.read_little_endian(raw[nb * 32:nb * 34], np.float16)
    return raw[:nb * 32].reshape(nb, 32), scales


def unpack_q4_0(packed, n, k):
    """q4_0 -> (codes uint8 [n, k], scales float16 [n, k/64])."""
    code_bytes, scales = _unpack_nibble_plane(packed, n, k, 34, "q4_0 weight")
    codes = common.split_nibbles_planar(code_bytes)
    return torch.from_numpy(codes.reshape(n, k).astype(np.uint8)), _scales_tensor(scales, n, k)


def dequantize_q4_0(packed, n, k, scale_dtype=None, out_dtype=None):
    codes, scales = unpack_q4_0(packed, n, k)
    q = codes.numpy().astype(np.float64).reshape(-1, BLOCK) - 8.0
    return _result(round_to(q * _per_block(scales.numpy(), scale_dtype), out_dtype), n, k)


def random_q4_0(n, k, rng):
    _blocks(n, k)
    return pack_q4_0(rng.integers(0, 16, size=(n, k)), random_scales(rng, _scales_shape(n, k)))


# ---------------------------------------------------------------- q4_1

def pack_q4_1(codes, scales, offsets):
    """q4_1 from codes [n, k] (0..15, value q·d + m), fp16 scales d and offsets m per block.

    Layout: the q4_0 code plane, then 4 bytes per block from byte 32·nb: d then m, each a
    little-endian fp16.
    """
    n, k = _codes_shape(codes)
    blocks = _codes_as_blocks(codes, n, k, 0, 15)
    d = _stored(common.float16_storage, scales, n, k)
    m = _stored(common.float16_storage, offsets, n, k, "offsets")
    return common.to_tensor(np.concatenate([
        common.join_nibbles_planar(blocks).reshape(-1),
        common.little_endian_bytes(np.stack([d, m], axis=1), np.float16).reshape(-1)]))


def unpack_q4_1(packed, n, k):
    """q4_1 -> (codes uint8 [n, k], scales d float16 [n, k/64], offsets m float16 [n, k/64])."""
    nb = _blocks(n, k)
    raw = common.packed_bytes(packed)
    common.check_length(raw, nb * 36, "q4_1 weight")
    codes = common.split_nibbles_planar(raw[:nb * 32].reshape(nb, 32))
    pairs = common.read_little_endian(raw[nb * 32:nb * 36], np.float16).reshape(nb, 2)
    return (torch.from_numpy(codes.reshape(n, k).astype(np.uint8)),
            _scales_tensor(pairs[:, 0], n, k), _scales_tensor(pairs[:, 1], n, k))


def dequantize_q4_1(packed, n, k, scale_dtype=None, out_dtype=None):
    codes, scales, offsets = unpack_q4_1(packed, n, k)
    q = codes.numpy().astype(np.float64).reshape(-1, BLOCK)
    product = round_to(q * _per_block(scales.numpy(), scale_dtype), out_dtype)
    return _result(round_to(product + _per_block(offsets.numpy(), scale_dtype), out_dtype), n, k)


def random_q4_1(n, k, rng):
    _blocks(n, k)
    shape = _scales_shape(n, k)
    d = random_scales(rng, shape, 1.0 / 128, 1.0 / 16)
    m = -d * rng.uniform(6.0, 9.0, size=shape)
    return pack_q4_1(rng.integers(0, 16, size=(n, k)), d, m)


# ---------------------------------------------------------------- q8_0

def pack_q8_0(codes, scales):
    """q8_0 from signed codes [n, k] (-128..127, value q·d) and float32 block scales d.

    Layout: one two's-complement code byte per element from byte 0, then one
    little-endian float32 scale per block from byte n·k.
    """
    n, k = _codes_shape(codes)
    blocks = _codes_as_blocks(codes, n, k, -128, 127)
    d = _stored(common.float32_storage, scales, n, k)
    return common.to_tensor(np.concatenate([
        blocks.astype(np.int8).view(np.uint8).reshape(-1),
        common.little_endian_bytes(d, np.float32).reshape(-1)]))


def _unpack_byte_plane(packed, n, k, what):
    nb = _blocks(n, k)
    raw = common.packed_bytes(packed)
    common.check_length(raw, nb * 68, what)
    scales = common.read_little_endian(raw[n * k:n * k + nb * 4], np.float32)
    return raw[:n * k].reshape(n, k).copy(), _scales_tensor(scales, n, k)


def unpack_q8_0(packed, n, k):
    """q8_0 -> (codes int8 [n, k], scales float32 [n, k/64])."""
    codes, scales = _unpack_byte_plane(packed, n, k, "q8_0 weight")
    return torch.from_numpy(codes.view(np.int8)), scales


def dequantize_q8_0(packed, n, k, scale_dtype=None, out_dtype=None):
    codes, scales = unpack_q8_0(packed, n, k)
    q = codes.numpy().astype(np.float64).reshape(-1, BLOCK)
    return _result(round_to(q * _per_block(scales.numpy(), scale_dtype), out_dtype), n, k)


def random_q8_0(n, k, rng):
    _blocks(n, k)
    scales = random_scales(rng, _scales_shape(n, k), 1.0 / 1024, 1.0 / 128)
    return pack_q8_0(rng.integers(-128, 128, size=(n, k)), scales)


# ---------------------------------------------------------------- fp4

# Magnitudes of the 3-bit magnitude code c; bit 3 of a code is the sign. Code 0 is 2^-5, not 0.
FP4_MAGNITUDES = np.array([0.03125, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0])
FP4_VALUES = np.concatenate([FP4_MAGNITUDES, -FP4_MAGNITUDES])


def decode_fp4(codes):
    """Value of 4-bit fp4 codes before the scale."""
    return FP4_VALUES[common.to_numpy(codes).astype(np.int64)]


def pack_fp4(codes, scales):
    """fp4 from codes [n, k] (0..15: bit 3 sign, bits 0-2 index FP4_MAGNITUDES) and fp16
    block scales d; value FP4_VALUES[code]·d. Layout as q4_0."""
    return pack_q4_0(codes, scales)


def unpack_fp4(packed, n, k):
    """fp4 -> (codes uint8 [n, k], scales float16 [n, k/64])."""
    return unpack_q4_0(packed, n, k)


def dequantize_fp4(packed, n, k, scale_dtype=None, out_dtype=None):
    codes, scales = unpack_fp4(packed, n, k)
    v = decode_fp4(codes.numpy()).reshape(-1, BLOCK)
    return _result(round_to(v * _per_block(scales.numpy(), scale_dtype), out_dtype), n, k)


def random_fp4(n, k, rng):
    _blocks(n, k)
    return pack_fp4(rng.integers(0, 16, size=(n, k)), random_scales(rng, _scales_shape(n, k)))


# ---------------------------------------------------------------- fp8_e5m2

def decode_fp8_e5m2(codes, low_byte=0x80):
    """Value of fp8_e5m2 code bytes: the fp16 number with bits (code << 8) | low_byte.

    The format's readers set the low byte to 0x80 (half a step high, no zero, NaN for
    exponent 31); `low_byte=0` gives the plain E5M2 value that the fused readers use.
    """
    bits = (common.to_numpy(codes).astype(np.uint16) << 8) | np.uint16(low_byte)
    return bits.astype(np.uint16).view(np.float16).astype(np.float64)


def pack_fp8_e5m2(codes, scales=None):
    """fp8_e5m2 from code bytes [n, k] (0..255) and float32 block scales (default 1.0).

    Layout as q8_0. The format's value, `decode_fp8_e5m2(code)`, applies no scale; the
    scale region is still stored (some fused readers apply it).
    """
    n, k = _codes_shape(codes)
    blocks = _codes_as_blocks(codes, n, k, 0, 255)
    if scales is None:
        scales = np.ones(n * k // BLOCK)
    d = _stored(common.float32_storage, scales, n, k)
    return common.to_tensor(np.concatenate([
        blocks.astype(np.uint8).reshape(-1),
        common.little_endian_bytes(d, np.float32).reshape(-1)]))


def unpack_fp8_e5m2(packed, n, k):
    """fp8_e5m2 -> (codes uint8 [n, k], scales float32 [n, k/64])."""
    codes, scales = _unpack_byte_plane(packed, n, k, "fp8_e5m2 weight")
    return torch.from_numpy(codes), scales


def dequantize_fp8_e5m2(packed, n, k, scale_dtype=None, out_dtype=None, block_scales=False):
    """The format's value, decode_fp8_e5m2(code); with `block_scales`, times the stored float32 scale of
    its block, as the matrix-engine reader applies it."""
    codes, scales = unpack_fp8_e5m2(packed, n, k)
    values = decode_fp8_e5m2(codes.numpy())
    if block_scales:
        values = values.reshape(-1, BLOCK) * _per_block(scales.numpy(), scale_dtype)
    return _result(round_to(values, out_dtype), n, k)


def random_fp8_e5m2(n, k, rng):
    """Codes with exponent field 0..14 (finite, magnitude below 2) and stored scales that
    are not 1, so a reader that wrongly applies them is seen."""
    _blocks(n, k)
    shape = (n, k)
    codes = (rng.integers(0, 2, size=shape) << 7) | (rng.integers(0, 15, size=shape) << 2) \
        | rng.integers(0, 4, size=shape)
    return pack_fp8_e5m2(codes, random_scales(rng, _scales_shape(n, k), signed=False))


# ---------------------------------------------------------------- fp8_e4m3

def decode_fp8_e4m3(codes):
    """Value of fp8_e4m3 code bytes: sign bit 7, exponent bits 6-3 (bias 7), mantissa bits
    2-0; exponent 0 is m/512. No NaN or infinity: 0x7F is 480."""
    c = common.to_numpy(codes).astype(np.int64)
    sign = np.where(c & 0x80, -1.0, 1.0)
    exponent, mantissa = (c >> 3) & 0x0F, c & 7
    magnitude = np.where(exponent == 0, mantissa / 512.0,
                         np.ldexp(1.0 + mantissa / 8.0, exponent - 7))
    return sign * magnitude


def pack_fp8_e4m3(codes, scales):
    """fp8_e4m3 from code bytes [n, k] (0..255) and float32 block scales d; value
    decode_fp8_e4m3(code)·d. Layout as q8_0."""
    return pack_fp8_e5m2(codes, scales)


def unpack_fp8_e4m3(packed, n, k):
    """fp8_e4m3 -> (codes uint8 [n, k], scales float32 [n, k/64])."""
    codes, scales = _unpack_byte_plane(packed, n, k, "fp8_e4m3 weight")
    return torch.from_numpy(codes), scales


def dequantize_fp8_e4m3(packed, n, k, scale_dtype=None, out_dtype=None):
    codes, scales = unpack_fp8_e4m3(packed, n, k)
    v = decode_fp8_e4m3(codes.numpy()).reshape(-1, BLOCK)
    return _result(round_to(v * _per_block(scales.numpy(), scale_dtype), out_dtype), n, k)


def random_fp8_e4m3(n, k, rng):
    _blocks(n, k)
    scales = random_scales(rng, _scales_shape(n, k), 1.0 / 4096, 1.0 / 512)
    return pack_fp8_e4m3(rng.integers(0, 256, size=(n, k)), scales)


# ---------------------------------------------------------------- nf4 and nf3

def _float32_from_bits(bits):
    return np.array(bits, dtype=np.uint32).view(np.float32).astype(np.float64)


# The NormalFloat code books, as their float32 bit patterns.
NF4_TABLE = _float32_from_bits([
    0xBF800000, 0xBF3239B1, 0xBF066B30, 0xBECA32A0, 0xBE91A24D, 0xBE3D353F, 0xBDBA7871,
    0x00000000, 0x3DA2FAFF, 0x3E24CAE3, 0x3E7C04DD, 0x3EAD033A, 0x3EE1A4B8, 0x3F1007AB,
    0x3F3913B3, 0x3F800000])
NF3_TABLE = _float32_from_bits([
    0xBF800000, 0xBEF50EE3, 0xBE5E5A6B, 0x00000000, 0x3E24CAE3, 0x3EAD033A, 0x3F1007AB,
    0x3F800000])


def pack_nf4(codes, scales):
    """nf4 from codes [n, k] (0..15, value NF4_TABLE[code]·d) and fp16 block scales d.

    Layout as q4_0 but with the nibbles swapped: byte j of a block holds element j in bits
    4-7 and element j + 32 in bits 0-3.
    """
    n, k = _codes_shape(codes)
    blocks = _codes_as_blocks(codes, n, k, 0, 15)
    swapped = np.concatenate([blocks[:, 32:], blocks[:, :32]], axis=1)
    d = _stored(common.float16_storage, scales, n, k)
    return common.to_tensor(np.concatenate([
        common.join_nibbles_planar(swapped).reshape(-1),
        common.little_endian_bytes(d, np.float16).reshape(-1)]))


def unpack_nf4(packed, n, k):
    """nf4 -> (codes uint8 [n, k], scales float16 [n, k/64])."""
    code_bytes, scales = _unpack_nibble_plane(packed, n, k, 34, "nf4 weight")
    codes = np.concatenate([code_bytes >> 4, code_bytes & 0x0F], axis=1)
    return torch.from_numpy(codes.reshape(n, k).astype(np.uint8)), _scales_tensor(scales, n, k)


def _dequantize_by_table(table, codes, scales, n, k, scale_dtype, out_dtype):
    v = round_to(table, scale_dtype)[codes.numpy().astype(np.int64)].reshape(-1, BLOCK)
    return _result(round_to(v * _per_block(scales.numpy(), scale_dtype), out_dtype), n, k)


def dequantize_nf4(packed, n, k, scale_dtype=None, out_dtype=None):
    codes, scales = unpack_nf4(packed, n, k)
    return _dequantize_by_table(NF4_TABLE, codes, scales, n, k, scale_dtype, out_dtype)


def random_nf4(n, k, rng):
    _blocks(n, k)
    return pack_nf4(rng.integers(0, 16, size=(n, k)), random_scales(rng, _scales_shape(n, k)))


def pack_nf3(codes, scales):
    """nf3 from codes [n, k] (0..7, value NF3_TABLE[code]·d) and fp16 block scales d.

    Layout: 24 bytes per block from byte 0: bytes 0-7 a little-endian 64-bit word whose bit
    i is bit 2 of element i's code; byte 8 + j the low two bits of elements 4j .. 4j + 3,
    element 4j in bits 7-6 down to element 4j + 3 in bits 1-0. Then one fp16 scale per
    block from byte 24·nb. Blocks run over the flat element order, across row ends.
    """
    n, k = _codes_shape(codes)
    blocks = _codes_as_blocks(codes, n, k, 0, 7)
    high = ((blocks >> 2) & 1).astype(np.uint64) << np.arange(BLOCK, dtype=np.uint64)
    high_words = np.bitwise_or.reduce(high, axis=1)
    low = (blocks & 3).reshape(-1, 16, 4)
    low_bytes = (low[:, :, 0] << 6) | (low[:, :, 1] << 4) | (low[:, :, 2] << 2) | low[:, :, 3]
    records = np.concatenate([common.little_endian_bytes(high_words.reshape(-1, 1), np.uint64),
                              low_bytes.astype(np.uint8)], axis=1)
    d = _stored(common.float16_storage, scales, n, k)
    return common.to_tensor(np.concatenate([
        records.reshape(-1), common.little_endian_bytes(d, np.float16).reshape(-1)]))


def unpack_nf3(packed, n, k):
    """nf3 -> (codes uint8 [n, k], scales float16 [n, k/64] or [nb] across row ends)."""
    nb = _blocks(n, k)
    raw = common.packed_bytes(packed)
    common.check_length(raw, nb * 26, "nf3 weight")
    records = raw[:nb * 24].reshape(nb, 24)
    high_words = common.read_little_endian(records[:, :8], np.uint64).reshape(nb, 1)
    high = (high_words >> np.arange(BLOCK, dtype=np.uint64)) & np.uint64(1)
    low_bytes = records[:, 8:].astype(np.int64)
    low = np.stack([(low_bytes >> shift) & 3 for shift in (6, 4, 2, 0)], axis=2).reshape(nb, BLOCK)
    codes = (high.astype(np.int64) << 2) | low
    scales = common.read_little_endian(raw[nb * 24:nb * 26], np.float16)
    return torch.from_numpy(codes.reshape(n, k).astype(np.uint8)), _scales_tensor(scales, n, k)


def dequantize_nf3(packed, n, k, scale_dtype=None, out_dtype=None):
    codes, scales = unpack_nf3(packed, n, k)
    return _dequantize_by_table(NF3_TABLE, codes, scales, n, k, scale_dtype, out_dtype)


def random_nf3(n, k, rng):
    _blocks(n, k)
    return pack_nf3(rng.integers(0, 8, size=(n, k)), random_scales(rng, _scales_shape(n, k)))


# ---------------------------------------------------------------- fp6

# Byte of a 32-bit word that holds element t of each group of four (t = e mod 4).
_FP6_BYTE_OF = np.array([1, 3, 0, 2])


def decode_fp6(codes):
    """Value of 6-bit fp6 codes (bit 5 sign s, bits 4-2 exponent E, bits 1-0 mantissa m): the
    fp16 number with bits s·2^15 + E·2^10 + m·2^8 + 0x80, half a step above the grid value;
    no code is zero, the largest magnitude is 960·2^-17."""
    c = common.to_numpy(codes).astype(np.uint16)
    bits = ((c & 0x20) << 10) | ((c & 0x1F) << 8) | 0x80
    return bits.astype(np.uint16).view(np.float16).astype(np.float64)


def _fp6_positions():
    """For element e of a block: its byte in the 4-bit group, nibble shift, its byte in the
    2-bit group and the shift of its bit pair."""
    e = np.arange(BLOCK)
    i, j, t = e // 16, (e // 4) % 4, e % 4
    nibble_byte = 8 * i + 4 * (j // 2) + _FP6_BYTE_OF[t]
    nibble_shift = np.where(j % 2 == 0, 4, 0)
    pair_byte = 4 * i + _FP6_BYTE_OF[t]
    pair_shift = 6 - 2 * j
    return nibble_byte, nibble_shift, pair_byte, pair_shift


def pack_fp6(codes, scales):
    """fp6 from 6-bit codes [n, k] (0..63, see `decode_fp6`; value decode_fp6(code)·d) and
    fp16 block scales d.

    Layout: three planes. The 4-bit plane (32 bytes per block from byte 0) holds each code's
    bits 3-0; the 2-bit plane (16 bytes per block from byte 32·nb) its bits 5-4 (sign, then
    the exponent's top bit); the fp16 scales follow from byte 48·nb. Element e = 16i + 4j + t
    of a block sits in nibble byte 8i + 4(j div 2) + (1, 3, 0, 2)[t] (bits 7-4 for even j)
    and in pair byte 4i + (1, 3, 0, 2)[t] at bits 7-2j and 6-2j.
    """
    n, k = _codes_shape(codes)
    blocks = _codes_as_blocks(codes, n, k, 0, 63)
    nb = blocks.shape[0]
    nibble_byte, nibble_shift, pair_byte, pair_shift = _fp6_positions()
    nibbles = np.zeros((nb, 32), dtype=np.int64)
    pairs = np.zeros((nb, 16), dtype=np.int64)
    for e in range(BLOCK):
        nibbles[:, nibble_byte[e]] |= (blocks[:, e] & 0x0F) << nibble_shift[e]
        pairs[:, pair_byte[e]] |= (blocks[:, e] >> 4) << pair_shift[e]
    d = _stored(common.float16_storage, scales, n, k)
    return common.to_tensor(np.concatenate([
        nibbles.astype(np.uint8).reshape(-1), pairs.astype(np.uint8).reshape(-1),
        common.little_endian_bytes(d, np.float16).reshape(-1)]))


def unpack_fp6(packed, n, k):
    """fp6 -> (6-bit codes uint8 [n, k], scales float16 [n, k/64])."""
    nb = _blocks(n, k)
    raw = common.packed_bytes(packed)
    common.check_length(raw, nb * 50, "fp6 weight")
    nibbles = raw[:nb * 32].reshape(nb, 32).astype(np.int64)
    pairs = raw[nb * 32:nb * 48].reshape(nb, 16).astype(np.int64)
    nibble_byte, nibble_shift, pair_byte, pair_shift = _fp6_positions()
    codes = (((pairs[:, pair_byte] >> pair_shift) & 3) << 4) | ((nibbles[:, nibble_byte] >> nibble_shift) & 0x0F)
    scales = common.read_little_endian(raw[nb * 48:nb * 50], np.float16)
    return torch.from_numpy(codes.reshape(n, k).astype(np.uint8)), _scales_tensor(scales, n, k)


def dequantize_fp6(packed, n, k, scale_dtype=None, out_dtype=None):
    codes, scales = unpack_fp6(packed, n, k)
    v = decode_fp6(codes.numpy()).reshape(-1, BLOCK)
    return _result(round_to(v * _per_block(scales.numpy(), scale_dtype), out_dtype), n, k)


def random_fp6(n, k, rng):
    """Scales of 16 to 128: fp6 values are at most 0.0073 before the scale."""
    _blocks(n, k)
    scales = random_scales(rng, _scales_shape(n, k), 16.0, 128.0)
    return pack_fp6(rng.integers(0, 64, size=(n, k)), scales)
