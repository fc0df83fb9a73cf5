"""The fused QKV projection of one token (forward_qkv: hidden 4096, n_q 4096, n_k = n_v 1024, head_size 128,
float16) against two baselines measured alternately in the same process:

(a) the unfused road on the same device: three one-row forward_new calls, then the rotation and the cache
    writes in torch (timing only: forward_new decodes fp8_e5m2 otherwise than the fused readers);
(b) torch.nn.functional.linear on the CPU over the dequantised float32 weights (one product over the three
    weights stacked), then the rotation and the cache writes, in float32.

Prints one RATIO line per format and baseline (fused / baseline, lower is better). The GPU class is the one
the device presents (XPU_HOST_DEVICE_NAME); --gpu-kind labels the lines.

    PYTHONPATH=<build>/python XPU_HOST_DEVICE_NAME="Host XPU (UHD class)" \
        /usr/bin/python3 bench/fused_qkv.py --gpu-kind 5
"""
import argparse
import os
import sys

import torch

BENCH_DIRECTORY = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIRECTORY)
sys.path.insert(0, os.path.join(BENCH_DIRECTORY, "..", "tests", "python"))
import morvex  # noqa: E402
import xpu_host  # noqa: E402
from oracle import formats as fmt  # noqa: E402
from oracle import fused, rotary  # noqa: E402
from ratios import alternating_medians, alternating_medians_at_fastest_threads, print_ratio  # noqa: E402

# (format, qtype of the query and key weights, qtype of the value weight)
FORMATS = [("q4_0", 2, 2), ("fp4", 16, 16), ("fp8_e5m2", 19, 19), ("fp6", 29, 29), ("iq2_xxs", 21, 23)]
HIDDEN, N_Q, N_KV, HEAD_SIZE = 4096, 4096, 1024, 128
POSITIONS, KV_SEQ_LEN, POSITION, ROPE_BASE = 64, 63, 63, 10000.0


def rotate_half(rows, cosine, sine):
    """rows [heads, head_size]: element i turned with element i + head_size/2."""
    first, second = rows[:, :HEAD_SIZE // 2], rows[:, HEAD_SIZE // 2:]
    return torch.cat([first * cosine - second * sine, second * cosine + first * sine], dim=1)


def angles(device, dtype):
    angle = torch.from_numpy(rotary.ratio_angles(rotary.rope_ratio(HEAD_SIZE, ROPE_BASE), HEAD_SIZE, POSITION))
    angle = angle.float().to(device)
    return angle.cos().to(dtype), angle.sin().to(dtype)


def measure(name, qtype, vtype, gpu_kind):
    value_name = fmt.QTYPE_NAME[vtype]
    packed = [fmt.random_weight(name, N_Q, HIDDEN, 1), fmt.random_weight(name, N_KV, HIDDEN, 2),
              fmt.random_weight(value_name, N_KV, HIDDEN, 3)]
    x = torch.randn(1, HIDDEN, generator=torch.Generator().manual_seed(4))
    x_xpu, weights = x.half().to("xpu"), [w.to("xpu") for w in packed]
    positions = torch.tensor([POSITION], dtype=torch.int64, device="xpu")
    caches = [torch.zeros(1, N_KV // HEAD_SIZE, POSITIONS + 1, HEAD_SIZE, dtype=torch.float16,
                          device="xpu")[:, :, :POSITIONS] for _ in range(2)]

    def run_fused():
        morvex.forward_qkv(x_xpu, *weights, positions, *caches, qtype, vtype, KV_SEQ_LEN, HEAD_SIZE)
        xpu_host.synchronize()

    cosine, sine = angles("xpu", torch.float16)

    def run_unfused():
        q = morvex.forward_new(x_xpu, weights[0], qtype, 0).view(-1, HEAD_SIZE)
        k = morvex.forward_new(x_xpu, weights[1], qtype, 0).view(-1, HEAD_SIZE)
        v = morvex.forward_new(x_xpu, weights[2], vtype, 0).view(-1, HEAD_SIZE)
        rotate_half(q, cosine, sine)
        caches[0][0, :, KV_SEQ_LEN] = rotate_half(k, cosine, sine)
        caches[1][0, :, KV_SEQ_LEN] = v
        xpu_host.synchronize()

    stacked = torch.cat([fused.fused_weight(qtype if c < 2 else vtype, w, rows, HIDDEN).float()
                         for c, (w, rows) in enumerate(zip(packed, (N_Q, N_KV, N_KV)))])
    cpu_caches = [torch.zeros(1, N_KV // HEAD_SIZE, POSITIONS + 1, HEAD_SIZE) for _ in range(2)]
    cpu_cosine, cpu_sine = angles("cpu", torch.float32)

    def run_cpu():
        q, k, v = torch.nn.functional.linear(x, stacked).view(-1, HEAD_SIZE).split(
            [N_Q // HEAD_SIZE, N_KV // HEAD_SIZE, N_KV // HEAD_SIZE])
        rotate_half(q, cpu_cosine, cpu_sine)
        cpu_caches[0][0, :, KV_SEQ_LEN] = rotate_half(k, cpu_cosine, cpu_sine)
        cpu_caches[1][0, :, KV_SEQ_LEN] = v

    case = f"{name} forward_qkv, hidden {HIDDEN}, n_q {N_Q}, n_kv {N_KV}, GPU kind {gpu_kind}"
    measured, base, ratio = alternating_medians(run_fused, run_unfused)
    print_ratio(case, measured, "3 forward_new + rotation in torch", base, ratio, "fused / baseline", format=name,
                rows=1, gpu_kind=gpu_kind)
    measured, base, ratio, threads = alternating_medians_at_fastest_threads(run_fused, run_cpu)
    label = f"F.linear fp32 on cpu + rotation, {threads} torch thread{'s' if threads > 1 else ''}"
    print_ratio(case, measured, label, base, ratio, "fused / baseline", format=name, rows=1, gpu_kind=gpu_kind)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gpu-kind", type=int, default=0, help="GPU kind of the presented device (a label)")
    parser.add_argument("--formats", default=",".join(name for name, _, _ in FORMATS))
    arguments = parser.parse_args()
    chosen = arguments.formats.split(",")
    print(f"device {xpu_host.device_name()}; torch threads {torch.get_num_threads()}, "
          f"XPU_HOST_THREADS {os.environ.get('XPU_HOST_THREADS', 'the cores of the affinity')}")
    for name, qtype, vtype in FORMATS:
        if name in chosen:
            measure(name, qtype, vtype, arguments.gpu_kind)


if __name__ == "__main__":
    main()
