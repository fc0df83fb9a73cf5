"""apply_rotary_embedding_half_q_and_k, apply_rotary_embedding_half_q_or_k and
apply_rotary_embedding_half_q_and_k_cache_freq: rotate-half rotations into caller-given outputs, against the
float64 references of oracle.rotary (float32 angle chains; every element type computed in float32)."""
import numpy as np
import pytest
import torch

import morvex
import xpu_host
from element_types import FLOATING as DTYPES
from oracle import rotary
from oracle.rounding import round_to
from plugins.gpu_kind_worker import Call

XPU = torch.device("xpu")
# Spacing of the element types relative to a value: the one rounding of the float32 result to them.
RESULT_ROUNDING = {torch.float64: 0.0, torch.float32: 0.0, torch.float16: 2.0 ** -11, torch.bfloat16: 2.0 ** -8}


def pair_scale(x):
    first, second = rotary.split_pairs(np.abs(x), "half")
    return rotary.join_pairs(first + second, first + second, "half")


def assert_rotation(out, x, expected, dtype, angles=None):
    """`out` holds `expected` (exact from float32 inputs) up to float32 arithmetic, the float32 angle error of a
    pow per pair (relative to the angle) and the final rounding to dtype."""
    assert out.dtype == dtype
    got = out.double().numpy()
    scale = pair_scale(round_to(x.double().numpy(), torch.float32))
    angle_error = 0.0
    if angles is not None:
        magnitude = np.abs(angles)
        angle_error = rotary.join_pairs(magnitude, magnitude, "half") * 2.0 ** -21
    tolerance = scale * (8 * 2.0 ** -24 + angle_error) + RESULT_ROUNDING[dtype] * np.abs(expected) + 1e-30
    assert np.all(np.abs(got - expected) <= tolerance), np.max(np.abs(got - expected) - tolerance)


def tensors(head_dim, dtype, bsz=2, heads=3, kv_heads=1, seq_len=5, seed=0):
    generator = torch.Generator().manual_seed(seed)
    query = torch.randn(bsz, heads, seq_len, head_dim, generator=generator).to(dtype)
    key = torch.randn(bsz, kv_heads, seq_len, head_dim, generator=generator).to(dtype)
    positions = torch.randint(0, 2048, (bsz, seq_len), generator=generator)
    return query, key, positions


def position_reference(x, positions, ratio, backward=False):
    head_dim = x.shape[-1]
    angles = rotary.ratio_angles(ratio, head_dim, positions.numpy())[:, None, :, :]
    return rotary.rotary_positions(x.double().numpy(), positions.numpy(), ratio, backward), angles


def q_and_k(query, key, positions, rope_base=10000.0):
    query_out = torch.empty_like(query, device=XPU)
    key_out = torch.empty_like(key, device=XPU)
    morvex.apply_rotary_embedding_half_q_and_k(query.to(XPU), key.to(XPU), positions.to(XPU), query_out, key_out,
                                               rope_base)
    return query_out.cpu(), key_out.cpu()


def q_or_k(x, positions, backward=False):
    out = torch.empty_like(x, device=XPU)
    morvex.apply_rotary_embedding_half_q_or_k(x.to(XPU), positions.to(XPU), out, backward)
    return out.cpu()


def caches(positions, head_dim, dtype, junk=False):
    """[bsz, 1, S, hd] sine and cosine caches of the angles of base 10000, both halves equal (or the second
    half junk)."""
    angles = rotary.ratio_angles(rotary.rope_ratio(head_dim, 10000.0), head_dim, positions.numpy())[:, None]
    sine, cosine = np.sin(angles), np.cos(angles)
    if junk:
        rest = np.random.default_rng(1).normal(size=sine.shape) * 100
        sine, cosine = np.concatenate([sine, rest], -1), np.concatenate([cosine, -rest], -1)
    else:
        sine, cosine = np.concatenate([sine, sine], -1), np.concatenate([cosine, cosine], -1)
    return torch.from_numpy(sine).to(dtype), torch.from_numpy(cosine).to(dtype)


def cache_freq(query, key, sin_cache, cos_cache):
    query_out = torch.empty_like(query, device=XPU)
    key_out = torch.empty_like(key, device=XPU)
    morvex.apply_rotary_embedding_half_q_and_k_cache_freq(query.to(XPU), key.to(XPU), sin_cache.to(XPU),
                                                          cos_cache.to(XPU), query_out, key_out)
    return query_out.cpu(), key_out.cpu()


