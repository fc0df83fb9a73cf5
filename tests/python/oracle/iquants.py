"""The i-quant formats iq2_xxs and iq1_s: records of 256 weights built from table rows.

The grids are read from the project's copies under data/ (written by tools/gen_iq_tables.py).
Every value of these formats is exact in float32, so `dequantize` is exact and `out_dtype`
rounds it once.
"""
import os

import numpy as np
import torch

from . import common
from .kquants import BLOCK, _factors, _half_bytes, _half_field, _random_factors, _records
from .rounding import round_to

_DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def _read_table(name, dtype):
    with open(os.path.join(_DATA, name + ".txt")) as table:
        return np.array([int(line, 16) for line in table if line.strip() and not line.startswith("#")],
                        dtype=dtype)


# iq2_xxs: row = grid index, byte j (little-endian) = magnitude of weight j of a run of eight.
IQ2XXS_GRID = _read_table("iq2xxs_grid", np.uint64)
# Entry i: the 7-bit sign index i, with bit 7 set when i has an odd number of set bits.
KSIGNS_IQ2XS = np.array([i | ((bin(i).count("1") & 1) << 7) for i in range(128)], dtype=np.uint8)
KMASK_IQ2XS = np.array([1 << j for j in range(8)], dtype=np.uint8)
# iq1_s: value + 1 of weight j in the low nibble of byte j and of weight j + 4 in its high nibble.
IQ1S_GRID = _read_table("iq1s_grid", np.uint32)

assert IQ2XXS_GRID.size == 256 and IQ1S_GRID.size == 2048


def iq2xxs_magnitudes(grid_index):
    """[..., 8] magnitudes of the runs named by `grid_index`."""
    rows = IQ2XXS_GRID[np.asarray(grid_index, dtype=np.int64)]
    return ((rows[..., None] >> (8 * np.arange(8, dtype=np.uint64))) & np.uint64(0xFF)).astype(np.int64)


def iq2xxs_signs(sign_index):
    """[..., 8] signs (+1 / -1) of the runs named by the 7-bit `sign_index`."""
    signs = KSIGNS_IQ2XS[np.asarray(sign_index, dtype=np.int64)]
    return np.where((signs[..., None] & KMASK_IQ2XS) != 0, -1, 1)


def iq1s_values(grid_index):
    """[..., 8] grid values (-1, 0, +1) of the groups named by the 11-bit `grid_index`."""
    entry = IQ1S_GRID[np.asarray(grid_index, dtype=np.int64)].astype(np.int64)[..., None]
    shifts = np.array([0, 8, 16, 24, 4, 12, 20, 28])
    return ((entry >> shifts) & 15) - 1


def _shape_from_runs(grid_indices):
    """[n, k] of a weight given its per-run field [n, k/8]."""
    shape = common.to_numpy(grid_indices).shape
    if len(shape) != 2:
        raise ValueError(f"grid indices must be a matrix [n, k/8], got shape {shape}")
    n, k = shape[0], 8 * shape[1]
    common.block_count(n, k, BLOCK)
    return n, k


def _values(values, n, k, out_dtype):
    return torch.from_numpy(np.asarray(round_to(values, out_dtype), dtype=np.float64).reshape(n, k).copy())


# ---------------------------------------------------------------- iq2_xxs

def pack_iq2_xxs(grid_indices, sign_indices, group_scales, d):
    """iq2_xxs from a grid index (0..255) and a sign index (0..127) per run of 8 weights
    [n, k/8], a 4-bit scale ls per 32 weights [n, k/32] and an fp16 d per 256 weights
    [n, k/256]. Weight j of a run is d·(ls + 0.5)·0.25 · magnitude_j · sign_j.

    Record (66 bytes): d at 0, then 8 groups of 8 bytes from byte 2: the grid indices of runs
    0-3, then a little-endian 32-bit word with the sign index of run l at bits 7l..7l+6 and
    ls at bits 28-31.
    """
    n, k = _shape_from_runs(grid_indices)
    nb = common.block_count(n, k, BLOCK)
    grid = common.per_run_field("grid_indices", grid_indices, n, k, 8, 0, 255).reshape(nb, 8, 4)
    signs = common.per_run_field("sign_indices", sign_indices, n, k, 8, 0, 127).reshape(nb, 8, 4)
    scale = common.per_run_field("group_scales", group_scales, n, k, 32, 0, 15).reshape(nb, 8)
    control = (signs << (7 * np.arange(4))).sum(axis=2) | (scale << 28)
    groups = np.concatenate([grid, common.little_endian_bytes(control.astype(np.uint32), np.uint32)
                             .reshape(nb, 8, 4).astype(np.int64)], axis=2)
    records = np.concatenate([_half_bytes(_factors("d", d, n, k)), groups.reshape(nb, 64)], axis=1)
    return common.to_tensor(records.astype(np.uint8))


