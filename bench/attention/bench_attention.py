"""Attention on the XPU against attention on the CPU with torch in float32, both measured alternately in this
process (bench/ratios.py); prints one ratio line per case, subject time / baseline time (lower is better). Each CPU
baseline runs with the faster of torch's default thread count and one thread.

- sdp at the decode shape (one query row, 32 heads, head size 128, key lengths 1024 and 4096; float32 and
  float16 tensors) against matmul, softmax, matmul on the CPU;
- sdp_causal at 1024 rows (32 heads, head size 128) against the same with a causal mask;
- query_key_fp8_matmul and attn_value_fp8_matmul at the decode shape over fp8 caches against the two CPU
  matmuls over float32 caches;
- sdp_fp8 at the decode shape (float32 and float16 queries) against the CPU attention and against sdp over
  float16 caches of the same values (float16 query);
- sdp_fp8_causal at 1024 rows against the CPU attention with a causal mask.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/attention/bench_attention.py
"""
import argparse
import math
import os
import sys

import torch

BENCH_DIRECTORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, BENCH_DIRECTORY)
sys.path.insert(0, os.path.join(BENCH_DIRECTORY, "..", "tests", "python"))
import morvex  # noqa: E402
import xpu_host  # noqa: E402
from oracle import attention as ref  # noqa: E402
from ratios import alternating_medians, fastest_thread_count, print_ratio  # noqa: E402

HEADS, HEAD_DIM = 32, 128
DECODE_LENGTHS = [1024, 4096]
CAUSAL_LENGTH = 1024
TYPES = {"float32": torch.float32, "float16": torch.float16}
CPU_ATTENTION = "torch float32 on the CPU: matmul, softmax, matmul"


def random(*shape, scale=1.0, seed=0):
    return scale * torch.randn(*shape, generator=torch.Generator().manual_seed(seed))


def cpu_attention(query, key, value, causal_mask=None):
    scores = (query @ key.transpose(-1, -2)) * (1 / math.sqrt(query.shape[-1]))
    if causal_mask is not None:
        scores = scores + causal_mask
    return torch.softmax(scores, dim=-1) @ value


def on_xpu(operator, *arguments):
    """A run of `operator` over XPU tensors, waiting for the queue."""
    def run():
        operator(*arguments)
        xpu_host.synchronize()
    return run


def measure(case, subject, baseline, baseline_name, rounds, cpu_baseline=True):
    """The ratio of `subject` to `baseline`; a CPU baseline runs with the faster of torch's default thread
    count and one thread."""
    default = torch.get_num_threads()
    threads = fastest_thread_count(baseline) if cpu_baseline else default
    torch.set_num_threads(threads)
    measured, base, ratio = alternating_medians(subject, baseline, rounds=rounds, warmup=2)
    torch.set_num_threads(default)
    print_ratio(case, measured, baseline_name, base, ratio, "subject / baseline", torch_threads=threads)


