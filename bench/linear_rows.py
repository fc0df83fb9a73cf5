"""forward_new over M input rows in the packed weight formats, against two baselines timed in the same process,
interleaved with it (bench/ratios.py):

(a) torch.nn.functional.linear on the CPU over the same weight dequantised to float32, with float32 input:
    what a user without this library runs;
(b) one read of the packed bytes: a sum over the packed weight's bytes viewed as int64 words, on the CPU.

forward_new runs on --threads workers and torch on as many threads (default: XPU_HOST_THREADS if set, else 8).
Each GPU kind of --kinds runs in a process of its own presenting that GPU class. Prints one RATIO line per case and
baseline (forward_new time / baseline time; lower is better) and, unless --quiet, a table of the ratios against (a).
The table's first column is the packed weight's bytes over (a)'s float32 weight's bytes: where both read their
weights from memory at the same speed (a weight larger than the caches, or one that (a) has pushed out of them), no
one-row kernel's ratio goes below it.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/linear_rows.py [--rows 1] [--formats q4_0,q4_k]
        [--shapes 4096x4096,14336x4096] [--dtypes float32,float16] [--kinds 0,1] [--rounds 15]
"""
import argparse
import json
import os
import subprocess
import sys

BENCH_DIRECTORY = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIRECTORY)
sys.path.insert(0, os.path.join(BENCH_DIRECTORY, "..", "tests", "python"))

DEVICE_NAMES = {0: "Host XPU (Data Center GPU Max class)", 1: "Host XPU (Arc(TM) A class)",
                2: "Host XPU (Data Center GPU Flex class)", 3: "Host XPU", 4: "Host XPU (Arc(TM) B class)",
                5: "Host XPU (UHD class)"}
FORMATS = ["q4_0", "q4_1", "q5_0", "q5_1", "q8_0", "nf4", "nf3", "fp8_e4m3", "fp4", "fp8_e5m2", "fp6", "q2_k",
           "q4_k", "q5_k", "q6_k", "iq2_xxs", "iq1_s"]
LINEAR_BASELINE = "F.linear fp32 on cpu"
READ_BASELINE = "packed weight read once"


def parse_shapes(text):
    """'4096x4096,14336x4096' as [(N, K), ...] (N output features, K input features)."""
    return [tuple(int(size) for size in shape.split("x")) for shape in text.split(",")]


