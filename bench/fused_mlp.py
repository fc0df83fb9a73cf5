"""The fused gate/up MLP of one token (mlp_forward_xpu: hidden 4096, intermediate 11008 and 14336, float16,
SiLU) against two baselines measured alternately in the same process:

(a) the unfused road on the same device: two one-row forward_new calls, then SiLU and the product in torch
    (in float32, torch's CPU kernels having no float16 SiLU; timing only: forward_new decodes fp8_e5m2
    otherwise than the fused readers);
(b) torch.nn.functional.linear on the CPU over both dequantised float32 weights (one product over the two
    weights stacked), then SiLU and the product, in float32.

Prints one RATIO line per format, shape and baseline (fused / baseline, lower is better). The GPU class is
the one the device presents (XPU_HOST_DEVICE_NAME); --gpu-kind labels the lines.

    PYTHONPATH=<build>/python XPU_HOST_DEVICE_NAME="Host XPU (UHD class)" \
        /usr/bin/python3 bench/fused_mlp.py --gpu-kind 5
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
from oracle import fused  # noqa: E402
from ratios import alternating_medians, alternating_medians_at_fastest_threads, print_ratio  # noqa: E402

FORMATS = [("q4_0", 2), ("fp4", 16), ("fp8_e5m2", 19), ("fp6", 29), ("iq2_xxs", 21)]
HIDDEN = 4096
INTERMEDIATE = [11008, 14336]
SILU = 0


def measure(name, qtype, n, gpu_kind):
    packed = [fmt.random_weight(name, n, HIDDEN, seed) for seed in (1, 2)]
    x = torch.randn(1, HIDDEN, generator=torch.Generator().manual_seed(3))
    x_xpu, weights = x.half().to("xpu"), [w.to("xpu") for w in packed]

    def run_fused():
        morvex.mlp_forward_xpu(x_xpu, *weights, 1, HIDDEN, n, SILU, qtype)
        xpu_host.synchronize()

    def run_unfused():
        gate = morvex.forward_new(x_xpu, weights[0], qtype, 0)
        up = morvex.forward_new(x_xpu, weights[1], qtype, 0)
        # This torch has no float16 SiLU on the CPU kernels that XPU tensors run on: SiLU in float32.
        (torch.nn.functional.silu(gate.float()) * up.float()).half()
        xpu_host.synchronize()

    stacked = torch.empty(2 * n, HIDDEN)
    for c, w in enumerate(packed):
        stacked[c * n:(c + 1) * n] = fused.fused_weight(name, w, n, HIDDEN).float()

    def run_cpu():
        gate, up = torch.nn.functional.linear(x, stacked).split([n, n], dim=1)
        torch.nn.functional.silu(gate) * up

    case = f"{name} mlp_forward_xpu, hidden {HIDDEN}, intermediate {n}, GPU kind {gpu_kind}"
    measured, base, ratio = alternating_medians(run_fused, run_unfused, rounds=7)
    print_ratio(case, measured, "2 forward_new + SiLU in torch", base, ratio, "fused / baseline", format=name, rows=1,
                gpu_kind=gpu_kind)
    measured, base, ratio, threads = alternating_medians_at_fastest_threads(run_fused, run_cpu, rounds=7)
    label = f"F.linear fp32 on cpu + SiLU, {threads} torch thread{'s' if threads > 1 else ''}"
    print_ratio(case, measured, label, base, ratio, "fused / baseline", format=name, rows=1, gpu_kind=gpu_kind)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gpu-kind", type=int, default=0, help="GPU kind of the presented device (a label)")
    parser.add_argument("--formats", default=",".join(name for name, _ in FORMATS))
    arguments = parser.parse_args()
    chosen = arguments.formats.split(",")
    print(f"device {xpu_host.device_name()}; torch threads {torch.get_num_threads()}, "
          f"XPU_HOST_THREADS {os.environ.get('XPU_HOST_THREADS', 'the cores of the affinity')}")
    for name, qtype in FORMATS:
        if name in chosen:
            for n in INTERMEDIATE:
                measure(name, qtype, n, arguments.gpu_kind)


if __name__ == "__main__":
    main()
