"""fp6 linear kernel: the one-row GEMV (both sub-group builds) against the row-kernel reference of
oracle.row_kernels; the element-to-byte map of a block and the largest magnitude; few-row layers, which expand
the weight (float32 and float16 input only). Every case runs in a worker process presenting the GPU kind's
device name. Its launches and refused sizes are in test_row_kernels."""
import pytest
import torch

from element_types import FLOAT32_AND_FLOAT16, FLOATING, UNIT_ROUNDOFF
from linear_cases import Call, random_forward, random_input, refusal_of, result_of, row_forward, run_table, sub_group
from oracle import formats as fmt
from oracle import row_kernels

SHAPES = [(11, 64), (6, 576), (3, 1088), (5, 4160)]


def reference(dtype, kind, n, k, seed):
    packed = fmt.random_weight("fp6", n, k, seed=seed)
    x = random_input(1, k, dtype, seed)
    torch_dtype = FLOATING[dtype]
    codes, scales = fmt.unpack_fp6(packed, n, k)
    values = torch.from_numpy(fmt.decode_fp6(codes))
    expected = row_kernels.row_kernel_reference(x, values, scales.to(torch_dtype), torch_dtype, 2 * sub_group(kind),
                                                row_kernels.chunks("fp6", k))
    return x, fmt.dequantize("fp6", packed, n, k), expected


@pytest.fixture(scope="module")
def results(gpu_kind_worker):
    cases = {f"{dtype} {n}x{k}": Call(random_forward, "fp6", dtype, 1, n, k, seed=n + k)
             for dtype in FLOATING for n, k in SHAPES}
    return {kind: run_table(gpu_kind_worker, kind, cases) for kind in (0, 2)}


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("n, k", SHAPES)
@pytest.mark.parametrize("dtype", FLOATING)
def test_one_row_equals_the_reference(results, kind, dtype, n, k):
    result = result_of(results[kind][f"{dtype} {n}x{k}"])
    assert result["shape"] == [1, n]
    x, dense, expected = reference(dtype, kind, n, k, seed=n + k)
    row_kernels.assert_matches_reference(result["values"], x, dense, expected, FLOATING[dtype])


# ---------------------------------------------------------------- layout and values

def mapped_block(nibble_byte, nibble, pair_byte, pair, columns):
    """One block (k = 64, scale 1) built byte by byte: the 4-bit group at bytes 0-31, the 2-bit group at
    32-47, the fp16 scale at 48-49; only the element under test gets a nibble of 0xF and the bit pair 01. The
    GEMV with an input that is 1 at one column reads back that column's value, for each of `columns`."""
    raw = torch.zeros(50, dtype=torch.uint8)
    raw[nibble_byte] = nibble
    raw[32 + pair_byte] = pair
    raw[48:50] = torch.tensor([0x00, 0x3C], dtype=torch.uint8)
    values = []
    for column in columns:
        x = torch.zeros(1, 64, dtype=torch.float64)
        x[0, column] = 1
        values.append(row_forward("fp6", raw, x)["values"][0][0])
    return values


# Code 0x1F is the largest magnitude 960 · 2^-17; every other code is 0, which reads as 2^-17.
# (element, byte of the 4-bit group and its nibble, byte of the 2-bit group and its pair)
MAP = [(0, 1, 0xF0, 1, 0x40), (63, 30, 0x0F, 14, 0x01), (5, 3, 0x0F, 3, 0x10), (18, 8, 0xF0, 4, 0x40)]


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("element, nibble_byte, nibble, pair_byte, pair", MAP)
def test_element_to_byte_map(gpu_kind_worker, kind, element, nibble_byte, nibble, pair_byte, pair):
    columns = [element, (element + 1) % 64, (element + 32) % 64]
    case = Call(mapped_block, nibble_byte, nibble, pair_byte, pair, columns)
    values = result_of(run_table(gpu_kind_worker, kind, {"case": case})["case"])
    assert values == [960 * 2.0 ** -17, 2.0 ** -17, 2.0 ** -17]


def largest_magnitudes(pairs, dtype):
    """Every 4-bit byte 0xFF and every 2-bit byte `pairs`, scale 1, input all ones, k = 1088."""
    blocks = 2 * 1088 // 64
    raw = torch.cat([torch.full((32 * blocks,), 0xFF, dtype=torch.uint8),
                     torch.full((16 * blocks,), pairs, dtype=torch.uint8),
                     torch.tensor([0x00, 0x3C] * blocks, dtype=torch.uint8)])
    return row_forward("fp6", raw, torch.ones(1, 1088, dtype=FLOATING[dtype]))["values"][0]


# 2-bit bytes 0x55 (s = 0, top exponent bit 1): every weight is the largest magnitude 0.00732421875; 2-bit
# bytes 0xFF make it negative.
@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("dtype", FLOATING)
@pytest.mark.parametrize("pairs, sign", [(0x55, 1.0), (0xFF, -1.0)])
def test_largest_magnitude(gpu_kind_worker, kind, dtype, pairs, sign):
    values = result_of(run_table(gpu_kind_worker, kind, {"case": Call(largest_magnitudes, pairs, dtype)})["case"])
    assert values == [sign * 1088 * 0.00732421875] * 2


# ---------------------------------------------------------------- several rows

# More than one row expands the weight (whole-weight kernel, then at::linear): float32 and float16 input
# only. The block count must be a multiple of 8 there. The whole-weight kernel forms every value in fp16,
# also for float32 output.
def several_rows(n, k, rows, dtype):
    packed = fmt.random_weight("fp6", n, k, seed=9)
    return row_forward("fp6", packed, random_input(rows, k, dtype, 9))


MANY_SHAPES = [(8, 64), (16, 576), (8, 4160)]


@pytest.mark.parametrize("n, k", MANY_SHAPES)
@pytest.mark.parametrize("rows", [0, 3, 7])
@pytest.mark.parametrize("dtype", sorted(FLOAT32_AND_FLOAT16))
def test_several_rows(gpu_kind_worker, dtype, rows, n, k):
    result = result_of(run_table(gpu_kind_worker, 2, {"case": Call(several_rows, n, k, rows, dtype)})["case"])
    assert result["shape"] == [rows, n]
    dense = fmt.dequantize("fp6", fmt.random_weight("fp6", n, k, seed=9), n, k, out_dtype=torch.float16)
    x = random_input(rows, k, dtype, 9).double()
    got = torch.tensor(result["values"], dtype=torch.float64).reshape(rows, n)
    bound = 4 * k * UNIT_ROUNDOFF[dtype] * (x.abs() @ dense.abs().T)
    assert bool(((got - x @ dense.T).abs() <= bound).all())


def test_several_rows_refuse_other_types(gpu_kind_worker):
    assert refusal_of(gpu_kind_worker, 0, "fp6", 3, 8, 64, dtype="bfloat16") == [
        "RuntimeError", "Unsupported input dtype, only fp32 and fp16 are supported"]
