"""rotary_half_inplaced and rotary_two_inplaced: query and key rotated in place by inv_freq[i] × position,
against the float64 reference of oracle.rotary (float32 angles; half rows with cosine and sine rounded to half
and every product, difference and sum in half)."""
import numpy as np
import pytest
import torch

import morvex
import xpu_host
from element_types import FLOAT32_AND_FLOAT16 as DTYPES
from oracle import rotary

XPU = torch.device("xpu")
OPERATORS = {"half": morvex.rotary_half_inplaced, "every_two": morvex.rotary_two_inplaced}
RECORDS = {"half": "rotary half", "every_two": "rotary every two"}


def inverse_frequencies(head_dim, dtype=torch.float32):
    return (10000.0 ** (-torch.arange(0, head_dim, 2, dtype=torch.float64) / head_dim)).to(dtype)


def pair_scale(x, pairing):
    """|x1| + |x2| of the pair each element belongs to."""
    first, second = rotary.split_pairs(np.abs(x), pairing)
    scale = first + second
    return rotary.join_pairs(scale, scale, pairing)


def assert_rotated(result, before, inv_freq, positions, pairing, dtype):
    """`result` is `before` rotated: float rows within a few float32 roundings of the exact rotation, half rows
    within one half rounding of the half chain and nearly all of them equal to it."""
    x = before.double().numpy()
    got = result.double().numpy()
    scale = pair_scale(x, pairing)
    half_rows = dtype == torch.float16
    expected = rotary.rotary_inplace(x, inv_freq.double().numpy(), positions.numpy(), pairing, half_rows)
    if not half_rows:
        assert np.all(np.abs(got - expected) <= 4 * 2.0 ** -24 * scale)
    else:
        # The half chain rounds cosine and sine from their float values; a rounding at a tie of the two
        # precisions moves a product by one half step.
        assert np.all(np.abs(got - expected) <= 2.0 ** -10 * scale + 2.0 ** -24)
        assert np.mean(got == expected) > 0.99


def make_case(head_dim, dtype, bsz=2, heads=4, kv_heads=2, seq_len=3, seed=0):
    generator = torch.Generator().manual_seed(seed)
    query = torch.randn(bsz, heads, seq_len, head_dim, generator=generator).to(dtype)
    key = torch.randn(bsz, kv_heads, seq_len, head_dim, generator=generator).to(dtype)
    positions = torch.randint(0, 4096, (bsz, seq_len), generator=generator)
    positions[0, 0] = 0
    return inverse_frequencies(head_dim, dtype), positions, query, key


def run(pairing, inv_freq, positions, query, key):
    """Rotates XPU copies; returns them on the CPU."""
    query_xpu, key_xpu = query.to(XPU), key.to(XPU)
    OPERATORS[pairing](inv_freq.to(XPU), positions.to(XPU), query_xpu, key_xpu)
    return query_xpu.cpu(), key_xpu.cpu()


@pytest.mark.parametrize("kv_groups", [1, 4])
@pytest.mark.parametrize("head_dim", [64, 96, 128])
@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES.keys())
@pytest.mark.parametrize("pairing", OPERATORS)
def test_rotates_query_and_key(pairing, dtype, head_dim, kv_groups):
    inv_freq, positions, query, key = make_case(head_dim, dtype, heads=4, kv_heads=4 // kv_groups)
    query_out, key_out = run(pairing, inv_freq, positions, query, key)
    assert_rotated(query_out, query, inv_freq, positions, pairing, dtype)
    assert_rotated(key_out, key, inv_freq, positions, pairing, dtype)


@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES.keys())
@pytest.mark.parametrize("pairing", OPERATORS)
def test_positions_zero_negative_and_beyond_float_precision(pairing, dtype):
    """Position 0 leaves rows as they are, negative positions turn the other way, and 2^24 + 1 rounds to 2^24."""
    inv_freq, _, query, key = make_case(64, dtype, bsz=1, seq_len=5)
    positions = torch.tensor([[0, -5, 2 ** 24 + 1, 2 ** 24, -(2 ** 20) - 3]])
    query[:, :, 3] = query[:, :, 2]
    query_out, key_out = run(pairing, inv_freq, positions, query, key)
    assert torch.equal(query_out[:, :, 0], query[:, :, 0]) and torch.equal(key_out[:, :, 0], key[:, :, 0])
    assert torch.equal(query_out[:, :, 2], query_out[:, :, 3])
    assert not torch.equal(query_out[:, :, 1], query[:, :, 1])
    assert_rotated(query_out, query, inv_freq, positions, pairing, dtype)
    assert_rotated(key_out, key, inv_freq, positions, pairing, dtype)


