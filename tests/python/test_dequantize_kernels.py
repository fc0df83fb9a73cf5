"""Whole-weight dequantisation kernels, reached through forward_new with more input rows than the
batch, XMX and few-row paths take (65 or more), so that the per-format forward expands the whole
weight and calls at::linear.

An identity input makes forward_new return the dense weight itself (each output is one weight times
1.0 plus zeros, exact in every accumulation), so the kernels' values are compared bit for bit with
the oracle. The kernels round every value to fp16, also for float32 output.
"""
import numpy as np
import pytest
import torch

import morvex
import xpu_host
from element_types import FLOAT32_AND_FLOAT16
from oracle import formats as fmt

XPU = torch.device("xpu")
MANY_ROWS = 65

# name -> (blocks per work-item, profiler record, kernel)
KERNELS = {
    "q4_0": (8, "dequantize q4_0", "dequantize_q4_0_kernel"),
    "q4_1": (8, "dequantize q4_0", "dequantize_q4_1_kernel"),
    "q8_0": (4, "dequantize q8_0", "dequantize_q8_0_kernel"),
    "fp8_e5m2": (4, "dequantize fp8 e5m2", "dequantize_fp8_e5m2_kernel"),
    "fp4": (8, "dequantize fp4", "dequantize_fp4_kernel"),
    "fp6": (8, "dequantize fp6", "dequantize_fp6_kernel"),
}
FORMATS = list(KERNELS)


@pytest.fixture(autouse=True)
def untiled_environment(monkeypatch):
    """No tiling or XMX settings from the caller's environment."""
    for name in ("TILE_THRESHOLD", "TILE_SIZE", "KOTA_LLM_LOW_MEM", "VEMRA_LLM_XMX_DISABLED"):
        monkeypatch.delenv(name, raising=False)


def kernel_reference(name, packed, n, k):
    """The kernels' values: q8_0's float32 scale narrowed to fp16 first, every product and sum in fp16."""
    scale_dtype = torch.float16 if name == "q8_0" else None
    return fmt.dequantize(name, packed, n, k, scale_dtype=scale_dtype, out_dtype=torch.float16)


def forward(name, packed, x):
    out = morvex.forward_new(x.to(XPU), packed.to(XPU), fmt.QTYPE[name], 0)
    xpu_host.synchronize()
    return out.cpu()


def dense_weight(name, packed, n, k, dtype):
    """The dense [n, k] weight the forward builds, read back through an identity input."""
    rows = max(k, MANY_ROWS)
    identity = torch.zeros(rows, k, dtype=dtype)
    identity[:k, :k] = torch.eye(k, dtype=dtype)
    return forward(name, packed, identity)[:k].T


def kernel_launches(name):
    record, kernel = KERNELS[name][1:]
    return [entry for entry in xpu_host.launch_log() if entry["function"] == kernel and entry["name"] == record]


# (n, k): the smallest block count one work-item takes; one row of one work-item; work-items whose
# blocks run across row ends (three blocks a row); many work-items.
SIZES = {
    8: [(8, 64), (1, 512), (8, 192), (40, 320)],
    4: [(4, 64), (1, 256), (4, 192), (40, 320)],
}


