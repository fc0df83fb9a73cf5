"""Runs every benchmark and writes one report: bench/report/report.md (Markdown tables), report.csv and, when
matplotlib is importable, linear_ratios.png (the linear-layer ratios as a chart).

Each benchmark runs in a process of its own and prints its own ratios, which are parsed here; its whole
output goes into the report too. The linear layers are measured in every packed weight format, one row on
GPU kinds 0 and 1 and four rows on GPU kind 3, each kind in its own process presenting that GPU class.

    /usr/bin/python3 bench/run_all.py [--build <build directory>]   (default: $BUILD_DIR or build/)
"""
import argparse
import csv
import datetime
import json
import os
import platform
import re
import subprocess
import sys

BENCH_DIRECTORY = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIRECTORY)
REPORT_DIRECTORY = os.path.join(BENCH_DIRECTORY, "report")
TIMEOUT_SECONDS = 1800

CSV_FIELDS = ["benchmark", "case", "format", "rows", "gpu_kind", "dtype", "shape", "measured_ms", "baseline",
              "baseline_ms", "ratio", "ratio_definition", "status"]

NUMBER = r"([-+]?[\d.]+(?:e[-+]?\d+)?|nan|inf)"


def row(benchmark, case, measured_ms, baseline, baseline_ms, ratio, definition, **fields):
    entry = {"benchmark": benchmark, "case": case, "measured_ms": measured_ms, "baseline": baseline,
             "baseline_ms": baseline_ms, "ratio": ratio, "ratio_definition": definition, "status": "ok"}
    entry.update(fields)
    return entry


def parse_sycl_host_bench(output):
    pattern = re.compile(rf"^(.*?)\s+runtime\s+{NUMBER} ms\s+plain loop\s+{NUMBER} ms\s+ratio {NUMBER}")
    return [row("sycl_host_bench", m[1].strip(), float(m[2]), "plain loop", float(m[3]), float(m[4]),
                "runtime / plain loop")
            for m in map(pattern.match, output.splitlines()) if m]


def parse_esimd_benchmark(output):
    pattern = re.compile(rf"^(.*?): plain {NUMBER} ms, simd {NUMBER} ms, ratio simd/plain {NUMBER}")
    return [row("esimd_benchmark", m[1].strip(), float(m[3]), "plain loop", float(m[2]), float(m[4]),
                "simd / plain loop")
            for m in map(pattern.match, output.splitlines()) if m]


def parse_dequantize_bench(output):
    pattern = re.compile(rf"^(\S+)\s+(float32|float16|bfloat16)\s+{NUMBER} ms\s+{NUMBER}\s+{NUMBER} ms\s+"
                         rf"{NUMBER}\s+{NUMBER} ms\s+{NUMBER}")
    rows = []
    for m in map(pattern.match, output.splitlines()):
        if m:
            case = f"{m[1]} to {m[2]}"
            rows.append(row("dequantize_bench", case, float(m[3]), "tensor copy", float(m[5]), float(m[6]),
                            "copy / dequantise", format=m[1]))
            rows.append(row("dequantize_bench", case, float(m[3]), "kernel copy", float(m[7]), float(m[8]),
                            "copy / dequantise", format=m[1]))
    return rows


def parse_linear_fallback(output):
    pattern = re.compile(rf"^\s*(\d+)\s+(yes|no)\s+{NUMBER}\s+{NUMBER}\s+{NUMBER}\s+{NUMBER}\s*$")
    return [row("linear_fallback", f"F.linear on xpu, {m[1]} rows, bias {m[2]}", float(m[4]), "F.linear on cpu",
                float(m[3]), float(m[6]), "xpu / cpu (median of alternating pairs)", rows=int(m[1]))
            for m in map(pattern.match, output.splitlines()) if m]


def parse_bench_linear(output):
    pattern = re.compile(rf"^(\S+)\s+(\d+) x (\d+)\s+{NUMBER}ms\s+{NUMBER}ms\s+{NUMBER}ms\s+{NUMBER}\s+{NUMBER}\s*$")
    rows = []
    for m in map(pattern.match, output.splitlines()):
        if m:
            case = f"{m[1]} {m[2]} x {m[3]}, 1 row"
            fields = {"format": m[1], "rows": 1, "gpu_kind": 0}
            rows.append(row("bench_linear", case, float(m[4]), "F.linear fp32 on cpu", float(m[5]), float(m[7]),
                            "forward_new / baseline", **fields))
            rows.append(row("bench_linear", case, float(m[4]), "packed weight read once", float(m[6]),
                            float(m[8]), "forward_new / baseline", **fields))
    return rows


