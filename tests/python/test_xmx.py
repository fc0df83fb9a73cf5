"""The matrix-engine (XMX) path of `forward_new`: q4_0, q8_0, fp8_e4m3 and fp8_e5m2 weights with float32,
float16 and bfloat16 input, 16 columns a tile on GPU kind 0 and 8 on kinds 1 and 2, every last-tile row count
with and without full tiles before it. Results are compared with x·Wᵀ in float64 (W from the oracle, fp8_e5m2
with its block scales, which this path applies) within a bound worked out from the kernel's arithmetic; a few
hand-made weights pin down exact values, the order of the combine and its rounding. Every case runs in a
checked-mode worker presenting the GPU kind, so a write outside an output fails the case."""
import math

import pytest
import torch

import morvex
import xpu_host
from element_types import FLOAT32_AND_16_BIT as DTYPES, TYPES
from linear_cases import DEVICE_NAMES, excess, forward, kernel_scales, random_input, run_cases, run_errors
from oracle import formats as fmt
from plugins.gpu_kind_worker import Call

FORMATS = ["q4_0", "q8_0", "fp8_e4m3", "fp8_e5m2"]
KS = [64, 576, 1088, 4096]  # 576: nine blocks, so items 5 to 7 have none
NS = [16, 32, 48]
# Rows that reach every last-tile instance M, alone and after full tiles.
ROWS = {0: list(range(2, 17)), 1: [7, 8, 9, 18, 27, 36, 45, 54, 64], 2: [7, 8, 9, 18, 27, 36, 45, 54, 64]}
FP8_E4M3_FEW_ROWS = [2, 3, 4, 5, 6]  # fp8_e4m3 takes the path from 2 rows on kinds 1 and 2
COLUMNS = {0: 16, 1: 8, 2: 8}


def xmx_forward(x, weight, qtype, tiling_hint=0, environment=None):
    """forward_new on the XPU: (output on the CPU, every recorded launch of the call)."""
    return forward(x, weight, qtype, tiling_hint, environment, launch_file=None)


def xmx_weight(qtype, packed, n, k):
    """W as the XMX path reads it: the format's value, fp8_e5m2 times its block scale."""
    return fmt.dequantize(qtype, packed, n, k, **({"block_scales": True} if qtype == 19 else {}))


def xmx_excess(out, x, w, dtype):
    """Largest |out - x·wᵀ| over the bound (at most 1 passes, NaN fails). The operands are rounded to CT
    (half, or bfloat16 for bfloat16 input; u_in = 2^-11 for float32 input), each block adds 64 exact products
    in float and is scaled, the partials of the blocks add in float ((K/64 + 66)·2^-24), and each item's
    partial is rounded to CT and the eight are added in CT (8u), all relative to |x̃|·|w|ᵀ; half results add
    a subnormal floor of 2^-25 per rounding of an operand or a partial."""
    k = x.shape[1]
    operand = torch.bfloat16 if dtype == "bfloat16" else torch.float16
    unit = 2.0 ** -8 if dtype == "bfloat16" else 2.0 ** -11
    input_unit = 2.0 ** -11 if dtype == "float32" else 0.0
    x64, w64 = x.double(), w.double()
    reference = x64 @ w64.T
    magnitude = x.to(operand).double().abs() @ w64.abs().T
    floor = (2.0 ** -25 if operand == torch.float16 else 2.0 ** -134) * (8 + w64.abs().sum(1))
    bound = (8 * unit + input_unit + (k / 64 + 66) * 2.0 ** -24) * magnitude + floor
    ratio = ((out.double() - reference).abs() / bound).nan_to_num(nan=math.inf)
    return ratio.max().item() if ratio.numel() else 0.0


def xmx_case(name, dtype, rows, n, k, seed, tiling_hint=0, environment=None):
    qtype = fmt.QTYPE[name]
    weight = fmt.random_weight(qtype, n, k, seed)
    x = random_input(rows, k, dtype, seed)
    out, launches = xmx_forward(x, weight, qtype, tiling_hint, environment)
    return {"dtype": str(out.dtype), "shape": list(out.shape), "launches": launches,
            "excess": xmx_excess(out, x, xmx_weight(qtype, weight, n, k), dtype)}


