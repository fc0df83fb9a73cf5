"""bmm and get_moe_indexes against what a user runs on the CPU, measured alternately in one process:

- morvex.bmm on XPU tensors against torch.bmm on the CPU (into a preallocated output) for the four attention
  products of 32 heads of 128 (hidden 4096) against 512 cached keys: query · keyᵀ [32, q, 128]·[32, 128, 512]
  and weights · values [32, q, 512]·[32, 512, 128], with q = 1 and 512 query tokens;
- morvex.get_moe_indexes against the CPU expression: a stable argsort of the flat expert ids, bincount,
  split and tolist, for [1, 2] and [512, 2] choices among 8 experts.

Each baseline runs with torch's default thread count or with one thread, whichever is faster for it. Prints
one ratio line per case (morvex time / CPU time, lower is better).

    PYTHONPATH=<build>/python /usr/bin/python3 bench/ops/bmm_moe.py
"""
import argparse
import os
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import morvex  # noqa: E402
import xpu_host  # noqa: E402
from ratios import alternating_medians, fastest_thread_count, print_ratio  # noqa: E402

HEADS, HEAD_SIZE, CACHED = 32, 128, 512
EXPERTS = 8


def bmm_case(a_shape, b_shape):
    generator = torch.Generator().manual_seed(0)
    a, b = torch.randn(*a_shape, generator=generator), torch.randn(*b_shape, generator=generator)
    c = torch.empty(a_shape[0], a_shape[1], b_shape[2])
    a_xpu, b_xpu, c_xpu = a.to("xpu"), b.to("xpu"), c.to("xpu")

    def subject():
        morvex.bmm(a_xpu, b_xpu, c_xpu)
        xpu_host.synchronize()

    def baseline():
        torch.bmm(a, b, out=c)

    return subject, baseline


def routing_on_the_cpu(selected, n):
    """The slots and rows of each expert's choices, as a user computes them with torch."""
    k = selected.shape[1]
    flat = selected.flatten().long()
    order = torch.argsort(flat, stable=True)
    counts = torch.bincount(flat, minlength=n).tolist()
    return [[part.tolist() for part in (order % k).split(counts)],
            [part.tolist() for part in (order // k).split(counts)]]


def routing_case(rows, k):
    selected = torch.randint(0, EXPERTS, (rows, k), dtype=torch.int32, generator=torch.Generator().manual_seed(rows))
    assert morvex.get_moe_indexes(selected, EXPERTS) == routing_on_the_cpu(selected, EXPERTS)
    return lambda: morvex.get_moe_indexes(selected, EXPERTS), lambda: routing_on_the_cpu(selected, EXPERTS)


def measure(case, subject, baseline, baseline_name, rounds, **fields):
    default = torch.get_num_threads()
    threads = fastest_thread_count(baseline)
    torch.set_num_threads(threads)
    measured, base, ratio = alternating_medians(subject, baseline, rounds=rounds)
    torch.set_num_threads(default)
    print_ratio(case, measured, f"{baseline_name}, {threads} torch thread{'s' if threads > 1 else ''}", base, ratio,
                "morvex / cpu", **fields)


def main():
    for tokens in (1, 512):
        products = [("query · keys", (HEADS, tokens, HEAD_SIZE), (HEADS, HEAD_SIZE, CACHED)),
                    ("weights · values", (HEADS, tokens, CACHED), (HEADS, CACHED, HEAD_SIZE))]
        for name, a_shape, b_shape in products:
            subject, baseline = bmm_case(a_shape, b_shape)
            shapes = f"{list(a_shape)} x {list(b_shape)}"
            measure(f"bmm {name} {shapes}, {tokens} token{'s' if tokens > 1 else ''}", subject, baseline,
                    "torch.bmm on cpu", rounds=101 if tokens == 1 else 9, rows=tokens)
    for rows in (1, 512):
        subject, baseline = routing_case(rows, 2)
        measure(f"get_moe_indexes [{rows}, 2] among {EXPERTS} experts", subject, baseline,
                "argsort, bincount, split, tolist on cpu", rounds=101, rows=rows)


if __name__ == "__main__":
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    main()
