"""References of the RWKV operators, written from their recurrences with torch on the CPU. In float64 they are
the tests' references; run in float32 they are the CPU baseline of bench/rwkv/bench_rwkv.py (a loop over the
tokens, each step vectorised over the batch and the channels or heads).

    from oracle import rwkv

rwkv.v4(time_decay, time_first, key, value, num, den, maximum, dtype=torch.float64)
    -> (output [B, T, C], num, den, maximum), all of `dtype`
    key and value [B, T, C], time_decay (w) and time_first (u) [C], the state [B, C]. The state holds the
    numerator and denominator sums N = num·e^maximum and D = den·e^maximum; step t outputs
    (N + e^(u+k)·v) / (D + e^(u+k)) from the state before it, then N becomes e^w·N + e^k·v and D becomes
    e^w·D + e^k. Each step rescales by the larger exponent, so no exponential overflows.
rwkv.v5(time_decay, time_first, receptance, key, value, state, dtype=torch.float64) -> (output, state)
    receptance, key and value [B, H, T, 64] (any strides), time_decay (w) and time_first (u) [H, 64], the
    state [B, H, 64, 64] (row i: key channel, column l: value channel); output [B, T, H, 64]:
    out[b, t, h, l] = Σ_i r[i]·(u[i]·k[i]·v[l] + S[i, l]), then S[i, l] becomes k[i]·v[l] + w[i]·S[i, l].
rwkv.v5_magnitude(...) -> the same recurrence over absolute values: the size of the terms each output
    element sums, the scale of its rounding error.
rwkv.time_shift(hidden, shifted, mix, dtype=torch.float64) -> [n, B, T, C]
    out[m] = shifted + mix[m, 0] · (hidden − shifted), mix [n, k, C] read as its first n rows of C.
rwkv.time_shift_binary16(hidden, shifted, mix) -> (rounded product, fused) float64 [n, B, T, C]
    The blend of float16 data evaluated in binary16: the difference rounded, then the product and the
    sum each rounded, or product and sum fused into one rounding.
"""
import torch

from . import rounding


def v4(time_decay, time_first, key, value, num, den, maximum, dtype=torch.float64):
    w, u = time_decay.to(dtype), time_first.to(dtype)
    key, value = key.to(dtype), value.to(dtype)
    num, den, maximum = num.to(dtype), den.to(dtype), maximum.to(dtype)
    outputs = []
    for t in range(key.shape[1]):
        k, v = key[:, t], value[:, t]
        bonus = u + k
        top = torch.maximum(maximum, bonus)
        old, new = torch.exp(maximum - top), torch.exp(bonus - top)
        outputs.append((old * num + new * v) / (old * den + new))
        decayed = maximum + w
        top = torch.maximum(decayed, k)
        old, new = torch.exp(decayed - top), torch.exp(k - top)
        num, den, maximum = old * num + new * v, old * den + new, top
    output = torch.stack(outputs, dim=1) if outputs else key.new_empty(key.shape)
    return output, num, den, maximum


def v5(time_decay, time_first, receptance, key, value, state, dtype=torch.float64):
    w, u = time_decay.to(dtype), time_first.to(dtype)
    r, k, v = receptance.to(dtype), key.to(dtype), value.to(dtype)
    state = state.to(dtype).clone()
    outputs = []
    for t in range(key.shape[2]):
        kv = k[:, :, t, :, None] * v[:, :, t, None, :]  # [B, H, i, l]
        outputs.append(torch.einsum("bhi,bhil->bhl", r[:, :, t], u[None, :, :, None] * kv + state))
        state = kv + w[None, :, :, None] * state
    batch, heads, _, head_size = key.shape
    output = torch.stack(outputs, dim=1) if outputs else key.new_empty(batch, 0, heads, head_size, dtype=dtype)
    return output, state


def v5_magnitude(time_decay, time_first, receptance, key, value, state):
    return v5(time_decay.abs(), time_first.abs(), receptance.abs(), key.abs(), value.abs(), state.abs())


def time_shift(hidden, shifted, mix, dtype=torch.float64):
    n, channels = mix.shape[0], hidden.shape[2]
    rows = mix.reshape(-1)[:n * channels].reshape(n, 1, 1, channels).to(dtype)
    hidden, shifted = hidden.to(dtype), shifted.to(dtype)
    return shifted + rows * (hidden - shifted)


def time_shift_binary16(hidden, shifted, mix):
    n, channels = mix.shape[0], hidden.shape[2]
    rows = mix.reshape(-1)[:n * channels].reshape(n, 1, 1, channels).double().numpy()
    h, s = hidden.double().numpy(), shifted.double().numpy()
    difference = rounding.round_to_float16(h - s)
    product = rounding.round_to_float16(rows * difference)  # exact in float64, rounded once
    rounded_product = rounding.round_to_float16(s + product)
    fused = rounding.round_to_float16(s + rows * difference)
    return torch.from_numpy(rounded_product), torch.from_numpy(fused)
