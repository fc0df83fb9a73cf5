"""forward_new on the 256-element formats q2_k, q4_k, q5_k, q6_k, iq2_xxs and iq1_s, and the q8_1 activation
quantiser behind the q2_k, iq2_xxs and iq1_s GEMV kernels.

- dequantisation (the many-row path, read back through an identity input, and `dequant` for iq2_xxs)
  against the oracle: exact in float32, rounded once to fp16 or bfloat16;
- hand-made records against the values and table entries the format definitions give;
- one row against the product as the formats define it: q8_1(x) · W for q2_k and iq2_xxs, the iq1_s product
  whose offset term uses each q8_1 record's stored input sum, and x · W for q4_k, q5_k and q6_k, within a
  bound of a few roundings of the element type;
- many rows bit for bit against at::linear of the input and the dequantised weight;
- the q8_1 records (codes and scale read back through a q2_k probe weight, the stored sum through an iq1_s
  probe weight);
- launches (ranges, sub-group sizes, local memory, which the host waits for), refused sizes and types,
  odd row counts in checked mode, and the same results on every GPU kind.
"""
import numpy as np
import pytest
import torch

import morvex
import xpu_host
from element_types import ELEMENT_BYTES, FLOATING
from linear_cases import DEVICE_NAMES, random_input, row_launches
from oracle import formats as fmt
from plugins.gpu_kind_worker import Call

FORMATS = ["q2_k", "q4_k", "q5_k", "q6_k", "iq2_xxs", "iq1_s"]
Q8_1_FORMATS = {"q2_k", "iq2_xxs", "iq1_s"}
# The kernels accumulate in float for every element type; the 16-bit types round products or sums to T.
UNIT_ROUNDOFF = {torch.float64: 2.0 ** -24, torch.float32: 2.0 ** -24, torch.float16: 2.0 ** -11,
                 torch.bfloat16: 2.0 ** -8}


def forward(name, x, packed, tiling_hint=0):
    """forward_new on the CPU tensors x and packed; the result on the CPU and the launches."""
    xpu_host.clear_launch_log()
    y = morvex.forward_new(x.to("xpu"), packed.to("xpu"), fmt.QTYPE[name], tiling_hint)
    return y.cpu(), row_launches()


def dequantized(name, packed, k, dtype):
    """The dense weight the many-row path builds, read back as identity · Wᵀ (exact: one product per sum)."""
    y, _ = forward(name, torch.eye(k).to(dtype), packed)
    return y.T


def halves(values):
    """fp16 little-endian bytes of `values`."""
    return np.asarray(values, dtype=np.float16).view(np.uint8)


# ---------------------------------------------------------------- dequantisation

SHAPES = [(3, 256), (4, 768), (5, 1024)]


@pytest.mark.parametrize("n, k", SHAPES)
@pytest.mark.parametrize("dtype", FLOATING)
@pytest.mark.parametrize("name", FORMATS)
def test_dequantisation_matches_the_oracle(name, dtype, n, k):
    packed = fmt.random_weight(name, n, k, seed=n + k)
    out_dtype = FLOATING[dtype] if dtype in ("float16", "bfloat16") else None
    expected = fmt.dequantize(name, packed, n, k, out_dtype=out_dtype)
    got = dequantized(name, packed, k, FLOATING[dtype]).double()
    assert got.shape == (n, k)
    assert torch.equal(got, expected)


