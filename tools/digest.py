"""Digests of every output of a fixed table of morvex calls, to show that a change keeps results bit for bit.

    PYTHONPATH=build/python /usr/bin/python3 tools/digest.py > after.txt
    PYTHONPATH=/other/build/python /usr/bin/python3 tools/digest.py > before.txt
    diff before.txt after.txt

The table holds every operator; every weight format on every route of forward_new (one row, few rows, the
batch path, the matrix-engine path, the tiled and the whole-weight dequantise paths), dequant,
dequantize_rows, the fused QKV and MLP entries and batch_forward for each format they take; float32, float16
and bfloat16 inputs where the call takes them. It runs once in each configuration: GPU kinds 0, 1, 3 and 5,
with the work-group forms ("loops") and without them ("work-items", XPU_HOST_WORK_GROUP_LOOPS=0), each in a
child process of its own with a fixed number of threads. The module comes from PYTHONPATH; the inputs from
fixed seeds (the weights from the test oracle's packers, without NaN or infinity). Each call but get_moe_indexes
runs a second time, named with "nan-bearing" after it, over NaN-bearing inputs: about 3 % of every floating
input's elements NaN (random signs and quiet payloads) and 1 % infinite, and weights of random bytes (NaN and
infinite scales and codes among them).

Each output of a call prints one line `<configuration> <call> <output> <sha256 of dtype, shape and bytes>`,
and each call a line `<configuration> <call> kernels <launched kernels>`. An output of a NaN-bearing call also
prints `<configuration> <call> <output> nan-blind <sha256>`, the digest with every NaN made the positive quiet
NaN (where the NaNs are and every other bit, which every build and form keeps), and its whole digest only where
the NaNs' signs and payloads are the same in every build and form too (NAN_PAYLOADS_KEPT; where two NaNs meet in
a float operation, the code's operand order decides which one survives). A forward_new, fused or batch call
whose kernels are not those of the route its name claims is marked "ROUTE MISMATCH" and makes the exit status
1, as does an operator of the module that the table leaves out, and so does a printed digest of a kind's
work-group forms ("loops") that differs from its work-items'. `--jobs N` runs N configurations at once (each on
4 threads; default one at a time); `--only kind0/loops` runs one configuration. A run of all eight takes about
three minutes on 4 cores.
"""
import argparse
import contextlib
import hashlib
import json
import os
import re
import subprocess
import sys
import zlib
from concurrent.futures import ThreadPoolExecutor

import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from oracle import attention as cache_codes  # noqa: E402  (the test oracle's packers and cache encoder)
from oracle import formats as fmt  # noqa: E402

morvex = None  # the module under test, imported by each child
DEVICE_NAMES = {0: "Host XPU (Data Center GPU Max class)", 1: "Host XPU (Arc(TM) A class)", 3: "Host XPU",
                5: "Host XPU (UHD class)"}
CONFIGURATIONS = [(kind, loops) for kind in DEVICE_NAMES for loops in (True, False)]
THREADS = 4
# Settings a caller's environment may hold that change what a call does; each child starts without them.
CLEARED_PREFIXES = ("XPU_HOST_", "TILE_", "KOTA_LLM_", "VEMRA_LLM_")


def configuration_name(kind, loops):
    return f"kind{kind}/{'loops' if loops else 'work-items'}"


# ---------------------------------------------------------------- the parent

def child_environment(kind, loops):
    environment = {name: value for name, value in os.environ.items() if not name.startswith(CLEARED_PREFIXES)}
    environment.update({"XPU_HOST_DEVICE_NAME": DEVICE_NAMES[kind], "XPU_HOST_THREADS": str(THREADS),
                        "XPU_HOST_WORK_GROUP_LOOPS": "1" if loops else "0", "OMP_NUM_THREADS": str(THREADS),
                        "PYTHONHASHSEED": "0"})
    return environment


