"""fp16 references of the batch forward kernels' arithmetic orders.

Both take the input x [m, k] (any float dtype; rounded to fp16 first, as the kernels round it when they
read it) and the decoded fp16 weights w [n, k] (exactly the fp16 values the kernels multiply by: the
format's value formed with fp16 products, see formats.dequantize with out_dtype=torch.float16), and return
the fp16 results [m, n] as float64. Every product and every sum is formed exactly in float64 and rounded
once to fp16 (exact: a product of two fp16 values has at most 22 significant bits, a sum of two at most
51), so the result is the one fp16 rounding per operation of the kernels.

    few_row(x, w)   lane e of row r sums x[r, c]·w[n, c] over the columns c ≡ e (mod 64) in increasing c,
                    then the 64 lanes fold by halving (lane i + lane i + 32, then 16, 8, 4, 2, 1)
    generic(x, w)   each step of 256 columns: the 256 products fold by halving (lane i + lane i + 128, ...,
                    down to one), and the row's sum adds the steps in increasing order from +0

Columns beyond the last whole block (few_row) or step (generic) are not read.
"""
import numpy as np
import torch

from .rounding import round_to_float16


def _as_float16_values(values):
    array = values.detach().cpu().double().numpy() if isinstance(values, torch.Tensor) else np.asarray(values)
    return round_to_float16(np.asarray(array, dtype=np.float64))


def _products(x, w, columns):
    """fp16(x[r, c] · w[n, c]) for the first `columns` columns: [m, n, columns]."""
    x16 = _as_float16_values(x)[:, :columns]
    w16 = _as_float16_values(w)[:, :columns]
    return round_to_float16(x16[:, None, :] * w16[None, :, :])


def _fold(values):
    """Halving fold of the last axis (a power of two), every add rounded to fp16."""
    while values.shape[-1] > 1:
        half = values.shape[-1] // 2
        values = round_to_float16(values[..., :half] + values[..., half:])
    return values[..., 0]


def few_row(x, w):
    k = x.shape[1]
    blocks = k // 64
    products = _products(x, w, 64 * blocks).reshape(x.shape[0], w.shape[0], blocks, 64)
    lanes = np.zeros(products.shape[:2] + (64,))
    for block in range(blocks):
        lanes = round_to_float16(lanes + products[:, :, block, :])
    return _fold(lanes)


def generic(x, w):
    k = x.shape[1]
    steps = k // 256
    products = _products(x, w, 256 * steps).reshape(x.shape[0], w.shape[0], steps, 256)
    sums = np.zeros(products.shape[:2])
    for step in range(steps):
        sums = round_to_float16(sums + _fold(products[:, :, step, :]))
    return sums