def outputs(name, packed, x, dtype):
    """forward_new of a hand-made weight: the output as nested lists of floats."""
    out, _ = xmx_forward(x.to(DTYPES[dtype]), packed, fmt.QTYPE[name])
    return out.double().tolist()


def case_shapes(name, dtype):
    """(k, n) of the cases of a format and input type: float32 and float16 layers of the batch formats stay
    off the batch path (k a multiple of 256 with n a multiple of 32 would take it)."""
    batched = dtype != "bfloat16" and name != "fp8_e4m3"
    return [(k, n) for k in KS for n in NS if not (batched and k % 256 == 0 and n % 32 == 0)]


def forward_cases(kind):
    """{case id: (name, dtype, rows, n, k)}: each format, input type and row count with one of its shapes, in
    turn, so that every shape meets every format and input type."""
    cases = {}
    for f, name in enumerate(FORMATS):
        for d, dtype in enumerate(DTYPES):
            shapes = case_shapes(name, dtype)
            rows_list = ROWS[kind] + (FP8_E4M3_FEW_ROWS if kind != 0 and name == "fp8_e4m3" else [])
            for index, rows in enumerate(rows_list):
                k, n = shapes[(index + 4 * f + 7 * d) % len(shapes)]
                cases[f"kind{kind} {name} {dtype} rows{rows} {n}x{k}"] = (name, dtype, rows, n, k)
    return cases


FORWARD_CASES = {kind: forward_cases(kind) for kind in COLUMNS}