HEAD_DIMS = [2, 64, 128, 256]


@pytest.mark.parametrize("head_dim", HEAD_DIMS)
@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES.keys())
def test_query_and_key_with_rope_base(dtype, head_dim):
    query, key, positions = tensors(head_dim, dtype)
    rope_base = 500000.0
    query_out, key_out = q_and_k(query, key, positions, rope_base)
    ratio = rotary.rope_ratio(head_dim, rope_base)
    for out, x in ((query_out, query), (key_out, key)):
        expected, angles = position_reference(x, positions, ratio)
        assert_rotation(out, x, expected, dtype, angles)


@pytest.mark.parametrize("backward", [False, True])
@pytest.mark.parametrize("head_dim", HEAD_DIMS)
@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES.keys())
def test_one_tensor_forward_and_backward(dtype, head_dim, backward):
    x, _, positions = tensors(head_dim, dtype)
    out = q_or_k(x, positions, backward)
    expected, angles = position_reference(x, positions, rotary.rope_ratio(head_dim), backward)
    assert_rotation(out, x, expected, dtype, angles)


@pytest.mark.parametrize("head_dim", HEAD_DIMS)
@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES.keys())
def test_cached_sine_and_cosine(dtype, head_dim):
    query, key, positions = tensors(head_dim, dtype, kv_heads=2)
    sin_cache, cos_cache = caches(positions, head_dim, dtype)
    query_out, key_out = cache_freq(query, key, sin_cache, cos_cache)
    for out, x in ((query_out, query), (key_out, key)):
        expected = rotary.rotary_cached(x.double().numpy(), sin_cache.double().numpy(), cos_cache.double().numpy())
        assert_rotation(out, x, expected, dtype)


def test_backward_undoes_forward():
    x, _, positions = tensors(128, torch.float32, heads=4)
    restored = q_or_k(q_or_k(x, positions), positions, backward=True)
    np.testing.assert_allclose(restored.numpy(), x.numpy(), atol=2e-6, rtol=0)


def test_in_place_equals_out_of_place():
    query, key, positions = tensors(64, torch.float16, kv_heads=3)
    separate = q_and_k(query, key, positions)
    query_xpu, key_xpu, positions_xpu = query.to(XPU), key.to(XPU), positions.to(XPU)
    morvex.apply_rotary_embedding_half_q_and_k(query_xpu, key_xpu, positions_xpu, query_xpu, key_xpu, 10000.0)
    assert torch.equal(query_xpu.cpu(), separate[0]) and torch.equal(key_xpu.cpu(), separate[1])

    x_xpu = query.to(XPU)
    morvex.apply_rotary_embedding_half_q_or_k(x_xpu, positions_xpu, x_xpu, False)
    assert torch.equal(x_xpu.cpu(), q_or_k(query, positions))

    sin_cache, cos_cache = caches(positions, 64, torch.float16)
    separate = cache_freq(query, key, sin_cache, cos_cache)
    query_xpu, key_xpu = query.to(XPU), key.to(XPU)
    morvex.apply_rotary_embedding_half_q_and_k_cache_freq(query_xpu, key_xpu, sin_cache.to(XPU), cos_cache.to(XPU),
                                                          query_xpu, key_xpu)
    assert torch.equal(query_xpu.cpu(), separate[0]) and torch.equal(key_xpu.cpu(), separate[1])


def test_cached_sine_and_cosine_into_heads_transposed_outputs():
    """Outputs whose heads and positions are swapped in memory (a projection seen as [batch, heads, positions,
    head size]), rotated in place and out of place: only the last dimension need be innermost."""
    query, key, positions = tensors(64, torch.float16, heads=4, kv_heads=2)
    sin_cache, cos_cache = caches(positions, 64, torch.float16)
    expected = cache_freq(query, key, sin_cache, cos_cache)
    query_xpu = query.transpose(1, 2).contiguous().to(XPU).transpose(1, 2)
    key_xpu = key.transpose(1, 2).contiguous().to(XPU).transpose(1, 2)
    caches_xpu = sin_cache.to(XPU), cos_cache.to(XPU)
    morvex.apply_rotary_embedding_half_q_and_k_cache_freq(query_xpu, key_xpu, *caches_xpu, query_xpu, key_xpu)
    assert torch.equal(query_xpu.cpu(), expected[0]) and torch.equal(key_xpu.cpu(), expected[1])

    query_out = torch.empty(query.transpose(1, 2).shape, dtype=torch.float16, device=XPU).transpose(1, 2)
    key_out = torch.empty(key.transpose(1, 2).shape, dtype=torch.float16, device=XPU).transpose(1, 2)
    morvex.apply_rotary_embedding_half_q_and_k_cache_freq(query.to(XPU), key.to(XPU), *caches_xpu, query_out, key_out)
    assert torch.equal(query_out.cpu(), expected[0]) and torch.equal(key_out.cpu(), expected[1])


