"""Rotary position embedding, written from its definition: pair i of a head vector turns by the angle a_i,

    new x1 = x1 cos a - x2 sin a,    new x2 = x2 cos a + x1 sin a,

with x1, x2 the two elements of the pair: elements i and i + hd/2 (rotate-half) or 2i and 2i + 1 (every-two).
Every function takes and returns float64 numpy arrays. The angles are formed in float32 as the kernels form
them, their sine and cosine are exact (float64) functions of those float32 angles.
"""
import numpy as np
import torch

from .rounding import round_to, round_to_float32

PAIRINGS = ("half", "every_two")


def _positions_as_float32(positions):
    # int64 -> float32, rounding to nearest even (positions above 2^24 lose their low bits).
    return np.asarray(positions, dtype=np.int64).astype(np.float32).astype(np.float64)


def inplace_angles(inv_freq, positions):
    """[..., hd/2] angles float32(inv_freq[i] * float32(position)) for positions of any shape."""
    frequencies = round_to_float32(inv_freq)
    return round_to_float32(_positions_as_float32(positions)[..., None] * frequencies)


def rope_ratio(head_dim, rope_base=None):
    """The float32 frequency ratio: rope_base^(-2/hd) with the exponent -2.0f/hd in float32, or, without a
    rope base, 2^(-26.575424f/hd) (the fixed base 10000)."""
    if rope_base is None:
        exponent = round_to_float32(round_to_float32(-26.575424) / head_dim)
        return float(round_to_float32(2.0 ** exponent))
    exponent = round_to_float32(-2.0 / head_dim)
    return float(round_to_float32(float(round_to_float32(rope_base)) ** exponent))


def ratio_angles(ratio, head_dim, positions):
    """[..., hd/2] angles float32(float32(ratio^i) * float32(position))."""
    frequencies = round_to_float32(np.float64(ratio) ** np.arange(head_dim // 2, dtype=np.float64))
    return round_to_float32(_positions_as_float32(positions)[..., None] * frequencies)


def split_pairs(x, pairing):
    """The two elements of every pair, [..., hd/2] each."""
    half = x.shape[-1] // 2
    if pairing == "half":
        return x[..., :half], x[..., half:]
    return x[..., 0::2], x[..., 1::2]


def join_pairs(first, second, pairing):
    out = np.empty(first.shape[:-1] + (2 * first.shape[-1],), dtype=np.float64)
    if pairing == "half":
        out[..., :first.shape[-1]], out[..., first.shape[-1]:] = first, second
    else:
        out[..., 0::2], out[..., 1::2] = first, second
    return out


def rotate(x, cosine, sine, pairing="half", arithmetic=None):
    """Rotates the pairs of x ([..., hd]) by cosine and sine ([..., hd/2], broadcast). arithmetic=None is exact;
    torch.float16 rounds cosine and sine to half first and then every product, the difference and the sum
    (the in-place kernels' half rows)."""
    x1, x2 = split_pairs(np.asarray(x, dtype=np.float64), pairing)
    if arithmetic is None:
        return join_pairs(x1 * cosine - x2 * sine, x2 * cosine + x1 * sine, pairing)
    c, s = round_to(cosine, arithmetic), round_to(sine, arithmetic)

    def r(values):
        return round_to(values, arithmetic)
    return join_pairs(r(r(x1 * c) - r(x2 * s)), r(r(x2 * c) + r(x1 * s)), pairing)


def rotary_inplace(x, inv_freq, positions, pairing, half_rows=False):
    """In-place operators: x [bsz, heads, seq_len, hd], positions [bsz, seq_len]. Float rows exact; half rows
    (half_rows=True) in the half chain."""
    angles = inplace_angles(inv_freq, positions)[:, None, :, :]
    return rotate(x, np.cos(angles), np.sin(angles), pairing, torch.float16 if half_rows else None)


def rotary_positions(x, positions, ratio, backward=False):
    """Position-id operators, exact from float32 inputs: x [bsz, heads, seq_len, hd], positions [bsz', seq_len];
    the rotate-half pairing; backward turns by the opposite angles."""
    head_dim = x.shape[-1]
    bsz = x.shape[0]
    angles = ratio_angles(ratio, head_dim, np.asarray(positions)[:bsz])[:, None, :, :]
    sine = -np.sin(angles) if backward else np.sin(angles)
    return rotate(round_to_float32(x), np.cos(angles), sine, "half")


def rotary_cached(x, sin_cache, cos_cache):
    """Cached sine and cosine, exact from float32 inputs: pair i takes element i of the broadcast cache rows."""
    half = x.shape[-1] // 2
    sine = round_to_float32(sin_cache)[..., :half]
    cosine = round_to_float32(cos_cache)[..., :half]
    return rotate(round_to_float32(x), cosine, sine, "half")
