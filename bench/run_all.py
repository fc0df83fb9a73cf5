"""Runs every benchmark and writes one report: bench/report/report.md (Markdown tables), report.csv and, when
matplotlib is importable, linear_ratios.png (the linear-layer ratios as a chart).

Each benchmark runs in a process of its own and prints its own ratios, which are parsed here; its whole
output goes into the report too. The linear layers are measured in every packed weight format, one row on
GPU kind 0 and a few rows on GPU kind 3, each in its own process presenting that GPU class.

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
TIMEOUT_SECONDS = 900

# (rows, gpu_kind, the device name presenting that kind) of each linear-layer run.
LINEAR_RUNS = [
    (1, 0, "Host XPU (Data Center GPU Max class)"),
    (4, 3, "Host XPU"),
]
LINEAR_SHAPE = (4096, 4096)

CSV_FIELDS = ["benchmark", "case", "format", "rows", "gpu_kind", "measured_ms", "baseline", "baseline_ms",
              "ratio", "ratio_definition", "status"]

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
    ("linear_row_kernels", ("script", "linear/row_kernels.py", "--rows", "1"), ratio_lines("linear_row_kernels"),
     {"XPU_HOST_THREADS": "8"}),
    ("linear_row_kernels", ("script", "linear/row_kernels.py", "--rows", "4"), ratio_lines("linear_row_kernels"),
     {"XPU_HOST_THREADS": "8", "XPU_HOST_DEVICE_NAME": "Host XPU"}),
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


def run_linear(rows_count, gpu_kind, device_name, build):
    """Every format through forward_new in a process presenting `device_name`: (rows, header, output)."""
    n, k = LINEAR_SHAPE
    command = [sys.executable, os.path.join(BENCH_DIRECTORY, "linear_rows.py"), "--json", "--rows", str(rows_count),
               "--n", str(n), "--k", str(k)]
    status, stdout, stderr = run(command, python_environment(build, {"XPU_HOST_DEVICE_NAME": device_name}))
    lines = [json.loads(line) for line in stdout.splitlines() if line.startswith("{")]
    header, results = (lines[0], lines[1:]) if lines else ({}, [])
    rows = []
    for result in results:
        fields = {"format": result["format"], "rows": rows_count, "gpu_kind": gpu_kind}
        case = f"{result['format']} {n} x {k}, {rows_count} rows"
        if result["status"] != "ok":
            rows.append(row("linear_rows", case, None, "", None, None, "", **fields, status=result["status"]))
            continue
        measured = result["forward_seconds"] * 1e3
        rows.append(row("linear_rows", case, measured, "F.linear fp32 on cpu", result["linear_seconds"] * 1e3,
                        result["versus_linear"], "forward_new / baseline", **fields))
        rows.append(row("linear_rows", case, measured, "packed weight read once", result["read_seconds"] * 1e3,
                        result["versus_read"], "forward_new / baseline", **fields))
    if status != 0:
        rows.append(row("linear_rows", f"{rows_count} rows, gpu_kind {gpu_kind}", None, "", None, None, "",
                        rows=rows_count, gpu_kind=gpu_kind, status=failure_reason(status, stderr)))
    return rows, header, stdout


def number(value, digits=2):
    return "" if value is None else f"{value:.{digits}f}"


def linear_table(rows):
    """Markdown table of the linear runs: one line per format and run, with both ratios."""
    lines = ["| format | rows | GPU kind | forward_new ms | F.linear fp32 ms | read once ms | vs F.linear "
             "| vs read once |",
             "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    cases = {}
    for entry in rows:
        if entry["benchmark"] == "linear_rows" and entry.get("format"):
            cases.setdefault((entry["format"], entry["rows"], entry["gpu_kind"]), []).append(entry)
    for (format_name, rows_count, gpu_kind), entries in cases.items():
        if entries[0]["status"] != "ok":
            lines.append(f"| {format_name} | {rows_count} | {gpu_kind} | {entries[0]['status']} | | | | |")
            continue
        versus = {entry["baseline"]: entry for entry in entries}
        linear, read = versus["F.linear fp32 on cpu"], versus["packed weight read once"]
        lines.append(f"| {format_name} | {rows_count} | {gpu_kind} | {number(linear['measured_ms'])} | "
                     f"{number(linear['baseline_ms'])} | {number(read['baseline_ms'])} | "
                     f"{number(linear['ratio'])} | {number(read['ratio'])} |")
    return lines


def row_kernel_table(rows):
    """Markdown table of linear/row_kernels.py: one line per format and row count, one column per shape and input
    type, each cell forward_new / F.linear and forward_new / read once."""
    cells, columns, lines_order = {}, [], []
    for entry in rows:
        if entry["benchmark"] != "linear_row_kernels" or entry["status"] != "ok":
            continue
        shape = entry["case"].split(", ")[0].split(" ", 1)[1]
        column = f"{shape} {entry['dtype']}"
        line = (entry["format"], entry["rows"])
        if column not in columns:
            columns.append(column)
        if line not in lines_order:
            lines_order.append(line)
        key = "linear" if entry["baseline"] == "F.linear fp32 on cpu" else "read"
        cells.setdefault((line, column), {})[key] = entry["ratio"]
    table = ["| format | rows | " + " | ".join(columns) + " |", "| --- | ---: |" + " ---: |" * len(columns)]
    for line in lines_order:
        values = []
        for column in columns:
            cell = cells.get((line, column), {})
            values.append(f"{number(cell.get('linear'))} / {number(cell.get('read'), 1)}" if cell else "")
        table.append(f"| {line[0]} | {line[1]} | " + " | ".join(values) + " |")
    return table


def other_table(rows):
    lines = ["| benchmark | case | measured ms | baseline | baseline ms | ratio | ratio is |",
             "| --- | --- | ---: | --- | ---: | ---: | --- |"]
    for entry in rows:
        if entry["benchmark"] == "linear_rows":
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
    """Grouped bars of the linear ratios per format, one group per run, log scale. False without matplotlib."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as pyplot
    except ImportError:
        return False
    measured = [entry for entry in rows if entry["benchmark"] == "linear_rows" and entry["status"] == "ok"]
    # Formats in the order of the runs, those that ran in at least one of them.
    measured_formats = {entry["format"] for entry in measured}
    run_formats = dict.fromkeys(entry.get("format") for entry in rows if entry["benchmark"] == "linear_rows")
    formats = [name for name in run_formats if name in measured_formats]
    figure, axes = pyplot.subplots(2, 1, figsize=(max(8, len(formats) * 0.8), 8), sharex=True)
    baselines = [("F.linear fp32 on cpu", "forward_new / F.linear fp32 on CPU"),
                 ("packed weight read once", "forward_new / reading the packed weight once")]
    width = 0.8 / len(LINEAR_RUNS)
    for axis, (baseline, title) in zip(axes, baselines):
        for index, (rows_count, gpu_kind, _) in enumerate(LINEAR_RUNS):
            ratios = {entry["format"]: entry["ratio"] for entry in measured
                      if entry["baseline"] == baseline and entry["rows"] == rows_count}
            positions = [position + index * width for position, name in enumerate(formats) if name in ratios]
            axis.bar(positions, [ratios[name] for name in formats if name in ratios], width,
                     label=f"{rows_count} row{'s' if rows_count > 1 else ''}, GPU kind {gpu_kind}")
        axis.axhline(1.0, color="black", linewidth=0.8)
        axis.set_yscale("log")
        axis.set_title(title + " (lower is better)")
        axis.legend()
    axes[-1].set_xticks([position + width * (len(LINEAR_RUNS) - 1) / 2 for position in range(len(formats))])
    axes[-1].set_xticklabels(formats, rotation=45)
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

    rows, outputs, headers = [], [], []
    for name, how, parse, settings in BENCHMARKS:
        print(f"running {name} ...", flush=True)
        benchmark_rows, output = run_benchmark(name, how, parse, settings, build)
        rows += benchmark_rows
        outputs.append((name, output))
    for rows_count, gpu_kind, device_name in LINEAR_RUNS:
        print(f"running linear_rows: {rows_count} row(s) on GPU kind {gpu_kind} ...", flush=True)
        linear_rows, header, output = run_linear(rows_count, gpu_kind, device_name, build)
        rows += linear_rows
        headers.append((rows_count, gpu_kind, header))
        outputs.append((f"linear_rows, {rows_count} rows, GPU kind {gpu_kind} (JSON lines)", output))

    os.makedirs(REPORT_DIRECTORY, exist_ok=True)
    with open(os.path.join(REPORT_DIRECTORY, "report.csv"), "w", newline="") as csv_file:
        writer = csv.DictWriter(csv_file, fieldnames=CSV_FIELDS, extrasaction="ignore")
        writer.writeheader()
        writer.writerows(rows)
    chart_written = write_chart(rows, os.path.join(REPORT_DIRECTORY, "linear_ratios.png"))

    n, k = LINEAR_SHAPE
    linear_lines = linear_table(rows)
    report = [
        "# Benchmark report", "",
        f"{datetime.datetime.now().isoformat(timespec='seconds')}, {processor_name()}, {os.cpu_count()} cores, "
        f"build {build}.", "",
        f"## Linear layers: forward_new, {n} x {k} weights, float16 input", "",
        "Ratios are forward_new time / baseline time (lower is better): the baselines are "
        "torch.nn.functional.linear on the CPU over the dequantised float32 weight (float32 input), and reading "
        "the packed weight once at the memory bandwidth measured in the same process.", "",
    ]
    for rows_count, gpu_kind, header in headers:
        if header:
            report.append(f"- {rows_count} row{'s' if rows_count > 1 else ''} on \"{header['device_name']}\" "
                          f"(GPU kind {gpu_kind}): memory bandwidth {header['bandwidth'] / 1e9:.1f} GB/s, "
                          f"torch threads {header['torch_threads']}, XPU_HOST_THREADS {header['xpu_host_threads']}")
    report += [""] + linear_lines + [""]
    if chart_written:
        report += ["![linear-layer ratios](linear_ratios.png)", ""]
    else:
        report += ["(No chart: matplotlib is not importable.)", ""]
    report += ["## Row kernels: forward_new / F.linear fp32 on the CPU / forward_new / one read of the packed weight",
               "", "One row on GPU kind 0, four rows on GPU kind 3; 8 threads each.", ""]
    report += row_kernel_table(rows) + [""]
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
