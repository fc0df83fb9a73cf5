"""The k-quant formats q2_k, q4_k, q5_k and q6_k: self-contained records of 256 weights.

Records follow one another in flat element order (row r holds records r·k/256 on). These
formats define their value in float32 arithmetic with exact products, so the value of a
weight is the float32 result of its formula; `out_dtype` then rounds that value once.
"""
import numpy as np
import torch

from . import common
from .rounding import round_to, round_to_float32

BLOCK = 256
_ELEMENTS = np.arange(BLOCK)


def _block_values(values, n, k, out_dtype):
    rounded = round_to(round_to_float32(values), out_dtype)
    return torch.from_numpy(np.asarray(rounded, dtype=np.float64).reshape(n, k).copy())


def _codes(codes, low, high):
    n, k = common.matrix_shape(codes, BLOCK)
    array = common.to_numpy(codes).astype(np.int64)
    common.check_integer_range("codes", array, low, high)
    return n, k, array.reshape(-1, BLOCK)


def _factors(name, values, n, k):
    array = common.float16_storage(values).reshape(-1)
    if array.size != n * k // BLOCK:
        raise ValueError(f"{name} must hold {n * k // BLOCK} values, got {array.size}")
    return array


def _records(packed, n, k, record_bytes, what):
    nb = common.block_count(n, k, BLOCK)
    raw = common.packed_bytes(packed)
    common.check_length(raw, nb * record_bytes, what)
    return raw[:nb * record_bytes].reshape(nb, record_bytes).astype(np.int64)


def _half_field(records, offset):
    return common.read_little_endian(records[:, offset:offset + 2].astype(np.uint8), np.float16).reshape(-1)


def _scatter_bits(records, columns, byte_of, shift_of, values, width):
    """OR `values` [blocks, 256] into `records` at byte byte_of[e] + columns, bits shift_of[e]."""
    for element in range(BLOCK):
        records[:, columns + byte_of[element]] |= (values[:, element] & ((1 << width) - 1)) << shift_of[element]


def _gather_bits(records, columns, byte_of, shift_of, width):
    return (records[:, columns + byte_of] >> shift_of) & ((1 << width) - 1)


def _half_bytes(values):
    return common.little_endian_bytes(values.reshape(-1, 1), np.float16).astype(np.int64)


def _random_factors(rng, nb, low, high):
    return rng.uniform(low, high, size=nb)


# ---------------------------------------------------------------- q2_k

_Q2_HALF, _Q2_QUARTER, _Q2_POSITION = _ELEMENTS // 128, (_ELEMENTS % 128) // 32, _ELEMENTS % 32
_Q2_CODE_BYTE = 32 * _Q2_HALF + _Q2_POSITION
_Q2_CODE_SHIFT = 2 * _Q2_QUARTER


def pack_q2_k(codes, scales, mins, d, dmin):
    """q2_k from 2-bit codes q [n, k], 4-bit scale and min multipliers per 16 weights
    [n, k/16] and fp16 factors d, dmin per 256 weights [n, k/256]; value
    d·scale·q - dmin·min.

    Record (84 bytes): scales[16] at 0 (byte s for weights 16s..16s+15: scale low nibble,
    min high nibble), qs[64] at 16 (weight e = 128h + 32j + l in bits 2j, 2j+1 of byte
    32h + l), d at 80, dmin at 82.
    """
    n, k, q = _codes(codes, 0, 3)
    nb = q.shape[0]
    scale = common.per_run_field("scales", scales, n, k, 16, 0, 15).reshape(nb, 16)
    low_of_min = common.per_run_field("mins", mins, n, k, 16, 0, 15).reshape(nb, 16)
    records = np.zeros((nb, 84), dtype=np.int64)
    records[:, :16] = scale | (low_of_min << 4)
    _scatter_bits(records, 16, _Q2_CODE_BYTE, _Q2_CODE_SHIFT, q, 2)
    records[:, 80:82] = _half_bytes(_factors("d", d, n, k))
    records[:, 82:84] = _half_bytes(_factors("dmin", dmin, n, k))
    return common.to_tensor(records.astype(np.uint8))