def test_strided_inputs_follow_their_strides():
    """A query seen through a transpose and a key that is every other head of a larger tensor."""
    query, key, positions = tensors(128, torch.float32, heads=4, kv_heads=2)
    query_view = query.transpose(1, 2).contiguous().to(XPU).transpose(1, 2)
    key_view = torch.stack([key, key * 0 - 5], 2).reshape(2, 4, 5, 128).to(XPU)[:, ::2]
    assert torch.equal(key_view.cpu(), key)
    query_out, key_out = torch.empty(query.shape, device=XPU), torch.empty(key.shape, device=XPU)
    morvex.apply_rotary_embedding_half_q_and_k(query_view, key_view, positions.to(XPU), query_out, key_out, 10000.0)
    assert torch.equal(query_out.cpu(), q_and_k(query, key, positions)[0])
    assert torch.equal(key_out.cpu(), q_and_k(query, key, positions)[1])


def test_caches_of_one_row_per_position_with_junk_second_halves():
    query, key, positions = tensors(64, torch.float32, bsz=1, heads=4, kv_heads=2)
    clean = caches(positions, 64, torch.float32)
    junk = caches(positions, 64, torch.float32, junk=True)
    assert clean[0].shape == (1, 1, 5, 64)
    assert torch.equal(cache_freq(query, key, *junk)[0], cache_freq(query, key, *clean)[0])
    assert torch.equal(cache_freq(query, key, *junk)[1], cache_freq(query, key, *clean)[1])


def launches():
    return [entry for entry in xpu_host.launch_log() if entry["file"] == "rope_xpu"]


# (case, call of the sizes' tensors, expected (function, global range, local range))
@pytest.mark.parametrize("head_dim, vectors", [(2, 16), (64, 30), (128, 8), (256, 4)])
def test_launch_ranges(head_dim, vectors):
    x = torch.randn(1, 1, vectors, head_dim)
    positions = torch.arange(vectors)[None]
    width = min(head_dim, 64)
    xpu_host.clear_launch_log()
    q_or_k(x, positions)
    q_and_k(x, x, positions)
    cache_freq(x, x, *caches(positions, head_dim, torch.float32))
    assert [(entry["function"], entry["global_range"], entry["local_range"]) for entry in launches()] == [
        ("apply_rotary_embedding_half_kernel_q_or_k", [1, vectors * width], [1, width]),
        ("apply_rotary_embedding_half_kernel_q_and_k", [1, 2 * vectors * width], [1, width]),
        ("apply_rotary_embedding_half_kernel_cache_freq", [1, 2 * vectors * width], [1, width]),
    ]
    assert all(entry["name"] == "dpcpp_kernel" and entry["recorded"] and not entry["waited"]
               for entry in launches())


def test_more_vectors_than_work_groups():
    """32768 work-groups at most: group g rotates vectors g, g + 32768, ... of query and then key."""
    query, key, positions = tensors(2, torch.float32, bsz=1, heads=5, kv_heads=4, seq_len=4097)
    xpu_host.clear_launch_log()
    query_out, key_out = q_and_k(query, key, positions)
    assert launches()[0]["global_range"] == [1, 32768 * 2]
    ratio = rotary.rope_ratio(2, 10000.0)
    for out, x in ((query_out, query), (key_out, key)):
        expected, angles = position_reference(x, positions, ratio)
        assert_rotation(out, x, expected, torch.float32, angles)


def test_positions_broadcast_over_batches():
    x, _, positions = tensors(64, torch.float32, bsz=3)
    shared = positions[:1].expand(3, 5)
    assert torch.equal(q_or_k(x, shared), q_or_k(x, shared.contiguous()))


def test_empty_sides():
    query, key, positions = tensors(64, torch.float32)
    xpu_host.clear_launch_log()
    query_out, key_out = q_and_k(query, key[:, :0], positions)
    assert len(launches()) == 1 and key_out.shape == (2, 0, 5, 64)
    assert torch.equal(query_out, q_and_k(query, key, positions)[0])
    xpu_host.clear_launch_log()
    q_and_k(query[:, :0], key[:, :0], positions)
    q_or_k(query[:0], positions[:0])
    q_or_k(torch.empty(2, 3, 5, 0), positions)
    cache_freq(query[:0], key[:0], *caches(positions[:0], 64, torch.float32))
    assert launches() == []


