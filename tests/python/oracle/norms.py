"""Layer norm and RMS norm over the last dimension, written from their definitions, exact in float64:

    layer norm  y = (x - mean(x)) / sqrt(var(x) + eps) * w + b     (var the population variance)
    RMS norm    y = x / sqrt(mean(x^2) + eps) * w + b

Inputs and results are float64 numpy arrays; weight and bias may be None.
"""
import numpy as np
import torch

from .rounding import round_to


def kernel_eps(eps):
    """eps as the fused norms use it, whatever the element type: the float32 nearest the float given."""
    return float(round_to([eps], torch.float32)[0])


def _scaled(z, weight, bias):
    if weight is not None:
        z = z * np.asarray(weight, dtype=np.float64)
    if bias is not None:
        z = z + np.asarray(bias, dtype=np.float64)
    return z


def layer_norm(x, eps, weight=None, bias=None):
    x = np.asarray(x, dtype=np.float64)
    mean = x.mean(axis=-1, keepdims=True)
    variance = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return _scaled((x - mean) / np.sqrt(variance + eps), weight, bias)


def rms_norm(x, eps, weight=None, bias=None):
    x = np.asarray(x, dtype=np.float64)
    return _scaled(x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps), weight, bias)