def unpack_q2_k(packed, n, k):
    """q2_k -> (codes uint8 [n, k], scales uint8 [n, k/16], mins uint8 [n, k/16],
    d float16 [n, k/256], dmin float16 [n, k/256])."""
    records = _records(packed, n, k, 84, "q2_k weight")
    q = _gather_bits(records, 16, _Q2_CODE_BYTE, _Q2_CODE_SHIFT, 2)
    return (torch.from_numpy(q.reshape(n, k).astype(np.uint8)),
            common.field_tensor(records[:, :16] & 15, n, k, 16, np.uint8),
            common.field_tensor(records[:, :16] >> 4, n, k, 16, np.uint8),
            common.field_tensor(_half_field(records, 80), n, k, BLOCK),
            common.field_tensor(_half_field(records, 82), n, k, BLOCK))


def dequantize_q2_k(packed, n, k, scale_dtype=None, out_dtype=None):
    codes, scales, mins, d, dmin = unpack_q2_k(packed, n, k)
    d = round_to(d.numpy().reshape(-1, 1).astype(np.float64), scale_dtype)
    dmin = round_to(dmin.numpy().reshape(-1, 1).astype(np.float64), scale_dtype)
    scale = np.repeat(scales.numpy().reshape(-1, 16).astype(np.float64), 16, axis=1)
    low_of_min = np.repeat(mins.numpy().reshape(-1, 16).astype(np.float64), 16, axis=1)
    q = codes.numpy().reshape(-1, BLOCK).astype(np.float64)
    return _block_values(d * scale * q - dmin * low_of_min, n, k, out_dtype)


def random_q2_k(n, k, rng):
    nb = common.block_count(n, k, BLOCK)
    return pack_q2_k(rng.integers(0, 4, size=(n, k)), rng.integers(0, 16, size=nb * 16),
                     rng.integers(0, 16, size=nb * 16), _random_factors(rng, nb, 1 / 512, 1 / 64),
                     _random_factors(rng, nb, 1 / 1024, 1 / 128))


# ---------------------------------------------------------------- q4_k and q5_k

def pack_scales_and_mins(scales, mins):
    """[blocks, 8] six-bit scales and mins -> the 12 packed bytes [blocks, 12]."""
    packed = np.zeros((scales.shape[0], 12), dtype=np.int64)
    packed[:, 0:4] = scales[:, :4] | ((scales[:, 4:] >> 4) << 6)
    packed[:, 4:8] = mins[:, :4] | ((mins[:, 4:] >> 4) << 6)
    packed[:, 8:12] = (scales[:, 4:] & 15) | ((mins[:, 4:] & 15) << 4)
    return packed


def unpack_scales_and_mins(packed):
    """The 12 packed bytes [blocks, 12] -> (scales, mins), each [blocks, 8]."""
    s = packed.astype(np.int64)
    scales = np.concatenate([s[:, 0:4] & 63, (s[:, 8:12] & 15) | ((s[:, 0:4] >> 6) << 4)], axis=1)
    mins = np.concatenate([s[:, 4:8] & 63, (s[:, 8:12] >> 4) | ((s[:, 4:8] >> 6) << 4)], axis=1)
    return scales, mins


_PAIR, _IN_PAIR = _ELEMENTS // 64, _ELEMENTS % 64
# Low nibble of byte qs[32p + i]: value 64p + i; high nibble: value 64p + 32 + i.
_NIBBLE_BYTE = 32 * _PAIR + _IN_PAIR % 32
_NIBBLE_SHIFT = np.where(_IN_PAIR < 32, 0, 4)
# Fifth bit of value 32j + i: bit j of qh[i].
_FIFTH_BYTE, _FIFTH_SHIFT = _ELEMENTS % 32, _ELEMENTS // 32


def _pack_k(codes, scales, mins, d, dmin, code_bits):
    n, k, q = _codes(codes, 0, (1 << code_bits) - 1)
    nb = q.shape[0]
    scale = common.per_run_field("scales", scales, n, k, 32, 0, 63).reshape(nb, 8)
    low = common.per_run_field("mins", mins, n, k, 32, 0, 63).reshape(nb, 8)
    code_start = 16 if code_bits == 4 else 48
    records = np.zeros((nb, code_start + 128), dtype=np.int64)
    records[:, 0:2] = _half_bytes(_factors("d", d, n, k))
    records[:, 2:4] = _half_bytes(_factors("dmin", dmin, n, k))
    records[:, 4:16] = pack_scales_and_mins(scale, low)
    _scatter_bits(records, code_start, _NIBBLE_BYTE, _NIBBLE_SHIFT, q, 4)
    if code_bits == 5:
        _scatter_bits(records, 16, _FIFTH_BYTE, _FIFTH_SHIFT, q >> 4, 1)
    return common.to_tensor(records.astype(np.uint8))


