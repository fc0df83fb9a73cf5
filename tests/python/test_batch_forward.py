"""batch_forward: 1 to 64 float32 or float16 rows against a packed weight, every product and sum in fp16.

Results are compared bit for bit with the fp16 reference of the kernel's order (oracle.batch: few_row on GPU
kind 4 with at most 8 rows, generic otherwise) over the weights the format decodes to, and with the float64
product of the oracle's weight within fp16 roundoffs growing with K. Every launch is read from the launch log
(family, work-group size, local memory, record). The Python tests run in checked mode: the guard bytes of
every XPU allocation show that no kernel writes outside its output. forward_new's batch route runs in a
worker per GPU kind."""
import numpy as np
import pytest
import torch

import morvex
import xpu_host
from element_types import FLOAT32_AND_FLOAT16
from linear_cases import DEVICE_NAMES, run_errors, run_cases
from oracle import batch as kernel_order
from oracle import formats as fmt
from plugins.gpu_kind_worker import Call

XPU = torch.device("xpu")
# format -> (kernel family, source unit)
FAMILIES = {
    "fp4": ("vector_forward_kernel_fp4", "fp4"),
    "fp6": ("vector_forward_kernel_fp6", "fp6"),
    "fp8_e5m2": ("vector_forward_kernel_fp8_e5m2", "fp8"),
    "q8_0": ("vector_forward_kernel_q8_0", "int8"),
    "q4_0": ("vector_forward_kernel_q4_0", "int4"),
    "q4_1": ("vector_forward_kernel_q4_1", "int4"),
}
# Formats whose few-row kernel loads its input blocks directly (no local memory, work-groups of 8 up to 4
# rows and 16 beyond); the others stage the rows in local memory (work-groups of 8, 16 or 32).
DIRECT = {"q4_0", "q4_1"}
FORMATS = list(FAMILIES)
KINDS = [0, 1, 2, 4, 5]
# 1 to 8 rows, then every remainder mod 8 up to 64.
ROWS = list(range(1, 9)) + [9, 18, 27, 36, 45, 54, 63, 64]
N, K = 64, 512
RECORD = "batch forward kernel"


def decoded_weight(name, packed, n, k):
    """The fp16 weights the kernels multiply by: the format's value as one fp16 product (q8_0 rounds its
    float32 scale to fp16 first)."""
    scale_dtype = torch.float16 if name == "q8_0" else None
    return fmt.dequantize(name, packed, n, k, scale_dtype=scale_dtype, out_dtype=torch.float16)


def few_row_path(kind, m):
    return kind == 4 and m <= 8


def kernel_reference(kind, x, w16):
    return (kernel_order.few_row if few_row_path(kind, x.shape[0]) else kernel_order.generic)(x, w16)


def expected_launch(name, kind, m, n):
    """(function, local size, local memory bytes, global size) of the one launch of a call."""
    family, _ = FAMILIES[name]
    if few_row_path(kind, m) and name in DIRECT:
        return family + "_mtl", 8 if m <= 4 else 16, 0, n
    if few_row_path(kind, m):
        return family + "_mtl", 8 if m <= 2 else 16 if m <= 4 else 32, 512 * m, n
    return family, 16 if kind == 0 else 32, 32768, n


def batch_forward(name, x, packed, kind, m=None, k=None, n=None, qtype=None):
    """The output on the CPU and the recorded launches of one batch_forward call."""
    m = x.shape[0] if m is None else m
    k = x.shape[1] if k is None else k
    n = packed.numel() // fmt.BLOCK_BYTES[fmt.QTYPE[name]] * 64 // k if n is None else n
    x_xpu, packed_xpu = x.to(XPU), packed.to(XPU)
    xpu_host.synchronize()
    xpu_host.clear_launch_log()
    out = morvex.batch_forward(x_xpu, packed_xpu, m, k, n, fmt.QTYPE[name] if qtype is None else qtype, kind)
    xpu_host.synchronize()
    return out.cpu(), [entry for entry in xpu_host.launch_log() if entry["name"] == RECORD]


def launch_shape(launch):
    return launch["function"], launch["local_range"][0], launch["local_memory_bytes"], launch["global_range"][0]