def x4(*shape, dtype=torch.float32):
    return torch.zeros(*shape, dtype=dtype, device=XPU)


def long(*shape):
    return torch.zeros(*shape, dtype=torch.int64, device=XPU)


DIMENSIONS_4 = "The dimensions of all tensor should be 4"
POSITIONS_2 = "The dimensions of position_ids should be 2"
EQUAL_DIMENSIONS = "The dimensions of all tensor should be equal"
EQUAL_SIZES = "The problem size of all tensor should be equal"
EVEN = "The problem size should be divisible by 2"
LONG_TYPE = "\"apply_rotary_embedding\" not implemented for 'Long'"


def rope_q_and_k(query=None, key=None, positions=None, query_out=None, key_out=None):
    morvex.apply_rotary_embedding_half_q_and_k(x4(2, 3, 5, 64) if query is None else query,
                                               x4(2, 1, 5, 64) if key is None else key,
                                               long(2, 5) if positions is None else positions,
                                               x4(2, 3, 5, 64) if query_out is None else query_out,
                                               x4(2, 1, 5, 64) if key_out is None else key_out, 10000.0)


def rope_q_or_k(x=None, positions=None, out=None):
    morvex.apply_rotary_embedding_half_q_or_k(x4(2, 3, 5, 64) if x is None else x,
                                              long(2, 5) if positions is None else positions,
                                              x4(2, 3, 5, 64) if out is None else out, False)


def rope_cache(query=None, key=None, sin=None, cos=None, query_out=None, key_out=None):
    morvex.apply_rotary_embedding_half_q_and_k_cache_freq(
        x4(2, 3, 5, 64) if query is None else query, x4(2, 1, 5, 64) if key is None else key,
        x4(1, 1, 5, 64) if sin is None else sin, x4(1, 1, 5, 64) if cos is None else cos,
        x4(2, 3, 5, 64) if query_out is None else query_out, x4(2, 1, 5, 64) if key_out is None else key_out)