def main():
    threads = os.environ.get("XPU_HOST_THREADS", "all cores")
    print(f"torch threads {torch.get_num_threads()}, XPU_HOST_THREADS {threads}")
    for length in DECODE_LENGTHS:
        query = random(1, HEADS, 1, HEAD_DIM, seed=1)
        key = random(1, HEADS, length, HEAD_DIM, seed=2)
        value = random(1, HEADS, length, HEAD_DIM, seed=3)
        for dtype in TYPES:
            tensors = [t.to(TYPES[dtype]).to("xpu") for t in (query, key, value)]
            measure(f"sdp decode, {length} keys, {dtype}", on_xpu(morvex.sdp, *tensors, None),
                    lambda: cpu_attention(query, key, value), CPU_ATTENTION, rounds=15)

    rows = CAUSAL_LENGTH
    query, key, value = (random(1, HEADS, rows, HEAD_DIM, seed=seed) for seed in (4, 5, 6))
    causal_mask = torch.full((rows, rows), -math.inf).triu(1)
    for dtype in TYPES:
        tensors = [t.to(TYPES[dtype]).to("xpu") for t in (query, key, value)]
        measure(f"sdp_causal, {rows} rows, {dtype}", on_xpu(morvex.sdp_causal, *tensors),
                lambda: cpu_attention(query, key, value, causal_mask), CPU_ATTENTION + " with a causal mask", rounds=5)

    for length in DECODE_LENGTHS:
        key, value = random(1, HEADS, length, HEAD_DIM, seed=11), random(1, HEADS, length, HEAD_DIM, scale=0.5, seed=12)
        key_codes, value_codes = ref.encode_cache(key, "key"), ref.encode_cache(value, "value")
        # The same values: the decoded caches, as float32 for the CPU and as float16 for sdp.
        key = torch.from_numpy(ref.decode_cache(key_codes, "key")).float()
        value = torch.from_numpy(ref.decode_cache(value_codes, "value")).float()
        caches = [torch.from_numpy(codes).to("xpu") for codes in (key_codes, value_codes)]
        half_caches = [t.half().to("xpu") for t in (key, value)]
        query = random(1, HEADS, 1, HEAD_DIM, seed=13)
        half_query = query.half().to("xpu")
        for dtype in TYPES:
            subject = on_xpu(morvex.sdp_fp8, query.to(TYPES[dtype]).to("xpu"), *caches, None)
            measure(f"sdp_fp8 decode, {length} keys, {dtype} query", subject,
                    lambda: cpu_attention(query, key, value), CPU_ATTENTION, rounds=15)
            measure(f"sdp_fp8 decode, {length} keys, {dtype} query", subject,
                    on_xpu(morvex.sdp, half_query, *half_caches, None), "sdp over float16 caches, float16 query",
                    rounds=15, cpu_baseline=False)

    query = random(1, HEADS, rows, HEAD_DIM, seed=14)
    key, value = random(1, HEADS, rows, HEAD_DIM, seed=15), random(1, HEADS, rows, HEAD_DIM, scale=0.5, seed=16)
    key_codes, value_codes = ref.encode_cache(key, "key"), ref.encode_cache(value, "value")
    key = torch.from_numpy(ref.decode_cache(key_codes, "key")).float()
    value = torch.from_numpy(ref.decode_cache(value_codes, "value")).float()
    caches = [torch.from_numpy(codes).to("xpu") for codes in (key_codes, value_codes)]
    for dtype in TYPES:
        measure(f"sdp_fp8_causal, {rows} rows, {dtype}",
                on_xpu(morvex.sdp_fp8_causal, query.to(TYPES[dtype]).to("xpu"), *caches),
                lambda: cpu_attention(query, key, value, causal_mask), CPU_ATTENTION + " with a causal mask", rounds=5)

    for length in DECODE_LENGTHS:
        key = random(1, HEADS, length, HEAD_DIM, seed=7)
        value = random(1, HEADS, length, HEAD_DIM, scale=0.5, seed=8)
        key_codes = torch.from_numpy(ref.encode_cache(key, "key")).to("xpu")
        value_codes = torch.from_numpy(ref.encode_cache(value, "value")).to("xpu")
        query = random(1, HEADS, 1, HEAD_DIM, seed=9)
        weights = torch.softmax(random(1, HEADS, 1, length, seed=10), dim=-1)
        for dtype in TYPES:
            measure(f"query_key_fp8_matmul, {length} keys, {dtype}",
                    on_xpu(morvex.query_key_fp8_matmul, query.to(TYPES[dtype]).to("xpu"), key_codes),
                    lambda: query @ key.transpose(-1, -2), "torch float32 matmul on the CPU", rounds=15)
            measure(f"attn_value_fp8_matmul, {length} keys, {dtype}",
                    on_xpu(morvex.attn_value_fp8_matmul, weights.to(TYPES[dtype]).to("xpu"), value_codes),
                    lambda: weights @ value, "torch float32 matmul on the CPU", rounds=15)


if __name__ == "__main__":
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    main()
