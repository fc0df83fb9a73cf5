"""Correct rounding of exact float64 values to the narrow floating-point types.

Every function takes and returns float64 numpy arrays, so a rounded value can be
used again in exact float64 arithmetic. Rounding is to nearest, ties to even,
with subnormals kept and overflow going to infinity.
"""
import numpy as np
import torch


def round_to_float32(values):
    return np.asarray(values, dtype=np.float64).astype(np.float32).astype(np.float64)


def round_to_float16(values):
    # numpy narrows float64 to float16 in one rounding step (no detour through float32).
    with np.errstate(over="ignore"):
        return np.asarray(values, dtype=np.float64).astype(np.float16).astype(np.float64)


def float32_to_bfloat16_bits(values):
    """PyTorch's float32 -> bfloat16 conversion: nearest even on the float32 bits, NaN -> 0x7FC0."""
    bits = np.asarray(values, dtype=np.float32).view(np.uint32).astype(np.uint64)
    rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16
    nan = np.isnan(np.asarray(values, dtype=np.float32))
    return np.where(nan, 0x7FC0, rounded).astype(np.uint16)


def bfloat16_bits_to_float64(bits):
    return (np.asarray(bits, dtype=np.uint32) << 16).view(np.float32).astype(np.float64)


def round_to_bfloat16(values):
    """A value formed in float32 arithmetic and then converted to bfloat16, as PyTorch's
    bfloat16 arithmetic does: first rounded to float32, then to bfloat16."""
    with np.errstate(over="ignore"):
        as_float32 = np.asarray(values, dtype=np.float64).astype(np.float32)
    return bfloat16_bits_to_float64(float32_to_bfloat16_bits(as_float32))


_ROUNDERS = {
    torch.float64: lambda values: np.asarray(values, dtype=np.float64),
    torch.float32: round_to_float32,
    torch.float16: round_to_float16,
    torch.bfloat16: round_to_bfloat16,
}


def round_to(values, dtype):
    """Round exact values to `dtype`: a torch floating dtype, None for no rounding, or a
    tuple of dtypes applied in turn (a value formed in float32, then converted to fp16)."""
    if isinstance(dtype, (tuple, list)):
        for step in dtype:
            values = round_to(values, step)
        return np.asarray(values, dtype=np.float64)
    if dtype is None:
        return np.asarray(values, dtype=np.float64)
    if dtype not in _ROUNDERS:
        raise ValueError(f"no rounding defined for {dtype}")
    return _ROUNDERS[dtype](values)


def half_bits_to_float64(bits):
    return np.asarray(bits, dtype=np.uint16).view(np.float16).astype(np.float64)


def float64_to_half_bits(values):
    return round_to_float16(values).astype(np.float16).view(np.uint16)