def ratio_lines(name):
    """Parser of the lines that bench/ratios.py's print_ratio writes ("RATIO {json}")."""
    def parse(output):
        rows = []
        for line in output.splitlines():
            if line.startswith("RATIO "):
                entry = json.loads(line[len("RATIO "):])
                rows.append(row(name, entry.pop("case"), entry.pop("measured_ms"), entry.pop("baseline"),
                                entry.pop("baseline_ms"), entry.pop("ratio"), entry.pop("ratio_definition"),
                                **entry))
        return rows
    return parse


# (name, how to run it: a <build>/bin executable or a script under bench/ with its arguments, its parser,
# environment settings). Scripts that print with bench/ratios.py take ratio_lines(name) as their parser.
BENCHMARKS = [
    ("sycl_host_bench", ("bin", "sycl_host_bench"), parse_sycl_host_bench, {}),
    ("esimd_benchmark", ("bin", "esimd_benchmark"), parse_esimd_benchmark, {}),
    ("dequantize_bench", ("bin", "dequantize_bench"), parse_dequantize_bench, {}),
    ("linear_fallback", ("script", "xpu/linear_fallback.py"), parse_linear_fallback, {}),
    ("bench_linear", ("script", "linear/bench_linear.py"), parse_bench_linear, {}),
    ("bench_attention", ("script", "attention/bench_attention.py"), ratio_lines("bench_attention"), {}),
    ("bench_rwkv", ("script", "rwkv/bench_rwkv.py"), ratio_lines("bench_rwkv"), {}),
    ("bmm_moe", ("script", "ops/bmm_moe.py"), ratio_lines("bmm_moe"), {}),
    ("bench_batch, GPU kind 0", ("script", "batch/bench_batch.py"), ratio_lines("bench_batch, GPU kind 0"),
     {"XPU_HOST_DEVICE_NAME": "Host XPU (Data Center GPU Max class)"}),
    ("bench_batch, GPU kind 4", ("script", "batch/bench_batch.py"), ratio_lines("bench_batch, GPU kind 4"),
     {"XPU_HOST_DEVICE_NAME": "Host XPU (Arc(TM) B class)"}),
    ("rotary_norms", ("script", "ops/rotary_norms.py"), ratio_lines("rotary_norms"), {}),
    # Every format, one row on GPU kinds 0 and 1 and four rows on kind 3 (where few rows take the per-format
    # kernels), 4096 x 4096 and 14336 x 4096, float32 and float16 input, 8 threads.
    ("linear_rows", ("script", "linear_rows.py", "--rows", "1", "--quiet"), ratio_lines("linear_rows"),
     {"XPU_HOST_THREADS": "8"}),
    ("linear_rows", ("script", "linear_rows.py", "--rows", "4", "--kinds", "3", "--quiet"), ratio_lines("linear_rows"),
     {"XPU_HOST_THREADS": "8"}),
    # The XMX path: 16 columns a tile on GPU kind 0 (2 to 16 rows), 8 on kind 1 (7 to 64 rows).
    ("bench_xmx", ("script", "linear/bench_xmx.py", "--rows", "8,16"), ratio_lines("bench_xmx"),
     {"XPU_HOST_DEVICE_NAME": "Host XPU (Data Center GPU Max class)"}),
    ("bench_xmx", ("script", "linear/bench_xmx.py", "--rows", "8,16,64"), ratio_lines("bench_xmx"),
     {"XPU_HOST_DEVICE_NAME": "Host XPU (Arc(TM) A class)"}),
    ("fused_qkv, GPU kind 0", ("script", "fused_qkv.py", "--gpu-kind", "0"),
     ratio_lines("fused_qkv, GPU kind 0"),
     {"XPU_HOST_DEVICE_NAME": "Host XPU (Data Center GPU Max class)"}),
    ("fused_qkv, GPU kind 5", ("script", "fused_qkv.py", "--gpu-kind", "5"),
     ratio_lines("fused_qkv, GPU kind 5"),
     {"XPU_HOST_DEVICE_NAME": "Host XPU (UHD class)"}),
    ("fused_mlp, GPU kind 0", ("script", "fused_mlp.py", "--gpu-kind", "0"),
     ratio_lines("fused_mlp, GPU kind 0"),
     {"XPU_HOST_DEVICE_NAME": "Host XPU (Data Center GPU Max class)"}),
    ("fused_mlp, GPU kind 5", ("script", "fused_mlp.py", "--gpu-kind", "5"),
     ratio_lines("fused_mlp, GPU kind 5"),
     {"XPU_HOST_DEVICE_NAME": "Host XPU (UHD class)"}),
]


