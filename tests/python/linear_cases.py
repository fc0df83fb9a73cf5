"""What the linear-layer tests share: the worker processes that present a GPU kind's device name (run_table for
one table in the plain worker, run_cases and run_errors for the outcomes of a worker such as the checked-mode
one of the kind_worker fixture, plugins/kind_workers.py), and the calls those workers run: random inputs,
forward_new with its launch log, the tolerance of a result against a float64 reference, and the row kernels'
forwards and refusals with their launches; and what a call prints on standard output."""
import math
import os
import struct
import sys
import tempfile

import torch

import morvex
import xpu_host
from element_types import ELEMENT_BYTES, FLOATING, UNIT_ROUNDOFF
from oracle import formats as fmt
from plugins.gpu_kind_worker import Call
from plugins.kind_workers import DEVICE_NAMES

GPU_KINDS = sorted(DEVICE_NAMES)


def kind_id(kind):
    return f"kind{kind}"


def sub_group(kind):
    """The sub-group size of the linear kernels' build: 32 on GPU kind 0, 16 elsewhere."""
    return 32 if kind == 0 else 16


# ---------------------------------------------------------------- workers

def run_table(gpu_kind_worker, kind, cases):
    """The outcomes of `cases` (name: Call) in a worker presenting the device name of GPU kind `kind`."""
    worker = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": DEVICE_NAMES[kind]})
    assert worker.startup["imported"], worker.startup
    return worker.run(cases)


def result_of(outcome):
    assert "result" in outcome, outcome
    return outcome["result"]


def run_cases(worker, cases):
    """Runs {case name: Call} in `worker`; returns {case name: result}, failing the test with the worker's
    message for any case that raised."""
    outcomes = worker.run(cases)
    failed = {name: outcome for name, outcome in outcomes.items() if "error" in outcome}
    assert not failed, failed
    return {name: outcome["result"] for name, outcome in outcomes.items()}


def run_errors(worker, cases):
    """Runs cases that must raise: {case name: (error type, message)}."""
    outcomes = worker.run(cases)
    returned = {name: outcome for name, outcome in outcomes.items() if "error" not in outcome}
    assert not returned, returned
    return {name: (outcome["error"], outcome["message"]) for name, outcome in outcomes.items()}


# ---------------------------------------------------------------- forward_new against the oracle

LAUNCH_FIELDS = ("name", "recorded", "function", "global_range", "local_range", "sub_group_size",
                 "local_memory_bytes", "waited")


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


def printed_by(call):
    """What call() printed on the process's standard output (the platform prints there, not through sys)."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as captured:
        os.dup2(captured.fileno(), 1)
        try:
            call()
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
        captured.seek(0)
        return captured.read().decode()


def random_input(m, k, dtype, seed):
    """Standard normal rows of the element type named `dtype`, drawn in float64 and rounded."""
    generator = torch.Generator().manual_seed(seed)
    return torch.randn(m, k, generator=generator, dtype=torch.float64).to(FLOATING[dtype])


def nan_bearing(seed, *shape, dtype="float32"):
    """Standard normal values with about 3 % NaNs (random signs and quiet payloads) and 1 % infinities."""
    generator = torch.Generator().manual_seed(seed)
    values = torch.randn(*shape, generator=generator).view(torch.int32)
    pick = torch.rand(*shape, generator=generator)
    payload = torch.randint(1, 1 << 22, shape, generator=generator, dtype=torch.int32)
    sign = torch.randint(0, 2, shape, generator=generator, dtype=torch.int32) << 31
    values = torch.where(pick < 0.03, sign | 0x7FC00000 | payload, values)
    values = torch.where((pick >= 0.03) & (pick < 0.04), sign | 0x7F800000, values)
    return values.view(torch.float32).to(FLOATING[dtype])


def random_bytes(name, n, k, seed):
    """A packed [n, k] weight of random bytes."""
    generator = torch.Generator().manual_seed(seed)
    return torch.randint(0, 256, (fmt.packed_size(name, n, k),), generator=generator, dtype=torch.uint8)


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
        launches = [{field: entry[field] for field in LAUNCH_FIELDS} for entry in xpu_host.launch_log()
                    if entry["file"] == launch_file or (launch_file is None and entry["recorded"])]
        return out.cpu(), launches
    return with_environment(environment or {}, call)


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
    return {"shape": list(out.shape), "excess": excess(out, x, w, dtype), "launches": launches}


def single_row_values(qtype, packed, x_values, dtype):
    """forward_new of one input row against a hand-made weight: the output values as floats."""
    x = torch.tensor([x_values], dtype=torch.float64).to(FLOATING[dtype])
    out, _ = forward(x, torch.tensor(packed, dtype=torch.uint8), qtype)
    return out.double().flatten().tolist()


def no_linear_launch(rows, k, qtype, blocks):
    """forward_new of `rows` float32 rows of `k` values against a weight of `blocks` blocks of 64, a call that
    must be refused: it raises, after asserting that no linear kernel was launched."""
    x = random_input(rows, k, "float32", 0)
    try:
        forward(x, fmt.random_weight(qtype, blocks, 64), qtype)
    finally:
        launches = [entry for entry in xpu_host.launch_log() if entry["file"] == "linear_xpu_kernel"]
        assert launches == [], launches


def half_bytes(bits):
    return list(struct.pack("<H", bits))


def oracle_results(worker, qtype, dtype, seeds, **options):
    """linear_case in `worker` for every (m, k, n) of `seeds` ({(m, k, n): seed}), each result checked
    against the oracle (shape [m, n], excess at most 1); returns {(m, k, n): result}."""
    cases = {repr((m, k, n)): Call(linear_case, qtype=qtype, m=m, n=n, k=k, dtype=dtype, seed=seed, **options)
             for (m, k, n), seed in seeds.items()}
    outcomes = run_cases(worker, cases)
    results = {}
    for m, k, n in seeds:
        result = results[m, k, n] = outcomes[repr((m, k, n))]
        assert result["shape"] == [m, n], (m, k, n)
        assert result["excess"] <= 1.0, (m, k, n, result["excess"])
    return results


# ---------------------------------------------------------------- the row kernels' calls

def row_launches():
    """The linear kernels' launches of the launch log, as the row-kernel tests compare them."""
    return [{"function": e["function"], "global": e["global_range"], "local": e["local_range"],
             "sub_group_size": e["sub_group_size"], "local_memory_bytes": e["local_memory_bytes"],
             "waited": e["waited"], "name": e["name"]}
            for e in xpu_host.launch_log() if e["file"] == "linear_xpu_kernel"]


