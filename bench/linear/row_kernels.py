"""One-row and four-row forward_new of q4_0, q8_0, q4_k and q6_k, float32 and float16 input, against two
baselines timed in the same process, interleaved with it (bench/ratios.py):

(a) torch.nn.functional.linear on the CPU over the same weight dequantised to float32, with float32 input:
    what a user without this library runs;
(b) one read of the packed bytes: a sum over the packed weight's bytes viewed as int64 words, on the CPU.

forward_new runs on XPU_HOST_THREADS workers and torch on as many threads (8 unless --threads says otherwise,
set before the runtime starts). One row runs on the GPU class the process presents (GPU kind 0 by default);
run_all.py runs four rows presenting "Host XPU" (GPU kind 3), where few rows take the per-format kernels.
Prints one RATIO line per case and baseline (forward_new time / baseline time; lower is better).

    PYTHONPATH=<build>/python /usr/bin/python3 bench/linear/row_kernels.py --rows 1 [--formats q4_0] [--quick]
"""
import argparse
import os
import sys

BENCH_DIRECTORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, BENCH_DIRECTORY)
sys.path.insert(0, os.path.join(BENCH_DIRECTORY, "..", "tests", "python"))

FORMATS = ["q4_0", "q8_0", "q4_k", "q6_k"]
SHAPES = [(4096, 4096), (14336, 4096)]  # (N, K) of the weight
DTYPES = ["float32", "float16"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--formats", default=",".join(FORMATS))
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--quick", action="store_true", help="the 4096 x 4096 shape only, 5 rounds")
    arguments = parser.parse_args()
    os.environ.setdefault("XPU_HOST_THREADS", str(arguments.threads))

    import torch
    import morvex
    import xpu_host
    from oracle import formats as fmt
    from ratios import alternating_medians, print_ratio

    torch.set_num_threads(int(os.environ["XPU_HOST_THREADS"]))
    device_name = xpu_host.device_name()
    shapes = SHAPES[:1] if arguments.quick else SHAPES
    rounds = 5 if arguments.quick else arguments.rounds
    print(f"{device_name}: {arguments.rows} rows, XPU_HOST_THREADS {os.environ['XPU_HOST_THREADS']}, "
          f"torch threads {torch.get_num_threads()}, {rounds} interleaved rounds", flush=True)
    for name in arguments.formats.split(","):
        qtype = fmt.QTYPE[name]
        for n, k in shapes:
            packed = fmt.random_weight(qtype, n, k, seed=0)
            dense = fmt.dequantize(qtype, packed, n, k).float()
            words = packed[: packed.numel() // 8 * 8].view(torch.int64)
            packed_xpu = packed.to("xpu")
            x = torch.randn(arguments.rows, k, generator=torch.Generator().manual_seed(1))
            for dtype in DTYPES:
                x_xpu = x.to(getattr(torch, dtype)).to("xpu")

                def forward():
                    morvex.forward_new(x_xpu, packed_xpu, qtype, 0)
                    xpu_host.synchronize()

                case = f"{name} {n} x {k}, {arguments.rows} row{'s' if arguments.rows > 1 else ''}, {dtype}"
                fields = {"format": name, "rows": arguments.rows, "dtype": dtype, "device": device_name}
                for baseline, run_baseline in [("F.linear fp32 on cpu", lambda: torch.nn.functional.linear(x, dense)),
                                               ("packed weight read once", lambda: words.sum())]:
                    measured, base, ratio = alternating_medians(forward, run_baseline, rounds=rounds)
                    print_ratio(case, measured, baseline, base, ratio, "forward_new / baseline", **fields)


if __name__ == "__main__":
    main()