@pytest.mark.parametrize("dtype", FLOATING)
def test_dequant_operator_expands_iq2_xxs(dtype):
    n, k = 6, 512
    packed = fmt.random_weight("iq2_xxs", n, k, seed=3)
    xpu_host.clear_launch_log()
    dense = morvex.dequant(torch.empty(2, k, dtype=FLOATING[dtype], device="xpu"), packed.to("xpu"), 21)
    launches = row_launches()
    out_dtype = FLOATING[dtype] if dtype in ("float16", "bfloat16") else None
    assert dense.dtype == FLOATING[dtype] and dense.shape == (n, k)
    assert torch.equal(dense.cpu().double(), fmt.dequantize("iq2_xxs", packed, n, k, out_dtype=out_dtype))
    assert [(e["function"], e["global"], e["local"], e["waited"]) for e in launches] == [
        ("qlinear_xpu_dequantize_kernel_iq2_xxs", [32 * n * k // 256], [32], True)]


# ---------------------------------------------------------------- values the format definitions give

def iq2_xxs_block(grid, signs, scale, d):
    """One iq2_xxs record: eight groups of the same four grid indices and sign indices and scale nibble."""
    control = sum(sign << (7 * run) for run, sign in enumerate(signs)) | (scale << 28)
    group = np.array(list(grid) + list(np.array([control], dtype="<u4").view(np.uint8)), dtype=np.uint8)
    return np.concatenate([halves([d]), np.tile(group, 8)])


def iq1_s_block(qs0, qh0, d=1.0):
    """One iq1_s record: qs[0] and qh[0] as given, every other index byte and word 0."""
    qs = np.zeros(32, dtype=np.uint8)
    qs[0] = qs0
    qh = np.zeros(8, dtype="<u2")
    qh[0] = qh0
    return np.concatenate([halves([d]), qs, qh.view(np.uint8)])


def dense_of(name, records):
    """The values of hand-made records, as rows of one block, in record order (float32 dequantiser)."""
    packed = torch.from_numpy(np.asarray(records, dtype=np.uint8).copy())
    return dequantized(name, packed, 256, torch.float32).double().reshape(-1)


def test_iq2_xxs_decode_examples():
    # Sign index 0: eight positive weights; 127 (entry 255): eight negative; 1 (entry 129): weights 0 and 7.
    values = dense_of("iq2_xxs", iq2_xxs_block([0, 0, 0, 0], [0, 127, 1, 0], 0, 2.0))
    assert values[:32].tolist() == [2.0] * 8 + [-2.0] * 8 + [-2.0] + [2.0] * 6 + [-2.0] + [2.0] * 8
    # All runs on grid row 1, sign index 0, ls 1: 16.125·d at multiples of 8, 3·d elsewhere.
    values = dense_of("iq2_xxs", iq2_xxs_block([1, 1, 1, 1], [0] * 4, 1, 1.0))
    assert values.tolist() == [16.125 if e % 8 == 0 else 3.0 for e in range(256)]
    # Scale nibble 15 gives 31·d/8 per unit of magnitude; a negative d flips every sign; d = 0 gives zeros.
    assert dense_of("iq2_xxs", iq2_xxs_block([0] * 4, [0] * 4, 15, 1.0)).tolist() == [31.0] * 256
    assert dense_of("iq2_xxs", iq2_xxs_block([0] * 4, [0] * 4, 0, -1.0)).tolist() == [-1.0] * 256
    assert dense_of("iq2_xxs", iq2_xxs_block([3, 255, 2, 1], [5] * 4, 9, 0.0)).abs().max() == 0


def test_iq2_xxs_tables():
    # Grid rows 0..255 with sign index 0 and ls 1 (factor 0.375): the magnitudes of every row, byte by byte.
    grid = np.arange(256).reshape(64, 4)
    groups = [iq2_xxs_block(rows, [0] * 4, 1, 1.0)[2:10] for rows in grid]
    records = np.concatenate([np.concatenate([halves([1.0])] + groups[8 * b:8 * b + 8]) for b in range(8)])
    magnitudes = (dense_of("iq2_xxs", records) / 0.375).reshape(256, 8)
    spot = {0: [8] * 8, 1: [43] + [8] * 7, 2: [25, 25] + [8] * 6, 3: [8, 43] + [8] * 6,
            255: [8, 25, 8, 8, 25, 43, 43, 43]}
    for row, expected in spot.items():
        assert magnitudes[row].tolist() == expected
    assert set(magnitudes.unique().tolist()) == {8.0, 25.0, 43.0}
    assert torch.equal(magnitudes, torch.from_numpy(fmt.iq2xxs_magnitudes(np.arange(256)).astype(np.float64)))
    # Sign index i negates the weights of the set bits of i, and weight 7 when i has an odd number of bits.
    signs = np.arange(128).reshape(32, 4)
    groups = [iq2_xxs_block([0] * 4, indices, 1, 1.0)[2:10] for indices in signs]
    records = np.concatenate([np.concatenate([halves([1.0])] + groups[8 * b:8 * b + 8]) for b in range(4)])
    negative = (dense_of("iq2_xxs", records) < 0).reshape(128, 8).numpy()
    expected = [[bool(((i | (bin(i).count("1") % 2) << 7) >> j) & 1) for j in range(8)] for i in range(128)]
    assert negative.tolist() == expected


def test_iq1_s_decode_examples():
    # Entry 1 (0x00000002): 1.125 then seven times -0.875; with the delta sign set 0.875 then -1.125.
    assert dense_of("iq1_s", iq1_s_block(1, 0x0000))[:8].tolist() == [1.125] + [-0.875] * 7
    assert dense_of("iq1_s", iq1_s_block(1, 0x8000))[:8].tolist() == [0.875] + [-1.125] * 7
    # qs[0] = 255 with the high bits 7 selects entry 2047 (all +1): eight times 1.125.
    assert dense_of("iq1_s", iq1_s_block(255, 0x0007))[:8].tolist() == [1.125] * 8
    # Scale field 7 gives dl = 15·d; index 0 decodes to dl·delta.
    assert dense_of("iq1_s", iq1_s_block(0, 0x7000, d=0.5))[:32].tolist() == [7.5 * -0.875] * 32


def test_iq1_s_table():
    # Every index once: sub-block ib of block b takes indices 32b + 4ib .. 32b + 4ib + 3, scale 0, d = 1,
    # delta -0.875, so a weight is g - 0.875 with g = grid value + 1.
    records = []
    for b in range(64):
        index = np.arange(32 * b, 32 * b + 32)
        qs = (index & 0xFF).astype(np.uint8)
        high = (index >> 8).reshape(8, 4)
        qh = (high << (3 * np.arange(4))).sum(axis=1).astype("<u2")
        records.append(np.concatenate([halves([1.0]), qs, qh.view(np.uint8)]))
    values = (dense_of("iq1_s", np.concatenate(records)) + 0.875).reshape(2048, 8)
    # Spot entries: 0 -> all 0 (value -1); 1 = 0x00000002; 2 = 0x00000101; 7 = 0x00020000; 2047 -> all 2.
    spot = {0: [0] * 8, 1: [2, 0, 0, 0, 0, 0, 0, 0], 2: [1, 1, 0, 0, 0, 0, 0, 0], 3: [0, 2, 0, 0, 0, 0, 0, 0],
            4: [2, 2, 0, 0, 0, 0, 0, 0], 5: [1, 0, 1, 0, 0, 0, 0, 0], 6: [1, 1, 1, 0, 0, 0, 0, 0],
            7: [0, 0, 2, 0, 0, 0, 0, 0], 2047: [2] * 8}
    for entry, expected in spot.items():
        assert values[entry].tolist() == expected
    assert torch.equal(values, torch.from_numpy(fmt.iq1s_values(np.arange(2048)).astype(np.float64) + 1))


def test_q2_k_decode_examples():
    # Weight 0: code 3, scale 15, min 0 -> 45·d; weights 16..31: code 0, min 15 -> -15·dmin; weight 128 + 32·2
    # (bits 4-5 of qs[32]) code 2 with scale byte 8 + 4 = 0x21 -> 1·2·d - 2·dmin.
    scales = np.zeros(16, dtype=np.uint8)
    scales[0], scales[1], scales[12] = 0x0F, 0xF0, 0x21
    qs = np.zeros(64, dtype=np.uint8)
    qs[0], qs[32] = 0x03, 0x20
    values = dense_of("q2_k", np.concatenate([scales, qs, halves([0.5, 0.25])]))
    assert values[0] == 22.5 and values[1] == 0.0
    assert values[16:32].tolist() == [-3.75] * 16
    assert values[192] == 2 * 0.5 - 2 * 0.25 and values[193] == -0.5


def test_q6_k_decode_examples():
    # d = 1, every scale 1: ql[0] = 0x21, ql[32] = 0, qh[0] = 0xE4 give codes 1, 16, 34, 48 at positions 0, 32,
    # 64, 96, weights -31, -16, 2, 16; untouched codes are 0 (-32); scale -2 at run 15 doubles and flips them.
    ql = np.zeros(128, dtype=np.uint8)
    ql[0] = 0x21
    qh = np.zeros(64, dtype=np.uint8)
    qh[0] = 0xE4
    scales = np.ones(16, dtype=np.int8)
    scales[15] = -2
    values = dense_of("q6_k", np.concatenate([ql, qh, scales.view(np.uint8), halves([1.0])]))
    assert [values[e].item() for e in (0, 32, 64, 96)] == [-31.0, -16.0, 2.0, 16.0]
    assert values[1] == -32.0 and values[255] == 64.0


@pytest.mark.parametrize("name", ["q4_k", "q5_k"])
def test_q4_k_and_q5_k_scale_packing(name):
    # s[0] = 0xC0 and s[8] = 0x05: sc_0 = 0, sc_4 = 53; s[4] = 0x80 and s[8] high nibble 0: m_4 = 32. Codes 1
    # everywhere, d = 1, dmin = 0.5: sub-block 4 (values 128..159) is 53 - 16, sub-block 0 is 0 - 0.
    scales = np.zeros(12, dtype=np.uint8)
    scales[0], scales[4], scales[8] = 0xC0, 0x80, 0x05
    header = np.concatenate([halves([1.0, 0.5]), scales])
    if name == "q4_k":
        record = np.concatenate([header, np.full(128, 0x11, dtype=np.uint8)])
    else:
        record = np.concatenate([header, np.zeros(32, dtype=np.uint8), np.full(128, 0x11, dtype=np.uint8)])
    values = dense_of(name, record)
    assert values[128:160].tolist() == [53.0 - 16.0] * 32
    assert values[:32].tolist() == [0.0] * 32
    assert values[32:128].abs().max() == 0 and values[160:].abs().max() == 0
    # Twelve bytes of 0xFF: every scale and min is 63.
    full = np.concatenate([halves([1.0, 1.0]), np.full(12, 0xFF, dtype=np.uint8), record[16:]])
    assert dense_of(name, full).tolist() == [0.0] * 256


# d = 1, dmin = 0 and the packed bytes of scale 1 and min 0 for all eight sub-blocks.
UNIT_SCALES = np.concatenate([halves([1.0, 0.0]), np.array([1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1], dtype=np.uint8)])


def test_q5_k_fifth_bit():
    # qh[5] = 0x01 adds 16 to the code of value 5 only, qh[5] = 0x80 to value 229 (sub-block 7) only.
    header = UNIT_SCALES
    for qh5, value in [(0x01, 5), (0x80, 229)]:
        qh = np.zeros(32, dtype=np.uint8)
        qh[5] = qh5
        values = dense_of("q5_k", np.concatenate([header, qh, np.zeros(128, dtype=np.uint8)]))
        assert values.nonzero().reshape(-1).tolist() == [value] and values[value] == 16.0


# ---------------------------------------------------------------- one row

def q8_1_values(x):
    """The q8_1 records of one row: their values d·code [k] and stored sums s [k/32], as float64."""
    d, s, codes = fmt.unpack_q8_1(fmt.quantize_q8_1(x))
    return (d.double()[:, None] * codes.double()).reshape(-1), s.double()


def iq1_s_parts(packed, n, k):
    """iq1_s weights split as dl·g (the grid part, [n, k]) and dl·delta per sub-block ([n, k/32])."""
    index, scales, signs, d = fmt.unpack_iq1_s(packed, n, k)
    dl = torch.from_numpy(d.double().numpy().repeat(8, axis=1)) * (2 * scales.double() + 1)
    delta = torch.where(signs != 0, -1.125, -0.875).double()
    g = torch.from_numpy(fmt.iq1s_values(index.numpy()).astype(np.float64) + 1).reshape(n, k)
    return dl.repeat_interleave(32, dim=1) * g, dl * delta


def magnitude(name, packed, n, k):
    """|terms| of each weight as the kernels form them: d·scale·q and dmin·min apart where a format has mins."""
    if name == "q2_k":
        codes, scales, mins, d, dmin = fmt.unpack_q2_k(packed, n, k)
        run = 16
    elif name in ("q4_k", "q5_k"):
        codes, scales, mins, d, dmin = getattr(fmt, "unpack_" + name)(packed, n, k)
        run = 32
    else:
        return fmt.dequantize(name, packed, n, k).abs()
    per_run = lambda field: field.double().repeat_interleave(run, dim=1)
    per_block = lambda field: field.double().repeat_interleave(256, dim=1)
    return (per_block(d) * per_run(scales) * codes.double()).abs() + (per_block(dmin) * per_run(mins)).abs()


def one_row_reference(name, packed, x, n, k):
    """The product as the format defines it, and the sum of the magnitudes of its terms."""
    dense = fmt.dequantize(name, packed, n, k)
    if name not in Q8_1_FORMATS:
        row = x.double().reshape(-1)
        return dense @ row, magnitude(name, packed, n, k) @ row.abs()
    values, sums = q8_1_values(x)
    if name != "iq1_s":
        return dense @ values, magnitude(name, packed, n, k) @ values.abs()
    grid_part, delta_part = iq1_s_parts(packed, n, k)
    return (grid_part @ values + delta_part @ sums,
            grid_part.abs() @ values.abs() + delta_part.abs() @ sums.abs())


# k = 256: lanes past the row's one block stay idle; 768: an odd block count; odd n: the last group of the
# two-row kernels holds one row.
ONE_ROW_SHAPES = [(7, 256), (33, 768), (4, 4096)]


@pytest.mark.parametrize("n, k", ONE_ROW_SHAPES)
@pytest.mark.parametrize("dtype", FLOATING)
@pytest.mark.parametrize("name", FORMATS)
def test_one_row_matches_the_defined_product(name, dtype, n, k):
    packed = fmt.random_weight(name, n, k, seed=n * k)
    x = random_input(1, k, dtype, seed=k)
    y, _ = forward(name, x, packed)
    assert y.dtype == FLOATING[dtype] and y.shape == (1, n)
    expected, terms = one_row_reference(name, packed, x, n, k)
    error = (y.double().reshape(-1) - expected).abs()
    assert bool((error <= 4 * UNIT_ROUNDOFF[FLOATING[dtype]] * terms + 1e-30).all()), \
        f"largest error {float(error.max())} against terms {float(terms[error.argmax()])}"


def test_tiling_hint_has_no_effect():
    packed = fmt.random_weight("q4_k", 8, 512, seed=5)
    x = random_input(1, 512, "float32", seed=5)
    assert torch.equal(forward("q4_k", x, packed, 0)[0], forward("q4_k", x, packed, 4096)[0])


INFINITY = float("inf")


# The products of inputs with codes are formed in fp16 for fp16 input. q4_k's high-nibble codes enter as 16
# times the code, so 273·240 = 65520 overflows although 273·15 does not; q5_k's codes reach 31.
@pytest.mark.parametrize("name, x_value, code_byte, expected", [
    ("q4_k", 272.0, 0xF0, 272.0 * 15),
    ("q4_k", 273.0, 0xF0, INFINITY),
    ("q5_k", 2112.0, 0xFF, 2112.0 * 31),
    ("q5_k", 2114.0, 0xFF, INFINITY),  # the fp16 value after 2112: 65534 rounds to infinity
])
def test_half_products_round_to_half(name, x_value, code_byte, expected):
    # One block, d = 1, scales 1, every code 15 (q4_k) or 31 (q5_k); x is non-zero at value 32 only (sub-block 1).
    fifth = [np.full(32, 0xFF, dtype=np.uint8)] if name == "q5_k" else []
    packed = torch.from_numpy(np.concatenate([UNIT_SCALES] + fifth + [np.full(128, code_byte, dtype=np.uint8)]))
    x = torch.zeros(1, 256, dtype=torch.float16)
    x[0, 32] = x_value
    assert forward(name, x, packed)[0].double().item() == expected


# ---------------------------------------------------------------- many rows

@pytest.mark.blas
@pytest.mark.parametrize("rows", [0, 2, 3])
@pytest.mark.parametrize("dtype", FLOATING)
@pytest.mark.parametrize("name", FORMATS)
def test_many_rows_equal_linear_of_the_dequantised_weight(name, dtype, rows):
    n, k = 6, 512
    packed = fmt.random_weight(name, n, k, seed=rows + 11)
    x = random_input(rows, k, dtype, seed=rows)
    y, launches = forward(name, x, packed)
    out_dtype = FLOATING[dtype] if dtype in ("float16", "bfloat16") else None
    dense = fmt.dequantize(name, packed, n, k, out_dtype=out_dtype).to(FLOATING[dtype])
    expected = torch.nn.functional.linear(x.to("xpu"), dense.to("xpu")).cpu()
    assert y.dtype == FLOATING[dtype] and y.shape == (rows, n)
    assert torch.equal(y, expected)
    assert [e["function"] for e in launches] == ["qlinear_xpu_dequantize_kernel_" + name]
    # The reference itself stays within k roundings of the exact product.
    exact = x.double() @ fmt.dequantize(name, packed, n, k).T
    bound = k * UNIT_ROUNDOFF[FLOATING[dtype]] * (x.double().abs() @ magnitude(name, packed, n, k).T)
    assert bool(((y.double() - exact).abs() <= bound + 1e-30).all())


# ---------------------------------------------------------------- launches

def gemv_launch(name, n, k, dtype):
    """(function, global, local, sub-group size, local memory, waited) of the one-row GEMV."""
    pairs = (n + 1) // 2
    element = ELEMENT_BYTES[dtype]
    return {
        "iq2_xxs": ("qlinear_xpu_kernel_iq2_xxs_q8_1", [32 * pairs, 2], [32, 2], 32, 64 * element, True),
        "q2_k": ("qlinear_xpu_kernel_q2_k_q8_1", [32 * n, 1], [32, 1], 0, 32 * element, True),
        "iq1_s": ("qlinear_xpu_kernel_iq1_s_q8_1", [32 * n, 1], [32, 1], 32, 0, True),
        "q6_k": ("qlinear_xpu_kernel_q6_k", [32 * n], [32], 32, 0, False),
        "q4_k": ("qlinear_xpu_kernel_q4_k", [32 * pairs], [32], 8, 256, False),
        "q5_k": ("qlinear_xpu_kernel_q5_k", [32 * pairs], [32], 8, 256, False),
    }[name]


DEQUANTIZER_WORK_ITEMS = {"iq2_xxs": 32, "q2_k": 64, "iq1_s": 32, "q6_k": 64, "q4_k": 32, "q5_k": 64}


def entry(launch):
    return (launch["function"], launch["global"], launch["local"], launch["sub_group_size"],
            launch["local_memory_bytes"], launch["waited"])


@pytest.mark.parametrize("dtype", ["float32", "float16"])
@pytest.mark.parametrize("name", FORMATS)
def test_launches(name, dtype):
    n, k = 5, 512
    packed = fmt.random_weight(name, n, k, seed=1)
    _, one_row = forward(name, random_input(1, k, dtype, seed=1), packed)
    expected = [gemv_launch(name, n, k, dtype)]
    if name in Q8_1_FORMATS:
        expected.insert(0, ("quantize_xpu_kernel_q8_1", [k], [256], 32, 0, False))
    assert [entry(launch) for launch in one_row] == expected
    _, many_rows = forward(name, random_input(3, k, dtype, seed=1), packed)
    items = DEQUANTIZER_WORK_ITEMS[name]
    assert [entry(launch) for launch in many_rows] == [
        ("qlinear_xpu_dequantize_kernel_" + name, [items * n * k // 256], [items], 0, 0, name != "q5_k")]
    assert {launch["name"] for launch in one_row + many_rows} == {"dpcpp_kernel"}


# ---------------------------------------------------------------- refusals

@pytest.mark.parametrize("rows, n, k, message", [
    (2, 8, 96, "96 must be a multiple of 64"),
    (3, 4, 320, "320 must be a multiple of 256"),   # whole 64-blocks, but rows are not whole records
    (0, 4, 64, "64 must be a multiple of 256"),
    (1, 4, 320, "320 must be a multiple of 256"),   # the one-row path refuses it as well
    (1, 8, 96, "96 must be a multiple of 256"),
])
@pytest.mark.parametrize("name", FORMATS)
def test_row_lengths_that_are_not_whole_blocks_are_refused(name, rows, n, k, message):
    packed = torch.zeros(n * k // 256 * fmt.BLOCK_BYTES[fmt.QTYPE[name]], dtype=torch.uint8)
    with pytest.raises(RuntimeError) as error:
        forward(name, torch.zeros(rows, k), packed)
    assert str(error.value).splitlines()[0] == message
    assert row_launches() == []


@pytest.mark.parametrize("rows", [1, 2])
@pytest.mark.parametrize("name", FORMATS)
def test_integer_input_is_refused(name, rows):
    packed = fmt.random_weight(name, 2, 256)
    with pytest.raises(RuntimeError) as error:
        forward(name, torch.zeros(rows, 256, dtype=torch.int32), packed)
    assert str(error.value).splitlines()[0] == "\"qlinear_forward_xpu\" not implemented for 'Int'"
    assert row_launches() == []


# ---------------------------------------------------------------- q8_1 records

def q2_k_probe(k):
    """A q2_k weight of k rows whose row r is 1 at column r and 0 elsewhere (d = 1, dmin = 0): one row of
    activations gives y[r] = d·code of input r, the value its q8_1 record keeps."""
    codes = torch.eye(k, dtype=torch.int64)
    scales = torch.zeros(k, k // 16, dtype=torch.int64)
    scales[torch.arange(k), torch.arange(k) // 16] = 1
    return fmt.pack_q2_k(codes, scales, torch.zeros_like(scales), torch.ones(k, k // 256),
                         torch.zeros(k, k // 256))


def iq1_s_probe(k):
    """An iq1_s weight of one row with grid index 0, scale 0, d = 1, delta -0.875: y = -0.875 · Σ s."""
    return fmt.pack_iq1_s(torch.zeros(1, k // 8, dtype=torch.int64), torch.zeros(1, k // 32, dtype=torch.int64),
                          torch.zeros(1, k // 32, dtype=torch.int64), torch.ones(1, k // 256))


@pytest.mark.parametrize("dtype, k", [("float64", 1024), ("float32", 4096), ("float16", 1024),
                                      ("bfloat16", 1024)])
def test_q8_1_codes_and_scales(dtype, k):
    x = random_input(1, k, dtype, seed=7) * 3
    y, _ = forward("q2_k", x, q2_k_probe(k))
    values, _ = q8_1_values(x)
    out_dtype = FLOATING[dtype] if dtype in ("float16", "bfloat16") else None
    assert torch.equal(y.double().reshape(-1), torch.from_numpy(fmt.round_to(values.numpy(), out_dtype)))


def half_from_bits(bits):
    return float(np.array([bits], dtype=np.uint16).view(np.float16)[0])


def q8_1_scale(amax):
    """The fp16 d of a record whose largest magnitude is amax: amax · (1/127) in float32, then fp16."""
    return float(np.float16(np.float32(amax) * fmt.ONE_OVER_127))


# (inputs of record 0, its codes, its fp16 d, its fp16 s)
Q8_1_CASES = {
    "zeros": ([0.0] * 32, [0] * 32, 0.0, 0.0),
    "all equal": ([1.0] * 32, [127] * 32, half_from_bits(0x2008), 32.0),
    "halfway": ([127.0, 2.5, -2.5, 0.5, -0.5, 1.5, 126.5] + [0.0] * 25, [127, 3, -3, 1, -1, 2, 127] + [0] * 25,
                1.0, 255.0),
    "largest negative": ([-3.0, 3.0, 1.0] + [0.0] * 29, [-127, 127, 42] + [0] * 29, q8_1_scale(3.0), 1.0),
    "sum past fp16": ([2047.5] * 32, [127] * 32, q8_1_scale(2047.5), float("inf")),
}


@pytest.mark.parametrize("case", Q8_1_CASES)
def test_q8_1_records(case):
    inputs, codes, d, s = Q8_1_CASES[case]
    x = torch.zeros(1, 256)
    x[0, :32] = torch.tensor(inputs)
    y, _ = forward("q2_k", x, q2_k_probe(256))
    assert y[0, :32].double().tolist() == [d * code for code in codes]
    assert y[0, 32:].abs().max() == 0  # the other records hold zeros
    # The other records are zeros (s = 0), so the iq1_s probe returns -0.875 · s of record 0.
    assert forward("iq1_s", x, iq1_s_probe(256))[0].item() == -0.875 * s


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf")])
def test_q8_1_record_with_a_non_finite_value_makes_every_output_nan(value):
    # Value 40 lies in record 1 of block 0. Its record's scale is NaN, and every output row's dot product
    # reads it (rows beyond block 0 through their zero codes, as NaN·0 is NaN in every other format too).
    x = torch.zeros(1, 512)
    x[0, 40] = value
    d, _, codes = fmt.unpack_q8_1(fmt.quantize_q8_1(x))
    assert d[1].isnan() and not codes[1].any()
    for name, probe in [("q2_k", q2_k_probe(512)), ("iq1_s", iq1_s_probe(512))]:
        y, _ = forward(name, x, probe)
        assert y.isnan().all(), name


# ---------------------------------------------------------------- odd n in checked mode, every GPU kind

def seeded_forward(name, rows, n, k, guard_band=False):
    """forward_new on a seeded weight and input; with guard_band the weight is followed, in the same
    allocation, by a block of 0xFF bytes (NaN scales) that no row may read."""
    packed = fmt.random_weight(name, n, k, seed=n)
    if guard_band:
        buffer = torch.full((packed.numel() + fmt.BLOCK_BYTES[fmt.QTYPE[name]],), 0xFF, dtype=torch.uint8)
        buffer[:packed.numel()] = packed
        weight = buffer.to("xpu")[:packed.numel()]
    else:
        weight = packed.to("xpu")
    x = torch.randn(rows, k, generator=torch.Generator().manual_seed(k), dtype=torch.float32)
    y = morvex.forward_new(x.to("xpu"), weight, fmt.QTYPE[name], 0)
    xpu_host.synchronize()  # in checked mode: raises for a write past any allocation
    return y.cpu().double().tolist()


@pytest.mark.parametrize("name", ["q4_k", "q5_k", "iq2_xxs"])
def test_odd_row_counts_stay_inside_their_tensors(gpu_kind_worker, name):
    worker = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": DEVICE_NAMES[0], "XPU_HOST_CHECKED": "1"})
    assert worker.startup["imported"], worker.startup
    outcome = worker.run({"odd": Call(seeded_forward, name, 1, 7, 512, guard_band=True)})["odd"]
    assert "result" in outcome, outcome
    packed = fmt.random_weight(name, 7, 512, seed=7)
    x = torch.randn(1, 512, generator=torch.Generator().manual_seed(512), dtype=torch.float32)
    assert outcome["result"] == forward(name, x, packed)[0].double().tolist()


def test_every_gpu_kind_runs_the_same_forwards(gpu_kind_worker):
    cases = {f"{name} {rows}": Call(seeded_forward, name, rows, 6, 512) for name in FORMATS for rows in (1, 2)}
    results = {}
    for kind in (0, 2, 5):  # one worker per table: kind 0, kinds 1-4, kind 5
        worker = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": DEVICE_NAMES[kind]})
        assert worker.startup["imported"], worker.startup
        results[kind] = worker.run(cases)
    for case in cases:
        assert "result" in results[0][case], results[0][case]
        assert results[0][case] == results[2][case] == results[5][case], case
