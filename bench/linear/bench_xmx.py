"""forward_new on the matrix-engine (XMX) path against torch.nn.functional.linear in float32 on the CPU over
the same weight dequantised (as the XMX path reads it), alternated in one process.

bfloat16 input, a 4096 x 4096 weight in each of the path's four formats, M input rows. The GPU class is the
one the process presents (XPU_HOST_DEVICE_NAME): kind 0 takes 16 columns a tile for 2 to 16 rows, kinds 1 and
2 take 8 columns a tile for 7 to 64 rows. Ratios are forward_new time / F.linear time (lower is better).

    PYTHONPATH=<build>/python /usr/bin/python3 bench/linear/bench_xmx.py --rows 8,16 [--formats q4_0,q8_0]
"""
import argparse
import os
import sys

import torch

BENCH_DIRECTORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, BENCH_DIRECTORY)
sys.path.insert(0, os.path.join(BENCH_DIRECTORY, "..", "tests", "python"))
import morvex  # noqa: E402
import xpu_host  # noqa: E402
from oracle import formats as fmt  # noqa: E402
from ratios import alternating_medians, print_ratio  # noqa: E402

FORMATS = ["q4_0", "q8_0", "fp8_e4m3", "fp8_e5m2"]
N = K = 4096


def gpu_kind_of(device_name):
    """The GPU kind the loaded module works out from the presented device name."""
    for needle, kind in [("Data Center GPU Max", 0), ("Arc(TM) A", 1), ("Arc(TM)", 4), ("UHD", 5),
                         ("Data Center GPU Flex", 2)]:
        if needle in device_name:
            return kind
    return 3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="8,16", help="comma-separated row counts")
    parser.add_argument("--formats", default=",".join(FORMATS))
    arguments = parser.parse_args()
    device_name = os.environ.get("XPU_HOST_DEVICE_NAME", "Host XPU (Data Center GPU Max class)")
    gpu_kind = gpu_kind_of(device_name)
    torch_threads = torch.get_num_threads()
    host_threads = os.environ.get("XPU_HOST_THREADS", f"all {os.cpu_count()} cores")
    print(f"{device_name} (GPU kind {gpu_kind}); torch threads {torch_threads}, XPU_HOST_THREADS {host_threads}")

    for name in arguments.formats.split(","):
        qtype = fmt.QTYPE[name]
        packed = fmt.random_weight(qtype, N, K, seed=0)
        options = {"block_scales": True} if name == "fp8_e5m2" else {}
        dense = fmt.dequantize(qtype, packed, N, K, **options).float()
        packed_xpu = packed.to("xpu")
        for rows in map(int, arguments.rows.split(",")):
            x = torch.randn(rows, K, generator=torch.Generator().manual_seed(rows))
            x_xpu = x.bfloat16().to("xpu")

            def forward():
                morvex.forward_new(x_xpu, packed_xpu, qtype, 0)
                xpu_host.synchronize()

            xpu_host.clear_launch_log()
            forward()
            functions = [entry["function"] for entry in xpu_host.launch_log() if entry["recorded"]]
            if functions != ["xmx_forward_kernel"]:
                raise SystemExit(f"{name}, {rows} rows took {functions}, not the XMX path")
            measured, baseline, ratio = alternating_medians(forward, lambda: torch.nn.functional.linear(x, dense))
            print_ratio(f"xmx {name} {N} x {K}, {rows} rows, bfloat16, kind {gpu_kind}", measured,
                        "F.linear fp32 on cpu", baseline, ratio, "forward_new / F.linear", format=name, rows=rows,
                        gpu_kind=gpu_kind, torch_threads=torch_threads, xpu_host_threads=host_threads)


if __name__ == "__main__":
    main()
