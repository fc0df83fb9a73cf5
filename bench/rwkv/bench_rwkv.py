"""The RWKV operators against what a user runs on the CPU, measured alternately in one process:

- rwkv_linear_attention_v4 and rwkv_linear_attention_v5 against their recurrence as a torch loop over the
  tokens in float32 (oracle.rwkv, each step vectorised over the channels or heads); float16 inputs are
  widened for it and its output narrowed back;
- rwkv_time_shift against the broadcast blend shifted + mix · (hidden − shifted) in the element type.

B = 1, C = 2048 (32 heads of 64 for v5), 4 mix rows, 1 and 512 tokens. Each baseline runs with torch's
default thread count or with one thread, whichever is faster for it (the loops' steps are too small for
threads to pay; idle threads spinning after a parallel step also slow the operator that follows). Prints one
ratio line per case (operator time / baseline time, lower is better).

    PYTHONPATH=<build>/python /usr/bin/python3 bench/rwkv/bench_rwkv.py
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
from oracle import rwkv  # noqa: E402
from ratios import alternating_medians, fastest_thread_count, print_ratio  # noqa: E402

CHANNELS = 2048
HEADS = 32
MIX_ROWS = 4
TOKENS = [1, 512]
DTYPES = {"float32": torch.float32, "float16": torch.float16}


def on_xpu(*tensors):
    return [tensor.to("xpu") for tensor in tensors]


def v4_case(tokens, dtype):
    generator = torch.Generator().manual_seed(tokens)
    element = DTYPES[dtype]
    time_decay = (-torch.exp(torch.randn(CHANNELS, generator=generator))).to(element)
    time_first = torch.randn(CHANNELS, generator=generator).to(element)
    key, value = (torch.randn(1, tokens, CHANNELS, generator=generator).to(element) for _ in range(2))
    state = [torch.zeros(1, CHANNELS), torch.zeros(1, CHANNELS), torch.full((1, CHANNELS), -1e38)]
    device_arguments = on_xpu(time_decay, time_first, key, value, *state)

    def subject():
        morvex.rwkv_linear_attention_v4(*device_arguments)
        xpu_host.synchronize()

    def baseline():
        output, *_ = rwkv.v4(time_decay, time_first, key, value, *state, dtype=torch.float32)
        return output.to(element)

    return subject, baseline


def v5_case(tokens, dtype):
    generator = torch.Generator().manual_seed(tokens)
    time_decay = torch.rand(HEADS, 64, generator=generator)
    time_first = torch.randn(HEADS, 64, generator=generator)
    receptance, key, value = (torch.randn(1, HEADS, tokens, 64, generator=generator) for _ in range(3))
    state = torch.randn(1, HEADS, 64, 64, generator=generator)
    device_arguments = on_xpu(time_decay, time_first, receptance, key, value, state)

    def subject():
        morvex.rwkv_linear_attention_v5(*device_arguments)
        xpu_host.synchronize()

    def baseline():
        return rwkv.v5(time_decay, time_first, receptance, key, value, state, dtype=torch.float32)

    return subject, baseline


def time_shift_case(tokens, dtype):
    generator = torch.Generator().manual_seed(tokens)
    element = DTYPES[dtype]
    hidden, shifted = (torch.randn(1, tokens, CHANNELS, generator=generator).to(element) for _ in range(2))
    mix = torch.rand(MIX_ROWS, 1, CHANNELS, generator=generator).to(element)
    device_arguments = on_xpu(hidden, shifted, mix)

    def subject():
        morvex.rwkv_time_shift(*device_arguments)
        xpu_host.synchronize()

    def baseline():
        return rwkv.time_shift(hidden, shifted, mix, dtype=element)

    return subject, baseline


# (operator, case maker, element types, baseline)
OPERATORS = [
    ("rwkv_linear_attention_v4", v4_case, ["float32", "float16"], "torch loop over tokens, float32, cpu"),
    ("rwkv_linear_attention_v5", v5_case, ["float32"], "torch loop over tokens, float32, cpu"),
    ("rwkv_time_shift", time_shift_case, ["float32", "float16"], "broadcast blend, cpu"),
]


def main():
    default_threads = torch.get_num_threads()
    for operator, make_case, dtypes, baseline_name in OPERATORS:
        for dtype in dtypes:
            for tokens in TOKENS:
                subject, baseline = make_case(tokens, dtype)
                threads = fastest_thread_count(baseline)
                torch.set_num_threads(threads)
                measured, base, ratio = alternating_medians(subject, baseline, rounds=9 if tokens > 1 else 101)
                torch.set_num_threads(default_threads)
                shape = f"{HEADS} heads of 64" if operator.endswith("v5") else f"C {CHANNELS}"
                print_ratio(f"{operator} {dtype}, B 1, {shape}, {tokens} token{'s' if tokens > 1 else ''}",
                            measured, f"{baseline_name}, {threads} torch thread{'s' if threads > 1 else ''}", base,
                            ratio, "operator / baseline", format=dtype, rows=tokens)


if __name__ == "__main__":
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    main()
