"""Helpers shared by the linear-layer tests: a table of cases run in a worker process that presents a GPU
kind's device name, and the result of one case; and the checked-mode worker per GPU kind with its worker-side
helpers (WORKER_SETUP: random inputs, forward_new with its launch log, the tolerance of a result against a
float64 reference) and parent-side runners."""
import inspect
import os
import struct

import pytest


def run_table(gpu_kind_worker, device_name, setup, cases):
    """The outcomes of `cases` (name: source) in a worker presenting `device_name`, after running `setup`."""
    worker = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": device_name})
    assert worker.startup["imported"], worker.startup
    return worker.run(cases, setup=setup)


def result_of(outcome):
    assert "result" in outcome, outcome
    return outcome["result"]


def random_forward_cases(cases, dtypes, shapes):
    """random_forward sources for every (name, rows) case, element type and (n, k) shape, seeded with n·k and
    named "<name> <dtype> <rows> <n>x<k>"."""
    return {f"{name} {dtype} {rows} {n}x{k}":
            f"result = random_forward({name!r}, {dtype!r}, {rows}, {n}, {k}, seed={n * k})"
            for name, rows in cases for dtype in dtypes for n, k in shapes}


def with_environment(settings, call):
    """call() with the environment variables of `settings` set; each is restored (or removed) afterwards."""
    saved = {name: os.environ.get(name) for name in settings}
    os.environ.update(settings)
    try:
        return call()
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


TESTS_DIRECTORY = os.path.dirname(os.path.abspath(__file__))

# One device name per GPU kind (the first matching needle decides: "Data Center GPU Max", "Arc(TM) A",
# "Arc(TM)", "UHD", then "Data Center GPU Flex" or nothing).
DEVICE_NAMES = {
    0: "Host XPU (Data Center GPU Max class)",
    1: "Host XPU (Arc(TM) A class)",
    2: "Host XPU (Data Center GPU Flex class)",
    3: "Host XPU",
    4: "Host XPU (Arc(TM) B class)",
    5: "Host XPU (UHD class)",
}
GPU_KINDS = sorted(DEVICE_NAMES)


def kind_id(kind):
    return f"kind{kind}"


DTYPES = ["float64", "float32", "float16", "bfloat16"]
ELEMENT_BYTES = {"float64": 8, "float32": 4, "float16": 2, "bfloat16": 2}


def sub_group(kind):
    """The sub-group size of the linear kernels' build: 32 on GPU kind 0, 16 elsewhere."""
    return 32 if kind == 0 else 16