def run_child(kind, loops):
    process = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(kind), str(int(loops))],
                             env=child_environment(kind, loops), capture_output=True, text=True)
    return process.returncode, process.stdout, process.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=1, help="configurations run at once")
    parser.add_argument("--only", help="one configuration, e.g. kind0/loops")
    parser.add_argument("--child", nargs=2, type=int, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        return child(arguments.child[0], bool(arguments.child[1]))
    configurations = [c for c in CONFIGURATIONS if arguments.only in (None, configuration_name(*c))]
    if not configurations:
        parser.error(f"no configuration {arguments.only}")
    with ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
        results = list(pool.map(lambda configuration: run_child(*configuration), configurations))
    status = 0
    for configuration, (returncode, stdout, stderr) in zip(configurations, results):
        sys.stdout.write("".join(line for line in stdout.splitlines(keepends=True) if printed(line)))
        if returncode:
            sys.stderr.write(f"{configuration_name(*configuration)} ended with status {returncode}:\n{stderr}")
            status = 1
    # A kind's work-group forms give its work-items' bits.
    outputs = {configuration: digests_of(stdout) for configuration, (_, stdout, _) in zip(configurations, results)}
    for kind in DEVICE_NAMES:
        if (kind, True) in outputs and (kind, False) in outputs:
            loops, items = outputs[(kind, True)], outputs[(kind, False)]
            differing = [output for output in loops if items.get(output) != loops[output]]
            for output in differing:
                sys.stderr.write(f"kind{kind}: the work-group forms and the work-items differ in {output}\n")
            status = status or int(bool(differing))
    return status


def printed(line):
    """Whether a child's line is printed: every line but the whole digests of the NaN-bearing outputs whose NaN
    signs and payloads some build or form gives otherwise (their NaN-blind digests are printed)."""
    _, rest = line.rstrip("\n").split(" ", 1)
    output, _, value = rest.rpartition(" ")
    return (" nan-bearing " not in output or output.endswith((" kernels", " nan-blind"))
            or not re.fullmatch(r"[0-9a-f]{64}", value)
            or any(re.fullmatch(pattern, output) for pattern in NAN_PAYLOADS_KEPT))


def digests_of(stdout):
    """{"<call> <output>": digest} of a configuration's printed lines."""
    digests = {}
    for line in stdout.splitlines():
        _, rest = line.split(" ", 1)
        output, _, value = rest.rpartition(" ")
        if printed(line) and re.fullmatch(r"[0-9a-f]{64}", value):
            digests[output] = value
    return digests


# ---------------------------------------------------------------- the child: inputs

def seed_of(name):
    return zlib.crc32(name.encode())


def generator(seed):
    return torch.Generator().manual_seed(seed)


nan_bearing = False  # set while a call's NaN-bearing run makes its inputs


def with_nans(values, seed):
    """float64 values with about 3 % of them NaN (random signs and quiet float32 payloads) and 1 % infinite,
    where `nan_bearing` is set."""
    if not nan_bearing:
        return values
    draws = generator(seed ^ 0x4E614E)
    pick = torch.rand(values.shape, generator=draws, dtype=torch.float64)
    payload = torch.randint(1, 1 << 22, values.shape, generator=draws, dtype=torch.int32)
    sign = torch.randint(0, 2, values.shape, generator=draws, dtype=torch.int32) << 31
    nans = (sign | 0x7FC00000 | payload).view(torch.float32).to(torch.float64)
    infinities = (sign | 0x7F800000).view(torch.float32).to(torch.float64)
    return torch.where(pick < 0.03, nans, torch.where(pick < 0.04, infinities, values))


def normal(seed, *shape, dtype="float32", scale=1.0):
    """Standard normal values drawn in float64, scaled and rounded to `dtype`."""
    values = torch.randn(*shape, generator=generator(seed), dtype=torch.float64) * scale
    return with_nans(values, seed).to(getattr(torch, dtype))


def uniform(seed, *shape, low=0.0, high=1.0, dtype="float32"):
    values = torch.rand(*shape, generator=generator(seed), dtype=torch.float64) * (high - low) + low
    return with_nans(values, seed).to(getattr(torch, dtype))


def weight(name, n, k, seed):
    if nan_bearing:
        draws = generator(seed % 2 ** 32)
        return torch.randint(0, 256, (fmt.packed_size(name, n, k),), generator=draws, dtype=torch.uint8)
    return fmt.random_weight(name, n, k, seed=seed % 2 ** 32)


def xpu(tensor):
    return None if tensor is None else tensor.to("xpu")


# ---------------------------------------------------------------- the child: the table of calls

FORMATS_64 = ["q4_0", "q4_1", "q5_0", "q5_1", "q8_0", "nf4", "nf3", "fp8_e4m3", "fp4", "fp8_e5m2", "fp6"]
FORMATS_256 = ["iq2_xxs", "q2_k", "iq1_s", "q6_k", "q4_k", "q5_k"]
FLOATS = ["float32", "float16", "bfloat16"]
FLOAT32_AND_FLOAT16 = ["float32", "float16"]
# (n, k) of the one-row and few-row calls: N odd or 40, a multiple of neither 16 nor 32, so that neither the batch
# nor the matrix-engine path takes them; K with and without tail blocks and lanes.
ROW_SHAPES = {64: [(40, 320), (11, 576), (5, 1088), (7, 4160), (301, 4096)],
              256: [(40, 512), (5, 2304), (7, 4352), (301, 4096)]}
# Few-row calls (rows) of the formats whose forwards have few-row kernels, by GPU kind.
FEW_ROWS = {"q4_0": [3, 12], "q4_1": [3, 12], "nf4": [3, 12], "q8_0": [3], "fp8_e5m2": [3], "fp4": [3]}
FEW_ROW_KINDS = {"q4_0": (1, 3, 5), "fp4": (1, 3, 5)}
BATCH_FORMATS = ["q4_0", "q4_1", "q8_0", "fp4", "fp8_e5m2", "fp6"]
XMX_FORMATS = ["q4_0", "q8_0", "fp8_e4m3", "fp8_e5m2"]
XMX_ROWS = {0: [3, 8, 13, 16], 1: [7, 9, 27, 64]}
FUSED_FORMATS = ["q4_0", "fp4", "fp8_e5m2", "iq2_xxs", "fp6"]
# (k, head size) of the fused QKV calls; iq2_xxs takes whole blocks of 256.
QKV_SHAPES = {"iq2_xxs": [(512, 64), (1024, 128)]}
MLP_SHAPES = {"iq2_xxs": [(512, 13), (1024, 40)]}
MANY_ROWS = 70  # beyond the batch (64), matrix-engine (64) and few-row (20) paths
# The NaN-bearing outputs ("<call> <output>", regular expressions) whose NaN signs and payloads every build and
# form gives alike (docs/operators.md, the host device): those digested whole as well as NaN-blind.
FORMATS_64_PATTERN = "|".join(FORMATS_64)
NAN_PAYLOADS_KEPT = [
    r"dequant (?!q4_1 float32 ).*",
    r"(dequantize_rows|quantize_key_value|dequantize_key_value|query_key_fp8_matmul|attn_value_fp8_matmul"
    r"|batch_forward|bmm|rotary_half_inplaced) .*",
    r"forward_new .* (batch|whole-weight|tiled) nan-bearing out",
    rf"forward_new ({FORMATS_64_PATTERN}) (float16|bfloat16) .* (one-row|few-rows) nan-bearing out",
    r"forward_new \S+ bfloat16 .* one-row nan-bearing out",
    rf"(forward_qkv|forward_qkv_bias|mlp_forward_xpu) ({FORMATS_64_PATTERN}) (float16|bfloat16) .*",
    r"(forward_qkv|forward_qkv_bias|forward_qk|mlp_forward_xpu) iq2_xxs bfloat16 .*",
    r"(fused_layer_norm|fused_rms_norm|rms_norm|apply_rotary_embedding_half_\w+) bfloat16 .*",
    r"(rotary_two_inplaced|rwkv_time_shift) float16 .*",
]


class Call:
    """A call of the table: `run()` makes its inputs and calls the operator, returning [(output name, value)];
    `environment` holds the variables set around it; `route` is the regular expression its kernel names (joined
    by blanks) must match, or None; `nan_bearing` marks a run over NaN-bearing inputs."""

    def __init__(self, name, run, route=None, environment=None, nan_bearing=False):
        self.name, self.run, self.route, self.environment = name, run, route, environment or {}
        self.nan_bearing = nan_bearing


def forward_new_call(name, dtype, rows, n, k, route, pattern, environment=None, tiling_hint=0):
    label = f"forward_new {name} {dtype} rows={rows} {n}x{k} {route}"

    def run():
        seed = seed_of(label)
        x = normal(seed, rows, k, dtype=dtype)
        packed = weight(name, n, k, seed + 1)
        return [("out", morvex.forward_new(xpu(x), xpu(packed), fmt.QTYPE[name], tiling_hint))]
    return Call(label, run, pattern, environment)


def routes(name):
    """Regular expressions of the kernels of each forward_new route of a format."""
    return {
        "one-row": rf"(quantize_xpu_kernel_q8_1 )?qlinear_xpu_kernel_{name}(_\dx\d+|_q8_1)?",
        "few-rows": rf"qlinear_xpu_kernel_{name}_\dx\d+_(by_)?batch",
        "batch": rf"vector_forward_kernel_{name}(_mtl)?",
        "xmx": r"xmx_forward_kernel",
        "tiled": rf"(qlinear_xpu_tile_dequantize_kernel_{name}_1x\d+ ?)+",
        "whole-weight": rf"dequantize_{name}_kernel|qlinear_xpu_dequantize_kernel_{name}\w*",
    }


def forward_new_calls(kind):
    calls = []
    for name in FORMATS_64 + FORMATS_256:
        route = routes(name)
        elements = 256 if name in FORMATS_256 else 64
        for dtype in FLOATS:
            for n, k in ROW_SHAPES[elements]:
                calls.append(forward_new_call(name, dtype, 1, n, k, "one-row", route["one-row"]))
                if kind in FEW_ROW_KINDS.get(name, (0, 1, 3, 5)):
                    for rows in FEW_ROWS.get(name, []):
                        calls.append(forward_new_call(name, dtype, rows, n, k, "few-rows", route["few-rows"]))
            # fp6 expands its weight for float32 and float16 rows only.
            if not (name == "fp6" and dtype == "bfloat16"):
                n, k = (40, 512) if elements == 256 else (40, 320)
                calls.append(forward_new_call(name, dtype, MANY_ROWS, n, k, "whole-weight", route["whole-weight"]))
        # The batch path: K a multiple of 256, N one of 32, float32 or float16, 2 to 64 rows (and one row of
        # q8_0 and fp4 on kind 1) on kinds 0 and 1.
        if name in BATCH_FORMATS and kind in (0, 1):
            for dtype in FLOAT32_AND_FLOAT16:
                for rows in [2, 9, 64] + ([1] if kind == 1 and name in ("q8_0", "fp4") else []):
                    calls.append(forward_new_call(name, dtype, rows, 64, 512, "batch", route["batch"]))
        # The matrix-engine path: N a multiple of 16 (not of 32, and K not a multiple of 256: no batch path).
        if name in XMX_FORMATS and kind in XMX_ROWS:
            rows_list = XMX_ROWS[kind] + ([2, 3] if kind == 1 and name == "fp8_e4m3" else [])
            for dtype in FLOATS:
                for rows in rows_list:
                    calls.append(forward_new_call(name, dtype, rows, 48, 320, "xmx", route["xmx"]))
        # Tiles of 16 weight rows (16, 16 and 8 of N = 40): q4_0 with KOTA_LLM_LOW_MEM=1 on every kind, q8_0
        # and fp8_e5m2 on kind 1.
        tiled = {"TILE_THRESHOLD": "16", "TILE_SIZE": "16"}
        if name == "q4_0" or (name in ("q8_0", "fp8_e5m2") and kind == 1):
            environment = dict(tiled, KOTA_LLM_LOW_MEM="1") if name == "q4_0" else tiled
            for dtype in FLOATS:
                calls.append(forward_new_call(name, dtype, 24, 40, 320, "tiled", route["tiled"], environment,
                                              tiling_hint=256))
    return calls


def dequant_calls():
    calls = []
    for name in ["q4_0", "q4_1", "q8_0", "nf4", "fp8_e4m3", "fp4", "fp8_e5m2", "iq2_xxs"]:
        shapes = [(40, 512), (3, 4096)] if name == "iq2_xxs" else [(40, 320), (3, 4096), (5, 4160)]
        for dtype in FLOATS:
            for n, k in shapes:
                label = f"dequant {name} {dtype} {n}x{k}"

                def run(label=label, name=name, dtype=dtype, n=n, k=k):
                    packed = weight(name, n, k, seed_of(label))
                    x = torch.zeros(2, k, dtype=getattr(torch, dtype), device="xpu")
                    return [("out", morvex.dequant(x, xpu(packed), fmt.QTYPE[name]))]
                calls.append(Call(label, run, rf"qlinear_xpu_dequantize_kernel_{name}\w*"))
    return calls


def dequantize_rows_calls():
    calls = []
    for name in ["q2_k", "q4_k"]:
        for entries, k in [([[2, 0, 2], [4, 4, 1]], 512), ([[3]], 768), ([[0, 5], [5, 0], [1, 1]], 1024)]:
            label = f"dequantize_rows {name} k={k} index={len(entries)}x{len(entries[0])}"

            def run(label=label, name=name, entries=entries, k=k):
                packed = weight(name, 6, k, seed_of(label))
                index = torch.tensor(entries, dtype=torch.int64)
                return [("out", morvex.dequantize_rows(xpu(index), xpu(packed), fmt.QTYPE[name], k))]
            calls.append(Call(label, run, rf"xpu_dequantize_rows_kernel_{name}"))
    return calls


def qkv_operands(label, name, dtype, k, head_size, n_q=256, n_kv=128, positions=8):
    """Weights, input, biases, position id and the two caches [1, kv heads, positions, head size], views of
    storages with room for the position the call appends."""
    seed = seed_of(label)
    value_format = "q2_k" if name == "iq2_xxs" else name
    heads = n_kv // head_size
    ops = {
        "x": xpu(normal(seed, 1, k, dtype=dtype)),
        "weights": [xpu(weight(name, n_q, k, seed + 1)), xpu(weight(name, n_kv, k, seed + 2)),
                    xpu(weight(value_format, n_kv, k, seed + 3))],
        "biases": [xpu(normal(seed + 4 + c, n, dtype=dtype, scale=0.5)) for c, n in enumerate((n_q, n_kv, n_kv))],
        "position_ids": xpu(torch.tensor([5], dtype=torch.int64)),
        "storages": [xpu(normal(seed + 8 + c, 1, heads, positions + 1, head_size, dtype=dtype)) for c in range(2)],
    }
    ops["caches"] = [storage[:, :, :positions] for storage in ops["storages"]]
    return ops


def fused_qkv_calls(kind):
    calls = []
    for name in FUSED_FORMATS:
        qtype = fmt.QTYPE[name]
        vtype = fmt.QTYPE["q2_k"] if name == "iq2_xxs" else qtype
        kernels = rf"(quantize_xpu_kernel_q8_1 )?qlinear_xpu_kernel_{name}\w*_qkv"
        for dtype in FLOATS:
            for k, head_size in QKV_SHAPES.get(name, [(576, 64), (1088, 128)]):
                label = f"forward_qkv {name} {dtype} k={k} head_size={head_size}"

                def run(label=label, name=name, dtype=dtype, k=k, head_size=head_size, qtype=qtype, vtype=vtype):
                    ops = qkv_operands(label, name, dtype, k, head_size)
                    query, _, _ = morvex.forward_qkv(
                        input=ops["x"], weight_q=ops["weights"][0], weight_k=ops["weights"][1],
                        weight_v=ops["weights"][2], position_ids=ops["position_ids"], cache_k=ops["caches"][0],
                        cache_v=ops["caches"][1], src_0_qtype=qtype, src_0_vtype=vtype, kv_seq_len=3,
                        head_size=head_size)
                    return [("query", query), ("cache_k", ops["storages"][0]), ("cache_v", ops["storages"][1])]
                calls.append(Call(label, run, kernels))

                label = f"forward_qkv_bias {name} {dtype} k={k} head_size={head_size}"

                def run(label=label, name=name, dtype=dtype, k=k, head_size=head_size, qtype=qtype, vtype=vtype):
                    ops = qkv_operands(label, name, dtype, k, head_size)
                    query, _, _ = morvex.forward_qkv_bias(ops["x"], *ops["weights"], *ops["biases"],
                                                          ops["position_ids"], *ops["caches"], qtype, vtype, 7,
                                                          head_size, 500000.0)
                    return [("query", query), ("cache_k", ops["storages"][0]), ("cache_v", ops["storages"][1])]
                calls.append(Call(label, run, kernels))

                if name == "iq2_xxs":
                    label = f"forward_qk {name} {dtype} k={k} head_size={head_size}"

                    def run(label=label, name=name, dtype=dtype, k=k, head_size=head_size, qtype=qtype, vtype=vtype):
                        ops = qkv_operands(label, name, dtype, k, head_size)
                        query, _ = morvex.forward_qk(ops["x"], ops["weights"][0], ops["weights"][1],
                                                     ops["position_ids"], ops["caches"][0], qtype, 2, head_size,
                                                     10000.0)
                        return [("query", query), ("cache_k", ops["storages"][0])]
                    calls.append(Call(label, run, r"quantize_xpu_kernel_q8_1 qlinear_xpu_kernel_iq2_xxs_qk"))
    return calls


def mlp_calls(kind):
    calls = []
    for name in FUSED_FORMATS:
        if name == "iq2_xxs" and kind not in (0, 5):
            continue  # the iq2_xxs MLP is in the tables of GPU kinds 0 and 5 only
        for dtype in FLOATS:
            for (k, n), act in zip(MLP_SHAPES.get(name, [(576, 13), (1088, 40)]), (0, 1)):
                label = f"mlp_forward_xpu {name} {dtype} k={k} n={n} act={act}"

                def run(label=label, name=name, dtype=dtype, k=k, n=n, act=act):
                    seed = seed_of(label)
                    x = normal(seed, 1, k, dtype=dtype)
                    gate, up = weight(name, n, k, seed + 1), weight(name, n, k, seed + 2)
                    return [("out", morvex.mlp_forward_xpu(xpu(x), xpu(gate), xpu(up), 1, k, n, act,
                                                           fmt.QTYPE[name]))]
                calls.append(Call(label, run, rf"(quantize_xpu_kernel_q8_1 )?mlp_forward_{name}_kernel"))
    return calls


def batch_forward_calls():
    calls = []
    n, k = 64, 512
    for name in BATCH_FORMATS:
        for dtype in FLOAT32_AND_FLOAT16:
            # gpu_kind 4 with up to 8 rows takes the few-row kernels (work-groups of 8, 16 and 32).
            for gpu_kind, rows in [(0, 9), (1, 1), (1, 27), (4, 2), (4, 4), (4, 8), (4, 64)]:
                label = f"batch_forward {name} {dtype} rows={rows} {n}x{k} gpu_kind={gpu_kind}"

                def run(label=label, name=name, dtype=dtype, gpu_kind=gpu_kind, rows=rows):
                    seed = seed_of(label)
                    x = normal(seed, rows, k, dtype=dtype)
                    packed = weight(name, n, k, seed + 1)
                    return [("out", morvex.batch_forward(xpu(x), xpu(packed), rows, k, n, fmt.QTYPE[name],
                                                         gpu_kind))]
                pattern = rf"vector_forward_kernel_{name}" + ("_mtl" if gpu_kind == 4 and rows <= 8 else "")
                calls.append(Call(label, run, pattern))
    return calls


def attention_calls():
    calls = []

    def codes(seed, *shape, role):
        values = normal(seed, *shape, scale=1.0 if role == "key" else 0.5)
        return torch.from_numpy(cache_codes.encode_cache(values, role))

    def attention_inputs(seed, hd, dtype, keys, rows, fp8, bsz=2, kv_heads=2, group=4):
        query = normal(seed, bsz, kv_heads * group, rows, hd, dtype=dtype)
        if fp8:
            return query, codes(seed + 1, bsz, kv_heads, keys, hd, role="key"), \
                codes(seed + 2, bsz, kv_heads, keys, hd, role="value")
        return query, normal(seed + 1, bsz, kv_heads, keys, hd, dtype=dtype), \
            normal(seed + 2, bsz, kv_heads, keys, hd, dtype=dtype)

    for dtype in FLOAT32_AND_FLOAT16:
        for hd in (64, 96, 128):
            for fp8 in (False, True):
                prefix = "sdp_fp8" if fp8 else "sdp"
                for mask_type, keys, rows in [(None, 33, 1), ("float32", 20, 5), (dtype, 70, 3)]:
                    label = f"{prefix} {dtype} hd={hd} keys={keys} rows={rows} mask={mask_type}"

                    def run(label=label, hd=hd, dtype=dtype, keys=keys, rows=rows, fp8=fp8, mask_type=mask_type,
                            prefix=prefix):
                        seed = seed_of(label)
                        query, key, value = attention_inputs(seed, hd, dtype, keys, rows, fp8)
                        mask = None if mask_type is None else normal(seed + 3, 2, 8, rows, keys, dtype=mask_type)
                        return [("out", getattr(morvex, prefix)(xpu(query), xpu(key), xpu(value), xpu(mask)))]
                    calls.append(Call(label, run))
                for seq_len in (1, 17, 33):
                    label = f"{prefix}_causal {dtype} hd={hd} seq_len={seq_len}"

                    def run(label=label, hd=hd, dtype=dtype, seq_len=seq_len, fp8=fp8, prefix=prefix):
                        query, key, value = attention_inputs(seed_of(label), hd, dtype, seq_len, seq_len, fp8)
                        return [("out", getattr(morvex, prefix + "_causal")(xpu(query), xpu(key), xpu(value)))]
                    calls.append(Call(label, run))

            label = f"quantize_key_value {dtype} hd={hd}"

            def run(label=label, hd=hd, dtype=dtype):
                seed = seed_of(label)
                key = normal(seed, 2, 2, 9, hd, dtype=dtype)
                value = normal(seed + 1, 2, 2, 9, hd, dtype=dtype, scale=0.5)
                outputs = [torch.zeros(key.shape, dtype=torch.uint8, device="xpu") for _ in range(2)]
                morvex.quantize_key_value(xpu(key), xpu(value), *outputs)
                return [("key", outputs[0]), ("value", outputs[1])]
            calls.append(Call(label, run))

            label = f"dequantize_key_value {dtype} hd={hd}"

            def run(label=label, hd=hd, dtype=dtype):
                seed = seed_of(label)
                key, value = codes(seed, 2, 2, 9, hd, role="key"), codes(seed + 1, 2, 2, 9, hd, role="value")
                outputs = [torch.zeros(key.shape, dtype=getattr(torch, dtype), device="xpu") for _ in range(2)]
                morvex.dequantize_key_value(xpu(key), xpu(value), *outputs)
                return [("key", outputs[0]), ("value", outputs[1])]
            calls.append(Call(label, run))

            for kv_len in (1, 17, 100):
                label = f"query_key_fp8_matmul {dtype} hd={hd} kv_len={kv_len}"

                def run(label=label, hd=hd, dtype=dtype, kv_len=kv_len):
                    seed = seed_of(label)
                    query = normal(seed, 2, 32, 1, hd, dtype=dtype)
                    key = codes(seed + 1, 2, 8, kv_len, hd, role="key")
                    return [("out", morvex.query_key_fp8_matmul(xpu(query), xpu(key)))]
                calls.append(Call(label, run))

                label = f"attn_value_fp8_matmul {dtype} hd={hd} kv_len={kv_len}"

                def run(label=label, hd=hd, dtype=dtype, kv_len=kv_len):
                    seed = seed_of(label)
                    attn = normal(seed, 2, 32, 1, kv_len, dtype=dtype, scale=0.1)
                    value = codes(seed + 1, 2, 8, kv_len, hd, role="value")
                    return [("out", morvex.attn_value_fp8_matmul(xpu(attn), xpu(value)))]
                calls.append(Call(label, run))
    return calls


def rotary_calls():
    calls = []
    for dtype in FLOAT32_AND_FLOAT16:
        for hd in (64, 128):
            for operator in ("rotary_half_inplaced", "rotary_two_inplaced"):
                label = f"{operator} {dtype} hd={hd}"

                def run(label=label, hd=hd, dtype=dtype, operator=operator):
                    seed = seed_of(label)
                    inv_freq = 10000.0 ** (-torch.arange(0, hd, 2, dtype=torch.float64) / hd)
                    positions = torch.randint(0, 4096, (2, 3), generator=generator(seed))
                    query = xpu(normal(seed + 1, 2, 4, 3, hd, dtype=dtype))
                    key = xpu(normal(seed + 2, 2, 2, 3, hd, dtype=dtype))
                    inv_freq = inv_freq.to(getattr(torch, dtype))
                    getattr(morvex, operator)(xpu(inv_freq), xpu(positions), query, key)
                    return [("query", query), ("key", key)]
                calls.append(Call(label, run))
    for dtype in FLOATS:
        for hd in (64, 128):
            label = f"apply_rotary_embedding_half_q_and_k {dtype} hd={hd}"

            def run(label=label, hd=hd, dtype=dtype):
                seed = seed_of(label)
                query, key = normal(seed, 2, 3, 5, hd, dtype=dtype), normal(seed + 1, 2, 1, 5, hd, dtype=dtype)
                positions = torch.randint(0, 2048, (2, 5), generator=generator(seed + 2))
                query_out, key_out = torch.empty_like(query, device="xpu"), torch.empty_like(key, device="xpu")
                morvex.apply_rotary_embedding_half_q_and_k(xpu(query), xpu(key), xpu(positions), query_out,
                                                           key_out, 500000.0)
                return [("query", query_out), ("key", key_out)]
            calls.append(Call(label, run))

            for backward in (False, True):
                label = f"apply_rotary_embedding_half_q_or_k {dtype} hd={hd} backward={backward}"

                def run(label=label, hd=hd, dtype=dtype, backward=backward):
                    seed = seed_of(label)
                    x = normal(seed, 2, 3, 5, hd, dtype=dtype)
                    positions = torch.randint(0, 2048, (2, 5), generator=generator(seed + 1))
                    out = torch.empty_like(x, device="xpu")
                    morvex.apply_rotary_embedding_half_q_or_k(xpu(x), xpu(positions), out, backward)
                    return [("out", out)]
                calls.append(Call(label, run))

            label = f"apply_rotary_embedding_half_q_and_k_cache_freq {dtype} hd={hd}"

            def run(label=label, hd=hd, dtype=dtype):
                seed = seed_of(label)
                query, key = normal(seed, 2, 3, 5, hd, dtype=dtype), normal(seed + 1, 2, 2, 5, hd, dtype=dtype)
                angles = uniform(seed + 2, 2, 1, 5, hd // 2, high=100.0, dtype="float64").repeat(1, 1, 1, 2)
                sin_cache, cos_cache = [values.to(getattr(torch, dtype)) for values in (angles.sin(), angles.cos())]
                query_out, key_out = torch.empty_like(query, device="xpu"), torch.empty_like(key, device="xpu")
                morvex.apply_rotary_embedding_half_q_and_k_cache_freq(xpu(query), xpu(key), xpu(sin_cache),
                                                                      xpu(cos_cache), query_out, key_out)
                return [("query", query_out), ("key", key_out)]
            calls.append(Call(label, run))
    return calls


def norm_calls():
    calls = []
    for dtype in FLOATS:
        for operator in ("fused_rms_norm", "fused_layer_norm"):
            for n, affine in [(17, "none"), (100, "weight"), (4096, "both"), (1024, "bias")]:
                label = f"{operator} {dtype} n={n} affine={affine}"

                def run(label=label, dtype=dtype, operator=operator, n=n, affine=affine):
                    seed = seed_of(label)
                    x = normal(seed, 3, n, dtype=dtype, scale=2.0) + 0.5
                    weight = normal(seed + 1, n, dtype=dtype) if affine in ("weight", "both") else None
                    bias = normal(seed + 2, n, dtype=dtype) if affine in ("bias", "both") else None
                    return [("out", getattr(morvex, operator)(xpu(x), (n,), xpu(weight), xpu(bias), 1e-5))]
                calls.append(Call(label, run))
        for hidden in (32, 1056, 8192):
            label = f"rms_norm {dtype} hidden={hidden}"

            def run(label=label, dtype=dtype, hidden=hidden):
                seed = seed_of(label)
                x, weight = normal(seed, 3, hidden, dtype=dtype), normal(seed + 1, hidden, dtype=dtype)
                return [("out", morvex.rms_norm(xpu(weight), xpu(x), 1e-6))]
            calls.append(Call(label, run))
    return calls


def rwkv_calls():
    calls = []
    for dtype in FLOAT32_AND_FLOAT16:
        for batch, steps, channels in [(1, 1, 32), (2, 5, 160)]:
            label = f"rwkv_linear_attention_v4 {dtype} batch={batch} steps={steps} channels={channels}"

            def run(label=label, dtype=dtype, batch=batch, steps=steps, channels=channels):
                seed = seed_of(label)
                time_decay = (-normal(seed, channels, dtype="float64").exp()).to(getattr(torch, dtype))
                time_first = normal(seed + 1, channels, dtype=dtype)
                key, value = normal(seed + 2, batch, steps, channels, dtype=dtype), \
                    normal(seed + 3, batch, steps, channels, dtype=dtype)
                states = [xpu(normal(seed + 4, batch, channels)),
                          xpu(uniform(seed + 5, batch, channels, low=0.5, high=2.0)),
                          xpu(normal(seed + 6, batch, channels))]
                out = morvex.rwkv_linear_attention_v4(xpu(time_decay), xpu(time_first), xpu(key), xpu(value), *states)
                return [("out", out), ("num_state", states[0]), ("den_state", states[1]), ("max_state", states[2])]
            calls.append(Call(label, run))

        for batch, steps, channels, rows in [(2, 5, 128, 3), (1, 1, 64, 1), (1, 33, 2048, 4)]:
            label = f"rwkv_time_shift {dtype} batch={batch} steps={steps} channels={channels} rows={rows}"

            def run(label=label, dtype=dtype, batch=batch, steps=steps, channels=channels, rows=rows):
                seed = seed_of(label)
                hidden, shifted = normal(seed, batch, steps, channels, dtype=dtype), \
                    normal(seed + 1, batch, steps, channels, dtype=dtype)
                mix = uniform(seed + 2, rows, 1, channels, dtype=dtype)
                return [("out", morvex.rwkv_time_shift(xpu(hidden), xpu(shifted), xpu(mix)))]
            calls.append(Call(label, run))
    for batch, heads, steps in [(1, 1, 1), (2, 4, 5)]:
        label = f"rwkv_linear_attention_v5 float32 batch={batch} heads={heads} steps={steps}"

        def run(label=label, batch=batch, heads=heads, steps=steps):
            seed = seed_of(label)
            time_decay = uniform(seed, heads, 64)
            time_first = normal(seed + 1, heads, 64)
            receptance, key, value = [normal(seed + 2 + c, batch, heads, steps, 64) for c in range(3)]
            state = xpu(normal(seed + 5, batch, heads, 64, 64))
            out = morvex.rwkv_linear_attention_v5(xpu(time_decay), xpu(time_first), xpu(receptance), xpu(key),
                                                  xpu(value), state)
            return [("out", out), ("state", state)]
        calls.append(Call(label, run))
    return calls


def bmm_calls():
    calls = []
    for batch, m, k, n in [(3, 7, 33, 53), (2, 64, 96, 80), (1, 5, 300, 700), (4, 9, 1, 17)]:
        label = f"bmm float32 {batch}x{m}x{k}x{n}"

        def run(label=label, batch=batch, m=m, k=k, n=n):
            seed = seed_of(label)
            a, b = normal(seed, batch, m, k), normal(seed + 1, batch, k, n)
            c = torch.zeros(batch, m, n, device="xpu")
            morvex.bmm(xpu(a), xpu(b), c)
            return [("C", c)]
        calls.append(Call(label, run))
    return calls


def moe_calls():
    calls = []
    for rows, chosen, experts in [(10, 2, 8), (33, 4, 16)]:
        label = f"get_moe_indexes rows={rows} chosen={chosen} experts={experts}"

        def run(label=label, rows=rows, chosen=chosen, experts=experts):
            selected = torch.randint(0, experts, (rows, chosen), generator=generator(seed_of(label)),
                                     dtype=torch.int32)
            return [("indexes", morvex.get_moe_indexes(selected, experts))]
        calls.append(Call(label, run))
    return calls


def nan_bearing_call(call):
    """The call run over NaN-bearing inputs."""
    def run():
        global nan_bearing
        nan_bearing = True
        try:
            return call.run()
        finally:
            nan_bearing = False
    return Call(f"{call.name} nan-bearing", run, call.route, call.environment, nan_bearing=True)


def table(kind):
    calls = (forward_new_calls(kind) + dequant_calls() + dequantize_rows_calls() + fused_qkv_calls(kind)
             + mlp_calls(kind) + batch_forward_calls() + attention_calls() + rotary_calls() + norm_calls()
             + rwkv_calls() + bmm_calls())
    return calls + [nan_bearing_call(call) for call in calls] + moe_calls()


# ---------------------------------------------------------------- the child: running the table

def digest(value, nan_blind=False):
    """sha256 of a tensor's element type, shape and bytes, or of the JSON text of any other value; `nan_blind`
    makes every NaN of a floating tensor the positive quiet NaN first, so that the digest holds where the NaNs
    are and every other bit, but not their signs and payloads."""
    if isinstance(value, torch.Tensor):
        tensor = value.detach().cpu().contiguous()
        if nan_blind and tensor.is_floating_point():
            tensor = torch.where(tensor.isnan(), torch.full_like(tensor, float("nan")), tensor)
        header = f"{tensor.dtype} {list(tensor.shape)}\n".encode()
        return hashlib.sha256(header + tensor.view(torch.uint8).numpy().tobytes()).hexdigest()
    return hashlib.sha256(json.dumps(value).encode()).hexdigest()


@contextlib.contextmanager
def environment(settings):
    saved = {name: os.environ.get(name) for name in settings}
    os.environ.update(settings)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def kernel_name(entry):
    # submit_kernel launches carry the operation's record name instead of a kernel function of their own
    return entry["name"] if entry["function"] == "submit_kernel" else entry["function"]


def child(kind, loops):
    global morvex
    import morvex
    import xpu_host
    torch.set_num_threads(THREADS)
    configuration = configuration_name(kind, loops)
    calls = table(kind)
    status = 0
    # Every operator the module binds has calls in the table.
    missing = sorted({name for name in vars(morvex) if not name.startswith("__")} - {c.name.split()[0] for c in calls})
    if missing:
        print(f"{configuration} operators without a call: {' '.join(missing)}")
        status = 1
    for call in calls:
        with environment(call.environment):
            xpu_host.synchronize()
            xpu_host.clear_launch_log()
            try:
                outputs = call.run()
            except Exception as error:
                raise RuntimeError(f"{configuration} {call.name}: {error}") from error
            xpu_host.synchronize()
            kernels = " ".join(kernel_name(entry) for entry in xpu_host.launch_log())
            lines = []
            for output, value in outputs:
                lines.append(f"{configuration} {call.name} {output} {digest(value)}")
                if call.nan_bearing:
                    lines.append(f"{configuration} {call.name} {output} nan-blind {digest(value, nan_blind=True)}")
        mark = ""
        if call.route is not None and not re.fullmatch(call.route, kernels):
            mark, status = " ROUTE MISMATCH", 1
        print("\n".join(lines))
        print(f"{configuration} {call.name} kernels {kernels or '-'}{mark}", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
