"""What benchmark scripts share: timing both sides of a ratio alternately in one process, and printing each
ratio as one machine-readable line that bench/run_all.py collects:

    RATIO {"case": ..., "measured_ms": ..., "baseline": ..., "baseline_ms": ..., "ratio": ..., ...}
"""
import json
import os
import statistics
import time


def cap_torch_threads():
    """Keeps torch's thread count within the cores this process may run on: torch counts the machine's cores,
    and more threads than cores (under taskset) spin against each other and against the worker threads of the
    operator measured next."""
    import torch

    cores = len(os.sched_getaffinity(0))
    if torch.get_num_threads() > cores:
        torch.set_num_threads(cores)


cap_torch_threads()


def alternating_medians(subject, baseline, rounds=9, warmup=1, warmup_seconds=0.2):
    """Median seconds of `subject` and of `baseline`, run alternately (each once a round), and the median of
    the in-round ratios subject / baseline. Both run alternately first, `warmup` times and for at least
    `warmup_seconds`: threads just started (torch's pools, made anew by torch.set_num_threads, and the first
    parallel region's team) share cores until the scheduler spreads them, which stalls short steps by a
    scheduler tick or two in the first tens of milliseconds."""
    start = time.perf_counter()
    done = 0
    while done < warmup or time.perf_counter() - start < warmup_seconds:
        subject()
        baseline()
        done += 1
    subject_times, baseline_times, ratios = [], [], []
    for _ in range(rounds):
        start = time.perf_counter()
        subject()
        middle = time.perf_counter()
        baseline()
        end = time.perf_counter()
        subject_times.append(middle - start)
        baseline_times.append(end - middle)
        ratios.append((middle - start) / (end - middle))
    return statistics.median(subject_times), statistics.median(baseline_times), statistics.median(ratios)


def fastest_thread_count(baseline, repeats=5):
    """The torch thread count, torch's default or 1, under which `baseline` runs faster (median of `repeats`
    runs). Small steps gain nothing from threads, and threads left spinning after a parallel step slow the
    subject measured next."""
    import torch

    default = torch.get_num_threads()
    medians = {}
    for threads in (default, 1):
        torch.set_num_threads(threads)
        baseline()
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            baseline()
            times.append(time.perf_counter() - start)
        medians[threads] = statistics.median(times)
    torch.set_num_threads(default)
    return min(medians, key=medians.get)


def alternating_medians_at_fastest_threads(subject, baseline, rounds=9):
    """alternating_medians with torch running under the thread count that suits `baseline` best
    (fastest_thread_count), restored afterwards; returns the three medians and that count."""
    import torch

    default = torch.get_num_threads()
    threads = fastest_thread_count(baseline)
    torch.set_num_threads(threads)
    try:
        return (*alternating_medians(subject, baseline, rounds=rounds), threads)
    finally:
        torch.set_num_threads(default)


def print_ratio(case, measured_seconds, baseline, baseline_seconds, ratio, definition, **fields):
    """One ratio line for the report; `fields` may add format, rows and gpu_kind."""
    entry = {"case": case, "measured_ms": measured_seconds * 1e3, "baseline": baseline,
             "baseline_ms": baseline_seconds * 1e3, "ratio": ratio, "ratio_definition": definition}
    entry.update(fields)
    print("RATIO " + json.dumps(entry), flush=True)