def expected_launch(kind, rows, n):
    columns = COLUMNS[kind]
    return {"name": "dpcpp_kernel", "recorded": True, "function": "xmx_forward_kernel",
            "global_range": [n // columns * 8, (rows + 7) // 8], "local_range": [8, 1], "sub_group_size": 0,
            "local_memory_bytes": 2 * 8 * 8 * columns, "waited": False}


@pytest.mark.parametrize("case, kind", [(case, kind) for kind, cases in FORWARD_CASES.items() for case in cases])
def test_forward_matches_the_reference(kind_worker, case, kind):
    name, dtype, rows, n, k = FORWARD_CASES[kind][case]
    result = run_cases(kind_worker(kind), {case: Call(xmx_case, name, dtype, rows, n, k, seed=rows * n + k)})[case]
    assert result["dtype"] == f"torch.{dtype}"
    assert result["shape"] == [rows, n]
    assert result["launches"] == [expected_launch(kind, rows, n)]
    assert result["excess"] <= 1.0


def test_smallest_fiber_stack(gpu_kind_worker):
    # Each work-item runs on a fiber stack of XPU_HOST_STACK_KB; the kernel's frame fits the smallest one.
    worker = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": DEVICE_NAMES[0], "XPU_HOST_STACK_KB": "16"})
    cases = {f"{name} {dtype}": Call(xmx_case, name, dtype, 13, 48, 576, seed=2)
             for name in FORMATS for dtype in DTYPES}
    assert all(result["excess"] <= 1.0 for result in run_cases(worker, cases).values())


# ---------------------------------------------------------------- exact values from hand-made weights

# K = 512, so that item i owns block i alone; x is all ones unless the case says otherwise. q8_0 codes and
# scales are [n, k] and [n, k / 64]; column 0 carries the case, the others stay zero.
K, N = 512, 16


def q8_0_blocks(block_values):
    """q8_0 whose column 0 block b is code 1 at element 0 times scale block_values[b] (others zero)."""
    codes = torch.zeros(N, K, dtype=torch.int64)
    scales = torch.ones(N, K // 64)
    for block, value in enumerate(block_values):
        codes[0, 64 * block] = 1
        scales[0, block] = value
    return fmt.pack_q8_0(codes, scales)


def ones(rows=8):
    return torch.ones(rows, K, dtype=torch.float64)


def one_hot(positions, rows=8):
    x = torch.zeros(rows, K, dtype=torch.float64)
    for position, value in positions.items():
        x[:, position] = value
    return x


def column(values, j=0):
    return sorted({row[j] for row in values})


def q8_0_code_0x80(dtype):
    codes = torch.zeros(N, K, dtype=torch.int64)
    codes[0, 5] = -128
    packed = fmt.pack_q8_0(codes, torch.ones(N, K // 64))
    assert packed[5].item() == 0x80
    return column(outputs("q8_0", packed, one_hot({5: 1.0}), dtype))


def q4_0_byte_0x8f(dtype):
    codes = torch.full((N, K), 8, dtype=torch.int64)
    codes[0, 15], codes[0, 47] = 15, 8
    codes[0, 46] = 9
    packed = fmt.pack_q4_0(codes, torch.ones(N, K // 64))
    assert packed[15].item() == 0x8F
    return column(outputs("q4_0", packed, one_hot({15: 1.0, 47: 1000.0, 46: 0.5}), dtype))


def fp8_e4m3_code_0x7f(dtype):
    codes = torch.zeros(N, K, dtype=torch.int64)
    codes[0, 64 * 3 + 9] = 0x7F
    packed = fmt.pack_fp8_e4m3(codes, torch.ones(N, K // 64))
    return column(outputs("fp8_e4m3", packed, one_hot({64 * 3 + 9: 1.0}), dtype))


def fp8_e5m2_zero_codes(dtype):
    scales = torch.ones(N, K // 64)
    scales[0, 2] = 1024.0
    codes = torch.zeros(N, K, dtype=torch.int64)
    packed = fmt.pack_fp8_e5m2(codes, scales)
    x = one_hot({128: 2.0, 150: 4.0, 191: -1.0})
    return column(outputs("fp8_e5m2", packed, x, dtype))


# (case, input type, call of the input type, expected)
FACTS = [
    # The bfloat16 combine adds the items' partials in item order, rounding to bfloat16 after each addition:
    # 256 + 1 rounds back to 256 seven times, while 1 + ... + 1 = 7, then + 256 = 263, rounds to 264.
    ("bfloat16 order, 256 first", "bfloat16",
     lambda dtype: column(outputs("q8_0", q8_0_blocks([256] + [1] * 7), ones(), dtype)), [256.0]),
    ("bfloat16 order, 256 last", "bfloat16",
     lambda dtype: column(outputs("q8_0", q8_0_blocks([1] * 7 + [256]), ones(), dtype)), [264.0]),
    # Float input combines in half: 60000 + 10000 is beyond 65504.
    ("float32 beyond the half range", "float32",
     lambda dtype: column(outputs("q8_0", q8_0_blocks([60000, 10000]), ones(), dtype)), [float("inf")]),
    ("q8_0 code 0x80", "float16", q8_0_code_0x80, [-128.0]),
    # Byte 15 = 0x8F: element 15 is 0xF - 8 = 7, element 47 is 0x8 - 8 = 0.
    ("q4_0 byte 0x8F at position 15", "float32", q4_0_byte_0x8f, [7.5]),
    ("fp8_e4m3 code 0x7F", "bfloat16", fp8_e4m3_code_0x7f, [480.0]),
    # Code 0x00 is 2^-17, and the block scale d applies: Σx = 2 + 4 - 1 = 5 gives 5 · 2^10 · 2^-17.
    ("fp8_e5m2 block of zero codes", "float16", fp8_e5m2_zero_codes, [5 * 2.0 ** -7]),
]


def fact(case):
    _, dtype, call, _ = next(row for row in FACTS if row[0] == case)
    return call(dtype)


@pytest.fixture(scope="module")
def fact_results(kind_worker):
    return {kind: run_cases(kind_worker(kind), {case: Call(fact, case) for case, _, _, _ in FACTS}) for kind in (0, 1)}


@pytest.mark.parametrize("kind", [0, 1])
@pytest.mark.parametrize("case, expected", [(fact[0], fact[3]) for fact in FACTS], ids=[fact[0] for fact in FACTS])
def test_exact_values(fact_results, kind, case, expected):
    assert fact_results[kind][case] == expected


# Every code once: column c of a K = 64 weight holds code c throughout with scale 1, and x is one-hot at element
# 0, so output column c is the code's value, which the oracle defines independently.
def every_code(name, dtype, count):
    codes = torch.arange(count).reshape(count, 1).repeat(1, 64)
    packed = {"q4_0": lambda: fmt.pack_q4_0(codes, torch.ones(count, 1)),
              "q8_0": lambda: fmt.pack_q8_0(codes - 128, torch.ones(count, 1)),
              "fp8_e4m3": lambda: fmt.pack_fp8_e4m3(codes, torch.ones(count, 1)),
              "fp8_e5m2": lambda: fmt.pack_fp8_e5m2(codes, torch.ones(count, 1))}[name]()
    x = torch.zeros(8, 64, dtype=torch.float64)
    x[:, 0] = 1
    got = outputs(name, packed, x, dtype)
    expected = fmt.dequantize(name, packed, count, 64)[:, 0].tolist()
    return all(row == expected or all(a == b or (a != a and b != b) for a, b in zip(row, expected)) for row in got)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", FORMATS)
def test_every_code_decodes_as_defined(kind_worker, name, dtype):
    count = 16 if name == "q4_0" else 256
    assert run_cases(kind_worker(0), {"case": Call(every_code, name, dtype, count)})["case"] is True


# K = 256: codes b + 1 in block b and scale (j + 1) · 2^b / 64 for column j, x all ones. Item b's partial of
# column j is (j + 1)(b + 1) · 2^b and the output (j + 1) · 49, exact in half; a scale taken from the wrong
# column or block changes it.
def distinct_scales(dtype, rows):
    blocks = 4
    codes = torch.arange(1, blocks + 1).repeat_interleave(64).repeat(N, 1)
    scales = torch.tensor([[(j + 1) * 2.0 ** b / 64 for b in range(blocks)] for j in range(N)])
    packed = fmt.pack_q8_0(codes, scales)
    return outputs("q8_0", packed, torch.ones(rows, 64 * blocks, dtype=torch.float64), dtype)


@pytest.mark.parametrize("kind, rows", [(0, 13), (1, 9), (2, 16)])
@pytest.mark.parametrize("dtype", ["float32", "float16"])
def test_distinct_scales_per_column_and_block(kind_worker, kind, rows, dtype):
    result = run_cases(kind_worker(kind), {"case": Call(distinct_scales, dtype, rows)})["case"]
    assert result == [[(j + 1) * 49.0 for j in range(16)]] * rows


# ---------------------------------------------------------------- the routes beside the path

def other_route(qtype, dtype, rows, n, k, seed):
    weight = fmt.random_weight(qtype, n, k, seed)
    x = random_input(rows, k, dtype, seed)
    out, launches = xmx_forward(x, weight, qtype, environment={"VEMRA_LLM_XMX_DISABLED": "1"})
    xmx_out, _ = xmx_forward(x, weight, qtype)
    plain = fmt.dequantize(qtype, weight, n, k, scale_dtype=kernel_scales(dtype))
    return {"functions": [launch["function"] for launch in launches], "excess": excess(out, x, plain, dtype),
            "xmx_excess_against_plain": excess(xmx_out, x, plain, dtype)}


@pytest.mark.parametrize("kind, rows", [(0, 8), (1, 9)])
@pytest.mark.parametrize("dtype", ["float16", "bfloat16"])
@pytest.mark.parametrize("name", FORMATS)
def test_disabled_path_takes_another_route(kind_worker, kind, rows, dtype, name):
    result = run_cases(kind_worker(kind), {"case": Call(other_route, fmt.QTYPE[name], dtype, rows, 32, 576, 3)})["case"]
    assert result["functions"] and "xmx_forward_kernel" not in result["functions"]
    assert result["excess"] <= 1.0
    # Only fp8_e5m2 reads differently: the other routes apply no block scale to it.
    assert (result["xmx_excess_against_plain"] > 1.0) == (name == "fp8_e5m2")


def tiling_hints(rows):
    weight = fmt.random_weight(2, 48, 1088, 5)
    x = random_input(rows, 1088, "float16", 5)
    outs = [xmx_forward(x, weight, 2, tiling_hint=hint)[0] for hint in (0, 129, 1 << 40)]
    return [torch.equal(outs[0], other) for other in outs[1:]]


@pytest.mark.parametrize("kind, rows", [(0, 11), (1, 30), (2, 7)])
def test_tiling_hint_changes_nothing(kind_worker, kind, rows):
    assert run_cases(kind_worker(kind), {"case": Call(tiling_hints, rows)})["case"] == [True, True]


# ---------------------------------------------------------------- refused calls

def xpu_zeros(rows, k, dtype):
    return torch.zeros(rows, k, dtype=TYPES[dtype], device="xpu")


def xpu_bytes(count):
    return torch.zeros(count, dtype=torch.uint8, device="xpu")


ERRORS = [
    # K is not checked before the launcher: 816 bytes of q4_0 with K = 96 make 16 columns.
    ("K = 96, q4_0", 0, lambda: morvex.forward_new(xpu_zeros(2, 96, "bfloat16"), xpu_bytes(816), 2, 0),
     "state_size % QK == 0"),
    ("K = 32, q8_0", 1, lambda: morvex.forward_new(xpu_zeros(8, 32, "float16"), xpu_bytes(544), 8, 0),
     "state_size % QK == 0"),
    ("float64 input", 0, lambda: morvex.forward_new(xpu_zeros(4, 64, "float64"), xpu_bytes(16 * 68), 8, 0),
     "the XMX path serves float32, float16 and bfloat16 inputs, got Double"),
]


def refused_call(case):
    next(row for row in ERRORS if row[0] == case)[2]()


@pytest.mark.parametrize("case, kind, call, message", ERRORS, ids=[error[0] for error in ERRORS])
def test_refused_calls(kind_worker, case, kind, call, message):
    worker = kind_worker(kind)
    error, text = run_errors(worker, {"case": Call(refused_call, case)})["case"]
    assert error == "RuntimeError"
    assert text.splitlines()[0].startswith(message)
    # The process lives on and the path still works.
    after = run_cases(worker, {"case": Call(xmx_case, "q8_0", "bfloat16", 8, 16, 64, seed=1)})
    assert after["case"]["excess"] <= 1.0


# ---------------------------------------------------------------- misaligned views
# Contiguous views two bytes (x) and one byte (weight) past an aligned start: the kernel moves both in 32-bit
# words, so it reads them from aligned copies and gives the aligned call's result.

def shifted(tensor, offset):
    buffer = torch.zeros(tensor.numel() + offset, dtype=tensor.dtype, device="xpu")
    view = buffer[offset:].view(tensor.shape)
    view.copy_(tensor.to("xpu"))
    return view


def misaligned_case(qtype, rows, dtype, x_offset, weight_offset):
    """[whether the views give the aligned call's result bit for bit, the kernels both calls launched]."""
    weight = fmt.random_weight(qtype, 16, 64, seed=rows)
    x = random_input(rows, 64, dtype, seed=rows)
    xpu_host.clear_launch_log()
    aligned = morvex.forward_new(x.to("xpu"), weight.to("xpu"), qtype, 0).cpu()
    moved = morvex.forward_new(shifted(x, x_offset), shifted(weight, weight_offset), qtype, 0).cpu()
    return [torch.equal(aligned, moved), sorted({entry["function"] for entry in xpu_host.launch_log()})]


# (case, kind, qtype, rows, dtype, x offset in elements, weight offset in bytes)
MISALIGNED = [
    ("x misaligned", 0, 2, 4, "bfloat16", 1, 0),
    ("weight misaligned", 2, 15, 8, "float16", 0, 1),
]


@pytest.mark.parametrize("case, kind, qtype, rows, dtype, x_offset, weight_offset", MISALIGNED,
                         ids=[c[0] for c in MISALIGNED])
def test_misaligned_views_are_read_from_copies(kind_worker, case, kind, qtype, rows, dtype, x_offset,
                                               weight_offset):
    call = Call(misaligned_case, qtype, rows, dtype, x_offset, weight_offset)
    assert run_cases(kind_worker(kind), {"case": call})["case"] == [True, ["xmx_forward_kernel"]]
