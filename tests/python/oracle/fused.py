"""References of the fused operators, in float64 on the CPU: the weights as the fused readers take them and
the gated activations of the fused MLP (the fused QKV projection's rotation is oracle.rotary's).

    from oracle import fused

    fused.fused_weight(qtype, packed, n, k, scale_dtype=None) -> float64 [n, k]
    fused.term_magnitudes(qtype, packed, n, k) -> float64 [n, k]: |weight|, or for q2_k the magnitudes of
        its two terms |d·scale·q| + |dmin·min|, which a kernel forms apart (a bound on its rounding)
    fused.silu(g), fused.gelu_tanh(g) -> float64, from their definitions
    fused.activation(act) -> the activation of code `act`: 0 SiLU, any other code the tanh GELU
"""
import numpy as np
import torch

from . import formats as fmt
from . import planar

# The float32 constants of the tanh approximation of GELU: the float nearest sqrt(2/pi), and 0.044715.
GELU_SCALE = float(np.float32(0.7978846))
GELU_CUBIC = float(np.float32(0.044715))


def fused_weight(qtype, packed, n, k, scale_dtype=None):
    """The [n, k] weight as the fused kernels read it. fp8_e5m2 is the plain E5M2 value (fp16 bits
    code << 8) times its block's float32 scale; every other format is its own value. `scale_dtype`
    rounds the stored scales to that type first, as the 16-bit kernels do."""
    name = fmt.QTYPE_NAME.get(qtype, qtype) if isinstance(qtype, int) else qtype
    if name != "fp8_e5m2":
        return fmt.dequantize(name, packed, n, k, scale_dtype=scale_dtype)
    codes, scales = fmt.unpack_fp8_e5m2(packed, n, k)
    values = fmt.decode_fp8_e5m2(codes.numpy(), low_byte=0).reshape(-1, planar.BLOCK)
    scale = fmt.round_to(scales.numpy().astype(np.float64).reshape(-1, 1), scale_dtype)
    return torch.from_numpy((values * scale).reshape(n, k))


def term_magnitudes(qtype, packed, n, k):
    name = fmt.QTYPE_NAME.get(qtype, qtype) if isinstance(qtype, int) else qtype
    if name != "q2_k":
        return fused_weight(name, packed, n, k).abs()
    codes, scales, mins, d, dmin = fmt.unpack_q2_k(packed, n, k)
    per_run = lambda field: field.double().repeat_interleave(16, dim=1)  # noqa: E731
    per_block = lambda field: field.double().repeat_interleave(256, dim=1)  # noqa: E731
    return (per_block(d) * per_run(scales) * codes.double()).abs() + (per_block(dmin) * per_run(mins)).abs()


def silu(g):
    g = np.asarray(g, dtype=np.float64)
    with np.errstate(over="ignore"):
        return g / (1.0 + np.exp(-g))


def gelu_tanh(g):
    g = np.asarray(g, dtype=np.float64)
    return 0.5 * g * (1.0 + np.tanh(GELU_SCALE * (g + GELU_CUBIC * g ** 3)))


def activation(act):
    return silu if act == 0 else gelu_tanh
