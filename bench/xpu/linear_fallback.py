"""torch.nn.functional.linear on XPU tensors against the same call on CPU tensors, in one
process: float32, 4096 x 4096 weights, 1 and 32 input rows. Prints XPU / CPU time ratios.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/xpu/linear_fallback.py
"""
import argparse
import statistics
import time

import torch
import torch.nn.functional as F
import xpu_host


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def measure(rows, features, with_bias, pairs):
    """Best CPU and XPU times over `pairs` alternating calls, and the median of the pairs'
    ratios: both resist the load of other processes on a shared machine."""
    generator = torch.Generator().manual_seed(0)
    x = torch.randn(rows, features, generator=generator)
    weight = torch.randn(features, features, generator=generator)
    bias = torch.randn(features, generator=generator) if with_bias else None
    on_cpu = (x, weight, bias)
    on_xpu = tuple(t.to("xpu") if t is not None else None for t in on_cpu)

    def cpu_call():
        F.linear(*on_cpu)

    def xpu_call():
        F.linear(*on_xpu)
        xpu_host.synchronize()

    cpu_call(), xpu_call()
    cpu_times, xpu_times = [], []
    for pair in range(pairs):
        # Alternate which runs first, so that neither always follows the other.
        if pair % 2:
            xpu_times.append(seconds(xpu_call))
            cpu_times.append(seconds(cpu_call))
        else:
            cpu_times.append(seconds(cpu_call))
            xpu_times.append(seconds(xpu_call))
    ratios = [x / c for x, c in zip(xpu_times, cpu_times)]
    return min(cpu_times), min(xpu_times), statistics.median(ratios)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--features", type=int, default=4096)
    parser.add_argument("--pairs", type=int, default=60)
    arguments = parser.parse_args()
    print(f"linear, float32, {arguments.features} x {arguments.features} weights, "
          f"{torch.get_num_threads()} threads")
    print(f"{'rows':>5} {'bias':>5} {'best cpu ms':>12} {'best xpu ms':>12} {'best ratio':>11} "
          f"{'median ratio':>13}")
    for rows in (1, 32):
        for with_bias in (False, True):
            cpu, xpu, median_ratio = measure(rows, arguments.features, with_bias, arguments.pairs)
            print(f"{rows:>5} {'yes' if with_bias else 'no':>5} {cpu * 1e3:>12.3f} "
                  f"{xpu * 1e3:>12.3f} {xpu / cpu:>11.3f} {median_ratio:>13.3f}")


if __name__ == "__main__":
    main()
