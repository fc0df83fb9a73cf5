"""forward_new over M input rows in every packed weight format, against two baselines measured in the same
process:

(a) torch.nn.functional.linear on the CPU over the same weight dequantised to float32 (float32 input);
(b) the time to read the packed weight once at the memory bandwidth measured here (a streaming read of a
    buffer far larger than the caches).

The input of forward_new is float16. The GPU class is the one the process presents (XPU_HOST_DEVICE_NAME).
Ratios are forward_new time / baseline time: lower is better, 1.0 against (b) is memory speed.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/linear_rows.py --rows 4 [--formats q4_0,q8_0] [--json]
"""
import argparse
import json
import os
import statistics
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from oracle import formats as fmt  # noqa: E402

FORMATS = sorted(fmt.QTYPE, key=fmt.QTYPE.get)
REPEATS = 7


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def paired_medians(first, second, repeats=REPEATS):
    """Median times of two calls run alternately after a warm-up of each, so that a change in the load of
    a shared machine weighs on both alike."""
    first(), second()
    first_times, second_times = [], []
    for repeat in range(repeats):
        if repeat % 2:
            second_times.append(seconds(second))
            first_times.append(seconds(first))
        else:
            first_times.append(seconds(first))
            second_times.append(seconds(second))
    return statistics.median(first_times), statistics.median(second_times)


def memory_bandwidth():
    """Bytes per second of a streaming read on every core: the sum of a 512 MiB float32 buffer, best of five."""
    threads = torch.get_num_threads()
    torch.set_num_threads(os.cpu_count())
    try:
        buffer = torch.ones(128 * 1024 * 1024, dtype=torch.float32)
        buffer.sum()
        best = min(seconds(buffer.sum) for _ in range(5))
    finally:
        torch.set_num_threads(threads)
    return buffer.numel() * buffer.element_size() / best


def measure(format_name, rows, n, k, bandwidth):
    """One format: a dict of the times (seconds) and ratios, or of the reason it could not run."""
    import morvex
    import xpu_host

    qtype = fmt.QTYPE[format_name]
    result = {"format": format_name, "qtype": qtype, "rows": rows, "n": n, "k": k}
    packed = fmt.random_weight(qtype, n, k, seed=0)
    x = torch.randn(rows, k, generator=torch.Generator().manual_seed(1))
    x_xpu, packed_xpu = x.half().to("xpu"), packed.to("xpu")

    def run_forward():
        morvex.forward_new(x_xpu, packed_xpu, qtype, 0)
        xpu_host.synchronize()

    try:
        run_forward()
    except RuntimeError as error:
        result["status"] = str(error).splitlines()[0]
        return result
    dense = fmt.dequantize(qtype, packed, n, k).float()
    forward_seconds, linear_seconds = paired_medians(run_forward, lambda: torch.nn.functional.linear(x, dense))
    read_seconds = packed.numel() / bandwidth
    result.update(status="ok", forward_seconds=forward_seconds, linear_seconds=linear_seconds,
                  read_seconds=read_seconds, versus_linear=forward_seconds / linear_seconds,
                  versus_read=forward_seconds / read_seconds)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1)
    parser.add_argument("--n", type=int, default=4096, help="output features (weight rows)")
    parser.add_argument("--k", type=int, default=4096, help="input features")
    parser.add_argument("--formats", default=",".join(FORMATS), help="comma-separated format names")
    parser.add_argument("--json", action="store_true", help="print one JSON object per line")
    arguments = parser.parse_args()
    formats = arguments.formats.split(",")
    unknown = [name for name in formats if name not in fmt.QTYPE]
    if unknown:
        parser.error(f"unknown formats: {', '.join(unknown)}")

    bandwidth = memory_bandwidth()
    device_name = os.environ.get("XPU_HOST_DEVICE_NAME", "Host XPU (Data Center GPU Max class)")
    header = {"device_name": device_name, "bandwidth": bandwidth, "torch_threads": torch.get_num_threads(),
              "xpu_host_threads": os.environ.get("XPU_HOST_THREADS", "all cores")}
    if arguments.json:
        print(json.dumps(header), flush=True)
    else:
        print(f"{device_name}: {arguments.rows} rows, {arguments.n} x {arguments.k} weights, memory bandwidth "
              f"{bandwidth / 1e9:.1f} GB/s, torch threads {header['torch_threads']}")
        print(f"{'format':9} {'forward_new':>12} {'F.linear fp32':>14} {'read once':>10} {'vs linear':>10} "
              f"{'vs read':>8}")
    for name in formats:
        result = measure(name, arguments.rows, arguments.n, arguments.k, bandwidth)
        if arguments.json:
            print(json.dumps(result), flush=True)
        elif result["status"] != "ok":
            print(f"{name:9} {result['status']}", flush=True)
        else:
            print(f"{name:9} {result['forward_seconds'] * 1e3:10.2f}ms {result['linear_seconds'] * 1e3:12.2f}ms "
                  f"{result['read_seconds'] * 1e3:8.2f}ms {result['versus_linear']:10.2f} "
                  f"{result['versus_read']:8.2f}", flush=True)


if __name__ == "__main__":
    main()
