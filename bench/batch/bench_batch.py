"""forward_new's batch route (M float16 rows against a packed N x K weight: 4096 x 4096 at 4, 16 and 64 rows,
and the demo's 1024 x 1024 and 1024 x 2816 at 32 rows) against two baselines timed alternately in the same
process:

(a) torch.nn.functional.linear on the CPU over the same weight dequantised to float32 (float32 input);
(b) M one-row forward_new calls, what a caller without the batch path would run.

The GPU class is the one the process presents (XPU_HOST_DEVICE_NAME): GPU kind 4 runs up to 8 rows on the
few-row kernels, every other kind the generic ones. Ratios are batch time / baseline time (lower is better).

    PYTHONPATH=<build>/python /usr/bin/python3 bench/batch/bench_batch.py [--rows 4,16,64] [--formats fp4,q8_0]
"""
import argparse
import os
import sys

import torch

BENCH_DIRECTORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, BENCH_DIRECTORY)
sys.path.insert(0, os.path.join(BENCH_DIRECTORY, "..", "tests", "python"))
import morvex  # noqa: E402
import xpu_host  # noqa: E402
from oracle import formats as fmt  # noqa: E402
from ratios import alternating_medians, print_ratio  # noqa: E402

FORMATS = ["q4_0", "q4_1", "q8_0", "fp4", "fp8_e5m2", "fp6"]
ROWS = [4, 16, 64]
# (N, K) at every row count of --rows, and (N, K, rows) cases of their own.
SQUARE = (4096, 4096)
DEMO_CASES = [(1024, 1024, 32), (1024, 2816, 32)]


def gpu_kind():
    """The GPU kind morvex derives from the presented device name (the default name presents kind 0)."""
    name = os.environ.get("XPU_HOST_DEVICE_NAME", "Host XPU (Data Center GPU Max class)")
    for needle, kind in (("Data Center GPU Max", 0), ("Arc(TM) A", 1), ("Arc(TM)", 4), ("UHD", 5)):
        if needle in name:
            return kind
    return 2 if "Data Center GPU Flex" in name else 3


def measure(name, N, K, rows, kind):
    qtype = fmt.QTYPE[name]
    packed = fmt.random_weight(qtype, N, K, seed=0)
    dense = fmt.dequantize(qtype, packed, N, K).float()
    x = torch.randn(rows, K, generator=torch.Generator().manual_seed(rows))
    x_xpu, packed_xpu = x.half().to("xpu"), packed.to("xpu")
    single_rows = [x_xpu[r:r + 1].contiguous() for r in range(rows)]

    def batch():
        morvex.forward_new(x_xpu, packed_xpu, qtype, 0)
        xpu_host.synchronize()

    def one_row_calls():
        for row in single_rows:
            morvex.forward_new(row, packed_xpu, qtype, 0)
        xpu_host.synchronize()

    fields = {"format": name, "rows": rows, "gpu_kind": kind, "N": N, "K": K}
    case = f"{name} {N} x {K}, {rows} rows, GPU kind {kind}"
    subject, baseline, ratio = alternating_medians(batch, lambda: torch.nn.functional.linear(x, dense))
    print_ratio(case, subject, "F.linear fp32 on cpu", baseline, ratio, "batch forward_new / baseline", **fields)
    subject, baseline, ratio = alternating_medians(batch, one_row_calls, rounds=5)
    print_ratio(case, subject, f"{rows} one-row forward_new calls", baseline, ratio, "batch forward_new / baseline",
                **fields)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default=",".join(map(str, ROWS)))
    parser.add_argument("--formats", default=",".join(FORMATS))
    parser.add_argument("--no-demo-shapes", action="store_true", help="only the 4096 x 4096 cases")
    arguments = parser.parse_args()
    kind = gpu_kind()
    cases = [(*SQUARE, rows) for rows in map(int, arguments.rows.split(","))]
    if not arguments.no_demo_shapes:
        cases += DEMO_CASES
    for name in arguments.formats.split(","):
        for N, K, rows in cases:
            measure(name, N, K, rows, kind)


if __name__ == "__main__":
    main()
