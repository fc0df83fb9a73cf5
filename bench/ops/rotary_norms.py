"""Rotary embedding and norms against the float32 CPU expressions a user writes, in one process: 32 heads of 128
(hidden size 4096), 1 and 512 tokens, float16 and float32 XPU tensors. Prints one RATIO line per case (morvex
time / CPU time, lower is better).

    rotary_half_inplaced, apply_rotary_embedding_half_*   q * cos + rotate_half(q) * sin (slicing and cat)
    rotary_two_inplaced                                    the same on strided slices x[..., ::2], x[..., 1::2]
    fused_layer_norm                                       F.layer_norm
    fused_rms_norm, rms_norm                               x * rsqrt(mean(x^2) + eps) * w

The CPU side computes the angles, cosines and sines from inv_freq and the positions as the operators do (the
cached form takes them given). Query and key have 32 heads each. The CPU expression is timed with torch's own
thread count and with one thread, each alternating with morvex; the ratio is against the faster of the two (on
a loaded machine torch's threads can be slower than one).

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/ops/rotary_norms.py [--tokens 1,512] [--rounds 9]
"""
import argparse
import os
import sys

import torch
import torch.nn.functional as F

import morvex
import xpu_host

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ratios import alternating_medians, print_ratio  # noqa: E402

HEADS, HEAD_DIM = 32, 128
HIDDEN = HEADS * HEAD_DIM
EPS = 1e-6


def rotate_half(x):
    half = x.shape[-1] // 2
    return torch.cat((-x[..., half:], x[..., :half]), dim=-1)


def cpu_angles(inv_freq, positions):
    freqs = positions[..., None].float() * inv_freq  # [1, tokens, 64]
    return torch.cat((freqs, freqs), dim=-1)[:, None]  # [1, 1, tokens, 128]


def cpu_rotate_half(q, k, inv_freq, positions):
    emb = cpu_angles(inv_freq, positions)
    cos, sin = emb.cos(), emb.sin()
    return q * cos + rotate_half(q) * sin, k * cos + rotate_half(k) * sin


def cpu_every_two(q, k, inv_freq, positions):
    freqs = (positions[..., None].float() * inv_freq)[:, None]  # [1, 1, tokens, 64]
    cos, sin = freqs.cos(), freqs.sin()

    def rotate(x):
        even, odd = x[..., 0::2], x[..., 1::2]
        return torch.stack((even * cos - odd * sin, odd * cos + even * sin), dim=-1).flatten(-2)
    return rotate(q), rotate(k)


def cpu_rms_norm(x, weight):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS) * weight


def synchronized(call):
    def run():
        call()
        xpu_host.synchronize()
    return run


def cases(tokens, dtype):
    """(name, morvex call, CPU call) of every operator for `tokens` tokens of `dtype` XPU tensors."""
    generator = torch.Generator().manual_seed(tokens)
    q = torch.randn(1, HEADS, tokens, HEAD_DIM, generator=generator)
    k = torch.randn(1, HEADS, tokens, HEAD_DIM, generator=generator)
    positions = torch.arange(tokens)[None] + 1000
    inv_freq = 1.0 / (10000.0 ** (torch.arange(0, HEAD_DIM, 2).float() / HEAD_DIM))
    emb = cpu_angles(inv_freq, positions)
    sin_cache, cos_cache = emb.sin(), emb.cos()
    x = torch.randn(tokens, HIDDEN, generator=generator)
    weight, bias = torch.randn(HIDDEN, generator=generator), torch.randn(HIDDEN, generator=generator)

    def xpu(t):
        return t.to(dtype).to("xpu") if t.is_floating_point() else t.to("xpu")
    qx, kx, px, fx = xpu(q), xpu(k), xpu(positions), xpu(inv_freq)
    qo, ko = torch.empty_like(qx), torch.empty_like(kx)
    sx, cx = xpu(sin_cache), xpu(cos_cache)
    xx, wx, bx = xpu(x), xpu(weight), xpu(bias)
    return [
        ("rotary_half_inplaced", lambda: morvex.rotary_half_inplaced(fx, px, qx, kx),
         lambda: cpu_rotate_half(q, k, inv_freq, positions)),
        ("rotary_two_inplaced", lambda: morvex.rotary_two_inplaced(fx, px, qx, kx),
         lambda: cpu_every_two(q, k, inv_freq, positions)),
        ("apply_rotary_embedding_half_q_and_k",
         lambda: morvex.apply_rotary_embedding_half_q_and_k(qx, kx, px, qo, ko, 10000.0),
         lambda: cpu_rotate_half(q, k, inv_freq, positions)),
        ("apply_rotary_embedding_half_q_or_k",
         lambda: morvex.apply_rotary_embedding_half_q_or_k(qx, px, qo, False),
         lambda: cpu_rotate_half(q, q[:, :0], inv_freq, positions)),
        ("apply_rotary_embedding_half_q_and_k_cache_freq",
         lambda: morvex.apply_rotary_embedding_half_q_and_k_cache_freq(qx, kx, sx, cx, qo, ko),
         lambda: (q * cos_cache + rotate_half(q) * sin_cache, k * cos_cache + rotate_half(k) * sin_cache)),
        ("fused_layer_norm", lambda: morvex.fused_layer_norm(xx, (HIDDEN,), wx, bx, EPS),
         lambda: F.layer_norm(x, (HIDDEN,), weight, bias, EPS)),
        ("fused_rms_norm", lambda: morvex.fused_rms_norm(xx, (HIDDEN,), wx, None, EPS),
         lambda: cpu_rms_norm(x, weight)),
        ("rms_norm", lambda: morvex.rms_norm(wx, xx, EPS), lambda: cpu_rms_norm(x, weight)),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tokens", default="1,512", help="comma-separated token counts")
    parser.add_argument("--rounds", type=int, default=9)
    arguments = parser.parse_args()
    print(f"{HEADS} heads of {HEAD_DIM}, torch threads {torch.get_num_threads()}, "
          f"XPU_HOST_THREADS {os.environ.get('XPU_HOST_THREADS', 'all cores')}")
    threads = torch.get_num_threads()
    print(f"{'operator':<48} {'tokens':>6} {'dtype':>8} {'morvex ms':>10} {'cpu ms':>9} {'threads':>7} "
          f"{'ratio':>7}")
    for tokens in [int(t) for t in arguments.tokens.split(",")]:
        for dtype in (torch.float16, torch.float32):
            dtype_name = str(dtype).split(".")[1]
            for name, subject, baseline in cases(tokens, dtype):
                timings = []
                for cpu_threads in sorted({threads, 1}, reverse=True):
                    torch.set_num_threads(cpu_threads)
                    timings.append(alternating_medians(synchronized(subject), baseline, rounds=arguments.rounds)
                                   + (cpu_threads,))
                torch.set_num_threads(threads)
                measured, base, ratio, cpu_threads = max(timings, key=lambda timing: timing[2])
                print(f"{name:<48} {tokens:>6} {dtype_name:>8} {measured * 1e3:>10.3f} {base * 1e3:>9.3f} "
                      f"{cpu_threads:>7} {ratio:>7.2f}", flush=True)
                print_ratio(f"{name}, {tokens} tokens, {dtype_name}", measured,
                            f"float32 expression on cpu, {cpu_threads} threads", base, ratio, "morvex / cpu",
                            rows=tokens)


if __name__ == "__main__":
    main()