def measure_kind(arguments):
    """The cases of one GPU kind, in this process (XPU_HOST_DEVICE_NAME and XPU_HOST_THREADS already set)."""
    import torch
    import morvex
    import xpu_host
    from oracle import formats as fmt
    from ratios import alternating_medians, print_ratio

    torch.set_num_threads(int(os.environ["XPU_HOST_THREADS"]))
    device_name = xpu_host.device_name()
    rows = arguments.rows
    print(f"{device_name}: {rows} row{'s' if rows > 1 else ''}, XPU_HOST_THREADS {os.environ['XPU_HOST_THREADS']}, "
          f"torch threads {torch.get_num_threads()}, {arguments.rounds} interleaved rounds", flush=True)
    for name in arguments.formats.split(","):
        qtype = fmt.QTYPE[name]
        for n, k in parse_shapes(arguments.shapes):
            packed = fmt.random_weight(qtype, n, k, seed=0)
            dense = fmt.dequantize(qtype, packed, n, k).float()
            words = packed[: packed.numel() // 8 * 8].view(torch.int64)
            packed_xpu = packed.to("xpu")
            x = torch.randn(rows, k, generator=torch.Generator().manual_seed(1))
            for dtype in arguments.dtypes.split(","):
                x_xpu = x.to(getattr(torch, dtype)).to("xpu")

                def forward():
                    morvex.forward_new(x_xpu, packed_xpu, qtype, 0)
                    xpu_host.synchronize()

                case = f"{name} {n} x {k}, {rows} row{'s' if rows > 1 else ''}, {dtype}"
                # With both reading their weights from memory at one speed, this is the lowest ratio a one-row
                # kernel can reach against F.linear, whatever its arithmetic costs.
                fields = {"format": name, "rows": rows, "dtype": dtype, "shape": f"{n} x {k}",
                          "gpu_kind": arguments.kind, "device": device_name,
                          "weight_bytes_ratio": packed.numel() / (4 * n * k)}
                try:
                    forward()
                except RuntimeError as error:
                    print("RATIO " + json.dumps({"case": case, "measured_ms": None, "baseline": LINEAR_BASELINE,
                                                 "baseline_ms": None, "ratio": None, "ratio_definition": "",
                                                 "status": str(error).splitlines()[0], **fields}), flush=True)
                    continue
                for baseline, run_baseline in [(LINEAR_BASELINE, lambda: torch.nn.functional.linear(x, dense)),
                                               (READ_BASELINE, lambda: words.sum())]:
                    measured, base, ratio = alternating_medians(forward, run_baseline, rounds=arguments.rounds)
                    print_ratio(case, measured, baseline, base, ratio, "forward_new / baseline", **fields)


def table(entries):
    """Markdown table of the ratios against F.linear: one line per format, one column per kind, shape and type,
    after the format's packed weight bytes over F.linear's float32 weight bytes."""
    columns, cells, byte_ratios = [], {}, {}
    for entry in entries:
        if entry["baseline"] != LINEAR_BASELINE:
            continue
        byte_ratios.setdefault(entry["format"], entry["weight_bytes_ratio"])
        column = f"kind {entry['gpu_kind']}, {entry['shape']}, {entry['dtype']}"
        if column not in columns:
            columns.append(column)
        ratio = entry["ratio"]
        cells[(entry["format"], column)] = f"{ratio:.2f}" if ratio is not None else "refused"
    formats = list(dict.fromkeys(entry["format"] for entry in entries))
    lines = ["| format | weight bytes / float32 | " + " | ".join(columns) + " |",
             "| --- | ---: |" + " ---: |" * len(columns)]
    for name in formats:
        lines.append(f"| {name} | {byte_ratios[name]:.3f} | " +
                     " | ".join(cells.get((name, column), "") for column in columns) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1)
    parser.add_argument("--formats", default=",".join(FORMATS))
    parser.add_argument("--shapes", default="4096x4096,14336x4096", help="N x K of the weights")
    parser.add_argument("--dtypes", default="float32,float16")
    parser.add_argument("--kinds", default="0,1", help="GPU kinds, each in a process of its own")
    parser.add_argument("--threads", type=int, default=int(os.environ.get("XPU_HOST_THREADS", "8")))
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--quiet", action="store_true", help="RATIO lines only")
    parser.add_argument("--kind", type=int, help=argparse.SUPPRESS)  # set in the process of one kind
    arguments = parser.parse_args()
    unknown = [name for name in arguments.formats.split(",") if name not in FORMATS]
    if unknown:
        parser.error(f"unknown formats: {', '.join(unknown)}")
    if arguments.kind is not None:
        measure_kind(arguments)
        return

    entries = []
    for kind in [int(kind) for kind in arguments.kinds.split(",")]:
        environment = dict(os.environ, XPU_HOST_DEVICE_NAME=DEVICE_NAMES[kind],
                           XPU_HOST_THREADS=str(arguments.threads))
        command = [sys.executable, os.path.abspath(__file__), "--kind", str(kind)] + \
            [f"--{option}={getattr(arguments, option)}" for option in ("rows", "formats", "shapes", "dtypes",
                                                                       "rounds")]
        process = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE, text=True)
        for line in process.stdout:
            print(line, end="", flush=True)
            if line.startswith("RATIO "):
                entries.append(json.loads(line[len("RATIO "):]))
        if process.wait() != 0:
            sys.exit(f"GPU kind {kind}: exit status {process.returncode}")
    if not arguments.quiet:
        print(table(entries))


if __name__ == "__main__":
    main()