def python_environment(build, extra=None):
    environment = dict(os.environ)
    python_directory = os.path.join(build, "python")
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [python_directory, environment.get("PYTHONPATH")]))
    environment.update(extra or {})
    return environment


def run(command, environment):
    """(exit status or None on timeout, stdout, stderr) of a command."""
    try:
        done = subprocess.run(command, env=environment, capture_output=True, text=True, timeout=TIMEOUT_SECONDS,
                              cwd=ROOT)
        return done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired as expired:
        return None, expired.stdout or "", f"timed out after {TIMEOUT_SECONDS} s"


def failure_reason(status, stderr):
    if status is None:
        return stderr
    last_lines = [line for line in stderr.strip().splitlines() if line.strip()][-1:]
    return f"exit status {status}" + (f": {last_lines[0].strip()}" if last_lines else "")


def run_benchmark(name, how, parser, settings, build):
    """Runs one benchmark: (its rows, its output for the report)."""
    kind, target, *arguments = how
    if kind == "bin":
        command = [os.path.join(build, "bin", target)] + arguments
        if not os.path.exists(command[0]):
            return [row(name, "", None, "", None, None, "", status=f"not built ({command[0]} missing)")], ""
    else:
        command = [sys.executable, os.path.join(BENCH_DIRECTORY, target)] + arguments
    status, stdout, stderr = run(command, python_environment(build, settings))
    rows = parser(stdout)
    if status != 0:
        rows.append(row(name, "", None, "", None, None, "", status=failure_reason(status, stderr)))
    elif not rows:
        rows.append(row(name, "", None, "", None, None, "", status="no ratios found in its output"))
    return rows, stdout


def number(value, digits=2):
    return "" if value is None else f"{value:.{digits}f}"


def linear_table(rows):
    """Markdown table of linear_rows.py: one line per format and row count, one column per GPU kind, shape and
    input type, each cell forward_new / F.linear and forward_new / one read of the packed weight."""
    cells, columns, lines_order = {}, [], []
    for entry in rows:
        if entry["benchmark"] != "linear_rows" or not entry.get("format"):
            continue
        column = f"kind {entry['gpu_kind']}, {entry['shape']}, {entry['dtype']}"
        line = (entry["format"], entry["rows"])
        if column not in columns:
            columns.append(column)
        if line not in lines_order:
            lines_order.append(line)
        if entry["status"] != "ok" or entry.get("ratio") is None:
            cells[(line, column)] = {"status": entry["status"]}
            continue
        key = "linear" if entry["baseline"] == "F.linear fp32 on cpu" else "read"
        cells.setdefault((line, column), {})[key] = entry["ratio"]
    table = ["| format | rows | " + " | ".join(columns) + " |", "| --- | ---: |" + " ---: |" * len(columns)]
    for line in lines_order:
        values = []
        for column in columns:
            cell = cells.get((line, column), {})
            if "status" in cell:
                values.append("refused")
            else:
                values.append(f"{number(cell.get('linear'))} / {number(cell.get('read'), 1)}" if cell else "")
        table.append(f"| {line[0]} | {line[1]} | " + " | ".join(values) + " |")
    return table


def other_table(rows):
    lines = ["| benchmark | case | measured ms | baseline | baseline ms | ratio | ratio is |",
             "| --- | --- | ---: | --- | ---: | ---: | --- |"]
    for entry in rows:
        if entry["benchmark"] == "linear_rows" and entry.get("format"):
            continue
        if entry["status"] != "ok":
            lines.append(f"| {entry['benchmark']} | {entry['case']} | {entry['status']} | | | | |")
        else:
            lines.append(f"| {entry['benchmark']} | {entry['case']} | {number(entry['measured_ms'], 3)} | "
                         f"{entry['baseline']} | {number(entry['baseline_ms'], 3)} | {number(entry['ratio'], 3)} | "
                         f"{entry['ratio_definition']} |")
    return lines