@pytest.mark.parametrize("dtype", FLOAT32_AND_FLOAT16.values(), ids=str)
@pytest.mark.parametrize("name", FORMATS)
@pytest.mark.parametrize("size", range(4), ids=["smallest", "one_row", "across_rows", "many"])
def test_dense_weight_equals_oracle(name, dtype, size):
    blocks_per_item = KERNELS[name][0]
    n, k = SIZES[blocks_per_item][size]
    packed = fmt.random_weight(name, n, k, seed=size)
    xpu_host.clear_launch_log()
    dense = dense_weight(name, packed, n, k, dtype)
    assert dense.dtype == dtype
    expected = kernel_reference(name, packed, n, k)
    assert torch.equal(dense.double(), expected)
    [launch] = kernel_launches(name)
    assert launch["global_range"] == [n * k // 64 // blocks_per_item]
    assert launch["local_range"] == [1]


@pytest.mark.parametrize("name", FORMATS)
def test_forward_many_rows_equals_product(name):
    """input @ W.T for a 4096 x 11008 weight, W from the oracle's definition of the format."""
    n, k = 4096, 11008
    packed = fmt.random_weight(name, n, k, seed=7)
    weight = kernel_reference(name, packed, n, k).numpy()
    generator = torch.Generator().manual_seed(3)
    x = torch.randn(MANY_ROWS, k, generator=generator)
    for dtype in FLOAT32_AND_FLOAT16.values():
        x = x.to(dtype)
        xpu_host.clear_launch_log()
        out = forward(name, packed, x)
        assert out.shape == (MANY_ROWS, n) and out.dtype == dtype
        assert len(kernel_launches(name)) == 1
        x64 = x.double().numpy()
        expected = x64 @ weight.T
        # float32 accumulation over k terms; for fp16 output also the one rounding of the result.
        tolerance = 2 * k * 2.0 ** -24 * (np.abs(x64) @ np.abs(weight).T)
        if dtype == torch.float16:
            tolerance += np.abs(expected) * 2.0 ** -11 + 2.0 ** -24
        assert np.all(np.abs(out.double().numpy() - expected) <= tolerance)


# Values the kernels must form exactly, as (format, codes of one block, scale, expected fp16 bits
# of the first elements). Each block is one 64-element row; the weight has SBS such rows.
def block_codes(first, fill=0):
    codes = np.full(64, fill, dtype=np.int64)
    codes[:len(first)] = first
    return codes


ROUNDING_CASES = [
    # q4_0: (q - 8) * d rounded once to fp16; d = 1 + 2^-10 gives 7.0078125 for code 15.
    ("q4_0", block_codes([15, 0, 8]), np.float16(1 + 2 ** -10), [0x4702, 0xC801, 0x0000]),
    # q4_0: subnormal scale 2^-17, codes 10 and 6 give +-2^-16.
    ("q4_0", block_codes([10, 6]), np.uint16(0x0080).view(np.float16), [0x0100, 0x8100]),
    # q8_0: float32 scale 0.1 narrowed to fp16 (0.0999755859375) before the product.
    ("q8_0", block_codes([127, 3, -128]), np.float32(0.1), [0x4A59, 0x34CC, 0xCA66]),
    # q8_0: float32 scale 3.0e-5 becomes the fp16 subnormal 0x01F7.
    ("q8_0", block_codes([1, 100]), np.float32(3.0e-5), [0x01F7, 0x1A24]),
    # fp4: 0.333251953125 * 3 lies halfway and rounds to 1.0; fp16(0.1) * 1.5 = 0.14990234375.
    ("fp4", block_codes([5]), np.float16(0.333251953125), [0x3C00]),
    ("fp4", block_codes([3]), np.float16(0.1), [0x30CC]),
    # fp4: code 0 is 0.03125, not 0: with scale 2^-12 it gives the subnormal 2^-17.
    ("fp4", block_codes([0, 8]), np.float16(2 ** -12), [0x0080, 0x8080]),
    # fp6: d = 1 + 2^-10 times the largest positive code rounds to 0x1F82.
    ("fp6", block_codes([0x1F]), np.float16(1 + 2 ** -10), [0x1F82]),
    # fp6: d = 0.5 times code 0 (2^-17) keeps the subnormal 2^-18.
    ("fp6", block_codes([0, 0x20]), np.float16(0.5), [0x0040, 0x8040]),
    # fp6: d = 1024 and the largest positive and negative codes give +-7.5.
    ("fp6", block_codes([0x1F, 0x3F]), np.float16(1024), [0x4780, 0xC780]),
]


def pack_blocks(name, codes, scale, rows):
    matrix = np.tile(codes, (rows, 1))
    if name == "q8_0":
        return fmt.pack_q8_0(matrix, np.full(rows, scale, dtype=np.float32))
    scales = torch.from_numpy(np.full(rows, scale, dtype=np.float16))
    return getattr(fmt, "pack_" + name)(matrix, scales)


@pytest.mark.parametrize("dtype", FLOAT32_AND_FLOAT16.values(), ids=str)
@pytest.mark.parametrize("name, codes, scale, bits", ROUNDING_CASES)
def test_rounding_facts(name, codes, scale, bits, dtype):
    rows = KERNELS[name][0]
    packed = pack_blocks(name, codes, scale, rows)
    dense = dense_weight(name, packed, rows, 64, dtype)
    expected = torch.from_numpy(np.array(bits, dtype=np.uint16).view(np.float16).astype(np.float32))
    first = dense[:, :len(bits)].float()
    assert torch.equal(first, expected.expand_as(first))


def test_q4_1_rounds_product_before_offset():
    """d = fp16(0.1), m = -1, code 15: the product rounds to 1.5, then r = 0.5 (not 0x37FE)."""
    codes = np.tile(block_codes([15, 0, 8]), (8, 1))
    packed = fmt.pack_q4_1(codes, np.full(8, 0.1, dtype=np.float16), np.full(8, -1.0, dtype=np.float16))
    for dtype in FLOAT32_AND_FLOAT16.values():
        dense = dense_weight("q4_1", packed, 8, 64, dtype)
        assert dense[:, :3].double().tolist() == [[0.5, -1.0, -0.2001953125]] * 8


def test_fp8_e5m2_decodes_half_a_step_high_without_scale():
    """Codes decode to fp16 (c << 8) | 0x80, and the block region after the codes is never applied."""
    codes = np.arange(256)
    codes = np.where((codes & 0x7C) == 0x7C, codes ^ 0x04, codes).reshape(4, 64)  # no NaN codes
    one = fmt.pack_fp8_e5m2(codes, np.ones(4))
    other = fmt.pack_fp8_e5m2(codes, np.full(4, -3.5))
    for dtype in FLOAT32_AND_FLOAT16.values():
        dense = dense_weight("fp8_e5m2", one, 4, 64, dtype)
        assert torch.equal(dense, dense_weight("fp8_e5m2", other, 4, 64, dtype))
        expected = ((codes.astype(np.uint16) << 8) | 0x80).astype(np.uint16).view(np.float16)
        assert torch.equal(dense.double(), torch.from_numpy(expected.astype(np.float64)))


@pytest.mark.parametrize("name", FORMATS)
def test_launch_log_names_kernel_and_record(name):
    blocks_per_item, record, kernel = KERNELS[name]
    n, k = 3 * blocks_per_item, 64
    xpu_host.clear_launch_log()
    forward(name, fmt.random_weight(name, n, k), torch.zeros(MANY_ROWS, k))
    [launch] = kernel_launches(name)
    assert launch["recorded"] and launch["file"] == "dequantize"
    assert launch["global_range"] == [3] and launch["local_range"] == [1]
    assert launch["local_memory_bytes"] == 0
    assert not launch["waited"]
    # The whole weight is expanded once, and at::linear follows on the same queue.
    later = [entry for entry in xpu_host.launch_log() if entry["sequence"] > launch["sequence"]]
    assert all(entry["function"] != kernel for entry in later)


@pytest.mark.parametrize("name", [name for name in FORMATS if name != "fp6"])
def test_block_count_off_the_step_takes_dequant(name):
    """nb not a multiple of the step (or a bfloat16 input) goes to dequant_xpu instead."""
    blocks_per_item = KERNELS[name][0]
    n, k = blocks_per_item + 2, 64
    packed = fmt.random_weight(name, n, k)
    xpu_host.clear_launch_log()
    forward(name, packed, torch.zeros(MANY_ROWS, k))
    assert not kernel_launches(name)
    assert any(entry["function"].startswith("qlinear_xpu_dequantize_kernel_" + name)
               for entry in xpu_host.launch_log())


class TestFp6ManyRows:
    """fp6 has no dequant_xpu member: many rows need the whole-weight kernel or fail."""

    @pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float64], ids=str)
    def test_other_element_types_are_refused(self, dtype):
        packed = fmt.random_weight("fp6", 8, 64)
        xpu_host.clear_launch_log()
        with pytest.raises(RuntimeError, match="Unsupported input dtype, only fp32 and fp16 are supported"):
            forward("fp6", packed, torch.zeros(2, 64, dtype=dtype))
        assert not kernel_launches("fp6")

    def test_block_count_off_the_step_is_refused(self):
        packed = fmt.random_weight("fp6", 100, 64)
        xpu_host.clear_launch_log()
        with pytest.raises(RuntimeError, match="multiple of 8"):
            forward("fp6", packed, torch.zeros(2, 64))
        assert not kernel_launches("fp6")

    def test_zero_rows_expand_the_weight(self):
        packed = fmt.random_weight("fp6", 16, 64)
        xpu_host.clear_launch_log()
        out = forward("fp6", packed, torch.zeros(0, 64))
        assert out.shape == (0, 16)
        assert len(kernel_launches("fp6")) == 1
