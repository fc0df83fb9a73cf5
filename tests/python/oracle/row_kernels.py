"""The order of operations of the one-row (GEMV) and few-row kernels of the 64-element formats, and their
results formed in that order in the element type.

    from oracle import row_kernels

A kernel's lanes take the columns of a row in chunks: 8 consecutive columns for the 2x8 family (q8_0 and the
fp8 formats), 16 columns of one block quarter for the 2x16 family (fp4, fp6, nf4, nf3). Each chunk sums its
products in a fixed order, is scaled by its block's scale and is added to its lane's running sum; the lanes'
sums meet in a halving tree. In float16 and bfloat16 every one of those operations rounds, so the order is
part of the result.

    row_kernels.chunks(name, k) -> [k / C, C] columns of each chunk of a row in summation order
    row_kernels.chunks_2x8(k), row_kernels.quarter_chunks(k, order) -> the two families' chunks
    row_kernels.QUARTER_ORDERS: format -> order(q), the 16 positions within a block of quarter q
    row_kernels.row_kernel_reference(x, values, scales, dtype, group_size, chunks) -> outputs [m, n]
    row_kernels.assert_matches_reference(values, x, dense, reference, dtype): the kernel's outputs equal the
        reference bit for bit, and the reference lies within a loose bound of the exact product
"""
import torch

UNIT_ROUNDOFF = {torch.float64: 2.0 ** -53, torch.float32: 2.0 ** -24, torch.float16: 2.0 ** -11,
                 torch.bfloat16: 2.0 ** -8}

# Summation order within a quarter: fp4 and nf4 take element 8q + t (the low nibble of byte t), then
# 8q + t + 32; fp6 each group of four elements as 2, 3, 0, 1; nf3 16q .. 16q + 15.
QUARTER_ORDERS = {
    "fp4": lambda q: [8 * q + j // 2 + 32 * (j % 2) for j in range(16)],
    "nf4": lambda q: [8 * q + j // 2 + 32 * (j % 2) for j in range(16)],
    "fp6": lambda q: [16 * q + 4 * (j // 4) + (2, 3, 0, 1)[j % 4] for j in range(16)],
    "nf3": lambda q: [16 * q + j for j in range(16)],
}
TWO_BY_EIGHT = ("q8_0", "fp8_e4m3", "fp8_e5m2")


def chunks_2x8(k):
    """Columns of the k/8 chunks of a row, in summation order: chunk p is columns 8p .. 8p + 7."""
    return torch.arange(k).reshape(k // 8, 8)


def quarter_chunks(k, order):
    """Columns of the k/16 chunks of a row for the 2x16 family: chunk p is quarter p mod 4 of block
    p div 4, and `order(q)` lists, in summation order, the 16 positions within a block that quarter q
    covers."""
    return torch.tensor([[64 * block + position for position in order(q)]
                         for block in range(k // 64) for q in range(4)])


def chunks(name, k):
    return chunks_2x8(k) if name in TWO_BY_EIGHT else quarter_chunks(k, QUARTER_ORDERS[name])


def row_kernel_reference(x, values, scales, dtype, group_size, chunks):
    """Outputs [m, n] of a row kernel, in `dtype` arithmetic (every product and sum rounded).

    x: [m, k] input in `dtype`; values: [n, k] weight values before the scale, exact in `dtype`;
    scales: [n, k/64] block scales already converted to `dtype`, or None when none applies;
    chunks: [P, C] columns of each chunk in summation order. Chunk p belongs to lane p mod group_size,
    which adds it in its step p div group_size."""
    x = x.to(dtype)
    values = values.to(dtype)
    count, width = chunks.shape
    products = x[:, None, chunks] * values[None, :, chunks]          # [m, n, P, C]
    sums = torch.zeros(products.shape[:3], dtype=dtype)
    for j in range(width):
        sums = sums + products[..., j]
    if scales is not None:
        sums = sums * scales.to(dtype)[None, :, chunks[:, 0] // 64]
    steps = -(-count // group_size)
    padded = torch.zeros(sums.shape[:2] + (steps * group_size,), dtype=dtype)
    padded[..., :count] = sums
    lanes = torch.zeros(sums.shape[:2] + (group_size,), dtype=dtype)
    for step in range(steps):
        lanes = lanes + padded[..., step * group_size:(step + 1) * group_size]
    width = group_size
    while width > 1:
        width //= 2
        lanes = torch.cat([lanes[..., :width] + lanes[..., width:2 * width], lanes[..., width:]], dim=-1)
    return lanes[..., 0]


def assert_matches_reference(values, x, dense, reference, dtype):
    """The kernel's outputs equal the reference bit for bit (NaN where it has NaN), and the reference lies
    within a loose rounding bound of the exact product x·Wᵀ (which guards the reference itself)."""
    expected = reference.double()
    got = torch.tensor(values, dtype=torch.float64).reshape(expected.shape)
    same = (got == expected) | (torch.isnan(got) & torch.isnan(expected))
    assert bool(same.all()), f"{int((~same).sum())} of {same.numel()} outputs differ, first at " \
                             f"{(~same).nonzero()[0].tolist()}: {got[~same][0]} != {expected[~same][0]}"
    exact = x.double() @ dense.T
    bound = 64 * UNIT_ROUNDOFF[dtype] * (x.double().abs() @ dense.abs().T) + 1e-300
    assert bool(((expected - exact).abs() <= bound).all()), "the reference lies outside its bound of x·Wᵀ"
