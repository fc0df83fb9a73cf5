"""One-row forward_new against two baselines measured in the same process:

(a) torch.nn.functional.linear on the CPU over the same weight dequantised to float32 (float32 input), what a
    user without this library would run;
(b) the time to read the packed weight once at the memory bandwidth measured here (a streaming read of a
    buffer far larger than the caches).

Each row of FORMATS is one packed weight format; each shape is (N, K) of the weight. The input is float16.
Prints the ratios forward_new time / baseline time (lower is better; 1.0 on (b) means the layer runs at
memory speed).

    PYTHONPATH=<build>/python /usr/bin/python3 bench/linear/bench_linear.py
"""
import argparse
import os
import statistics
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "python"))
import morvex  # noqa: E402
import xpu_host  # noqa: E402
from oracle import formats as fmt  # noqa: E402

# (format name, qtype): later formats add their rows here.
FORMATS = [
    ("q4_0", 2),
    ("q4_1", 3),
    ("q5_0", 6),
    ("q8_0", 8),
    ("fp8_e5m2", 19),
    ("nf4", 10),
    ("fp4", 16),
    ("fp6", 29),
    ("q4_k", 27),
    ("q6_k", 26),
]
SHAPES = [(4096, 4096), (11008, 4096)]
REPEATS = 7


def median_seconds(run, repeats=REPEATS):
    run()  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def memory_bandwidth():
    """Bytes per second of a streaming read: the sum of a 512 MiB float32 buffer, best of a few runs."""
    buffer = torch.ones(128 * 1024 * 1024, dtype=torch.float32)
    seconds = min(median_seconds(lambda: buffer.sum(), repeats=3) for _ in range(2))
    return buffer.numel() * buffer.element_size() / seconds


def random_packed_weight(qtype, n, k):
    """A packed weight with random codes (seeded, so every run measures the same weight)."""
    return fmt.random_weight(qtype, n, k, seed=0)


def main():
    bandwidth = memory_bandwidth()
    print(f"memory bandwidth {bandwidth / 1e9:.1f} GB/s; torch threads {torch.get_num_threads()}, "
          f"XPU_HOST_THREADS {os.environ.get('XPU_HOST_THREADS', 'all cores')}")
    print(f"{'format':8} {'N x K':>12} {'forward_new':>12} {'F.linear fp32':>14} {'read once':>10} "
          f"{'vs linear':>10} {'vs read':>8}")
    for name, qtype in FORMATS:
        for n, k in SHAPES:
            packed = random_packed_weight(qtype, n, k)
            dense = fmt.dequantize(qtype, packed, n, k).float()
            x = torch.randn(1, k, generator=torch.Generator().manual_seed(1))
            x_xpu, packed_xpu = x.half().to("xpu"), packed.to("xpu")

            def run_forward():
                morvex.forward_new(x_xpu, packed_xpu, qtype, 0)
                xpu_host.synchronize()

            forward_seconds = median_seconds(run_forward)
            linear_seconds = median_seconds(lambda: torch.nn.functional.linear(x, dense))
            read_seconds = packed.numel() / bandwidth
            print(f"{name:8} {f'{n} x {k}':>12} {forward_seconds * 1e3:10.2f}ms {linear_seconds * 1e3:12.2f}ms "
                  f"{read_seconds * 1e3:8.2f}ms {forward_seconds / linear_seconds:10.2f} "
                  f"{forward_seconds / read_seconds:8.2f}")


if __name__ == "__main__":
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    main()