# (case, call, first line of the message): the operators' own checks, then what they refuse beyond them.
FAILURES = [
    ("q and k: 3-D query_out", lambda: rope_q_and_k(query_out=x4(3, 5, 64)), DIMENSIONS_4),
    ("q and k: 3-D position_ids", lambda: rope_q_and_k(positions=long(2, 5, 1)), POSITIONS_2),
    ("q and k: odd query", lambda: rope_q_and_k(query=x4(2, 3, 5, 63)), EVEN),
    ("q and k: odd key", lambda: rope_q_and_k(key=x4(2, 1, 5, 63)), EVEN),
    ("q and k: int64 query", lambda: rope_q_and_k(query=long(2, 3, 5, 64), query_out=long(2, 3, 5, 64)), LONG_TYPE),
    ("q and k: host tensors", lambda: rope_q_and_k(*[torch.zeros(s) for s in
                                                     [(2, 3, 5, 64), (2, 1, 5, 64)]],
                                                   torch.zeros(2, 5, dtype=torch.int64),
                                                   *[torch.zeros(s) for s in [(2, 3, 5, 64), (2, 1, 5, 64)]]),
     "query must be a XPU tensor"),
    ("q and k: half key", lambda: rope_q_and_k(key=x4(2, 1, 5, 64, dtype=torch.float16),
                                               key_out=x4(2, 1, 5, 64, dtype=torch.float16)),
     "query and key must have the same element type, got Float and Half"),
    ("q and k: int32 positions", lambda: rope_q_and_k(positions=long(2, 5).int()),
     "position_ids must hold int64 values, got Int"),
    ("q and k: positions of one batch", lambda: rope_q_and_k(positions=long(1, 5)),
     "position_ids of shape [1, 5] must hold 5 positions for each of 2 batches"),
    ("q and k: more positions", lambda: rope_q_and_k(positions=long(2, 6)),
     "position_ids of shape [2, 6] must hold 5 positions for each of 2 batches"),
    ("q and k: key of other positions", lambda: rope_q_and_k(key=x4(2, 1, 4, 64), key_out=x4(2, 1, 4, 64)),
     "key of shape [2, 1, 4, 64] must have the batches, positions and head size of query of shape [2, 3, 5, 64]"),
    ("q and k: key of another head size", lambda: rope_q_and_k(key=x4(2, 1, 5, 32), key_out=x4(2, 1, 5, 32)),
     "key of shape [2, 1, 5, 32] must have the batches, positions and head size of query of shape [2, 3, 5, 64]"),
    ("q and k: key_out with its head dimension outermost",
     lambda: rope_q_and_k(key_out=x4(2, 64, 5, 1).permute(0, 3, 2, 1)),
     "key_out must be in row-major order"),
    ("q and k: transposed position_ids", lambda: rope_q_and_k(positions=long(5, 2).t()),
     "position_ids must be in row-major order"),
    ("q and k: 2^31 positions", lambda: rope_q_and_k(positions=long(1, 5).expand(2 ** 31 // 5 + 1, 5)),
     "position_ids is too large: the rotary kernels address fewer than 2^31 - 1 elements of a tensor"),
    ("q or k: 3-D x", lambda: rope_q_or_k(x=x4(3, 5, 64)), DIMENSIONS_4),
    ("q or k: 1-D position_ids", lambda: rope_q_or_k(positions=long(5)), POSITIONS_2),
    ("q or k: odd x", lambda: rope_q_or_k(x=x4(2, 3, 5, 3), out=x4(2, 3, 5, 3)), EVEN),
    ("q or k: int64 x", lambda: rope_q_or_k(x=long(2, 3, 5, 64), out=long(2, 3, 5, 64)), LONG_TYPE),
    ("q or k: half out", lambda: rope_q_or_k(out=x4(2, 3, 5, 64, dtype=torch.float16)),
     "x and out must have the same element type, got Float and Half"),
    ("q or k: positions of one batch", lambda: rope_q_or_k(positions=long(1, 5)),
     "position_ids of shape [1, 5] must hold 5 positions for each of 2 batches"),
    ("q or k: out resized to the input's transpose", lambda: rope_q_or_k(x=x4(2, 5, 3, 64).transpose(1, 2),
                                                                          out=x4(1, 1, 1, 1)),
     "out must be in row-major order"),
    ("cache: 3-D sin", lambda: rope_cache(sin=x4(1, 5, 64)), EQUAL_DIMENSIONS),
    ("cache: 3-D key", lambda: rope_cache(key=x4(2, 5, 64), key_out=x4(2, 5, 64)), EQUAL_DIMENSIONS),
    ("cache: half-width cos", lambda: rope_cache(cos=x4(1, 1, 5, 32)), EQUAL_SIZES),
    ("cache: key of another head size", lambda: rope_cache(key=x4(2, 1, 5, 32), key_out=x4(2, 1, 5, 32)),
     EQUAL_SIZES),
    ("cache: odd sizes", lambda: rope_cache(*[x4(1, 1, 5, 3)] * 6), EVEN),
    ("cache: int64 query", lambda: rope_cache(*[long(1, 1, 5, 64)] * 6), LONG_TYPE),
    ("cache: half cos", lambda: rope_cache(cos=x4(1, 1, 5, 64, dtype=torch.float16)),
     "query and cos_cache must have the same element type, got Float and Half"),
    ("cache: sin of more batches than the key", lambda: rope_cache(query=x4(2, 3, 5, 64), key=x4(1, 1, 5, 64),
                                                                   sin=x4(2, 1, 5, 64), key_out=x4(1, 1, 5, 64)),
     "sin_cache of shape [2, 1, 5, 64] reaches beyond key of shape [1, 1, 5, 64]: a cache must broadcast to its "
     "input"),
    ("cache: transposed query_out", lambda: rope_cache(query_out=x4(2, 3, 64, 5).transpose(2, 3)),
     "query_out must keep its last dimension innermost"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_failures_raise_before_any_launch(call, message):
    xpu_host.clear_launch_log()
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value).splitlines()[0] == message
    assert launches() == []


def test_a_cache_beyond_its_input_leaves_the_output_as_it_was():
    query_out = x4(1, 3, 5, 64)
    with pytest.raises(RuntimeError, match="reaches beyond query"):
        rope_cache(query=x4(1, 3, 5, 64), key=x4(1, 1, 5, 64), sin=x4(2, 1, 5, 64), cos=x4(1, 1, 5, 64),
                   query_out=query_out, key_out=x4(1, 1, 5, 64))
    assert query_out.shape == (1, 3, 5, 64)


def on_device_1(*shape, dtype=torch.float32):
    return torch.ones(*shape, dtype=dtype, device="xpu:1")


# The two-device worker's calls.
DEVICE_CASES = {
    "q and k: key on device 1": lambda: rope_q_and_k(key=on_device_1(2, 1, 5, 64), key_out=on_device_1(2, 1, 5, 64)),
    "q or k: positions on device 1": lambda: rope_q_or_k(positions=on_device_1(2, 5, dtype=torch.int64)),
    "cache: all on device 1": lambda: rope_cache(*[on_device_1(*s) for s in [(2, 3, 5, 64), (2, 1, 5, 64),
                                                                             (1, 1, 5, 64), (1, 1, 5, 64),
                                                                             (2, 3, 5, 64), (2, 1, 5, 64)]]),
}


def device_case(case):
    DEVICE_CASES[case]()


def test_tensors_on_two_devices(gpu_kind_worker):
    worker = gpu_kind_worker({"XPU_HOST_DEVICE_COUNT": "2"})
    outcomes = worker.run({case: Call(device_case, case) for case in DEVICE_CASES})
    assert outcomes["q and k: key on device 1"]["message"].splitlines()[0] == (
        "query and key must be on the same XPU device, got xpu:0 and xpu:1")
    assert outcomes["q or k: positions on device 1"]["message"].splitlines()[0] == (
        "x and position_ids must be on the same XPU device, got xpu:0 and xpu:1")
    assert "error" not in outcomes["cache: all on device 1"], outcomes["cache: all on device 1"]


# ---- outputs that share memory, and refusals that leave the outputs as they were ---------------------------

def filled(*shape, dtype=torch.float32):
    """XPU values 1 to 7 that a rotation by a nonzero angle changes."""
    count = int(np.prod(shape))
    return (torch.arange(count, dtype=torch.float32) % 7 + 1).view(shape).to(dtype).to(XPU)


def nonzero_positions(bsz=2, seq_len=5):
    return torch.arange(1, bsz * seq_len + 1).view(bsz, seq_len).to(XPU)


def refused_unchanged(call, message, buffers):
    """`call` raises `message` before any launch, and every buffer keeps its shape and values."""
    before = [(buffer.shape, buffer.cpu().clone()) for buffer in buffers]
    xpu_host.clear_launch_log()
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value).splitlines()[0] == message
    assert launches() == []
    for buffer, (shape, values) in zip(buffers, before):
        assert buffer.shape == shape and torch.equal(buffer.cpu(), values)


def both_outputs(out, query_shape=(2, 2, 5, 64), key_shape=(2, 2, 5, 64)):
    """q_and_k writing both sides into `out`."""
    query, key = filled(*query_shape), filled(*key_shape)
    return (lambda: morvex.apply_rotary_embedding_half_q_and_k(query, key, nonzero_positions(), out, out, 10000.0),
            [out])


def q_and_k_into(query=None, key=None, query_out=None, key_out=None, positions=None):
    """q_and_k of the given tensors (others fresh: query [2, 3, 5, 64], key [2, 1, 5, 64]); (call, buffers)."""
    query = filled(2, 3, 5, 64) if query is None else query
    key = filled(2, 1, 5, 64) if key is None else key
    query_out = torch.zeros(query.shape, device=XPU) if query_out is None else query_out
    key_out = torch.zeros(key.shape, device=XPU) if key_out is None else key_out
    positions = nonzero_positions() if positions is None else positions
    return (lambda: morvex.apply_rotary_embedding_half_q_and_k(query, key, positions, query_out, key_out, 10000.0),
            [query, key, query_out, key_out, positions])


def q_or_k_into(x, out):
    return lambda: morvex.apply_rotary_embedding_half_q_or_k(x, nonzero_positions(), out, False), [x, out]


def cache_into(query, key, sin, query_out, key_out):
    cos = filled(*sin.shape)
    return (lambda: morvex.apply_rotary_embedding_half_q_and_k_cache_freq(query, key, sin, cos, query_out, key_out),
            [query, key, sin, query_out, key_out])


def quarter_row_apart(shape):
    """Two views [.., 64] of rows of 128, the second a quarter row past the first: they share 48 elements a row."""
    rows = filled(*shape[:-1], 128)
    return rows[..., :64], rows[..., 16:80]


def heads_apart(heads, shape):
    """Views of `heads` heads of one [B, heads + 1, S, D] buffer, one head apart: they share heads - 1 heads."""
    buffer = filled(shape[0], heads + 1, *shape[2:])
    return buffer[:, :heads], buffer[:, 1:]


def key_out_over_positions():
    key_out = torch.zeros(2, 1, 5, 64, device=XPU)
    positions = key_out.view(-1).view(torch.int64)[:10].view(2, 5)  # zeros: rotated by angle 0, key_out changes
    return q_and_k_into(key_out=key_out, positions=positions)


def query_out_is_the_key():
    key = filled(2, 2, 5, 64)
    return q_and_k_into(query=filled(2, 2, 5, 64), key=key, query_out=key)


def key_out_is_the_query():
    query = filled(2, 3, 5, 64)
    return q_and_k_into(query=query, key=filled(2, 3, 5, 64), key_out=query)


def outputs_one_head_apart():
    query_out, key_out = heads_apart(2, (2, 3, 5, 64))
    return q_and_k_into(query=filled(2, 2, 5, 64), key=filled(2, 2, 5, 64), query_out=query_out, key_out=key_out)


def query_out_past_the_query():
    query, query_out = quarter_row_apart((2, 3, 5, 64))
    return q_and_k_into(query=query, query_out=query_out)


def key_out_is_the_sine_cache():
    sin = filled(1, 1, 5, 64)
    return cache_into(filled(1, 3, 5, 64), filled(1, 1, 5, 64), sin, torch.zeros(1, 3, 5, 64, device=XPU), sin)


def query_out_over_the_key():
    query_out, shifted = heads_apart(3, (1, 3, 5, 64))
    return cache_into(filled(1, 3, 5, 64), shifted[:, 1:2], filled(1, 1, 5, 64), query_out,
                      torch.zeros(1, 1, 5, 64, device=XPU))


def zeros(*shape):
    return torch.zeros(*shape, device=XPU)


SHARED = "{} and {} must not share memory"

# (case, build() -> (call, buffers that must keep their shapes and values), message)
SHARED_OUTPUTS = [
    ("q and k: query_out is key_out", lambda: both_outputs(filled(2, 2, 5, 64)), SHARED.format("query_out", "key_out")),
    ("q and k: query_out is the key", query_out_is_the_key, SHARED.format("query_out", "key")),
    ("q and k: key_out is the query", key_out_is_the_query, SHARED.format("key_out", "query")),
    ("q and k: outputs one head apart in one buffer", outputs_one_head_apart, SHARED.format("query_out", "key_out")),
    ("q and k: query_out a quarter row past the query", query_out_past_the_query, SHARED.format("query_out", "query")),
    ("q and k: key_out in the bytes of the position ids", key_out_over_positions,
     SHARED.format("key_out", "position_ids")),
    ("q and k: query_out expanded over heads", lambda: q_and_k_into(query_out=zeros(2, 1, 5, 64).expand(2, 3, 5, 64)),
     "query_out must not overlap itself"),
    ("q and k: key_out expanded over positions, query_out to be resized",
     lambda: q_and_k_into(query_out=filled(1, 1, 1, 64), key_out=zeros(2, 1, 1, 64).expand(2, 1, 5, 64)),
     "key_out must not overlap itself"),
    ("q and k: one empty tensor resized for both outputs",
     lambda: both_outputs(zeros(0, 0, 0, 0), (2, 3, 5, 64), (2, 1, 5, 64)), SHARED.format("query_out", "key_out")),
    ("q or k: out a quarter row past x", lambda: q_or_k_into(*quarter_row_apart((2, 3, 5, 64))),
     SHARED.format("out", "x")),
    ("q or k: out expanded over positions",
     lambda: q_or_k_into(filled(2, 3, 5, 64), zeros(2, 3, 1, 64).expand(2, 3, 5, 64)), "out must not overlap itself"),
    ("cache: key_out is the sine cache", key_out_is_the_sine_cache, SHARED.format("key_out", "sin_cache")),
    ("cache: query_out over the key", query_out_over_the_key, SHARED.format("query_out", "key")),
    ("cache: key_out expanded over batches",
     lambda: cache_into(filled(2, 3, 5, 64), filled(2, 1, 5, 64), filled(1, 1, 5, 64), zeros(2, 3, 5, 64),
                        zeros(1, 1, 5, 64).expand(2, 1, 5, 64)), "key_out must not overlap itself"),
]


@pytest.mark.parametrize("build, message", [c[1:] for c in SHARED_OUTPUTS], ids=[c[0] for c in SHARED_OUTPUTS])
def test_outputs_sharing_memory_are_refused_unchanged(build, message):
    call, buffers = build()
    refused_unchanged(call, message, buffers)


def test_outputs_that_are_their_inputs_or_interleave_with_them_rotate():
    """In place through views (query and query_out two views of the same elements, the key the other half of
    the same rows), and outputs interleaved with each other in one buffer."""
    query, key, positions = tensors(64, torch.float32, heads=2, kv_heads=2)
    expected = q_and_k(query, key, positions)
    rows = torch.cat([query, key], -1).to(XPU)
    morvex.apply_rotary_embedding_half_q_and_k(rows[..., :64], rows[..., 64:], positions.to(XPU), rows[..., :64],
                                               rows[..., 64:], 10000.0)
    assert torch.equal(rows[..., :64].cpu(), expected[0]) and torch.equal(rows[..., 64:].cpu(), expected[1])

    outputs = torch.zeros(2, 2, 5, 2, 64, device=XPU)
    morvex.apply_rotary_embedding_half_q_and_k(query.to(XPU), key.to(XPU), positions.to(XPU), outputs[..., 0, :],
                                               outputs[..., 1, :], 10000.0)
    assert torch.equal(outputs[..., 0, :].cpu(), expected[0]) and torch.equal(outputs[..., 1, :].cpu(), expected[1])

    x = torch.cat([query, query], -1).to(XPU)[..., 64:]
    morvex.apply_rotary_embedding_half_q_or_k(x, positions.to(XPU), x, False)
    assert torch.equal(x.cpu(), q_or_k(query, positions))


# (case, the output of another shape than its input (shape, element type), call(output), message): calls
# refused by a check after their iterators would have resized that output; it keeps its shape and values.
REFUSED_BEFORE_RESIZE = [
    ("q and k: half key", ((2, 4, 5, 64), torch.float32),
     lambda out: rope_q_and_k(key=x4(2, 1, 5, 64, dtype=torch.float16), query_out=out,
                              key_out=x4(2, 1, 5, 64, dtype=torch.float16)),
     "query and key must have the same element type, got Float and Half"),
    ("q and k: positions of one batch", ((1, 3, 5, 64), torch.float32),
     lambda out: rope_q_and_k(positions=long(1, 5), query_out=out),
     "position_ids of shape [1, 5] must hold 5 positions for each of 2 batches"),
    ("q and k: key of another head size", ((2, 4, 5, 64), torch.float32),
     lambda out: rope_q_and_k(key=x4(2, 1, 5, 32), query_out=out, key_out=x4(2, 1, 5, 32)),
     "key of shape [2, 1, 5, 32] must have the batches, positions and head size of query of shape [2, 3, 5, 64]"),
    ("q and k: int64 query", ((2, 4, 5, 64), torch.int64),
     lambda out: rope_q_and_k(query=long(2, 3, 5, 64), query_out=out), LONG_TYPE),
    ("q and k: key_out with its head dimension outermost", ((2, 4, 5, 64), torch.float32),
     lambda out: rope_q_and_k(query_out=out, key_out=x4(2, 64, 5, 1).permute(0, 3, 2, 1)),
     "key_out must be in row-major order"),
    ("q or k: int32 positions", ((2, 4, 5, 64), torch.float32),
     lambda out: rope_q_or_k(positions=long(2, 5).int(), out=out), "position_ids must hold int64 values, got Int"),
    ("q or k: out resized to the input's transpose", ((1, 1, 1, 1), torch.float32),
     lambda out: rope_q_or_k(x=x4(2, 5, 3, 64).transpose(1, 2), out=out), "out must be in row-major order"),
    ("cache: half cos", ((2, 4, 5, 64), torch.float32),
     lambda out: rope_cache(cos=x4(1, 1, 5, 64, dtype=torch.float16), query_out=out),
     "query and cos_cache must have the same element type, got Float and Half"),
    ("cache: key of fewer positions than the caches", ((2, 4, 5, 64), torch.float32),
     lambda out: rope_cache(key=x4(2, 1, 4, 64), query_out=out, key_out=x4(2, 1, 4, 64)),
     "The size of tensor a (4) must match the size of tensor b (5) at non-singleton dimension 2"),
]


@pytest.mark.parametrize("output, call, message", [c[1:] for c in REFUSED_BEFORE_RESIZE],
                         ids=[c[0] for c in REFUSED_BEFORE_RESIZE])
def test_refusals_leave_outputs_of_another_shape_unresized(output, call, message):
    out = filled(*output[0], dtype=output[1])
    refused_unchanged(lambda: call(out), message, [out])
