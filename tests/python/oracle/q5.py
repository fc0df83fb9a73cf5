"""q5_0 and q5_1: self-contained 44-byte blocks of 64 five-bit codes.

Block record, little-endian: d (fp16) at 0, m (fp16) at 2, qh (64-bit word) at 4, qs (32
bytes) at 12. Bit j of qh is bit 4 of element j; qs[j] holds bits 0-3 of element j in its
low nibble and of element j + 32 in its high nibble. Blocks are in flat element order.
"""
import numpy as np
import torch

from . import common
from .planar import BLOCK, _blocks, _codes_as_blocks, _codes_shape, _per_block, _result, \
    _scales_shape, _scales_tensor, _stored, random_scales
from .rounding import round_to

RECORD_BYTES = 44


def _pack(codes, scales, second_field):
    n, k = _codes_shape(codes)
    blocks = _codes_as_blocks(codes, n, k, 0, 31)
    d = _stored(common.float16_storage, scales, n, k)
    m = _stored(common.float16_storage, second_field, n, k, "offsets")
    high = ((blocks >> 4) & 1).astype(np.uint64) << np.arange(BLOCK, dtype=np.uint64)
    qh = np.bitwise_or.reduce(high, axis=1).reshape(-1, 1)
    qs = common.join_nibbles_planar(blocks & 0x0F)
    records = np.concatenate([
        common.little_endian_bytes(np.stack([d, m], axis=1), np.float16),
        common.little_endian_bytes(qh, np.uint64), qs], axis=1)
    return common.to_tensor(records)


def _unpack(packed, n, k, what):
    nb = _blocks(n, k)
    raw = common.packed_bytes(packed)
    common.check_length(raw, nb * RECORD_BYTES, what)
    records = raw[:nb * RECORD_BYTES].reshape(nb, RECORD_BYTES)
    halves = common.read_little_endian(records[:, :4], np.float16).reshape(nb, 2)
    qh = common.read_little_endian(records[:, 4:12], np.uint64).reshape(nb, 1)
    high = ((qh >> np.arange(BLOCK, dtype=np.uint64)) & np.uint64(1)).astype(np.int64)
    codes = (high << 4) | common.split_nibbles_planar(records[:, 12:])
    return (torch.from_numpy(codes.reshape(n, k).astype(np.uint8)),
            _scales_tensor(halves[:, 0], n, k), _scales_tensor(halves[:, 1], n, k))


def pack_q5_0(codes, scales, reserved=None):
    """q5_0 from codes [n, k] (0..31, value (q - 16)·d) and fp16 block scales d. `reserved`
    fills the second fp16 field, which no reader uses (default 0)."""
    if reserved is None:
        reserved = np.zeros(np.size(common.to_numpy(scales)))
    return _pack(codes, scales, reserved)


def unpack_q5_0(packed, n, k):
    """q5_0 -> (codes uint8 [n, k], scales float16 [n, k/64], reserved float16 [n, k/64])."""
    return _unpack(packed, n, k, "q5_0 weight")


def dequantize_q5_0(packed, n, k, scale_dtype=None, out_dtype=None):
    codes, scales, _ = unpack_q5_0(packed, n, k)
    q = codes.numpy().astype(np.float64).reshape(-1, BLOCK) - 16.0
    return _result(round_to(q * _per_block(scales.numpy(), scale_dtype), out_dtype), n, k)


def random_q5_0(n, k, rng):
    """The reserved field holds random values, so a reader that uses it is seen."""
    _blocks(n, k)
    shape = _scales_shape(n, k)
    return pack_q5_0(rng.integers(0, 32, size=(n, k)), random_scales(rng, shape, 1.0 / 128, 1.0 / 16),
                     random_scales(rng, shape, 0.5, 4.0))


def pack_q5_1(codes, scales, offsets):
    """q5_1 from codes [n, k] (0..31, value q·d + m), fp16 block scales d and offsets m."""
    return _pack(codes, scales, offsets)


def unpack_q5_1(packed, n, k):
    """q5_1 -> (codes uint8 [n, k], scales d float16 [n, k/64], offsets m float16 [n, k/64])."""
    return _unpack(packed, n, k, "q5_1 weight")


def dequantize_q5_1(packed, n, k, scale_dtype=None, out_dtype=None):
    codes, scales, offsets = unpack_q5_1(packed, n, k)
    q = codes.numpy().astype(np.float64).reshape(-1, BLOCK)
    product = round_to(q * _per_block(scales.numpy(), scale_dtype), out_dtype)
    return _result(round_to(product + _per_block(offsets.numpy(), scale_dtype), out_dtype), n, k)


def random_q5_1(n, k, rng):
    _blocks(n, k)
    shape = _scales_shape(n, k)
    d = random_scales(rng, shape, 1.0 / 256, 1.0 / 32)
    m = -d * rng.uniform(12.0, 19.0, size=shape)
    return pack_q5_1(rng.integers(0, 32, size=(n, k)), d, m)
