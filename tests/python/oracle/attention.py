"""References of the attention operators and of the fp8 key/value cache code, written from their definitions.

    from oracle import attention as ref

The cache code (one byte per element: sign bit 7, magnitude code c = 8e + m in bits 0-6)
    ref.decode_cache(codes, role) -> float64 array: ±2^(e - bias) · (1 + m/8 + 1/16), bias 9 for "key" and 12
        for "value".
    ref.encode_cache(values, role) -> uint8 array: the value rounded to fp16 (float64 and float32 values once,
        to nearest even), its sign bit, its magnitude clamped to the role's smallest and largest decoded
        magnitude (NaN and infinity to the largest, zero to the smallest) and truncated to the code whose
        interval holds it.
    ref.SMALLEST, ref.LARGEST: role -> the smallest and largest decoded magnitude.

Attention, in float64 over the values the tensors hold
    ref.attention(query, key, value, mask=None, causal=False) -> torch.float64 tensor: softmax(q·kᵀ / sqrt(D)
        + mask) · v per batch entry and head, query head h reading key/value head h // (heads / kv_heads);
        `causal` lets row r see keys 0..r only.
    ref.row_error(out, expected) -> the largest ‖out_row - expected_row‖ / ‖expected_row‖ over the rows.
    ref.fp16_sum_bound(roundings, magnitude) -> the bound on the error of a sum formed in fp16 through
        `roundings` rounding steps, each at most 2^-11 of `magnitude` (the sum of the terms' magnitudes) plus
        half the fp16 subnormal step.
    ref.fp16_dot_bound(query, key) -> per score, that bound for a dot product formed in fp16: one rounding of
        every product and of every level of the halving sum.
"""
import math

import numpy as np
import torch

from oracle.rounding import round_to_float16

ROLES = ("key", "value")
EXPONENT_BIAS = {"key": 9, "value": 12}


def _magnitude(code, role):
    e, m = code >> 3, code & 7
    return 2.0 ** (e - EXPONENT_BIAS[role]) * (1 + m / 8 + 1 / 16)


SMALLEST = {role: _magnitude(0, role) for role in ROLES}
LARGEST = {role: _magnitude(127, role) for role in ROLES}


def _numpy(values):
    if isinstance(values, torch.Tensor):
        values = values.detach().cpu().numpy()
    return np.asarray(values)


def decode_cache(codes, role):
    codes = _numpy(codes).astype(np.int64)
    magnitudes = _magnitude(codes & 0x7F, role)
    return np.where(codes & 0x80, -magnitudes, magnitudes).astype(np.float64)


def encode_cache(values, role):
    values = _numpy(values)
    with np.errstate(over="ignore", invalid="ignore"):
        halves = values.astype(np.float16) if values.dtype != np.float16 else values
    negative = (halves.view(np.uint16) >> 15).astype(np.int64)
    magnitude = np.abs(halves.astype(np.float64))
    magnitude = np.where(np.isnan(magnitude) | (magnitude > LARGEST[role]), LARGEST[role], magnitude)
    magnitude = np.maximum(magnitude, SMALLEST[role])
    # magnitude = f · 2^x with 0.5 <= f < 1: exponent index e = x - 1 + bias, mantissa m the top three bits
    # of 2f - 1, truncated.
    fraction, exponent = np.frexp(magnitude)
    e = exponent - 1 + EXPONENT_BIAS[role]
    m = np.floor((2 * fraction - 1) * 8).astype(np.int64)
    return ((negative << 7) | (8 * e + m)).astype(np.uint8)


def attention(query, key, value, mask=None, causal=False):
    q, k, v = (t.detach().cpu().double() for t in (query, key, value))
    group = q.shape[1] // k.shape[1]
    k = k.repeat_interleave(group, dim=1)
    v = v.repeat_interleave(group, dim=1)
    scores = q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1])
    if mask is not None:
        scores = scores + mask.detach().cpu().double()
    if causal:
        later = torch.ones(scores.shape[-2:], dtype=torch.bool).triu(1)
        scores = scores.masked_fill(later, -math.inf)
    return torch.softmax(scores, dim=-1) @ v


def row_error(out, expected):
    out, expected = out.detach().cpu().double(), expected.detach().cpu().double()
    difference = (out - expected).flatten(0, -2).norm(dim=-1)
    size = expected.flatten(0, -2).norm(dim=-1)
    return (difference / size).max().item() if difference.numel() else 0.0


def fp16_sum_bound(roundings, magnitude):
    return roundings * (2.0 ** -11 * magnitude + 2.0 ** -25)


def fp16_dot_bound(query, key):
    """For queries [..., 1, D] and keys [..., L, D] (heads broadcast): the rounding of the products and of the
    levels of the halving sum (one more level for the three-part fold of D = 96)."""
    q, k = query.detach().cpu().double(), key.detach().cpu().double()
    levels = math.ceil(math.log2(q.shape[-1])) + 1
    return fp16_sum_bound(levels + 1, q.abs() @ k.abs().transpose(-1, -2))


def fp16(values):
    """Values rounded to fp16, as float64."""
    return torch.from_numpy(round_to_float16(_numpy(values).astype(np.float64)))