def row_forward(name, packed, x, environment=None):
    """forward_new on a packed weight and an input; its values (float64 lists), shape and launches."""
    def call():
        xpu_host.clear_launch_log()
        y = morvex.forward_new(x.to("xpu"), packed.to("xpu"), fmt.QTYPE[name], 0)
        launches = row_launches()
        return {"values": y.cpu().double().tolist(), "shape": list(y.shape), "launches": launches}
    return with_environment(environment or {}, call)


def random_forward(name, dtype, rows, n, k, seed):
    """row_forward of a random weight and input."""
    packed = fmt.random_weight(fmt.QTYPE[name], n, k, seed=seed)
    return row_forward(name, packed, random_input(rows, k, dtype, seed))


def tiled_identity(name, n, k, dtype):
    """row_forward of a random weight with the identity as input, so the output is Wᵀ itself and every tile
    element is seen: TILE_THRESHOLD 50 and TILE_SIZE 16."""
    packed = fmt.random_weight(name, n, k, seed=k)
    return row_forward(name, packed, torch.eye(k).to(FLOATING[dtype]), {"TILE_THRESHOLD": "50", "TILE_SIZE": "16"})


def random_forward_cases(cases, dtypes, shapes):
    """random_forward calls for every (name, rows) case, element type and (n, k) shape, seeded with n·k and
    named "<name> <dtype> <rows> <n>x<k>"."""
    return {f"{name} {dtype} {rows} {n}x{k}": Call(random_forward, name, dtype, rows, n, k, seed=n * k)
            for name, rows in cases for dtype in dtypes for n, k in shapes}


def refusal(name, dtype, rows, n, k, environment=None):
    """[error type, first line of its message, the linear launches] of a forward_new of `rows` rows of `k`
    zeros against a weight of n·k zeros that must be refused; None when it returns."""
    x = torch.zeros(rows, k, dtype=FLOATING[dtype])
    code = fmt.QTYPE[name]
    packed = torch.zeros(n * k // fmt.BLOCK_ELEMS[code] * fmt.BLOCK_BYTES[code], dtype=torch.uint8)
    try:
        row_forward(name, packed, x, environment)
    except Exception as error:
        return [type(error).__name__, str(error).splitlines()[0], row_launches()]
    return None


def refusal_of(gpu_kind_worker, kind, name, rows, n, k, dtype="float32"):
    """[error type, message] of a forward_new of `name` that must be refused, on GPU kind `kind`."""
    refused = result_of(run_table(gpu_kind_worker, kind, {"case": Call(refusal, name, dtype, rows, n, k)})["case"])
    return refused if refused is None else refused[:2]


def expected_row_launch(function, kind_build, rows, n, dtype):
    """The launch of a GEMV (rows == 1) or few-row kernel of sub-group size `kind_build`."""
    group_size = 2 * kind_build
    if rows == 1:
        global_range, local_range, sums = [-(-n // 2) * group_size], [group_size], 2 * group_size
    else:
        global_range, local_range, sums = [-(-n // 2) * group_size, (rows + 1) // 2], [group_size, 1], 4 * group_size
    return {"function": function, "global": global_range, "local": local_range, "sub_group_size": kind_build,
            "local_memory_bytes": sums * ELEMENT_BYTES[dtype], "waited": False, "name": "dpcpp_kernel"}
