"""fp6 linear kernel: the one-row GEMV (both sub-group builds) against the row-kernel reference of
test_q8_0; the element-to-byte map of a block and the largest magnitude; few-row layers, which expand the
weight (float32 and float16 input only); the launch log; the refused sizes. Every case runs in a worker
process presenting the GPU kind's device name."""
import pytest
import torch

from oracle import formats as fmt
from test_q8_0 import (DTYPES, activation, assert_matches_reference, expected_row_launch, quarter_chunks,
                       result_of, row_kernel_reference, run_table, sub_group_size)

# Summation order within a quarter: each group of four elements as 2, 3, 0, 1.
FP6_ORDER = lambda q: [16 * q + 4 * (j // 4) + (2, 3, 0, 1)[j % 4] for j in range(16)]  # noqa: E731

SHAPES = [(11, 64), (6, 576), (3, 1088), (5, 4160)]
UNIT_ROUNDOFF = {"float32": 2.0 ** -24, "float16": 2.0 ** -11}


def reference(dtype, kind, n, k, seed):
    packed = fmt.random_weight("fp6", n, k, seed=seed)
    x = activation(1, k, DTYPES[dtype], seed)
    torch_dtype = DTYPES[dtype]
    codes, scales = fmt.unpack_fp6(packed, n, k)
    values = torch.from_numpy(fmt.decode_fp6(codes))
    expected = row_kernel_reference(x, values, scales.to(torch_dtype), torch_dtype, 2 * sub_group_size(kind),
                                    quarter_chunks(k, FP6_ORDER))
    return x, fmt.dequantize("fp6", packed, n, k), expected


@pytest.fixture(scope="module")
def results(gpu_kind_worker):
    cases = {f"{dtype} {n}x{k}": f"result = random_forward('fp6', {dtype!r}, 1, {n}, {k}, seed={n + k})"
             for dtype in DTYPES for n, k in SHAPES}
    return {kind: run_table(gpu_kind_worker, kind, cases) for kind in (0, 2)}


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("n, k", SHAPES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_one_row_equals_the_reference(results, kind, dtype, n, k):
    result = result_of(results[kind][f"{dtype} {n}x{k}"])
    assert result["shape"] == [1, n]
    x, dense, expected = reference(dtype, kind, n, k, seed=n + k)
    assert_matches_reference(result["values"], x, dense, expected, DTYPES[dtype])


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("dtype", DTYPES)
def test_launch_log(results, kind, dtype):
    n, k = SHAPES[0]
    launches = result_of(results[kind][f"{dtype} {n}x{k}"])["launches"]
    assert launches == [expected_row_launch("qlinear_xpu_kernel_fp6_2x16", sub_group_size(kind), 1, n, dtype)]


@pytest.mark.parametrize("kind", [1, 3, 4, 5])
def test_other_kinds_take_the_sub_group_16_build(gpu_kind_worker, kind):
    source = "result = random_forward('fp6', 'float16', 1, 11, 576, seed=1)['launches']"
    assert result_of(run_table(gpu_kind_worker, kind, {"case": source})["case"]) == [
        expected_row_launch("qlinear_xpu_kernel_fp6_2x16", 16, 1, 11, "float16")]


# ---------------------------------------------------------------- layout and values

# One block (k = 64, scale 1) built byte by byte: the 4-bit group at bytes 0-31, the 2-bit group at 32-47,
# the fp16 scale at 48-49. Only the element under test gets a nibble of 0xF and the bit pair 01 (code
# 0x1F, the largest magnitude 960 · 2^-17); every other code is 0, which reads as 2^-17. The GEMV with an
# input that is 1 at one column reads back that column's value.
MAP_SOURCE = '''
raw = torch.zeros(50, dtype=torch.uint8)
raw[{nibble_byte}] = {nibble}
raw[32 + {pair_byte}] = {pair}
raw[48:50] = torch.tensor([0x00, 0x3C], dtype=torch.uint8)
result = []
for column in {columns}:
    x = torch.zeros(1, 64, dtype=torch.float64)
    x[0, column] = 1
    result.append(forward("fp6", raw, x)["values"][0][0])
'''
# (element, byte of the 4-bit group and its nibble, byte of the 2-bit group and its pair)
MAP = [(0, 1, 0xF0, 1, 0x40), (63, 30, 0x0F, 14, 0x01), (5, 3, 0x0F, 3, 0x10), (18, 8, 0xF0, 4, 0x40)]


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("element, nibble_byte, nibble, pair_byte, pair", MAP)
def test_element_to_byte_map(gpu_kind_worker, kind, element, nibble_byte, nibble, pair_byte, pair):
    columns = [element, (element + 1) % 64, (element + 32) % 64]
    source = MAP_SOURCE.format(nibble_byte=nibble_byte, nibble=nibble, pair_byte=pair_byte, pair=pair,
                               columns=columns)
    values = result_of(run_table(gpu_kind_worker, kind, {"case": source})["case"])
    assert values == [960 * 2.0 ** -17, 2.0 ** -17, 2.0 ** -17]


# Every 4-bit byte 0xFF and every 2-bit byte 0x55 (s = 0, top exponent bit 1): every weight is the largest
# magnitude 0.00732421875; 2-bit bytes 0xFF make it negative. Scale 1, input all ones, k = 1088.
LARGEST_SOURCE = '''
blocks = 2 * 1088 // 64
raw = torch.cat([torch.full((32 * blocks,), 0xFF, dtype=torch.uint8),
                 torch.full((16 * blocks,), {pairs}, dtype=torch.uint8),
                 torch.tensor([0x00, 0x3C] * blocks, dtype=torch.uint8)])
result = forward("fp6", raw, torch.ones(1, 1088, dtype=DTYPES[{dtype!r}]))["values"][0]
'''


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("pairs, sign", [(0x55, 1.0), (0xFF, -1.0)])
def test_largest_magnitude(gpu_kind_worker, kind, dtype, pairs, sign):
    source = LARGEST_SOURCE.format(pairs=pairs, dtype=dtype)
    values = result_of(run_table(gpu_kind_worker, kind, {"case": source})["case"])
    assert values == [sign * 1088 * 0.00732421875] * 2


# ---------------------------------------------------------------- several rows

# More than one row expands the weight (whole-weight kernel, then at::linear): float32 and float16 input
# only. The block count must be a multiple of 8 there. The whole-weight kernel forms every value in fp16,
# also for float32 output.
MANY_SOURCE = '''
packed = fmt.random_weight("fp6", {n}, {k}, seed=9)
result = forward("fp6", packed, activation({rows}, {k}, DTYPES[{dtype!r}], 9))
'''
MANY_SHAPES = [(8, 64), (16, 576), (8, 4160)]


@pytest.mark.parametrize("n, k", MANY_SHAPES)
@pytest.mark.parametrize("rows", [0, 3, 7])
@pytest.mark.parametrize("dtype", sorted(UNIT_ROUNDOFF))
def test_several_rows(gpu_kind_worker, dtype, rows, n, k):
    source = MANY_SOURCE.format(n=n, k=k, rows=rows, dtype=dtype)
    result = result_of(run_table(gpu_kind_worker, 2, {"case": source})["case"])
    assert result["shape"] == [rows, n]
    dense = fmt.dequantize("fp6", fmt.random_weight("fp6", n, k, seed=9), n, k, out_dtype=torch.float16)
    x = activation(rows, k, DTYPES[dtype], 9).double()
    got = torch.tensor(result["values"], dtype=torch.float64).reshape(rows, n)
    bound = 4 * k * UNIT_ROUNDOFF[dtype] * (x.abs() @ dense.abs().T)
    assert bool(((got - x @ dense.T).abs() <= bound).all())


def test_several_rows_refuse_other_types(gpu_kind_worker):
    source = "result = refusal('fp6', 'bfloat16', 3, 8, 64)"
    assert result_of(run_table(gpu_kind_worker, 0, {"case": source})["case"]) == [
        "RuntimeError", "Unsupported input dtype, only fp32 and fp16 are supported"]


REFUSALS = [
    ("k not a multiple of 16", 0, 8, 72, "72 must be a multiple of 16"),
    ("k not whole blocks", 2, 4, 80, "80 must be a multiple of 64"),
]


@pytest.mark.parametrize("kind, n, k, message", [case[1:] for case in REFUSALS], ids=[case[0] for case in REFUSALS])
def test_refused_sizes(gpu_kind_worker, kind, n, k, message):
    source = f"result = refusal('fp6', 'float32', 1, {n}, {k})"
    assert result_of(run_table(gpu_kind_worker, kind, {"case": source})["case"]) == ["RuntimeError", message]