def _unpack_k(packed, n, k, code_bits, what):
    code_start = 16 if code_bits == 4 else 48
    records = _records(packed, n, k, code_start + 128, what)
    q = _gather_bits(records, code_start, _NIBBLE_BYTE, _NIBBLE_SHIFT, 4)
    if code_bits == 5:
        q |= _gather_bits(records, 16, _FIFTH_BYTE, _FIFTH_SHIFT, 1) << 4
    scales, mins = unpack_scales_and_mins(records[:, 4:16])
    return (torch.from_numpy(q.reshape(n, k).astype(np.uint8)),
            common.field_tensor(scales, n, k, 32, np.uint8), common.field_tensor(mins, n, k, 32, np.uint8),
            common.field_tensor(_half_field(records, 0), n, k, BLOCK),
            common.field_tensor(_half_field(records, 2), n, k, BLOCK))


def _dequantize_k(parts, n, k, scale_dtype, out_dtype):
    codes, scales, mins, d, dmin = parts
    d = round_to(d.numpy().reshape(-1, 1).astype(np.float64), scale_dtype)
    dmin = round_to(dmin.numpy().reshape(-1, 1).astype(np.float64), scale_dtype)
    scale = np.repeat(scales.numpy().reshape(-1, 8).astype(np.float64), 32, axis=1)
    low = np.repeat(mins.numpy().reshape(-1, 8).astype(np.float64), 32, axis=1)
    q = codes.numpy().reshape(-1, BLOCK).astype(np.float64)
    return _block_values(d * scale * q - dmin * low, n, k, out_dtype)


def pack_q4_k(codes, scales, mins, d, dmin):
    """q4_k from 4-bit codes q [n, k], 6-bit scales and mins per 32 weights [n, k/32] and fp16
    factors d, dmin per 256 weights [n, k/256]; value d·scale·q - dmin·min.

    Record (144 bytes): d at 0, dmin at 2, the 12 bytes of scales and mins at 4 (s[0..3]
    bits 0-5 scales 0-3, s[4..7] bits 0-5 mins 0-3, their bits 6-7 bits 4-5 of scales and
    mins 4-7, s[8..11] bits 0-3 of scales 4-7 low and of mins 4-7 high), qs[128] at 16
    (byte 32p + i: value 64p + i low nibble, value 64p + 32 + i high nibble).
    """
    return _pack_k(codes, scales, mins, d, dmin, 4)


def unpack_q4_k(packed, n, k):
    """q4_k -> (codes uint8 [n, k], scales uint8 [n, k/32], mins uint8 [n, k/32],
    d float16 [n, k/256], dmin float16 [n, k/256])."""
    return _unpack_k(packed, n, k, 4, "q4_k weight")


def dequantize_q4_k(packed, n, k, scale_dtype=None, out_dtype=None):
    return _dequantize_k(unpack_q4_k(packed, n, k), n, k, scale_dtype, out_dtype)


def random_q4_k(n, k, rng):
    nb = common.block_count(n, k, BLOCK)
    return pack_q4_k(rng.integers(0, 16, size=(n, k)), rng.integers(0, 64, size=nb * 8),
                     rng.integers(0, 64, size=nb * 8), _random_factors(rng, nb, 1 / 8192, 1 / 1024),
                     _random_factors(rng, nb, 1 / 16384, 1 / 2048))


def pack_q5_k(codes, scales, mins, d, dmin):
    """q5_k from 5-bit codes q [n, k] and the fields of q4_k; value d·scale·q - dmin·min.

    Record (176 bytes): d, dmin and the 12 scale bytes as in q4_k, qh[32] at 16 (bit j of
    qh[i] is bit 4 of value 32j + i), then the q4_k nibbles of the low four bits at 48.
    """
    return _pack_k(codes, scales, mins, d, dmin, 5)