@pytest.mark.parametrize("pairing", OPERATORS)
def test_every_pair_uses_its_own_frequency(pairing):
    """A pair holding (1, 0) becomes (cos a_i, sin a_i): element i of inv_freq, not element 2i."""
    head_dim = 96
    inv_freq = torch.linspace(0.01, 0.9, head_dim // 2)
    query = torch.zeros(1, 1, 1, head_dim)
    first, second = rotary.split_pairs(np.arange(head_dim), pairing)
    query[..., torch.from_numpy(first)] = 1.0
    positions = torch.tensor([[3]])
    query_out, _ = run(pairing, inv_freq, positions, query, torch.zeros(1, 1, 1, head_dim))
    angles = rotary.inplace_angles(inv_freq.double().numpy(), 3)
    np.testing.assert_allclose(query_out[0, 0, 0, torch.from_numpy(first)].double().numpy(), np.cos(angles),
                               atol=1e-6)
    np.testing.assert_allclose(query_out[0, 0, 0, torch.from_numpy(second)].double().numpy(), np.sin(angles),
                               atol=1e-6)


@pytest.mark.parametrize("pairing", OPERATORS)
def test_views_and_longer_caches_rotate_where_they_lie(pairing):
    """A [bsz, S, H, HD] query seen as [bsz, H, S, HD], and a key cache longer than the query: only the query's
    positions of the cache turn."""
    inv_freq, positions, query, key = make_case(128, torch.float32, seq_len=4)
    storage = query.transpose(1, 2).contiguous().to(XPU)  # [bsz, S, H, HD]
    query_view = storage.transpose(1, 2)
    cache = torch.randn(2, 2, 9, 128)
    cache_xpu = cache.to(XPU)
    OPERATORS[pairing](inv_freq.to(XPU), positions.to(XPU), query_view, cache_xpu)
    assert_rotated(storage.cpu().transpose(1, 2), query, inv_freq, positions, pairing, torch.float32)
    assert_rotated(cache_xpu.cpu()[:, :, :4], cache[:, :, :4], inv_freq, positions, pairing, torch.float32)
    assert torch.equal(cache_xpu.cpu()[:, :, 4:], cache[:, :, 4:])
    # The same through views of the leading positions of a cache (strided, not dense).
    cache_xpu = cache.to(XPU)
    OPERATORS[pairing](inv_freq.to(XPU), positions.to(XPU), query.to(XPU), cache_xpu[:, :, :4])
    assert_rotated(cache_xpu.cpu()[:, :, :4], cache[:, :, :4], inv_freq, positions, pairing, torch.float32)
    assert torch.equal(cache_xpu.cpu()[:, :, 4:], cache[:, :, 4:])
    # A key whose heads lie between its positions (heads 640 elements apart, positions 256): the strides do not
    # nest, yet no two rows meet; the memory between the rows stays as it was.
    buffer = torch.randn(2 * 2048)
    buffer_xpu = buffer.to(XPU)
    strides = (2048, 640, 256, 1)
    OPERATORS[pairing](inv_freq.to(XPU), positions.to(XPU), query.to(XPU),
                       buffer_xpu.as_strided((2, 2, 4, 128), strides))
    key_rows = buffer.as_strided((2, 2, 4, 128), strides)
    assert_rotated(buffer_xpu.cpu().as_strided((2, 2, 4, 128), strides), key_rows, inv_freq, positions, pairing,
                   torch.float32)
    untouched = torch.ones(2 * 2048, dtype=torch.bool)
    untouched.as_strided((2, 2, 4, 128), strides).fill_(False)
    assert torch.equal(buffer_xpu.cpu()[untouched], buffer[untouched])


@pytest.mark.parametrize("pairing", OPERATORS)
def test_broadcast_and_one_dimensional_positions(pairing):
    inv_freq, _, query, key = make_case(64, torch.float32, bsz=3)
    positions = torch.tensor([[4, 9, 2]])
    query_out, key_out = run(pairing, inv_freq, positions.expand(3, 3), query, key)
    assert_rotated(query_out, query, inv_freq, positions.expand(3, 3), pairing, torch.float32)
    assert_rotated(key_out, key, inv_freq, positions.expand(3, 3), pairing, torch.float32)
    one_row = run(pairing, inv_freq, positions[0], query[:1], key[:1])
    assert torch.equal(one_row[0], query_out[:1]) and torch.equal(one_row[1], key_out[:1])


@pytest.mark.parametrize("pairing", OPERATORS)
def test_empty_head_and_batch_counts(pairing):
    inv_freq, positions, query, key = make_case(64, torch.float32)
    query_out, key_out = run(pairing, inv_freq, positions, query, key[:, :0])
    assert key_out.shape == (2, 0, 3, 64)
    assert_rotated(query_out, query, inv_freq, positions, pairing, torch.float32)
    key_only = run(pairing, inv_freq, positions, query[:, :0], key)
    assert_rotated(key_only[1], key, inv_freq, positions, pairing, torch.float32)
    empty = run(pairing, inv_freq, positions[:0], query[:0], key[:0])
    assert empty[0].shape == (0, 4, 3, 64)


@pytest.mark.parametrize("pairing", OPERATORS)
def test_one_named_launch_per_call(pairing):
    inv_freq, positions, query, key = make_case(128, torch.float16, bsz=2, heads=32, kv_heads=8, seq_len=7)
    xpu_host.clear_launch_log()
    run(pairing, inv_freq, positions, query, key)
    [launch] = xpu_host.launch_log()
    assert launch["name"] == RECORDS[pairing] and launch["recorded"] and not launch["waited"]
    assert (launch["file"], launch["function"]) == ("utils", "submit_kernel")
    assert launch["global_range"] == [2, 40, 7] and launch["local_range"] == [1, 1, 1]
    assert launch["local_memory_bytes"] == 0


def xpu_tensors(head_dim=64, dtype=torch.float32, freq_count=None, freq_dtype=None, position_dtype=torch.int64,
                inv_freq_device=XPU, position_device=XPU, query_shape=None, strided_freq=False):
    """(inv_freq, position_ids, query, key) for the checks: bsz 2, 2 query heads, 1 key head, 3 positions."""
    count = head_dim // 2 if freq_count is None else freq_count
    inv_freq = torch.ones(2 * count if strided_freq else count, dtype=freq_dtype or dtype, device=inv_freq_device)
    if strided_freq:
        inv_freq = inv_freq[::2]
    positions = torch.zeros(2, 3, dtype=position_dtype, device=position_device)
    query = torch.ones(*(query_shape or (2, 2, 3, head_dim)), dtype=dtype, device=XPU)
    key = torch.ones(2, 1, 3, head_dim, dtype=dtype, device=XPU)
    return inv_freq, positions, query, key


HEAD_DIM_TEXT = "unsupported head_dim, only 128, 96 and 64 are supported"
DTYPE_TEXT = "unsupported dtype, only fp32 and fp16 are supported"
# (case, tensors, first line of the message), in the order the operators meet them.
CHECKS = [
    ("3-D query", dict(query_shape=(2, 2, 64)),
     "Dimension out of range (expected to be in range of [-3, 2], but got 3)"),
    ("host inv_freq and positions", dict(inv_freq_device="cpu", position_device="cpu"), "inv_freq.device().is_xpu()"),
    ("host positions", dict(position_device="cpu"), "position_ids.device().is_xpu()"),
    ("float inv_freq, half rows", dict(dtype=torch.float16, freq_dtype=torch.float32),
     "inv_freq.scalar_type() == query.scalar_type() && inv_freq.scalar_type() == key.scalar_type()"),
    ("every other inv_freq", dict(strided_freq=True), "inv_freq.is_contiguous()"),
    ("32 frequencies for 128", dict(head_dim=128, freq_count=32), "inv_freq.numel() == head_dim / 2"),
    ("64 frequencies for 80", dict(head_dim=80, freq_count=64), "inv_freq.numel() == head_dim / 2"),
    ("head_dim 80", dict(head_dim=80), HEAD_DIM_TEXT),
    ("head_dim 129 with 64", dict(head_dim=129, freq_count=64), HEAD_DIM_TEXT),
    ("bfloat16", dict(dtype=torch.bfloat16), DTYPE_TEXT),
    ("float64", dict(dtype=torch.float64), DTYPE_TEXT),
    ("int32 positions", dict(position_dtype=torch.int32), "expected scalar type Long but found Int"),
]


@pytest.mark.parametrize("pairing", OPERATORS)
@pytest.mark.parametrize("tensors, message", [c[1:] for c in CHECKS], ids=[c[0] for c in CHECKS])
def test_checks_in_order_before_anything_runs(pairing, tensors, message):
    inv_freq, positions, query, key = xpu_tensors(**tensors)
    xpu_host.clear_launch_log()
    with pytest.raises((RuntimeError, IndexError)) as raised:
        OPERATORS[pairing](inv_freq, positions, query, key)
    assert str(raised.value).splitlines()[0] == message
    assert xpu_host.launch_log() == []
    assert bool((query == 1).all()) and bool((key == 1).all())


class Guarded:
    """A tensor laid inside a larger XPU buffer filled with a marker, so that any write outside the tensor's own
    elements shows."""

    def __init__(self, shape, offset=0, strides=None, dtype=torch.float32, device=XPU):
        # The tensor's span holds ones, the elements before it and the 64 after it the marker.
        extent = 1 + sum((size - 1) * stride for size, stride in zip(shape, strides or contiguous(shape)))
        self.buffer = torch.full((offset + extent + 64,), -7.0, dtype=dtype, device=device)
        self.tensor = self.buffer.as_strided(shape, strides or contiguous(shape), offset)
        self.buffer[offset:offset + extent] = 1.0
        self.before = self.buffer.cpu()

    def unchanged(self):
        return torch.equal(self.buffer.cpu(), self.before)


def contiguous(shape):
    strides, step = [], 1
    for size in reversed(shape):
        strides.insert(0, step)
        step *= size
    return tuple(strides)


def operands(query=None, key=None, positions=None, inv_freq=None):
    """Guarded query [2, 2, 3, 64] and key [2, 1, 3, 64], and positions and inv_freq, with replacements."""
    query = query or Guarded((2, 2, 3, 64))
    key = key or Guarded((2, 1, 3, 64))
    positions = torch.zeros(2, 3, dtype=torch.int64, device=XPU) if positions is None else positions
    inv_freq = torch.ones(32, device=XPU) if inv_freq is None else inv_freq
    return query, key, positions, inv_freq


def shared_query_and_key():
    same = Guarded((2, 2, 3, 64))
    return same, same


# (case, builder of (query, key, positions, inv_freq), first message line)
ADDED_CHECKS = [
    ("5-D query", lambda: operands(query=Guarded((2, 2, 3, 64, 1))),
     "query and key must be 4-D [bsz, heads, seq_len, head_dim], got 5-D and 4-D tensors"),
    ("3-D key", lambda: operands(key=Guarded((2, 1, 192))),
     "query and key must be 4-D [bsz, heads, seq_len, head_dim], got 4-D and 3-D tensors"),
    ("key head size", lambda: operands(key=Guarded((2, 1, 3, 128))),
     "key of shape [2, 1, 3, 128] must have head size 64 and at least the 2 batches and 3 positions of query of "
     "shape [2, 2, 3, 64]"),
    ("key positions", lambda: operands(key=Guarded((2, 1, 2, 64))),
     "key of shape [2, 1, 2, 64] must have head size 64 and at least the 2 batches and 3 positions of query of "
     "shape [2, 2, 3, 64]"),
    ("key batches", lambda: operands(key=Guarded((1, 1, 3, 64))),
     "key of shape [1, 1, 3, 64] must have head size 64 and at least the 2 batches and 3 positions of query of "
     "shape [2, 2, 3, 64]"),
    ("positions too short", lambda: operands(positions=torch.zeros(2, 2, dtype=torch.int64, device=XPU)),
     "position_ids of shape [2, 2] must cover 2 batches of 3 positions"),
    ("positions of one batch", lambda: operands(positions=torch.zeros(1, 3, dtype=torch.int64, device=XPU)),
     "position_ids of shape [1, 3] must cover 2 batches of 3 positions"),
    ("positions apart", lambda: operands(positions=torch.zeros(2, 6, dtype=torch.int64, device=XPU)[:, ::2]),
     "position_ids must have a contiguous last dimension"),
    ("1-D positions for 2 batches", lambda: operands(positions=torch.zeros(3, dtype=torch.int64, device=XPU)),
     "position_ids must be 2-D [bsz, seq_len] (1-D only when bsz is 1), got a 1-D tensor for 2 batches"),
    ("3-D positions", lambda: operands(positions=torch.zeros(2, 3, 1, dtype=torch.int64, device=XPU)),
     "position_ids must be 2-D [bsz, seq_len] (1-D only when bsz is 1), got a 3-D tensor for 2 batches"),
    ("host query", lambda: operands(query=Guarded((2, 2, 3, 64), device="cpu")),
     "key and query must be on the same XPU device, got xpu:0 and cpu"),
    ("query last stride 2", lambda: operands(query=Guarded((2, 2, 3, 64), strides=(768, 384, 128, 2))),
     "query must have a contiguous last dimension"),
    ("query one element in", lambda: operands(query=Guarded((2, 2, 3, 64), offset=1)),
     "query must have rows aligned to 16 bytes"),
    ("key rows of 65 elements", lambda: operands(key=Guarded((2, 1, 3, 64), strides=(195, 195, 65, 1))),
     "key must have rows aligned to 16 bytes"),
    ("inv_freq one element in", lambda: operands(inv_freq=torch.ones(33, device=XPU)[1:]),
     "inv_freq must start on a 16-byte boundary"),
    ("overlapping query rows", lambda: operands(query=Guarded((2, 2, 3, 64), strides=(192, 96, 32, 1))),
     "query must not overlap itself"),
    ("query heads broadcast", lambda: operands(query=Guarded((2, 2, 3, 64), strides=(192, 0, 64, 1))),
     "query must not overlap itself"),
    ("query is key", lambda: operands(*shared_query_and_key()), "query and key must not share memory"),
]


def assert_refused_unchanged(pairing, build, message):
    query, key, positions, inv_freq = build()
    xpu_host.clear_launch_log()
    with pytest.raises(RuntimeError) as raised:
        OPERATORS[pairing](inv_freq, positions, query.tensor, key.tensor)
    assert str(raised.value).splitlines()[0] == message
    assert xpu_host.launch_log() == []
    assert query.unchanged() and key.unchanged()


@pytest.mark.parametrize("pairing", OPERATORS)
@pytest.mark.parametrize("build, message", [c[1:] for c in ADDED_CHECKS], ids=[c[0] for c in ADDED_CHECKS])
def test_refuses_what_the_kernel_cannot_serve(pairing, build, message):
    assert_refused_unchanged(pairing, build, message)


# ---- query and key sharing memory with each other or with what the kernel reads ---------------------------

class ViewOf:
    """A further view into the buffer of a Guarded tensor."""

    def __init__(self, guarded, shape, strides, offset):
        self.guarded = guarded
        self.tensor = guarded.buffer.as_strided(shape, strides, offset)

    def unchanged(self):
        return self.guarded.unchanged()


ROWS_OF_128 = (768, 384, 128, 1)  # [2, 2, 3, 64] heads in the first half of rows of 128 elements


def key_in_query_rows(offset):
    """A query of half rows and a key view of the same buffer `offset` elements on (strided, not dense)."""
    query = Guarded((2, 2, 3, 64), strides=ROWS_OF_128)
    return operands(query=query, key=ViewOf(query, (2, 1, 3, 64), ROWS_OF_128, offset))


def inv_freq_in_query():
    query = Guarded((2, 2, 3, 64))
    return operands(query=query, inv_freq=query.tensor[0, 0, 0, :32])


def positions_in_key():
    key = Guarded((2, 1, 3, 64))
    return operands(key=key, positions=key.tensor.reshape(-1)[:12].view(torch.int64).view(2, 3))


# (case, builder of (query, key, positions, inv_freq), first message line)
SHARED_MEMORY = [
    ("key the query's first head through a view of its own", lambda: key_in_query_rows(0),
     "query and key must not share memory"),
    ("key a quarter row into the query's rows", lambda: key_in_query_rows(16), "query and key must not share memory"),
    ("inv_freq within the query", inv_freq_in_query, "query and inv_freq must not share memory"),
    ("position ids within the key", positions_in_key, "key and position_ids must not share memory"),
]


@pytest.mark.parametrize("pairing", OPERATORS)
@pytest.mark.parametrize("build, message", [c[1:] for c in SHARED_MEMORY], ids=[c[0] for c in SHARED_MEMORY])
def test_query_and_key_sharing_memory_are_refused_unchanged(pairing, build, message):
    assert_refused_unchanged(pairing, build, message)


@pytest.mark.parametrize("pairing", OPERATORS)
def test_query_and_key_interleaved_in_one_buffer_rotate(pairing):
    """Query and key the two halves of every row of one buffer: they share no element and both turn."""
    inv_freq, positions, query, key = make_case(64, torch.float32, heads=2, kv_heads=2)
    rows = torch.cat([query, key], -1).to(XPU)
    OPERATORS[pairing](inv_freq.to(XPU), positions.to(XPU), rows[..., :64], rows[..., 64:])
    assert_rotated(rows[..., :64].cpu(), query, inv_freq, positions, pairing, torch.float32)
    assert_rotated(rows[..., 64:].cpu(), key, inv_freq, positions, pairing, torch.float32)