WORKER_SETUP = f'''
import math
import os
import sys

sys.path.insert(0, {TESTS_DIRECTORY!r})
import torch
import xpu_host
from oracle import formats as fmt

DTYPES = {{"float64": torch.float64, "float32": torch.float32, "float16": torch.float16,
          "bfloat16": torch.bfloat16}}
UNIT_ROUNDOFF = {{"float64": 2.0 ** -53, "float32": 2.0 ** -24, "float16": 2.0 ** -11, "bfloat16": 2.0 ** -8}}
LAUNCH_FIELDS = ("name", "recorded", "function", "global_range", "local_range", "sub_group_size",
                 "local_memory_bytes", "waited")

{inspect.getsource(with_environment)}


def random_input(m, k, dtype, seed):
    generator = torch.Generator().manual_seed(seed)
    return torch.randn(m, k, generator=generator, dtype=torch.float64).to(DTYPES[dtype])


def forward(x, weight, qtype, tiling_hint=0, environment=None, launch_file="linear_xpu_kernel"):
    """forward_new on the XPU with `environment` set for the call: (output on the CPU, the launches of the
    kernels of `launch_file`, or every recorded launch when it is None). The synchronisation verifies the
    guard bytes of every live XPU allocation."""
    def call():
        x_xpu, weight_xpu = x.to("xpu"), weight.to("xpu")
        xpu_host.synchronize()
        xpu_host.clear_launch_log()
        out = morvex.forward_new(x_xpu, weight_xpu, qtype, tiling_hint)
        xpu_host.synchronize()
        launches = [{{field: entry[field] for field in LAUNCH_FIELDS}} for entry in xpu_host.launch_log()
                    if entry["file"] == launch_file or (launch_file is None and entry["recorded"])]
        return out.cpu(), launches
    return with_environment(environment or {{}}, call)


def excess(out, x, w, dtype):
    """Largest |out - x·wᵀ| over its tolerance (at most 1 passes; NaN counts as failing): the float64
    product, a tolerance of (24 + K/128) unit roundoffs of T times Σ|x·w| (plus as many fp16 subnormal steps)."""
    k = x.shape[1]
    x64, w64 = x.double(), w.double()
    reference = x64 @ w64.T
    bound = x64.abs() @ w64.abs().T
    growth = 24 + k / 128
    tolerance = growth * UNIT_ROUNDOFF[dtype] * bound + growth * 2.0 ** -24
    ratio = ((out.double() - reference).abs() / tolerance).nan_to_num(nan=math.inf)
    return ratio.max().item() if ratio.numel() else 0.0


def kernel_scales(dtype):
    """How the kernels take a stored fp16 scale (or minimum): bfloat16 kernels round it to bfloat16 first."""
    return torch.bfloat16 if dtype == "bfloat16" else None


def linear_case(qtype, m, n, k, dtype, seed=0, tiling_hint=0, environment=None, exact_scales=False):
    """A random [n, k] weight and [m, k] input: the output's shape, its excess over the tolerance and the
    launches. The reference takes the scales as the kernels do, or exactly when `exact_scales`."""
    weight = fmt.random_weight(qtype, n, k, seed)
    x = random_input(m, k, dtype, seed)
    out, launches = forward(x, weight, qtype, tiling_hint, environment)
    w = fmt.dequantize(qtype, weight, n, k, scale_dtype=None if exact_scales else kernel_scales(dtype))
    return {{"shape": list(out.shape), "excess": excess(out, x, w, dtype), "launches": launches}}


def single_row_values(qtype, packed, x_values, dtype):
    """forward_new of one input row against a hand-made weight: the output values as floats."""
    x = torch.tensor([x_values], dtype=torch.float64).to(DTYPES[dtype])
    out, _ = forward(x, torch.tensor(packed, dtype=torch.uint8), qtype)
    return out.double().flatten().tolist()
'''


def run_cases(worker, cases, setup=""):
    """Runs {case name: source} in `worker` after WORKER_SETUP and `setup`; returns {case name: result},
    failing the test with the worker's message for any case that raised."""
    outcomes = worker.run(cases, setup=WORKER_SETUP + setup)
    failed = {name: outcome for name, outcome in outcomes.items() if "error" in outcome}
    assert not failed, failed
    return {name: outcome["result"] for name, outcome in outcomes.items()}


def run_errors(worker, cases, setup=""):
    """Runs cases that must raise: {case name: (error type, message)}."""
    outcomes = worker.run(cases, setup=WORKER_SETUP + setup)
    returned = {name: outcome for name, outcome in outcomes.items() if "error" not in outcome}
    assert not returned, returned
    return {name: (outcome["error"], outcome["message"]) for name, outcome in outcomes.items()}


def call(function, **arguments):
    return f"result = {function}(**{arguments!r})"


@pytest.fixture(scope="module")
def kind_worker(gpu_kind_worker):
    """kind_worker(kind) -> the checked-mode worker presenting a device of that GPU kind."""
    def worker(kind):
        started = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": DEVICE_NAMES[kind], "XPU_HOST_CHECKED": "1",
                                   "XPU_HOST_THREADS": "4"})
        assert started.startup["imported"], started.startup
        return started
    return worker


def half_bytes(bits):
    return list(struct.pack("<H", bits))


def oracle_results(worker, qtype, dtype, seeds, **options):
    """linear_case in `worker` for every (m, k, n) of `seeds` ({(m, k, n): seed}), each result checked
    against the oracle (shape [m, n], excess at most 1); returns {(m, k, n): result}."""
    sources = {repr((m, k, n)): call("linear_case", qtype=qtype, m=m, n=n, k=k, dtype=dtype, seed=seed, **options)
               for (m, k, n), seed in seeds.items()}
    outcomes = run_cases(worker, sources)
    results = {}
    for m, k, n in seeds:
        result = results[m, k, n] = outcomes[repr((m, k, n))]
        assert result["shape"] == [m, n], (m, k, n)
        assert result["excess"] <= 1.0, (m, k, n, result["excess"])
    return results