def unpack_q5_k(packed, n, k):
    """q5_k -> (codes uint8 [n, k], scales, mins uint8 [n, k/32], d, dmin float16 [n, k/256])."""
    return _unpack_k(packed, n, k, 5, "q5_k weight")


def dequantize_q5_k(packed, n, k, scale_dtype=None, out_dtype=None):
    return _dequantize_k(unpack_q5_k(packed, n, k), n, k, scale_dtype, out_dtype)


def random_q5_k(n, k, rng):
    nb = common.block_count(n, k, BLOCK)
    return pack_q5_k(rng.integers(0, 32, size=(n, k)), rng.integers(0, 64, size=nb * 8),
                     rng.integers(0, 64, size=nb * 8), _random_factors(rng, nb, 1 / 16384, 1 / 2048),
                     _random_factors(rng, nb, 1 / 32768, 1 / 4096))


# ---------------------------------------------------------------- q6_k

_Q6_HALF, _Q6_QUARTER, _Q6_POSITION = _ELEMENTS // 128, (_ELEMENTS % 128) // 32, _ELEMENTS % 32
_Q6_LOW_BYTE = 64 * _Q6_HALF + _Q6_POSITION + 32 * (_Q6_QUARTER % 2)
_Q6_LOW_SHIFT = np.where(_Q6_QUARTER < 2, 0, 4)
_Q6_HIGH_BYTE = 32 * _Q6_HALF + _Q6_POSITION
_Q6_HIGH_SHIFT = 2 * _Q6_QUARTER


def pack_q6_k(codes, scales, d):
    """q6_k from 6-bit codes q [n, k], int8 scales per 16 weights [n, k/16] and fp16 d per 256
    weights [n, k/256]; value d·scale·(q - 32).

    Record (210 bytes): ql[128] at 0, qh[64] at 128, scales[16] at 192, d at 208. Weight
    e = 128h + 32j + p: low 4 bits in ql[64h + p + 32(j mod 2)] (low nibble for j < 2),
    high 2 bits in bits 2j, 2j+1 of qh[32h + p].
    """
    n, k, q = _codes(codes, 0, 63)
    nb = q.shape[0]
    scale = common.per_run_field("scales", scales, n, k, 16, -128, 127).reshape(nb, 16)
    records = np.zeros((nb, 210), dtype=np.int64)
    _scatter_bits(records, 0, _Q6_LOW_BYTE, _Q6_LOW_SHIFT, q, 4)
    _scatter_bits(records, 128, _Q6_HIGH_BYTE, _Q6_HIGH_SHIFT, q >> 4, 2)
    records[:, 192:208] = scale.astype(np.int8).view(np.uint8)
    records[:, 208:210] = _half_bytes(_factors("d", d, n, k))
    return common.to_tensor(records.astype(np.uint8))


def unpack_q6_k(packed, n, k):
    """q6_k -> (codes uint8 [n, k], scales int8 [n, k/16], d float16 [n, k/256])."""
    records = _records(packed, n, k, 210, "q6_k weight")
    q = _gather_bits(records, 0, _Q6_LOW_BYTE, _Q6_LOW_SHIFT, 4) \
        | (_gather_bits(records, 128, _Q6_HIGH_BYTE, _Q6_HIGH_SHIFT, 2) << 4)
    scales = records[:, 192:208].astype(np.uint8).view(np.int8)
    return (torch.from_numpy(q.reshape(n, k).astype(np.uint8)), common.field_tensor(scales, n, k, 16),
            common.field_tensor(_half_field(records, 208), n, k, BLOCK))


def dequantize_q6_k(packed, n, k, scale_dtype=None, out_dtype=None):
    codes, scales, d = unpack_q6_k(packed, n, k)
    d = round_to(d.numpy().reshape(-1, 1).astype(np.float64), scale_dtype)
    scale = np.repeat(scales.numpy().reshape(-1, 16).astype(np.float64), 16, axis=1)
    q = codes.numpy().reshape(-1, BLOCK).astype(np.float64) - 32.0
    return _block_values(d * scale * q, n, k, out_dtype)


def random_q6_k(n, k, rng):
    nb = common.block_count(n, k, BLOCK)
    return pack_q6_k(rng.integers(0, 64, size=(n, k)), rng.integers(-128, 128, size=nb * 16),
                     _random_factors(rng, nb, 1 / 16384, 1 / 4096))