def unpack_iq2_xxs(packed, n, k):
    """iq2_xxs -> (grid indices uint8 [n, k/8], sign indices uint8 [n, k/8], group scales
    uint8 [n, k/32], d float16 [n, k/256])."""
    records = _records(packed, n, k, 66, "iq2_xxs weight")
    groups = records[:, 2:].reshape(-1, 8, 8)
    control = groups[:, :, 4] | (groups[:, :, 5] << 8) | (groups[:, :, 6] << 16) | (groups[:, :, 7] << 24)
    signs = (control[:, :, None] >> (7 * np.arange(4))) & 127
    return (common.field_tensor(groups[:, :, :4], n, k, 8, np.uint8),
            common.field_tensor(signs, n, k, 8, np.uint8),
            common.field_tensor(control >> 28, n, k, 32, np.uint8),
            common.field_tensor(_half_field(records, 0), n, k, BLOCK))


def dequantize_iq2_xxs(packed, n, k, scale_dtype=None, out_dtype=None):
    grid, signs, scales, d = unpack_iq2_xxs(packed, n, k)
    d = round_to(d.numpy().astype(np.float64).reshape(-1, 1, 1), scale_dtype)
    group_scale = d * (scales.numpy().astype(np.float64).reshape(-1, 8, 1) + 0.5) * 0.25
    runs = iq2xxs_magnitudes(grid.numpy().reshape(-1, 32)) * iq2xxs_signs(signs.numpy().reshape(-1, 32))
    return _values(group_scale * runs.reshape(-1, 8, 32), n, k, out_dtype)


def random_iq2_xxs(n, k, rng):
    nb = common.block_count(n, k, BLOCK)
    return pack_iq2_xxs(rng.integers(0, 256, size=(n, k // 8)), rng.integers(0, 128, size=(n, k // 8)),
                        rng.integers(0, 16, size=nb * 8), _random_factors(rng, nb, 1 / 1024, 1 / 256))


# ---------------------------------------------------------------- iq1_s

def pack_iq1_s(grid_indices, sub_block_scales, delta_signs, d):
    """iq1_s from an 11-bit grid index per group of 8 weights [n, k/8], a 3-bit scale s and a
    delta sign bit per 32 weights [n, k/32] and an fp16 d per 256 weights [n, k/256].
    Weight j of a group is d·(2s + 1)·(g_j + delta), g_j = the grid value (-1, 0, 1) + 1 as
    the grid stores it, and delta -1.125 when the sign bit is set, else -0.875.

    Record (50 bytes): d at 0, qs[32] at 2 (low 8 bits of the index of group l of sub-block
    ib at byte 4·ib + l), qh[8] little-endian 16-bit words at 34 (word ib: the high 3 bits
    of group l's index at bits 3l..3l+2, s at bits 12-14, the delta sign at bit 15).
    """
    n, k = _shape_from_runs(grid_indices)
    nb = common.block_count(n, k, BLOCK)
    index = common.per_run_field("grid_indices", grid_indices, n, k, 8, 0, 2047).reshape(nb, 8, 4)
    scale = common.per_run_field("sub_block_scales", sub_block_scales, n, k, 32, 0, 7).reshape(nb, 8)
    sign = common.per_run_field("delta_signs", delta_signs, n, k, 32, 0, 1).reshape(nb, 8)
    qh = ((index >> 8) << (3 * np.arange(4))).sum(axis=2) | (scale << 12) | (sign << 15)
    records = np.concatenate([
        _half_bytes(_factors("d", d, n, k)), (index & 0xFF).reshape(nb, 32),
        common.little_endian_bytes(qh.astype(np.uint16), np.uint16).reshape(nb, 16).astype(np.int64)], axis=1)
    return common.to_tensor(records.astype(np.uint8))


def unpack_iq1_s(packed, n, k):
    """iq1_s -> (grid indices int64 [n, k/8], sub-block scales uint8 [n, k/32], delta signs
    uint8 [n, k/32], d float16 [n, k/256])."""
    records = _records(packed, n, k, 50, "iq1_s weight")
    qh = records[:, 34:50:2] | (records[:, 35:50:2] << 8)
    index = records[:, 2:34].reshape(-1, 8, 4) | (((qh[:, :, None] >> (3 * np.arange(4))) & 7) << 8)
    return (common.field_tensor(index, n, k, 8), common.field_tensor((qh >> 12) & 7, n, k, 32, np.uint8),
            common.field_tensor(qh >> 15, n, k, 32, np.uint8), common.field_tensor(_half_field(records, 0), n, k, BLOCK))


def dequantize_iq1_s(packed, n, k, scale_dtype=None, out_dtype=None):
    index, scales, signs, d = unpack_iq1_s(packed, n, k)
    d = round_to(d.numpy().astype(np.float64).reshape(-1, 1), scale_dtype)
    dl = d * (2.0 * scales.numpy().astype(np.float64).reshape(-1, 8) + 1.0)
    delta = np.where(signs.numpy().reshape(-1, 8) != 0, -1.125, -0.875)
    groups = iq1s_values(index.numpy().reshape(-1, 8, 4)).reshape(-1, 8, 32)
    # The stored nibble g = grid value + 1 enters as dl·(g + delta).
    return _values(dl[:, :, None] * (groups + 1 + delta[:, :, None]), n, k, out_dtype)


def random_iq1_s(n, k, rng):
    nb = common.block_count(n, k, BLOCK)
    return pack_iq1_s(rng.integers(0, 2048, size=(n, k // 8)), rng.integers(0, 8, size=nb * 8),
                      rng.integers(0, 2, size=nb * 8), _random_factors(rng, nb, 1 / 256, 1 / 32))
