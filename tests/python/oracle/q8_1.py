"""q8_1 activation records: 32 values as int8 codes with an fp16 scale and an fp16 sum.

Record (36 bytes): d (fp16) at 0, s (fp16) at 2, qs (32 int8) at 4. Record m covers inputs
32m .. 32m + 31 in memory order.
"""
import numpy as np
import torch

from . import common

RECORD_VALUES = 32
RECORD_BYTES = 36
# The float32 nearest 1/127 (bits 0x3C010204).
ONE_OVER_127 = np.array([0x3C010204], dtype=np.uint32).view(np.float32)[0]


def _butterfly_sum(values):
    """The float32 sum of each row of 32, added as the sub-group butterfly adds it: in steps
    16, 8, 4, 2, 1 every place adds the partial sum of the place whose index differs in
    that bit."""
    partial = values.astype(np.float32)
    places = np.arange(RECORD_VALUES)
    for step in (16, 8, 4, 2, 1):
        partial = partial + partial[:, places ^ step]
    return partial[:, 0]


def _round_half_away(values):
    return np.sign(values) * np.floor(np.abs(values) + 0.5)


def quantize_q8_1(x):
    """The q8_1 records of `x` (a float64, float32, float16 or bfloat16 tensor whose element
    count is a multiple of 32), as a uint8 tensor of 36 bytes per record.

    v = x as float32; d = float32(max |v| · ONE_OVER_127); code = v / d in float32 (a float64
    input divides x by d in float64 and rounds the quotient to float32), rounded half away
    from zero, 0 for an all-zero record; the record keeps fp16(d) and fp16 of the butterfly
    float32 sum of v, not d times the sum of the codes. A record holding a NaN or an infinity
    (after the rounding to float32) has d = NaN and codes 0.
    """
    is_double = isinstance(x, torch.Tensor) and x.dtype == torch.float64
    exact = common.to_numpy(x).astype(np.float64).reshape(-1)
    if exact.size % RECORD_VALUES:
        raise ValueError(f"{exact.size} values do not fill whole records of {RECORD_VALUES}")
    v = exact.astype(np.float32).reshape(-1, RECORD_VALUES)
    amax = np.max(np.abs(v), axis=1)  # NaN when the record holds one
    finite = np.isfinite(amax)
    d = np.where(finite, amax * ONE_OVER_127, np.nan).astype(np.float32)
    with np.errstate(divide="ignore", invalid="ignore"):
        if is_double:
            quotient = (exact.reshape(-1, RECORD_VALUES) / d[:, None].astype(np.float64)).astype(np.float32)
        else:
            quotient = v / d[:, None]
    with np.errstate(invalid="ignore"):
        codes = np.where((amax[:, None] == 0) | ~finite[:, None], 0, _round_half_away(quotient.astype(np.float64)))
    records = np.concatenate([
        common.little_endian_bytes(common.float16_storage(d).reshape(-1, 1), np.float16),
        common.little_endian_bytes(common.float16_storage(_butterfly_sum(v)).reshape(-1, 1), np.float16),
        codes.astype(np.int8).view(np.uint8)], axis=1)
    return common.to_tensor(records)


def unpack_q8_1(records):
    """q8_1 records -> (d float16 [m], s float16 [m], codes int8 [m, 32])."""
    raw = common.packed_bytes(records)
    if raw.size % RECORD_BYTES:
        raise ValueError(f"{raw.size} bytes are not whole records of {RECORD_BYTES}")
    rows = raw.reshape(-1, RECORD_BYTES)
    d = common.read_little_endian(rows[:, 0:2], np.float16).reshape(-1)
    s = common.read_little_endian(rows[:, 2:4], np.float16).reshape(-1)
    return torch.from_numpy(d), torch.from_numpy(s), torch.from_numpy(rows[:, 4:].view(np.int8).copy())


def dequantize_q8_1(records):
    """The values the records stand for, d · code, as a float64 tensor [m · 32]."""
    d, _, codes = unpack_q8_1(records)
    return torch.from_numpy(d.numpy().astype(np.float64)[:, None] * codes.numpy().astype(np.float64)).reshape(-1)