def processor_name():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown processor"


def write_chart(rows, path):
    """Grouped bars of the linear ratios against F.linear per format (4096 x 4096 weights), one group per run
    (rows, GPU kind and input type), log scale. False without matplotlib."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as pyplot
    except ImportError:
        return False
    measured = [entry for entry in rows if entry["benchmark"] == "linear_rows" and entry["status"] == "ok"
                and entry.get("ratio") is not None and entry.get("shape") == "4096 x 4096"
                and entry["baseline"] == "F.linear fp32 on cpu"]
    formats = list(dict.fromkeys(entry["format"] for entry in measured))
    runs = list(dict.fromkeys((entry["rows"], entry["gpu_kind"], entry["dtype"]) for entry in measured))
    if not formats:
        return False
    figure, axis = pyplot.subplots(figsize=(max(8, len(formats) * 0.8), 5))
    width = 0.8 / len(runs)
    for index, (rows_count, gpu_kind, dtype) in enumerate(runs):
        ratios = {entry["format"]: entry["ratio"] for entry in measured
                  if (entry["rows"], entry["gpu_kind"], entry["dtype"]) == (rows_count, gpu_kind, dtype)}
        positions = [position + index * width for position, name in enumerate(formats) if name in ratios]
        axis.bar(positions, [ratios[name] for name in formats if name in ratios], width,
                 label=f"{rows_count} row{'s' if rows_count > 1 else ''}, GPU kind {gpu_kind}, {dtype}")
    axis.axhline(1.0, color="black", linewidth=0.8)
    axis.set_yscale("log")
    axis.set_title("forward_new / F.linear fp32 on the CPU, 4096 x 4096 (lower is better)")
    axis.legend()
    axis.set_xticks([position + width * (len(runs) - 1) / 2 for position in range(len(formats))])
    axis.set_xticklabels(formats, rotation=45)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    pyplot.close(figure)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")),
                        help="build directory holding bin/ and python/")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)

    rows, outputs = [], []
    for name, how, parse, settings in BENCHMARKS:
        print(f"running {name} ...", flush=True)
        benchmark_rows, output = run_benchmark(name, how, parse, settings, build)
        rows += benchmark_rows
        outputs.append((name, output))

    os.makedirs(REPORT_DIRECTORY, exist_ok=True)
    with open(os.path.join(REPORT_DIRECTORY, "report.csv"), "w", newline="") as csv_file:
        writer = csv.DictWriter(csv_file, fieldnames=CSV_FIELDS, extrasaction="ignore")
        writer.writeheader()
        writer.writerows(rows)
    chart_written = write_chart(rows, os.path.join(REPORT_DIRECTORY, "linear_ratios.png"))

    linear_lines = linear_table(rows)
    report = [
        "# Benchmark report", "",
        f"{datetime.datetime.now().isoformat(timespec='seconds')}, {processor_name()}, {os.cpu_count()} cores, "
        f"build {build}.", "",
        "## Linear layers: forward_new / F.linear fp32 on the CPU / forward_new / one read of the packed weight", "",
        "Lower is better. F.linear runs over the weight dequantised to float32 with float32 input; the packed "
        "weight is read once as a sum over its bytes; both timed interleaved with forward_new in the same "
        "process, 8 threads each. One row on GPU kinds 0 and 1, four rows on GPU kind 3.", "",
    ]
    report += linear_lines + [""]
    if chart_written:
        report += ["![linear-layer ratios](linear_ratios.png)", ""]
    else:
        report += ["(No chart: matplotlib is not importable.)", ""]
    report += ["## Other benchmarks", ""] + other_table(rows) + ["", "## Outputs", ""]
    for name, output in outputs:
        report += [f"### {name}", "", "```", output.rstrip(), "```", ""]
    with open(os.path.join(REPORT_DIRECTORY, "report.md"), "w") as markdown:
        markdown.write("\n".join(report))

    print("\n".join(linear_lines))
    print(f"report written to {REPORT_DIRECTORY}/: report.md, report.csv"
          + (", linear_ratios.png" if chart_written else " (no chart: matplotlib is not importable)"))


if __name__ == "__main__":
    main()