def within_fp16_roundoffs(out, x, weight):
    """|out - x·Wᵀ| within (K/64 + 16) fp16 unit roundoffs of Σ|x·w| (plus as many subnormal steps): the
    weight's and the input's rounding, the products and the sequential and folded sums."""
    x64, w64 = x.double(), weight.double()
    growth = x.shape[1] / 64 + 16
    tolerance = growth * 2.0 ** -11 * (x64.abs() @ w64.abs().T) + growth * 2.0 ** -24
    return bool(((out.double() - x64 @ w64.T).abs() <= tolerance).all())


@pytest.fixture(scope="module")
def weights():
    """name -> (packed [N, K] weight, its exact values, its fp16 decode)."""
    table = {}
    for index, name in enumerate(FORMATS):
        packed = fmt.random_weight(name, N, K, seed=index)
        table[name] = (packed, fmt.dequantize(name, packed, N, K), decoded_weight(name, packed, N, K))
    return table


def random_input(m, dtype, seed):
    generator = torch.Generator().manual_seed(seed)
    return torch.randn(m, K, generator=generator, dtype=torch.float64).to(dtype)


@pytest.mark.parametrize("m", ROWS)
@pytest.mark.parametrize("dtype", FLOAT32_AND_FLOAT16.values(), ids=str)
@pytest.mark.parametrize("name", FORMATS)
def test_results_follow_the_kernel_order(weights, name, dtype, m):
    packed, exact, w16 = weights[name]
    x = random_input(m, dtype, seed=m)
    references = {family: order(x, w16) for family, order in
                  (("few_row", kernel_order.few_row), ("generic", kernel_order.generic))}
    for kind in KINDS:
        out, launches = batch_forward(name, x, packed, kind)
        assert out.shape == (m, N) and out.dtype == dtype
        expected = references["few_row" if few_row_path(kind, m) else "generic"]
        assert np.array_equal(out.double().numpy(), expected), (kind, m)
        assert within_fp16_roundoffs(out, x, exact), (kind, m)
        assert [launch_shape(launch) for launch in launches] == [expected_launch(name, kind, m, N)], kind
        assert launches[0]["file"] == FAMILIES[name][1] and not launches[0]["waited"]


# ---------------------------------------------------------------- values formed exactly

