"""`forward_new`: the route each call takes (batch path, XMX path, or a per-format forward and its kernel)
for every GPU kind, the environment variables, the refused calls, and many-row layers computed through
`dequant_xpu` plus `at::linear`. Routes are read from the launch log of the linear kernels or from the
error that names a route not built yet. Every case runs in a worker process presenting the GPU kind."""
import pytest
import torch

import morvex
import xpu_host
from element_types import TYPES
from linear_cases import DEVICE_NAMES, with_environment
from oracle import formats as fmt
from plugins.gpu_kind_worker import Call


def route(qtype, rows, k, n, dtype, environment=None, tiling_hint=0):
    """The recorded kernels a forward_new call launched, or the route named by its not-built error (the
    same name once the route is built), or the type and first line of any other error."""
    code = fmt.QTYPE[qtype]
    weight = torch.zeros(n * k // fmt.BLOCK_ELEMS[code] * fmt.BLOCK_BYTES[code], dtype=torch.uint8, device="xpu")
    x = torch.zeros(rows, k, dtype=TYPES[dtype], device="xpu")
    def call():
        xpu_host.clear_launch_log()
        try:
            out = morvex.forward_new(x, weight, code, tiling_hint)
        except Exception as error:
            message = str(error).splitlines()[0]
            if message.endswith(" is not built yet"):
                return message[:-len(" is not built yet")]
            return type(error).__name__ + ": " + message
        launches = [e["function"] for e in xpu_host.launch_log() if e["recorded"]]
        assert list(out.shape) == [rows, n], out.shape
        return " + ".join(launches) if launches else "no launch"
    return with_environment(environment or {}, call)


def linear_error(name, dtype, rows, n, k, seed=0):
    """max |forward_new - reference| / bound for a random weight and input, with the reference
    x @ W.T in float64 from the oracle's W rounded as the dequantiser rounds it."""
    qtype = fmt.QTYPE[name]
    packed = fmt.random_weight(qtype, n, k, seed=seed)
    generator = torch.Generator().manual_seed(seed)
    x = (torch.rand(rows, k, generator=generator, dtype=torch.float64) * 2 - 1).to(TYPES[dtype])
    scale_dtype, out_dtype = ROUNDING.get((name, dtype), (None, None))
    dense = fmt.dequantize(qtype, packed, n, k, scale_dtype=scale_dtype, out_dtype=out_dtype)
    reference = x.double() @ dense.T
    magnitude = x.double().abs() @ dense.abs().T
    xpu_host.clear_launch_log()
    out = morvex.forward_new(x.to("xpu"), packed.to("xpu"), qtype, 0).cpu()
    launches = [e["function"] for e in xpu_host.launch_log() if e["file"] == "linear_xpu_kernel"]
    # The result rounded once to its type, after k partial sums rounded in the type at::linear accumulates
    # in (float32 for bfloat16); the float64 reference adds as much again.
    output_unit, sum_unit = {"float64": (0.0, 2.0 ** -53), "float32": (2.0 ** -24, 2.0 ** -24),
                             "bfloat16": (2.0 ** -8, 2.0 ** -24)}[dtype]
    bound = output_unit * reference.abs() + 2 * k * sum_unit * magnitude + 1e-300
    return {"dtype": str(out.dtype).replace("torch.", ""), "shape": list(out.shape), "launches": launches,
             "error": float(((out.double() - reference).abs() / bound).max())}


def launch_shapes_of(qtype, rows, k, n, dtype, environment=None):
    """[function, global range, local range] of each recorded launch of a forward_new call, or the route
    named by its not-built error."""
    code = fmt.QTYPE[qtype]
    weight = torch.zeros(n * k // fmt.BLOCK_ELEMS[code] * fmt.BLOCK_BYTES[code], dtype=torch.uint8, device="xpu")
    x = torch.zeros(rows, k, dtype=TYPES[dtype], device="xpu")
    def call():
        xpu_host.clear_launch_log()
        try:
            morvex.forward_new(x, weight, code, 0)
        except Exception as error:
            message = str(error).splitlines()[0]
            return message[:-len(" is not built yet")] if message.endswith(" is not built yet") else message
        return [[e["function"], e["global_range"], e["local_range"]] for e in xpu_host.launch_log() if e["recorded"]]
    return with_environment(environment or {}, call)


ROUNDING = {
    ("q4_0", "bfloat16"): (torch.bfloat16, torch.bfloat16),
    ("q4_1", "float32"): (None, torch.float32), ("q4_1", "bfloat16"): (torch.bfloat16, torch.bfloat16),
    ("q8_0", "float32"): (None, torch.float32), ("q8_0", "bfloat16"): (torch.bfloat16, torch.bfloat16),
    ("fp4", "bfloat16"): (torch.bfloat16, torch.bfloat16),
}


@pytest.fixture(scope="module")
def worker_for(gpu_kind_worker):
    def worker(kind):
        started = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": DEVICE_NAMES[kind]})
        assert started.startup["imported"], started.startup
        return started
    return worker


def run_cases(worker_for, cases):
    """Runs {id: (kind, Call)} grouped by GPU kind; returns {id: result}."""
    results = {}
    for kind in sorted({kind for kind, _ in cases.values()}):
        table = {case: call for case, (case_kind, call) in cases.items() if case_kind == kind}
        for case, outcome in worker_for(kind).run(table).items():
            assert "result" in outcome, (case, outcome)
            results[case] = outcome["result"]
    return results


XMX = "xmx_forward_kernel"


# (case, GPU kind, qtype, rows, k, n, dtype, environment, tiling_hint, expected route)
ROUTES = [
    # The batch path: K % 256, N % 32, fp16/fp32, GPU kinds 0, 1, 2, 4, 2 to 64 rows (and one row of q8_0
    # or fp4 on kinds 1 and 2).
    ("one-row q8_0 on kind 1 is batched", 1, "q8_0", 1, 256, 32, "float16", {}, 0, "vector_forward_kernel_q8_0"),
    ("one-row fp4 on kind 2 is batched", 2, "fp4", 1, 256, 32, "float32", {}, 0, "vector_forward_kernel_fp4"),
    ("one-row q8_0 on kind 0 runs its GEMV", 0, "q8_0", 1, 256, 32, "float16", {}, 0, "qlinear_xpu_kernel_q8_0_2x8"),
    ("one-row q4_0 on kind 1 runs its GEMV", 1, "q4_0", 1, 256, 32, "float16", {}, 0, "qlinear_xpu_kernel_q4_0_2x16"),
    ("q4_0, 8 rows, kind 0", 0, "q4_0", 8, 256, 32, "float16", {}, 0, "vector_forward_kernel_q4_0"),
    ("q4_1, 64 rows, kind 4", 4, "q4_1", 64, 256, 32, "float32", {}, 0, "vector_forward_kernel_q4_1"),
    ("fp6, 2 rows, kind 2", 2, "fp6", 2, 256, 64, "float16", {}, 0, "vector_forward_kernel_fp6"),
    ("fp8_e5m2, 65 rows, kind 0", 0, "fp8_e5m2", 65, 256, 40, "float16", {}, 0, ("dequantize_fp8_e5m2_kernel")),
    ("batch needs N % 32", 4, "q4_0", 8, 256, 48, "float16", {}, 0, "qlinear_xpu_kernel_q4_0_2x16_batch"),
    ("no batch path on kind 3", 3, "q4_0", 8, 256, 32, "float16", {}, 0, "qlinear_xpu_kernel_q4_0_2x16_batch"),
    ("no batch path on kind 5", 5, "q4_0", 8, 256, 32, "float16", {}, 0, "qlinear_xpu_kernel_q4_0_2x16_batch"),
    ("kind 4 has the batch path", 4, "q4_0", 8, 256, 32, "float16", {}, 0, "vector_forward_kernel_q4_0_mtl"),
    ("kind 4 runs few rows on the few-row batch kernel", 4, "fp8_e5m2", 8, 256, 32, "float16", {}, 0,
     "vector_forward_kernel_fp8_e5m2_mtl"),
    ("kind 4 runs 9 rows on the generic batch kernel", 4, "q8_0", 9, 256, 32, "float32", {}, 0,
     "vector_forward_kernel_q8_0"),
    ("kind 4 has no XMX path", 4, "q4_0", 8, 4160, 32, "float16", {}, 0, "qlinear_xpu_kernel_q4_0_2x16_batch"),
    ("zero rows on the batch path", 1, "fp4", 0, 256, 32, "float16", {}, 0, "no launch"),
    # The XMX path: q4_0, q8_0, fp8_e4m3, fp8_e5m2, N % 16, 2 to 16 rows on kind 0, 7 to 64 on kinds 1 and 2
    # (fp8_e4m3 from 2 rows).
    ("q4_0, K % 256 != 0, kind 0", 0, "q4_0", 8, 4160, 32, "float16", {}, 0, XMX),
    ("bfloat16 is never batched", 0, "q4_0", 8, 256, 32, "bfloat16", {}, 0, XMX),
    ("XMX disabled by 1", 0, "q4_0", 8, 4160, 32, "float16", {"VEMRA_LLM_XMX_DISABLED": "1"}, 0, ("dequantize_q4_0_kernel")),
    ("XMX disabled, bfloat16 through dequant", 0, "q4_0", 8, 4160, 32, "bfloat16", {"VEMRA_LLM_XMX_DISABLED": "1"},
     0, ("qlinear_xpu_dequantize_kernel_q4_0_1x4")),
    ("XMX not disabled by 0", 0, "q4_0", 8, 4160, 32, "float16", {"VEMRA_LLM_XMX_DISABLED": "0"}, 0, XMX),
    ("XMX not disabled by 01", 0, "q4_0", 8, 4160, 32, "float16", {"VEMRA_LLM_XMX_DISABLED": "01"}, 0, XMX),
    ("XMX not disabled by empty", 0, "q4_0", 8, 4160, 32, "float16", {"VEMRA_LLM_XMX_DISABLED": ""}, 0, XMX),
    ("XMX not disabled by '1 '", 0, "q4_0", 8, 4160, 32, "float16", {"VEMRA_LLM_XMX_DISABLED": "1 "}, 0, XMX),
    ("XMX up to 16 rows on kind 0", 0, "q8_0", 16, 4160, 32, "float16", {}, 0, XMX),
    ("17 rows on kind 0 leave XMX", 0, "q8_0", 17, 4160, 32, "float16", {}, 0, ("dequantize_q8_0_kernel")),
    ("XMX needs N % 16", 0, "q8_0", 8, 64, 40, "float16", {}, 0, ("dequantize_q8_0_kernel")),
    ("fp8_e4m3, 3 rows, kind 2", 2, "fp8_e4m3", 3, 256, 32, "float16", {}, 0, XMX),
    ("fp8_e4m3, 64 rows, kind 1", 1, "fp8_e4m3", 64, 256, 32, "float16", {}, 0, XMX),
    ("fp8_e4m3, 65 rows, kind 1", 1, "fp8_e4m3", 65, 256, 32, "float16", {}, 0,
     "qlinear_xpu_dequantize_kernel_fp8_e4m3_1x1"),
    ("q4_0, 5 rows, kind 2: too few for XMX", 2, "q4_0", 5, 4160, 32, "float16", {}, 0,
     "qlinear_xpu_kernel_q4_0_2x16_by_batch"),
    ("q4_0, 7 rows, kind 2", 2, "q4_0", 7, 4160, 32, "float16", {}, 0, XMX),
    ("fp8_e5m2, 64 rows, kind 1", 1, "fp8_e5m2", 64, 4160, 32, "float16", {}, 0, XMX),
    ("q8_0, 65 rows, kind 1: neither path", 1, "q8_0", 65, 256, 32, "float16", {}, 0, ("dequantize_q8_0_kernel")),
    ("q8_0, 65 rows, kind 1, bfloat16", 1, "q8_0", 65, 256, 32, "bfloat16", {}, 0,
     ("qlinear_xpu_dequantize_kernel_q8_0_1x1")),
    ("no XMX on kind 3", 3, "q8_0", 8, 4160, 32, "float16", {}, 0, ("dequantize_q8_0_kernel")),
    ("no XMX on kind 5", 5, "fp8_e5m2", 8, 4160, 32, "float16", {}, 0, ("dequantize_fp8_e5m2_kernel")),
    ("q4_1 is not an XMX format", 0, "q4_1", 8, 4160, 32, "float16", {}, 0, "qlinear_xpu_kernel_q4_1_2x16_batch"),
    ("fp6 is not an XMX format", 0, "fp6", 8, 4160, 32, "float16", {}, 0, ("dequantize_fp6_kernel")),
    ("float64 meeting the XMX conditions", 0, "q4_0", 8, 256, 32, "float64", {}, 0,
     "RuntimeError: the XMX path serves float32, float16 and bfloat16 inputs, got Double"),
    # q4_0: GEMV, by-batch (2-7), batch (8-20) on kinds 1-5; tiled or whole-weight beyond.
    ("q4_0, 1 row, kind 0", 0, "q4_0", 1, 64, 40, "float16", {}, 0, "qlinear_xpu_kernel_q4_0_2x16"),
    ("q4_0, 2 rows, kind 0", 0, "q4_0", 2, 64, 40, "float16", {}, 0, ("dequantize_q4_0_kernel")),
    ("q4_0, 2 rows, kind 5", 5, "q4_0", 2, 64, 40, "float16", {}, 0, "qlinear_xpu_kernel_q4_0_2x16_by_batch"),
    ("q4_0, 7 rows, kind 3", 3, "q4_0", 7, 64, 40, "float16", {}, 0, "qlinear_xpu_kernel_q4_0_2x16_by_batch"),
    ("q4_0, 0 rows, kind 3", 3, "q4_0", 0, 64, 40, "float16", {}, 0, "qlinear_xpu_kernel_q4_0_2x16_by_batch"),
    ("q4_0, 20 rows, kind 5", 5, "q4_0", 20, 64, 40, "float16", {}, 0, "qlinear_xpu_kernel_q4_0_2x16_batch"),
    ("q4_0, 21 rows, kind 5", 5, "q4_0", 21, 64, 40, "float16", {}, 0, ("dequantize_q4_0_kernel")),
    ("q4_0, nb % 8 != 0 goes to dequant", 5, "q4_0", 21, 64, 4, "float16", {}, 0,
     ("qlinear_xpu_dequantize_kernel_q4_0_1x2")),
    ("q4_0 tiles on kind 4", 4, "q4_0", 65, 256, 64, "float16", {"TILE_THRESHOLD": "63"}, 256,
     "qlinear_xpu_tile_dequantize_kernel_q4_0_1x2"),
    ("q4_0 tiles above the threshold only", 4, "q4_0", 65, 256, 64, "float16", {"TILE_THRESHOLD": "64"}, 256,
     ("dequantize_q4_0_kernel")),
    ("q4_0 tiles for a hint above 128 only", 4, "q4_0", 65, 256, 64, "float16", {"TILE_THRESHOLD": "63"}, 128,
     ("dequantize_q4_0_kernel")),
    ("q4_0 on kind 1 tiles with low memory only", 1, "q4_0", 65, 256, 64, "float16", {"TILE_THRESHOLD": "63"}, 256,
     ("dequantize_q4_0_kernel")),
    ("q4_0 low memory 1", 1, "q4_0", 65, 256, 64, "float16", {"TILE_THRESHOLD": "63", "KOTA_LLM_LOW_MEM": "1"}, 256,
     "qlinear_xpu_tile_dequantize_kernel_q4_0_1x2"),
    ("q4_0 low memory 01", 5, "q4_0", 21, 256, 64, "bfloat16", {"TILE_THRESHOLD": "63", "KOTA_LLM_LOW_MEM": "01"},
     256, "qlinear_xpu_tile_dequantize_kernel_q4_0_1x2"),
    ("q4_0 low memory 2 is off", 1, "q4_0", 65, 256, 64, "float16", {"TILE_THRESHOLD": "63", "KOTA_LLM_LOW_MEM": "2"},
     256, ("dequantize_q4_0_kernel")),
    ("q4_0 tiles on kind 0 with low memory", 0, "q4_0", 2, 64, 40, "float16",
     {"TILE_THRESHOLD": "-1", "KOTA_LLM_LOW_MEM": "1"}, 129, "qlinear_xpu_tile_dequantize_kernel_q4_0_1x4"),
    ("q4_0: 20 rows take the batch kernel before tiling", 3, "q4_0", 20, 256, 64, "bfloat16",
     {"TILE_THRESHOLD": "0", "KOTA_LLM_LOW_MEM": "1"}, 256, "qlinear_xpu_kernel_q4_0_2x16_batch"),
    # q8_0 and fp8_e5m2: GEMV, few-row (0, 2-7, the sub-group-16 q8_0 launcher on every kind), tiled on kind 1.
    ("q8_0, 3 rows, kind 0", 0, "q8_0", 3, 64, 40, "float16", {}, 0, "qlinear_xpu_kernel_q8_0_2x8_batch"),
    ("q8_0, 0 rows, kind 3", 3, "q8_0", 0, 64, 40, "float16", {}, 0, "qlinear_xpu_kernel_q8_0_2x8_batch"),
    ("q8_0, 8 rows", 3, "q8_0", 8, 64, 40, "float16", {}, 0, ("dequantize_q8_0_kernel")),
    ("q8_0 tiles on kind 1 at the threshold", 1, "q8_0", 100, 64, 40, "float16", {"TILE_THRESHOLD": "40"}, 0,
     "qlinear_xpu_tile_dequantize_kernel_q8_0_1x1"),
    ("q8_0 below the threshold", 1, "q8_0", 100, 64, 40, "float16", {"TILE_THRESHOLD": "41"}, 0, ("dequantize_q8_0_kernel")),
    ("q8_0 tiles only on kind 1", 2, "q8_0", 100, 64, 40, "float16", {"TILE_THRESHOLD": "0"}, 0, ("dequantize_q8_0_kernel")),
    ("q8_0 never tiles on kind 0", 0, "q8_0", 100, 64, 40, "float16", {"TILE_THRESHOLD": "0"}, 0, ("dequantize_q8_0_kernel")),
    ("q8_0 tile needs k % 64", 1, "q8_0", 100, 100, 16, "float16", {"TILE_THRESHOLD": "0"}, 0,
     "RuntimeError: 100 must be a multiple of 64"),
    ("fp8_e5m2, 1 row", 5, "fp8_e5m2", 1, 64, 40, "bfloat16", {}, 0, "qlinear_xpu_kernel_fp8_e5m2_2x8"),
    ("fp8_e5m2, 5 rows", 0, "fp8_e5m2", 5, 64, 40, "float16", {}, 0, "qlinear_xpu_kernel_fp8_e5m2_2x8_batch"),
    ("fp8_e5m2 tiles on kind 1", 1, "fp8_e5m2", 8, 64, 40, "float16", {"TILE_THRESHOLD": "40"}, 0,
     "qlinear_xpu_tile_dequantize_kernel_fp8_e5m2_1x1"),
    ("fp8_e5m2, 8 rows, bfloat16, kind 0", 0, "fp8_e5m2", 8, 64, 40, "bfloat16", {}, 0,
     ("qlinear_xpu_dequantize_kernel_fp8_e5m2_1x2")),
    ("fp8_e5m2, 8 rows, bfloat16, kind 3", 3, "fp8_e5m2", 8, 64, 40, "bfloat16", {}, 0,
     ("qlinear_xpu_dequantize_kernel_fp8_e5m2_1x1")),
    # q4_1: GEMV, few-row for 0 and 2-20, whole weight beyond.
    ("q4_1, 1 row", 0, "q4_1", 1, 64, 40, "float16", {}, 0, "qlinear_xpu_kernel_q4_1_2x16"),
    ("q4_1, 20 rows", 3, "q4_1", 20, 64, 40, "float16", {}, 0, "qlinear_xpu_kernel_q4_1_2x16_batch"),
    ("q4_1, 0 rows", 3, "q4_1", 0, 64, 40, "float16", {}, 0, "qlinear_xpu_kernel_q4_1_2x16_batch"),
    ("q4_1, 21 rows", 3, "q4_1", 21, 64, 40, "float16", {}, 0, ("dequantize_q4_1_kernel")),
    ("q4_1, 21 rows, bfloat16, kind 0", 0, "q4_1", 21, 64, 40, "bfloat16", {}, 0,
     ("qlinear_xpu_dequantize_kernel_q4_1_1x4")),
    ("q4_1, 21 rows, float32, nb % 8 != 0, kind 3", 3, "q4_1", 21, 64, 4, "float32", {}, 0,
     ("qlinear_xpu_dequantize_kernel_q4_1_1x2")),
    # q5_0 and q5_1: GEMV for one row, their own dequantisers for any other count.
    ("q5_0, 1 row, kind 0", 0, "q5_0", 1, 128, 40, "float16", {}, 0, "qlinear_xpu_kernel_q5_0"),
    ("q5_0, 1 row, kind 3, k = 64", 3, "q5_0", 1, 64, 40, "float16", {}, 0, "qlinear_xpu_kernel_q5_0"),
    ("q5_0, 2 rows", 0, "q5_0", 2, 64, 40, "float16", {}, 0, "qlinear_xpu_dequantize_kernel_q5_0"),
    ("q5_1, 0 rows", 5, "q5_1", 0, 64, 40, "bfloat16", {}, 0, "qlinear_xpu_dequantize_kernel_q5_1"),
    ("q5_1, 1 row", 5, "q5_1", 1, 64, 40, "bfloat16", {}, 0, "qlinear_xpu_kernel_q5_1"),
    # nf4: GEMV, few-row up to 14, dequantiser by GPU kind beyond; nf3: GEMV or its dequantiser.
    ("nf4, 1 row", 0, "nf4", 1, 64, 40, "float16", {}, 0, "qlinear_xpu_kernel_nf4_2x16"),
    ("nf4, 14 rows", 0, "nf4", 14, 256, 32, "float16", {}, 0, "qlinear_xpu_kernel_nf4_2x16_batch"),
    ("nf4, 15 rows, kind 0", 0, "nf4", 15, 64, 40, "float32", {}, 0, "qlinear_xpu_dequantize_kernel_nf4_1x4"),
    ("nf4, 15 rows, kind 5", 5, "nf4", 15, 64, 40, "float32", {}, 0, "qlinear_xpu_dequantize_kernel_nf4_1x2"),
    ("nf3, 1 row", 1, "nf3", 1, 64, 40, "float16", {}, 0, "qlinear_xpu_kernel_nf3_2x16"),
    ("nf3, 2 rows", 1, "nf3", 2, 64, 40, "float16", {}, 0, "qlinear_xpu_dequantize_kernel_nf3_new"),
    ("nf3, 0 rows", 0, "nf3", 0, 64, 40, "float16", {}, 0, "qlinear_xpu_dequantize_kernel_nf3_new"),
    # fp8_e4m3: GEMV or the dequantiser of the table's build.
    ("fp8_e4m3, 1 row", 0, "fp8_e4m3", 1, 64, 40, "float16", {}, 0, "qlinear_xpu_kernel_fp8_e4m3_2x8"),
    ("fp8_e4m3, 2 rows, kind 0", 0, "fp8_e4m3", 2, 64, 40, "bfloat16", {}, 0,
     "qlinear_xpu_dequantize_kernel_fp8_e4m3_1x2"),
    ("fp8_e4m3, 3 rows, kind 5", 5, "fp8_e4m3", 3, 64, 40, "bfloat16", {}, 0,
     "qlinear_xpu_dequantize_kernel_fp8_e4m3_1x1"),
    # fp4: GEMV, few-row up to 7 on kinds 1-5 only, whole weight beyond.
    ("fp4, 1 row, kind 0", 0, "fp4", 1, 64, 40, "float16", {}, 0, "qlinear_xpu_kernel_fp4_2x16"),
    ("fp4, 2 rows, kind 0", 0, "fp4", 2, 64, 40, "float16", {}, 0, ("dequantize_fp4_kernel")),
    ("fp4, 0 rows, kind 0", 0, "fp4", 0, 64, 40, "bfloat16", {}, 0, ("qlinear_xpu_dequantize_kernel_fp4_1x4")),
    ("fp4, 2 rows, kind 5", 5, "fp4", 2, 64, 40, "float16", {}, 0, "qlinear_xpu_kernel_fp4_2x16_batch"),
    ("fp4, 7 rows, kind 5", 5, "fp4", 7, 64, 40, "float16", {}, 0, "qlinear_xpu_kernel_fp4_2x16_batch"),
    ("fp4, 8 rows, kind 5", 5, "fp4", 8, 64, 40, "float16", {}, 0, ("dequantize_fp4_kernel")),
    ("fp4, 8 rows, kind 5, bfloat16", 5, "fp4", 8, 64, 40, "bfloat16", {}, 0,
     ("qlinear_xpu_dequantize_kernel_fp4_1x2")),
    # fp6: GEMV for one row; float32 or float16 with nb % 8 == 0 through its whole-weight kernel otherwise.
    ("fp6, 1 row, bfloat16", 0, "fp6", 1, 64, 40, "bfloat16", {}, 0, "qlinear_xpu_kernel_fp6_2x16"),
    ("fp6, 2 rows, float32", 3, "fp6", 2, 64, 40, "float32", {}, 0, ("dequantize_fp6_kernel")),
    ("fp6, 0 rows, float16", 3, "fp6", 0, 64, 40, "float16", {}, 0, ("dequantize_fp6_kernel")),
    ("fp6, 2 rows, bfloat16", 3, "fp6", 2, 64, 40, "bfloat16", {}, 0,
     "RuntimeError: Unsupported input dtype, only fp32 and fp16 are supported"),
    ("fp6, 2 rows, nb % 8 != 0", 3, "fp6", 2, 64, 100, "float32", {}, 0,
     "RuntimeError: fp6 weight of 100 blocks: expanding it for more than one input row needs a multiple of 8 "
     "blocks"),
    # The k-quant and i-quant forwards are the same in every table.
] + [
    (f"{name}, kind {kind}", kind, name, 2, 256, 32, "float16", {}, 0, f"qlinear_xpu_dequantize_kernel_{name}")
    for name, kind in [("iq2_xxs", 0), ("q2_k", 5), ("iq1_s", 3), ("q6_k", 1), ("q4_k", 2), ("q5_k", 4)]
]


@pytest.fixture(scope="module")
def routes(worker_for):
    return run_cases(worker_for, {
        case[0]: (case[1], Call(route, *case[2:9]))
        for case in ROUTES})


@pytest.mark.parametrize("case, expected", [(c[0], c[9]) for c in ROUTES], ids=[c[0] for c in ROUTES])
def test_route(routes, case, expected):
    assert routes[case] == expected


# (case, GPU kind, qtype, rows, k, n, dtype, expected error)
SIZE_AND_TYPE_ERRORS = [
    ("q4_0 GEMV, k % 16", 0, "q4_0", 1, 4100, 16, "float16", "RuntimeError: 4100 must be a multiple of 16"),
    ("q4_0 GEMV, rows must start on blocks", 0, "q4_0", 1, 80, 4, "float16", "RuntimeError: 80 must be a multiple of 64"),
    ("q4_0 by-batch, rows must start on blocks", 3, "q4_0", 3, 80, 4, "float16",
     "RuntimeError: 80 must be a multiple of 64"),
    ("q8_0 GEMV, k % 8", 3, "q8_0", 1, 4100, 16, "float16", "RuntimeError: 4100 must be a multiple of 8"),
    ("q8_0 few-row, k % 8", 5, "q8_0", 3, 4100, 16, "float16", "RuntimeError: 4100 must be a multiple of 8"),
    ("fp8_e5m2 few-row, k % 8", 3, "fp8_e5m2", 3, 4100, 16, "float16", "RuntimeError: 4100 must be a multiple of 8"),
    ("fp8_e4m3 GEMV, rows must start on blocks", 0, "fp8_e4m3", 1, 72, 8, "float16",
     "RuntimeError: 72 must be a multiple of 64"),
    ("q4_1 GEMV, k % 16", 0, "q4_1", 1, 40, 8, "float16", "RuntimeError: 40 must be a multiple of 16"),
    ("q4_1 few-row, k % 16", 0, "q4_1", 3, 40, 8, "float16", "RuntimeError: 40 must be a multiple of 16"),
    ("nf3 GEMV, k % 16", 0, "nf3", 1, 40, 8, "float16", "RuntimeError: 40 must be a multiple of 16"),
    ("fp4 few-row, k % 16", 5, "fp4", 3, 72, 8, "float16", "RuntimeError: 72 must be a multiple of 16"),
    ("q5_0 GEMV of kind 0 needs k % 64", 0, "q5_0", 1, 32, 40, "float16", "RuntimeError: 32 must be a multiple of 64"),
    ("q5_1 GEMV of kind 5 needs k % 64", 5, "q5_1", 1, 32, 40, "float16", "RuntimeError: 32 must be a multiple of 64"),
    ("int64 input", 0, "q4_0", 1, 64, 40, "int64",
     "RuntimeError: \"qlinear_forward_xpu\" not implemented for 'Long'"),
    ("int64 input on the few-row path", 5, "nf4", 3, 64, 40, "int64",
     "RuntimeError: \"qlinear_forward_xpu\" not implemented for 'Long'"),
    ("int64 input on the dequant path", 0, "q4_0", 30, 64, 40, "int64",
     "RuntimeError: \"qlinear_forward_xpu\" not implemented for 'Long'"),
]


@pytest.fixture(scope="module")
def size_and_type_errors(worker_for):
    return run_cases(worker_for, {
        case[0]: (case[1], Call(route, *case[2:7]))
        for case in SIZE_AND_TYPE_ERRORS})


@pytest.mark.parametrize("case, expected", [(c[0], c[7]) for c in SIZE_AND_TYPE_ERRORS],
                         ids=[c[0] for c in SIZE_AND_TYPE_ERRORS])
def test_size_and_type_errors(size_and_type_errors, case, expected):
    assert size_and_type_errors[case] == expected


SIGNED_EMPTY = "ValueError: invalid stoll argument"
SIGNED_RANGE = "IndexError: stoll argument out of range"
UNSIGNED_EMPTY = "ValueError: invalid stoull argument"
UNSIGNED_RANGE = "IndexError: stoull argument out of range"
BEYOND_INT64 = "9223372036854775808"
BEYOND_UINT64 = "18446744073709551616"

# (case, qtype, environment, expected): one-row calls on GPU kind 0, which would run a GEMV kernel;
# the variables are read before any path is chosen.
ENVIRONMENT = [
    (f"{name} {variable}={value!r}", name, {variable: value}, expected)
    for name in ("q4_0", "q8_0", "fp8_e5m2")
    for variable, value, expected in [
        ("TILE_THRESHOLD", "", SIGNED_EMPTY), ("TILE_THRESHOLD", BEYOND_INT64, SIGNED_RANGE),
        ("TILE_THRESHOLD", "-" + str(2 ** 63 + 1), SIGNED_RANGE), ("TILE_THRESHOLD", "abc", SIGNED_EMPTY),
        ("TILE_SIZE", "", UNSIGNED_EMPTY), ("TILE_SIZE", BEYOND_UINT64, UNSIGNED_RANGE),
        ("TILE_SIZE", "0", "RuntimeError: TILE_SIZE must be at least 1, got 0"),
    ]
] + [
    ("q4_0 KOTA_LLM_LOW_MEM=''", "q4_0", {"KOTA_LLM_LOW_MEM": ""}, SIGNED_EMPTY),
    ("q4_0 KOTA_LLM_LOW_MEM=true", "q4_0", {"KOTA_LLM_LOW_MEM": "true"}, SIGNED_EMPTY),
    ("q4_0 KOTA_LLM_LOW_MEM out of range", "q4_0", {"KOTA_LLM_LOW_MEM": BEYOND_INT64}, SIGNED_RANGE),
    ("q4_0 reads TILE_THRESHOLD before KOTA_LLM_LOW_MEM", "q4_0",
     {"KOTA_LLM_LOW_MEM": "", "TILE_THRESHOLD": BEYOND_INT64, "TILE_SIZE": ""}, SIGNED_RANGE),
    ("q4_0 reads KOTA_LLM_LOW_MEM before TILE_SIZE", "q4_0", {"KOTA_LLM_LOW_MEM": BEYOND_INT64, "TILE_SIZE": ""},
     SIGNED_RANGE),
    ("q8_0 reads TILE_THRESHOLD before TILE_SIZE", "q8_0", {"TILE_THRESHOLD": "", "TILE_SIZE": ""}, SIGNED_EMPTY),
    ("q8_0 does not read KOTA_LLM_LOW_MEM", "q8_0", {"KOTA_LLM_LOW_MEM": ""}, "qlinear_xpu_kernel_q8_0_2x8"),
    ("fp8_e5m2 does not read KOTA_LLM_LOW_MEM", "fp8_e5m2", {"KOTA_LLM_LOW_MEM": "x"},
     "qlinear_xpu_kernel_fp8_e5m2_2x8"),
    ("q4_1 reads no tiling variable", "q4_1", {"TILE_THRESHOLD": "", "TILE_SIZE": "", "KOTA_LLM_LOW_MEM": ""},
     "qlinear_xpu_kernel_q4_1_2x16"),
    ("nf4 reads no tiling variable", "nf4", {"TILE_SIZE": "0"}, "qlinear_xpu_kernel_nf4_2x16"),
    ("leading blanks and trailing text are read", "q4_0",
     {"TILE_THRESHOLD": " 12abc", "TILE_SIZE": "\t7 rows", "KOTA_LLM_LOW_MEM": "+1"}, "qlinear_xpu_kernel_q4_0_2x16"),
    ("a negative TILE_SIZE is accepted", "q8_0", {"TILE_SIZE": "-1"}, "qlinear_xpu_kernel_q8_0_2x8"),
]


@pytest.fixture(scope="module")
def environment_routes(worker_for):
    return run_cases(worker_for, {
        case: (0, Call(route, name, 1, 64, 40, "float16", environment))
        for case, name, environment, _ in ENVIRONMENT})


@pytest.mark.parametrize("case, expected", [(c[0], c[3]) for c in ENVIRONMENT], ids=[c[0] for c in ENVIRONMENT])
def test_environment_variables(environment_routes, case, expected):
    assert environment_routes[case] == expected


def weight(size):
    return torch.zeros(size, dtype=torch.uint8, device="xpu")


def unserved(code):
    return lambda: morvex.forward_new(torch.zeros(1, 64, device="xpu"), weight(72), code, 0)


REFUSED = [
    ("3-dimensional input", lambda: morvex.forward_new(torch.zeros(1, 2, 64, device="xpu"), weight(34), 2, 0),
     "input must be a 2-dimensional [rows, in-features] tensor, got 3 dimensions"),
    ("1-dimensional input", lambda: morvex.forward_new(torch.zeros(64, device="xpu"), weight(34), 2, 0),
     "input must be a 2-dimensional [rows, in-features] tensor, got 1 dimensions"),
    ("k = 0", lambda: morvex.forward_new(torch.zeros(2, 0, device="xpu"), weight(34), 2, 0),
     "input must have at least one column, got 0"),
    ("blocks are not whole rows", lambda: morvex.forward_new(torch.zeros(1, 128, device="xpu"), weight(3 * 34), 2, 0),
     "weight of qtype 2 holds 192 elements, which is not a whole number of rows of 128 elements"),
] + [
    (f"qtype {code}", unserved(code), f"forward_new does not serve qtype {code}")
    for code in (0, 1, 4, 5, 9, 12, 13, 14, 17, 18, 20, 22, 25, 30, 31, -1, 2 ** 31 - 1)
]


def refusal(case):
    """[error type, first line of its message] of the call of REFUSED named `case`, or None when it returns."""
    call = next(row[1] for row in REFUSED if row[0] == case)
    try:
        call()
    except Exception as error:
        return [type(error).__name__, str(error).splitlines()[0]]
    return None


@pytest.fixture(scope="module")
def refused(worker_for):
    return run_cases(worker_for, {case: (0, Call(refusal, case)) for case, _, _ in REFUSED})


@pytest.mark.parametrize("case, message", [(c[0], c[2]) for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_calls(refused, case, message):
    assert refused[case] == ["RuntimeError", message]


# (case, GPU kind, qtype, dtype, rows, n, k): many-row layers whose weight goes through dequant_xpu, the
# bfloat16 and float64 inputs and the float32 inputs whose block count the whole-weight kernel cannot split.
LINEAR = [
    ("q4_0 bfloat16", 0, "q4_0", "bfloat16", 24, 40, 256, "qlinear_xpu_dequantize_kernel_q4_0_1x4"),
    ("q4_0 float64", 3, "q4_0", "float64", 24, 40, 192, "qlinear_xpu_dequantize_kernel_q4_0_1x2"),
    ("q4_0 float32, 4 blocks", 0, "q4_0", "float32", 30, 4, 64, "qlinear_xpu_dequantize_kernel_q4_0_1x4"),
    ("q4_1 bfloat16", 3, "q4_1", "bfloat16", 21, 40, 256, "qlinear_xpu_dequantize_kernel_q4_1_1x2"),
    ("q4_1 float64", 0, "q4_1", "float64", 25, 24, 128, "qlinear_xpu_dequantize_kernel_q4_1_1x4"),
    ("q4_1 float32, 4 blocks", 3, "q4_1", "float32", 21, 4, 64, "qlinear_xpu_dequantize_kernel_q4_1_1x2"),
    ("q8_0 bfloat16", 0, "q8_0", "bfloat16", 17, 40, 256, "qlinear_xpu_dequantize_kernel_q8_0_1x2"),
    ("q8_0 float64", 3, "q8_0", "float64", 8, 24, 192, "qlinear_xpu_dequantize_kernel_q8_0_1x1"),
    ("q8_0 float32, 6 blocks", 3, "q8_0", "float32", 9, 6, 64, "qlinear_xpu_dequantize_kernel_q8_0_1x1"),
    ("fp4 bfloat16", 0, "fp4", "bfloat16", 2, 40, 256, "qlinear_xpu_dequantize_kernel_fp4_1x4"),
    ("fp4 float64", 5, "fp4", "float64", 33, 24, 128, "qlinear_xpu_dequantize_kernel_fp4_1x2"),
    ("fp4 float32, 4 blocks", 0, "fp4", "float32", 3, 4, 64, "qlinear_xpu_dequantize_kernel_fp4_1x4"),
    ("fp8_e5m2 bfloat16", 3, "fp8_e5m2", "bfloat16", 8, 40, 256, "qlinear_xpu_dequantize_kernel_fp8_e5m2_1x1"),
    ("fp8_e5m2 float64", 0, "fp8_e5m2", "float64", 70, 24, 192, "qlinear_xpu_dequantize_kernel_fp8_e5m2_1x2"),
    ("fp8_e5m2 float32, 6 blocks", 0, "fp8_e5m2", "float32", 20, 6, 64,
     "qlinear_xpu_dequantize_kernel_fp8_e5m2_1x2"),
]


@pytest.fixture(scope="module")
def linear(worker_for):
    return run_cases(worker_for, {
        case[0]: (case[1], Call(linear_error, *case[2:7], seed=index))
        for index, case in enumerate(LINEAR)})


@pytest.mark.parametrize("case, dtype, rows, n, member", [(c[0], c[3], c[4], c[5], c[7]) for c in LINEAR],
                         ids=[c[0] for c in LINEAR])
def test_many_rows_through_dequant(linear, case, dtype, rows, n, member):
    result = linear[case]
    assert result["launches"] == [member]
    assert result["dtype"] == dtype
    assert result["shape"] == [rows, n]
    assert result["error"] <= 1.0


# (case, GPU kind, qtype, rows, k, n, dtype, environment, kernel, [(global range, local range) per launch]):
# the launch shapes the forwards work out for their kernels. Until a kernel is built its not-built error
# names it instead.
LAUNCH_SHAPES = [
    ("q4_0 GEMV, 8 rows per group, kind 5", 5, "q4_0", 1, 64, 11, "float16", {}, "qlinear_xpu_kernel_q4_0_2x16",
     [([64], [32])]),
    ("q4_0 GEMV, kind 1", 1, "q4_0", 1, 64, 11, "float16", {}, "qlinear_xpu_kernel_q4_0_2x16", [([192], [32])]),
    ("q4_0 GEMV, kind 0", 0, "q4_0", 1, 64, 11, "float16", {}, "qlinear_xpu_kernel_q4_0_2x16", [([384], [64])]),
    ("q8_0 GEMV, kind 0", 0, "q8_0", 1, 64, 11, "float32", {}, "qlinear_xpu_kernel_q8_0_2x8", [([384], [64])]),
    ("q8_0 GEMV, kind 3", 3, "q8_0", 1, 64, 11, "float32", {}, "qlinear_xpu_kernel_q8_0_2x8", [([192], [32])]),
    ("q4_1 GEMV, kind 0", 0, "q4_1", 1, 64, 5, "float32", {}, "qlinear_xpu_kernel_q4_1_2x16", [([192], [64])]),
    ("q4_1 few-row, kind 0", 0, "q4_1", 7, 64, 5, "float32", {}, "qlinear_xpu_kernel_q4_1_2x16_batch",
     [([192, 4], [64, 1])]),
    ("q4_1 few-row, kind 5", 5, "q4_1", 7, 64, 5, "float32", {}, "qlinear_xpu_kernel_q4_1_2x16_batch",
     [([96, 4], [32, 1])]),
    ("fp8_e5m2 few-row, kind 0", 0, "fp8_e5m2", 5, 64, 11, "float32", {}, "qlinear_xpu_kernel_fp8_e5m2_2x8_batch",
     [([384, 3], [64, 1])]),
    ("fp8_e5m2 few-row, kind 3", 3, "fp8_e5m2", 5, 64, 11, "float32", {}, "qlinear_xpu_kernel_fp8_e5m2_2x8_batch",
     [([192, 3], [32, 1])]),
    ("nf4 few-row, 3 rows", 0, "nf4", 3, 64, 11, "float32", {}, "qlinear_xpu_kernel_nf4_2x16_batch",
     [([384, 2], [64, 1])]),
    ("nf4 few-row, 0 rows", 5, "nf4", 0, 64, 11, "float32", {}, "qlinear_xpu_kernel_nf4_2x16_batch",
     [([192, 0], [32, 1])]),
    ("fp4 few-row, kind 5", 5, "fp4", 7, 64, 11, "float32", {}, "qlinear_xpu_kernel_fp4_2x16_batch",
     [([192, 4], [32, 1])]),
    ("fp8_e4m3 GEMV, kind 3", 3, "fp8_e4m3", 1, 64, 11, "float32", {}, "qlinear_xpu_kernel_fp8_e4m3_2x8",
     [([192], [32])]),
    ("nf3 GEMV, kind 0", 0, "nf3", 1, 64, 11, "float32", {}, "qlinear_xpu_kernel_nf3_2x16", [([384], [64])]),
    ("q5_0 GEMV, kind 0", 0, "q5_0", 1, 128, 4096, "float32", {}, "qlinear_xpu_kernel_q5_0", [([262144], [64])]),
    ("q5_1 GEMV, kind 5", 5, "q5_1", 1, 64, 4096, "float32", {}, "qlinear_xpu_kernel_q5_1", [([131072], [32])]),
    ("q5_0 dequantiser, 96 pairs", 0, "q5_0", 2, 64, 3, "float32", {}, "qlinear_xpu_dequantize_kernel_q5_0",
     [([256], [256])]),
    ("q5_1 dequantiser, 512 weights", 3, "q5_1", 2, 64, 16, "float32", {}, "qlinear_xpu_dequantize_kernel_q5_1",
     [([512], [256])]),
    ("nf3 dequantiser", 0, "nf3", 2, 64, 5, "float32", {}, "qlinear_xpu_dequantize_kernel_nf3_new", [([256], [256])]),
    ("fp6 GEMV, kind 0", 0, "fp6", 1, 64, 11008, "float32", {}, "qlinear_xpu_kernel_fp6_2x16", [([352256], [64])]),
    ("fp6 GEMV, kind 3", 3, "fp6", 1, 64, 11008, "float32", {}, "qlinear_xpu_kernel_fp6_2x16", [([176128], [32])]),
    # Tiles of TILE_SIZE rows: 4, 4 and 2 of the 10 rows, with L from k.
    ("q8_0 tiles, k = 384", 1, "q8_0", 100, 384, 10, "float32", {"TILE_THRESHOLD": "0", "TILE_SIZE": "4"},
     "qlinear_xpu_tile_dequantize_kernel_q8_0_1x1", [([512], [128]), ([512], [128]), ([256], [128])]),
    ("fp8_e5m2 tiles, k = 4160", 1, "fp8_e5m2", 8, 4160, 10, "float32", {"TILE_THRESHOLD": "10", "TILE_SIZE": "4"},
     "qlinear_xpu_tile_dequantize_kernel_fp8_e5m2_1x1", [([256], [64]), ([256], [64]), ([128], [64])]),
    ("fp8_e5m2 one tile for TILE_SIZE -1", 1, "fp8_e5m2", 8, 256, 10, "float32",
     {"TILE_THRESHOLD": "10", "TILE_SIZE": "-1"}, "qlinear_xpu_tile_dequantize_kernel_fp8_e5m2_1x1",
     [([2560], [256])]),
]


@pytest.fixture(scope="module")
def launch_shapes(worker_for):
    return run_cases(worker_for, {
        case[0]: (case[1], Call(launch_shapes_of, *case[2:8]))
        for case in LAUNCH_SHAPES})


@pytest.mark.parametrize("case, kernel, shapes", [(c[0], c[8], c[9]) for c in LAUNCH_SHAPES],
                         ids=[c[0] for c in LAUNCH_SHAPES])
def test_launch_shapes(launch_shapes, case, kernel, shapes):
    result = launch_shapes[case]
    if isinstance(result, str):
        assert result == kernel  # not built yet
    else:
        assert [launch for launch in result if launch[0] == kernel] == [
            [kernel, list(global_range), list(local_range)] for global_range, local_range in shapes]
