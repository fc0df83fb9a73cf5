"""Shared helpers of the format packers: argument conversion, size checks, byte views."""
import numpy as np
import torch


def to_numpy(values, dtype=None):
    if isinstance(values, torch.Tensor):
        values = values.detach().cpu()
        if values.dtype == torch.bfloat16:
            values = values.float()
        values = values.numpy()
    array = np.asarray(values)
    return array if dtype is None else array.astype(dtype)


def packed_bytes(packed):
    """The packed weight as a flat numpy uint8 array."""
    array = to_numpy(packed)
    if array.dtype != np.uint8:
        raise TypeError(f"packed weight must be uint8, got {array.dtype}")
    return array.reshape(-1)


def to_tensor(array):
    return torch.from_numpy(np.ascontiguousarray(array).reshape(-1).astype(np.uint8).copy())


def check_shape(name, array, shape):
    if tuple(array.shape) != tuple(shape):
        raise ValueError(f"{name} must have shape {tuple(shape)}, got {tuple(array.shape)}")


def check_integer_range(name, array, low, high):
    if array.size and (array.min() < low or array.max() > high):
        raise ValueError(f"{name} must lie in [{low}, {high}]")


def check_blocks(n, k, block_elems):
    if n < 0 or k <= 0 or k % block_elems:
        raise ValueError(f"k = {k} must be a positive multiple of {block_elems}")
    return n * k // block_elems


def check_length(packed, expected, what):
    if packed.size < expected:
        raise ValueError(f"{what} needs {expected} bytes, got {packed.size}")


def float16_storage(values):
    """Scales stored as IEEE half: a float16 tensor keeps its bits, anything else is rounded."""
    if isinstance(values, torch.Tensor) and values.dtype == torch.float16:
        return values.detach().cpu().numpy().astype(np.float16)
    with np.errstate(over="ignore"):
        return to_numpy(values, np.float64).astype(np.float16)


def float32_storage(values):
    if isinstance(values, torch.Tensor) and values.dtype == torch.float32:
        return values.detach().cpu().numpy().astype(np.float32)
    return to_numpy(values, np.float64).astype(np.float32)


def little_endian_bytes(array, dtype):
    """The little-endian bytes of `array` stored as `dtype`, one row of bytes per element row."""
    return np.ascontiguousarray(array.astype(np.dtype(dtype).newbyteorder("<"))).view(np.uint8)


def read_little_endian(raw, dtype):
    return np.ascontiguousarray(raw).view(np.dtype(dtype).newbyteorder("<")).astype(dtype)


def split_nibbles_planar(code_bytes):
    """[blocks, 32] bytes -> [blocks, 64] codes: byte j holds element j low, element j + 32 high."""
    return np.concatenate([code_bytes & 0x0F, code_bytes >> 4], axis=1)


def join_nibbles_planar(codes):
    """[blocks, 64] codes -> [blocks, 32] bytes, the inverse of `split_nibbles_planar`."""
    return (codes[:, :32] | (codes[:, 32:] << 4)).astype(np.uint8)


def block_count(n, k, block_elems):
    """Blocks of an [n, k] weight whose blocks run over the flat element order."""
    if n < 0 or k <= 0 or (n * k) % block_elems:
        raise ValueError(f"an [{n}, {k}] weight does not hold whole blocks of {block_elems}")
    return n * k // block_elems


def matrix_shape(codes, block_elems):
    shape = to_numpy(codes).shape
    if len(shape) != 2:
        raise ValueError(f"codes must be a matrix [n, k], got shape {shape}")
    block_count(shape[0], shape[1], block_elems)
    return shape


def per_run_shape(n, k, run_elems):
    """Shape of a field with one value per run of `run_elems` elements: [n, k / run_elems]
    when rows hold whole runs, else one value per run in flat order."""
    return (n, k // run_elems) if k % run_elems == 0 else (n * k // run_elems,)


def per_run_field(name, values, n, k, run_elems, low=None, high=None):
    """An integer field with one value per run, as an int64 array [runs]."""
    array = to_numpy(values).astype(np.int64).reshape(-1)
    if array.size != n * k // run_elems:
        raise ValueError(f"{name} must hold {n * k // run_elems} values, got {array.size}")
    if low is not None:
        check_integer_range(name, array, low, high)
    return array


def field_tensor(array, n, k, run_elems, dtype=None):
    array = np.ascontiguousarray(array).reshape(per_run_shape(n, k, run_elems))
    return torch.from_numpy((array if dtype is None else array.astype(dtype)).copy())