def ones_weight(name, n, k, code, minimum=0.0):
    """Every code of an [n, k] weight `code`, every block scale 1 (q4_1: every minimum `minimum`)."""
    codes = torch.full((n, k), code, dtype=torch.int64)
    scales = torch.ones(n, k // 64)
    return {"fp4": fmt.pack_fp4, "fp6": fmt.pack_fp6, "q8_0": fmt.pack_q8_0, "q4_0": fmt.pack_q4_0,
            "q4_1": lambda c, s: fmt.pack_q4_1(c, s, torch.full_like(s, minimum)),
            "fp8_e5m2": lambda c, s: fmt.pack_fp8_e5m2(c)}[name](codes, scales)


# The code whose weight is 1.0 with scale 1 (and minimum 0); fp6 and fp8_e5m2 have none.
CODE_OF_ONE = {"fp4": 2, "q8_0": 1, "q4_0": 9, "q4_1": 1}


def one_hot_rows(columns, k, dtype=torch.float32):
    x = torch.zeros(len(columns), k, dtype=dtype)
    x[torch.arange(len(columns)), torch.tensor(columns)] = 1
    return x


def half_bits(values):
    return values.to(torch.float16).view(torch.int16).to(torch.int64).bitwise_and(0xFFFF).tolist()


@pytest.mark.parametrize("kind, m", [(0, 3), (4, 3), (1, 64)])
@pytest.mark.parametrize("k", [256, 4096])
def test_fp4_code_zero_is_one_thirty_second(kind, m, k):
    """Codes 0 are 0.03125, not 0: a row of ones against scale 1 gives K · 0.03125 (exact in fp16)."""
    out, _ = batch_forward("fp4", torch.ones(m, k), ones_weight("fp4", 32, k, 0), kind)
    assert torch.equal(out, torch.full((m, 32), k * 0.03125))


# Inputs against weights 1 whose sum shows the order of the fp16 additions: {column: value}, and the result
# of the few-row and of the generic kernel.
ORDER_CASES = [
    # The few-row lane 0 rounds 2049 back to 2048 twice; the generic fold first adds columns 64 and 192
    # (they meet at fold level 128), then 2048 + 2.
    ("2048 then 1 and 1 in one lane", {0: 2048, 64: 1, 192: 1}, 2048, 2050),
    # Lanes 0 and 32 meet first (2049 rounds to 2048), lanes 16 and 48 next: each 1 meets 2048 alone.
    ("1s at columns 16 and 32", {0: 2048, 16: 1, 32: 1}, 2048, 2048),
    # Columns 1 and 33 meet first: 2048 + 2 is exact.
    ("1s at columns 1 and 33", {0: 2048, 1: 1, 33: 1}, 2050, 2050),
    # 2048 in lane 0, 1 in lanes 32 to 63: the halving fold gives 2078 (2048 left to right, 2080 exactly).
    ("1s in lanes 32 to 63", {0: 2048, **{c: 1 for c in range(32, 64)}}, 2078, 2078),
]


@pytest.mark.parametrize("name", list(CODE_OF_ONE))
@pytest.mark.parametrize("case, columns, few_row, generic", ORDER_CASES, ids=[c[0] for c in ORDER_CASES])
def test_the_fp16_additions_follow_the_kernel_order(name, case, columns, few_row, generic):
    x = torch.zeros(2, 256)
    for column, value in columns.items():
        x[:, column] = value
    weight = ones_weight(name, 32, 256, CODE_OF_ONE[name])
    for kind, expected in ((4, few_row), (0, generic)):
        out, _ = batch_forward(name, x, weight, kind)
        assert out.flatten().tolist() == [expected] * 64, kind


@pytest.mark.parametrize("kind", [0, 4])
@pytest.mark.parametrize("name", ["fp6", "fp8_e5m2"])
def test_smallest_codes_are_not_zero(name, kind):
    """fp6 planes of zeros and fp8_e5m2 code 0x00 are 2^-17 (an fp16 subnormal): 256 of them give 2^-9."""
    out, _ = batch_forward(name, torch.ones(2, 256), ones_weight(name, 32, 256, 0), kind)
    assert torch.equal(out, torch.full((2, 32), 2.0 ** -9))


@pytest.mark.parametrize("kind", [0, 4])
def test_fp8_e5m2_code_is_the_high_byte_of_an_fp16(kind):
    """0x3C is 1.125 (bits 0x3C80), no block scale applied (the stored scales are 2.0)."""
    packed = fmt.pack_fp8_e5m2(torch.full((32, 256), 0x3C), torch.full((32, 4), 2.0))
    out, _ = batch_forward("fp8_e5m2", one_hot_rows([0, 255], 256), packed, kind)
    assert torch.equal(out, torch.full((2, 32), 1.125))


def fp6_block_weight(lo4_bytes, hi2_bytes, n=32, k=256):
    """An fp6 weight whose first block has the given plane bytes ({byte: value}), every other plane byte 0,
    every scale 1.0."""
    blocks = n * k // 64
    lo4, hi2 = np.zeros(32 * blocks, np.uint8), np.zeros(16 * blocks, np.uint8)
    for index, value in lo4_bytes.items():
        lo4[index] = value
    for index, value in hi2_bytes.items():
        hi2[index] = value
    scales = np.full(blocks, 1.0, np.float16).view(np.uint8)
    return torch.from_numpy(np.concatenate([lo4, hi2, scales]))


# The decode examples of the format: (4-bit plane bytes, 2-bit plane bytes, {element: fp16 bits}); every
# element not listed is 2^-17 (bits 0x0080).
FP6_DECODES = [
    ({}, {}, {}),
    ({i: 0xFF for i in range(32)}, {i: 0xFF for i in range(16)}, {e: 0x9F80 for e in range(64)}),
    ({1: 0x30}, {}, {0: 0x0380}),
    ({}, {0: 0x80}, {2: 0x8080}),
    ({}, {0: 0x40}, {2: 0x1080}),
    ({12: 0x0F}, {5: 0x0C}, {24: 0x9080, 30: 0x0F80}),
]


@pytest.mark.parametrize("kind", [0, 4])
@pytest.mark.parametrize("lo4, hi2, elements", FP6_DECODES)
def test_fp6_decodes_through_one_hot_rows(lo4, hi2, elements, kind):
    """Row e of a one-hot input reads element e of weight row 0's first block."""
    columns = [0, 2, 4, 24, 30, 63]
    out, _ = batch_forward("fp6", one_hot_rows(columns, 256), fp6_block_weight(lo4, hi2), kind)
    assert half_bits(out[:, 0]) == [elements.get(e, 0x0080) for e in columns]


def q4_0_block_weight(codes, scale, n=32, k=256):
    """A q4_0 weight whose first block has the given 4-bit codes ({element: code}), every other code 8 (zero),
    every scale `scale`; built byte by byte: element e < 32 in the low nibble of byte e, e + 32 in its high."""
    blocks = n * k // 64
    nibbles = np.full((blocks, 64), 8, np.uint8)
    for element, code in codes.items():
        nibbles[0, element] = code
    code_bytes = (nibbles[:, :32] | (nibbles[:, 32:] << 4)).reshape(-1)
    return torch.from_numpy(np.concatenate([code_bytes, np.full(blocks, scale, np.float16).view(np.uint8)]))


# (codes of the first block, scale, {element: expected weight}): the nibble order (byte 0 = 0x9F: element 0
# is 15 - 8, element 32 is 9 - 8), code 8 is +0, and d ⊗ (q - 8) rounds once (5 · 1026 = 5130 and
# 7 · 1026 = 7182 are ties that go to the even significand).
Q4_0_DECODES = [
    ({0: 0xF, 32: 0x9, 5: 0xF, 37: 0x0}, 1.0, {0: 7.0, 32: 1.0, 5: 7.0, 37: -8.0, 1: 0.0}),
    ({0: 13, 1: 15, 2: 1, 3: 3, 4: 12}, 1026.0, {0: 5128.0, 1: 7184.0, 2: -7184.0, 3: -5128.0, 4: 4104.0}),
]


@pytest.mark.parametrize("kind", [0, 4])
@pytest.mark.parametrize("codes, scale, expected", Q4_0_DECODES)
def test_q4_0_decodes_through_one_hot_rows(codes, scale, expected, kind):
    columns = list(expected)
    out, _ = batch_forward("q4_0", one_hot_rows(columns, 256), q4_0_block_weight(codes, scale), kind)
    values = out[:, 0].tolist()
    assert values == list(expected.values())
    assert all(not np.signbit(value) for value, column in zip(values, columns) if expected[column] == 0)


@pytest.mark.parametrize("kind", [0, 4])
def test_q4_1_adds_its_minimum(kind):
    """Codes 0 with d 1 and m 0.5 are 0.5 each: 256 of them give 128."""
    out, _ = batch_forward("q4_1", torch.ones(3, 256), ones_weight("q4_1", 32, 256, 0, minimum=0.5), kind)
    assert torch.equal(out, torch.full((3, 32), 128.0))


@pytest.mark.parametrize("kind", [0, 4])
def test_fp16_sums_overflow_to_infinity(kind):
    """K = 65536 of ones against weights 1: every fp16 path reaches 65536, beyond fp16, and a float output
    holds +infinity (a float32 sum would hold 65536)."""
    out, _ = batch_forward("q4_0", torch.ones(6, 65536), ones_weight("q4_0", 16, 65536, 9), kind, n=16)
    assert out.dtype == torch.float32 and torch.isinf(out).all() and (out > 0).all()


@pytest.mark.parametrize("kind", [0, 4])
@pytest.mark.parametrize("name", FORMATS)
def test_float_input_of_fp16_values_equals_fp16_input(weights, name, kind):
    packed = weights[name][0]
    x16 = random_input(5, torch.float16, seed=11)
    out16, _ = batch_forward(name, x16, packed, kind)
    out32, _ = batch_forward(name, x16.float(), packed, kind)
    assert out32.dtype == torch.float32 and torch.equal(out32, out16.float())


@pytest.mark.parametrize("kind, m", [(0, 64), (1, 19), (4, 8)])
@pytest.mark.parametrize("name", FORMATS)
def test_a_row_does_not_depend_on_the_others(weights, name, kind, m):
    """Row r of an m-row call equals the r-row call's last row (the same kernel family): group rows, tail rows
    and the rows staged by other items give the same sums."""
    packed = weights[name][0]
    x = random_input(m, torch.float32, seed=5)
    full, _ = batch_forward(name, x, packed, kind)
    for r in (1, m // 2, m):
        if few_row_path(kind, m) == few_row_path(kind, r):
            alone, _ = batch_forward(name, x[:r], packed, kind)
            assert torch.equal(alone[r - 1], full[r - 1]), r


@pytest.mark.parametrize("name", FORMATS)
def test_no_steps_give_zeros_and_no_columns_no_launch(name):
    zeros, launches = batch_forward(name, torch.ones(3, 0), torch.zeros(0, dtype=torch.uint8), 0, n=32)
    assert torch.equal(zeros, torch.zeros(3, 32)) and len(launches) == 1
    empty, launches = batch_forward(name, torch.ones(3, 256), torch.zeros(0, dtype=torch.uint8), 0, n=0)
    assert empty.shape == (3, 0) and launches == []


# ---------------------------------------------------------------- refusals

def refusal(name, x, packed, kind, **sizes):
    with pytest.raises(RuntimeError) as caught:
        batch_forward(name, x, packed, kind, **sizes)
    return str(caught.value).splitlines()[0]


def weight_of(name, n, k):
    return fmt.random_weight(name, n, k) if n * k else torch.zeros(0, dtype=torch.uint8)


# (case, kind, m, k, n, dtype, expected message): a message, or {format or "staged": message, or None where
# the call runs} over a default ("*").
STAGED_GROUPS = {"*": "output_size % GS == 0", "q4_0": None, "q4_1": None}
REFUSALS = [
    ("bfloat16", 0, 2, 256, 32, torch.bfloat16, "unsupported dtype, only fp32 and fp16 are supported"),
    ("no rows, kind 4", 4, 0, 256, 32, torch.float32, "unsupported batch size: 0"),
    ("no rows, kind 1", 1, 0, 256, 32, torch.float16, "unsupported batch size: 0"),
    ("no rows, kind 0", 0, 0, 256, 32, torch.float32, "unsupported batch size: 0"),
    # q4_0's entry refuses more than 64 rows itself; the others leave it to the generic launcher.
    ("65 rows", 0, 65, 256, 32, torch.float16, {"*": "input_size <= 64", "q4_0": "unsupported batch size: 65"}),
    ("65 rows, kind 4", 4, 65, 256, 32, torch.float32,
     {"*": "input_size <= 64", "q4_0": "unsupported batch size: 65"}),
    ("K 320", 0, 2, 320, 32, torch.float32, "nb % SBS == 0"),
    ("K 192, few-row", 4, 2, 192, 32, torch.float16, "nb % SBS == 0"),
    ("K 64", 1, 9, 64, 32, torch.float32, "nb % SBS == 0"),
    ("K 320 before N 12", 4, 1, 320, 12, torch.float32, "nb % SBS == 0"),
    ("K 300 is not whole steps", 0, 2, 300, 32, torch.float32, "nb % SBS == 0"),
    ("K 32 is not whole steps", 4, 2, 32, 32, torch.float32, "nb % SBS == 0"),
    ("N 48 with work-groups of 32", 1, 2, 256, 48, torch.float32, "output_size % GS == 0"),
    ("N 40 with work-groups of 16", 0, 9, 256, 40, torch.float16, "output_size % GS == 0"),
    # Few rows on kind 4: staged formats take groups of 16 for 3 and 4 rows and 32 for 5 to 8, the direct
    # ones groups of 8 up to 4 rows and 16 beyond.
    ("N 24 at 3 rows on kind 4", 4, 3, 256, 24, torch.float16, STAGED_GROUPS),
    ("N 40 at 4 rows on kind 4", 4, 4, 256, 40, torch.float32, STAGED_GROUPS),
    ("N 40 at 5 rows on kind 4", 4, 5, 256, 40, torch.float32, "output_size % GS == 0"),
    ("N 40 at 8 rows on kind 4", 4, 8, 256, 40, torch.float16, "output_size % GS == 0"),
]


@pytest.mark.parametrize("name", FORMATS)
@pytest.mark.parametrize("case, kind, m, k, n, dtype, expected", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals(name, case, kind, m, k, n, dtype, expected):
    expected = expected if isinstance(expected, str) else expected.get(name, expected["*"])
    x = torch.ones(m, k, dtype=dtype)
    weight = weight_of(name, n, k)
    if expected is None:
        out, launches = batch_forward(name, x, weight, kind, n=n)
        assert out.shape == (m, n) and len(launches) == 1
    else:
        assert refusal(name, x, weight, kind, n=n) == expected


@pytest.mark.parametrize("kind, n", [(0, 48), (4, 24), (4, 40)])
def test_sizes_the_work_groups_divide_run(kind, n):
    """N 48 runs with the 16-item groups of kind 0; N 24 and 40 run with the 8-item groups of one or two rows."""
    packed = weight_of("fp4", n, 256)
    out, launches = batch_forward("fp4", torch.ones(2, 256), packed, kind)
    assert out.shape == (2, n) and launch_shape(launches[0])[1] in (8, 16)


@pytest.mark.parametrize("qtype", [10, -1])
def test_formats_without_a_batch_path(qtype):
    assert refusal("fp4", torch.ones(2, 256), weight_of("fp4", 32, 256), 0, qtype=qtype) == \
        f"unsupported qtype: {qtype}"


def misaligned(x):
    """x's values starting 2 bytes past a 4-byte boundary."""
    storage = torch.empty(x.numel() + 1, dtype=x.dtype, device=XPU)
    shifted = storage[1:].view(x.shape)
    shifted.copy_(x.to(XPU))
    return shifted


# The tensors must match what the kernels read: (case, x, weight, sizes, expected message).
TENSOR_REFUSALS = [
    ("x on the CPU", lambda: torch.ones(2, 256), None, {}, "x must be a XPU tensor"),
    ("weight on the CPU", None, lambda: weight_of("fp4", 32, 256), {}, "weight must be a XPU tensor"),
    ("x not contiguous", lambda: torch.ones(256, 2, device=XPU).T, None, {}, "x must be contiguous"),
    ("x too small", lambda: torch.ones(2, 255, device=XPU), None, {},
     "x holds 510 elements, not batch × state_size = 2 × 256"),
    ("weight not uint8", None, lambda: torch.zeros(32 * 4 * 34, device=XPU), {},
     "weight must be a contiguous one-dimensional uint8 tensor, got a 1-D Float tensor of shape [4352]"),
    ("weight not of whole blocks", None, lambda: torch.zeros(33, dtype=torch.uint8, device=XPU), {},
     "weight must hold whole 34-byte blocks, got 33 bytes"),
    ("weight of too few blocks", None, lambda: weight_of("fp4", 16, 256).to(XPU), {"n": 32},
     "weight holds 64 blocks, fewer than the 128 of output_size × state_size = 32 × 256 weights"),
    ("negative N", None, None, {"n": -32},
     "batch, state_size and output_size must not be negative, got 2, 256 and -32"),
]


@pytest.mark.parametrize("case, x, weight, sizes, expected", TENSOR_REFUSALS, ids=[c[0] for c in TENSOR_REFUSALS])
def test_tensors_that_do_not_match_are_refused(case, x, weight, sizes, expected):
    x = x() if x else torch.ones(2, 256, device=XPU)
    weight = weight() if weight else weight_of("fp4", 32, 256).to(XPU)
    sizes = {"m": 2, "k": 256, "n": 32, **sizes}
    with pytest.raises(RuntimeError) as caught:
        morvex.batch_forward(x, weight, sizes["m"], sizes["k"], sizes["n"], fmt.QTYPE["fp4"], 0)
    assert str(caught.value).splitlines()[0] == expected


# ---------------------------------------------------------------- weights longer than N rows, negative batches

# The planes after the codes lie where N and K put them, so a weight of more blocks than N × K / 64 would have
# its scales read from its codes. (case, weight from the format's name, message)
LONG_WEIGHTS = [
    ("64 rows for N 32", lambda name: weight_of(name, 64, 256),
     "weight holds 256 blocks, more than the 128 of output_size × state_size = 32 × 256 weights"),
    ("one block more", lambda name: torch.cat([weight_of(name, 32, 256), weight_of(name, 1, 64)]),
     "weight holds 129 blocks, more than the 128 of output_size × state_size = 32 × 256 weights"),
]


@pytest.mark.parametrize("kind", [0, 4])
@pytest.mark.parametrize("name", FORMATS)
@pytest.mark.parametrize("case, weight, expected", LONG_WEIGHTS, ids=[c[0] for c in LONG_WEIGHTS])
def test_weights_longer_than_the_rows_are_refused(name, kind, case, weight, expected):
    assert refusal(name, torch.ones(2, 256), weight(name), kind, n=32) == expected


# A negative batch is refused as the allocation of the output refuses it, before the element type is looked at.
NEGATIVE_BATCHES = [
    ("batch -1", 0, -1, 32, torch.float32, "Trying to create tensor with negative dimension -1: [-1, 32]"),
    ("batch -1 on kind 4", 4, -1, 32, torch.float16, "Trying to create tensor with negative dimension -1: [-1, 32]"),
    ("batch -8, bfloat16", 1, -8, 32, torch.bfloat16, "Trying to create tensor with negative dimension -8: [-8, 32]"),
    ("batch -2 and N -32", 0, -2, -32, torch.float32, "Trying to create tensor with negative dimension -2: [-2, -32]"),
]


@pytest.mark.parametrize("name", FORMATS)
@pytest.mark.parametrize("case, kind, m, n, dtype, expected", NEGATIVE_BATCHES, ids=[c[0] for c in NEGATIVE_BATCHES])
def test_negative_batches_are_refused_as_negative_sizes(name, case, kind, m, n, dtype, expected):
    assert refusal(name, torch.ones(2, 256, dtype=dtype), weight_of(name, 32, 256), kind, m=m, n=n) == expected


def test_misaligned_x_is_read_from_a_copy():
    """The block loads move 32-bit words: x two bytes past a 4-byte boundary gives the aligned call's result."""
    x = torch.randn(2, 256, generator=torch.Generator().manual_seed(2)).to(torch.float16)
    weight = weight_of("fp4", 32, 256).to(XPU)
    aligned, shifted = (morvex.batch_forward(operand, weight, 2, 256, 32, fmt.QTYPE["fp4"], 0).cpu()
                        for operand in (x.to(XPU), misaligned(x)))
    assert torch.equal(aligned, shifted)


# ---------------------------------------------------------------- forward_new's batch route

def route(name, m, dtype, kind, n=64, k=512):
    """forward_new on the batch route: whether the result equals the kernel order's reference, and the
    families launched."""
    packed = fmt.random_weight(name, n, k, seed=m)
    generator = torch.Generator().manual_seed(m)
    x = torch.randn(m, k, generator=generator, dtype=torch.float64).to(getattr(torch, dtype))
    scale_dtype = torch.float16 if name == "q8_0" else None
    w16 = fmt.dequantize(name, packed, n, k, scale_dtype=scale_dtype, out_dtype=torch.float16)
    order = kernel_order.few_row if kind == 4 and m <= 8 else kernel_order.generic
    x_xpu, packed_xpu = x.to("xpu"), packed.to("xpu")
    xpu_host.clear_launch_log()
    out = morvex.forward_new(x_xpu, packed_xpu, fmt.QTYPE[name], 0)
    xpu_host.synchronize()
    launches = [e["function"] for e in xpu_host.launch_log() if e["name"] == "batch forward kernel"]
    return {"equal": bool(np.array_equal(out.cpu().double().numpy(), order(x, w16))), "launches": launches}


ROUTE_ROWS = [2, 5, 8, 9, 33, 64]


@pytest.fixture(scope="module")
def route_worker(gpu_kind_worker):
    """route_worker(kind) -> a checked-mode worker presenting that GPU kind and two devices."""
    def worker(kind):
        started = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": DEVICE_NAMES[kind], "XPU_HOST_CHECKED": "1",
                                   "XPU_HOST_THREADS": "4", "XPU_HOST_DEVICE_COUNT": "2"})
        assert started.startup["imported"], started.startup
        return started
    return worker


@pytest.mark.parametrize("kind", [0, 1, 2, 4])
def test_forward_new_takes_the_batch_route(route_worker, kind):
    rows = {name: ROUTE_ROWS + ([1] if kind in (1, 2) and name in ("q8_0", "fp4") else []) for name in FORMATS}
    cases = {f"{name} {m} {dtype}": Call(route, name, m, dtype, kind)
             for name in FORMATS for m in rows[name] for dtype in ("float32", "float16")}
    results = run_cases(route_worker(kind), cases)
    for name in FORMATS:
        for m in rows[name]:
            for dtype in ("float32", "float16"):
                result = results[f"{name} {m} {dtype}"]
                family = FAMILIES[name][0] + ("_mtl" if kind == 4 and m <= 8 else "")
                assert result == {"equal": True, "launches": [family]}, (name, m, dtype)


def input_and_weight_apart():
    x = torch.ones(2, 256, device="xpu:0")
    weight = fmt.random_weight("fp4", 32, 256).to("xpu:1")
    morvex.batch_forward(x, weight, 2, 256, 32, 16, 0)


def test_tensors_on_two_devices_are_refused(route_worker):
    [(error, message)] = run_errors(route_worker(0), {"two devices": Call(input_and_weight_apart)}).values()
    assert message.splitlines()[0] == "x and weight must be on the same XPU device, got xpu:0 and xpu:1"
