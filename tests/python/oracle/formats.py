"""The packed weight formats: code tables, packers, unpackers and exact dequantisation.

See the package docstring for the API and the rounding options.
"""
import numpy as np

from . import iquants, kquants, planar, q5
from .planar import (
    FP4_MAGNITUDES, FP4_VALUES, NF3_TABLE, NF4_TABLE,
    decode_fp4, decode_fp6, decode_fp8_e4m3, decode_fp8_e5m2,
    pack_q4_0, unpack_q4_0, pack_q4_1, unpack_q4_1, pack_q8_0, unpack_q8_0,
    pack_fp4, unpack_fp4, pack_fp8_e5m2, unpack_fp8_e5m2, pack_fp8_e4m3, unpack_fp8_e4m3,
    pack_nf4, unpack_nf4, pack_nf3, unpack_nf3, pack_fp6, unpack_fp6,
)
from .q5 import pack_q5_0, unpack_q5_0, pack_q5_1, unpack_q5_1
from .kquants import (
    pack_q2_k, unpack_q2_k, pack_q4_k, unpack_q4_k, pack_q5_k, unpack_q5_k, pack_q6_k, unpack_q6_k,
    pack_scales_and_mins, unpack_scales_and_mins,
)
from .iquants import (
    IQ1S_GRID, IQ2XXS_GRID, KMASK_IQ2XS, KSIGNS_IQ2XS, iq1s_values, iq2xxs_magnitudes, iq2xxs_signs,
    pack_iq1_s, unpack_iq1_s, pack_iq2_xxs, unpack_iq2_xxs,
)
from .q8_1 import ONE_OVER_127, dequantize_q8_1, quantize_q8_1, unpack_q8_1
from .rounding import round_to

# The module's own tables and functions, then the format helpers it re-exports.
__all__ = [
    "QTYPE", "QTYPE_NAME", "BLOCK_ELEMS", "BLOCK_BYTES", "packed_size", "dequantize", "random_weight",
    "FP4_MAGNITUDES", "FP4_VALUES", "NF3_TABLE", "NF4_TABLE", "decode_fp4", "decode_fp6", "decode_fp8_e4m3",
    "decode_fp8_e5m2", "pack_q4_0", "unpack_q4_0", "pack_q4_1", "unpack_q4_1", "pack_q8_0", "unpack_q8_0", "pack_fp4",
    "unpack_fp4", "pack_fp8_e5m2", "unpack_fp8_e5m2", "pack_fp8_e4m3", "unpack_fp8_e4m3", "pack_nf4", "unpack_nf4",
    "pack_nf3", "unpack_nf3", "pack_fp6", "unpack_fp6", "pack_q5_0", "unpack_q5_0", "pack_q5_1", "unpack_q5_1",
    "pack_q2_k", "unpack_q2_k", "pack_q4_k", "unpack_q4_k", "pack_q5_k", "unpack_q5_k", "pack_q6_k", "unpack_q6_k",
    "pack_scales_and_mins", "unpack_scales_and_mins", "IQ1S_GRID", "IQ2XXS_GRID", "KMASK_IQ2XS", "KSIGNS_IQ2XS",
    "iq1s_values", "iq2xxs_magnitudes", "iq2xxs_signs", "pack_iq1_s", "unpack_iq1_s", "pack_iq2_xxs", "unpack_iq2_xxs",
    "ONE_OVER_127", "dequantize_q8_1", "quantize_q8_1", "unpack_q8_1", "round_to",
]

QTYPE = {
    "q4_0": 2, "q4_1": 3, "q5_0": 6, "q5_1": 7, "q8_0": 8, "nf4": 10, "nf3": 11,
    "fp8_e4m3": 15, "fp4": 16, "fp8_e5m2": 19, "iq2_xxs": 21, "q2_k": 23, "iq1_s": 24,
    "q6_k": 26, "q4_k": 27, "q5_k": 28, "fp6": 29,
}
QTYPE_NAME = {code: name for name, code in QTYPE.items()}

# Elements and bytes per block for every code of the size tables (0 for codes without a
# size); 9, 22 and 25 have sizes but no format.
BLOCK_ELEMS = {code: 0 for code in range(32)}
BLOCK_BYTES = {code: 0 for code in range(30)}
for _code, _elems, _bytes in [
        (2, 64, 34), (3, 64, 36), (6, 64, 44), (7, 64, 44), (8, 64, 68), (9, 32, 36),
        (10, 64, 34), (11, 64, 26), (15, 64, 68), (16, 64, 34), (19, 64, 68),
        (21, 256, 66), (22, 256, 74), (23, 256, 84), (24, 256, 50), (25, 256, 56),
        (26, 256, 210), (27, 256, 144), (28, 256, 176), (29, 64, 50)]:
    BLOCK_ELEMS[_code] = _elems
    BLOCK_BYTES[_code] = _bytes

_MODULES = {"q5_0": q5, "q5_1": q5, "iq2_xxs": iquants, "iq1_s": iquants}
for _name in ["q2_k", "q4_k", "q5_k", "q6_k"]:
    _MODULES[_name] = kquants
for _name in ["q4_0", "q4_1", "q8_0", "fp4", "fp8_e5m2", "fp8_e4m3", "nf4", "nf3", "fp6"]:
    _MODULES[_name] = planar

# name -> (dequantize, random) of every format the oracle serves
_FORMATS = {
    name: (getattr(module, "dequantize_" + name), getattr(module, "random_" + name))
    for name, module in _MODULES.items()}


def _format(qtype):
    name = QTYPE_NAME.get(qtype, qtype) if isinstance(qtype, int) else qtype
    if name not in _FORMATS:
        raise ValueError(f"no oracle for qtype {qtype!r}")
    return _FORMATS[name]


def packed_size(qtype, n, k):
    """Bytes of a packed [n, k] weight."""
    code = QTYPE[qtype] if isinstance(qtype, str) else qtype
    if BLOCK_ELEMS[code] == 0 or k % BLOCK_ELEMS[code]:
        raise ValueError(f"k = {k} does not hold whole blocks of qtype {qtype}")
    return n * k // BLOCK_ELEMS[code] * BLOCK_BYTES[code]


def dequantize(qtype, packed, n, k, *, scale_dtype=None, out_dtype=None, **format_options):
    """The [n, k] weight as a torch.float64 tensor; qtype is a code or a name.

    Without options every value is exact. `scale_dtype` rounds each stored scale, offset and
    code-book value to that type before use; `out_dtype` rounds each product and each sum of
    the value formula to that type, in the order the formula forms them. `format_options` go to
    the format's own dequantiser (fp8_e5m2: block_scales=True applies the stored scales).
    """
    return _format(qtype)[0](packed, n, k, scale_dtype=scale_dtype, out_dtype=out_dtype, **format_options)


def random_weight(qtype, n, k, seed=0):
    """A random packed [n, k] weight (torch.uint8, 1-D): random codes without NaN or
    infinity, block scales of a size that keeps values within about ±1."""
    return _format(qtype)[1](n, k, np.random.default_rng(seed))
