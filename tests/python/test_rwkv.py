"""RWKV v4 and v5 attention and the time shift against the float64 references of oracle.rwkv, in checked mode:
the outputs, the states updated in place, the one launch of each call, and every refusal, each made before
anything is launched and with the states unchanged. The accuracy table also runs in a worker presenting
GPU kind 5 (nothing depends on the kind)."""
import contextlib
import functools

import pytest
import torch

import morvex
import xpu_host
from element_types import FLOAT32_AND_FLOAT16 as DTYPES
from linear_cases import DEVICE_NAMES
from oracle import rwkv
from plugins.gpu_kind_worker import Call

# A fresh v4 state: nothing summed yet, and a maximum below every key.
FRESH_MAXIMUM = -1e38
# v4 and v5 outputs of float32 arithmetic against the float64 recurrence; float16 outputs may be one binary16
# rounding further off.
V4_TOLERANCE = 1e-5
HALF_ROUNDING = 2.0 ** -11
FLOAT32_ROUNDING = 2.0 ** -24


@contextlib.contextmanager
def one_torch_thread():
    """The references step through small tensors, where torch's threads only contend with the host runtime's
    (and, on a loaded machine, slow every step down many times)."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        yield
    finally:
        torch.set_num_threads(threads)


@pytest.fixture(autouse=True)
def references_on_one_thread():
    with one_torch_thread():
        yield


def on_one_thread(function):
    @functools.wraps(function)
    def wrapper(*arguments, **options):
        with one_torch_thread():
            return function(*arguments, **options)
    return wrapper


def xpu(tensor):
    return tensor.to("xpu")


def random(generator, *shape):
    return torch.randn(*shape, generator=generator, dtype=torch.float64)


def rwkv_launches():
    return [(e["function"], e["global_range"], e["local_range"], e["sub_group_size"], e["name"], e["recorded"],
             e["waited"]) for e in xpu_host.launch_log() if e["file"] == "rwkv"]


# --- RWKV v4 ------------------------------------------------------------------------------------------------

def fresh_state(batch, channels):
    return (torch.zeros(batch, channels), torch.zeros(batch, channels),
            torch.full((batch, channels), FRESH_MAXIMUM))


def v4_inputs(batch, steps, channels, dtype, carried, seed):
    """Decays below 0 (as a layer stores them), normal bonuses, keys and values; a fresh state, or the float32
    state the recurrence leaves after six earlier steps."""
    generator = torch.Generator().manual_seed(seed)
    element = DTYPES[dtype]
    time_decay = (-torch.exp(random(generator, channels))).to(element)
    time_first = random(generator, channels).to(element)
    key, value = (random(generator, batch, steps, channels).to(element) for _ in range(2))
    state = fresh_state(batch, channels)
    if carried:
        _, *state = rwkv.v4(time_decay, time_first, random(generator, batch, 6, channels),
                            random(generator, batch, 6, channels), *state)
        state = [s.float() for s in state]
    return time_decay, time_first, key, value, state


def run_v4(time_decay, time_first, key, value, state):
    """The v4 operator on contiguous XPU copies: (output, the three states after the call) on the CPU."""
    states = [xpu(s) for s in state]
    output = morvex.rwkv_linear_attention_v4(xpu(time_decay), xpu(time_first), xpu(key.contiguous()),
                                             xpu(value.contiguous()), *states)
    return output.cpu(), [s.cpu() for s in states]


@on_one_thread
def v4_excess(batch, steps, channels, dtype, carried, seed=0):
    """The v4 output's type and shape, and its and the states' largest error over their tolerance (at most 1
    passes) against the float64 recurrence: the output within 1e-5 of max|value| (float16 one binary16
    rounding more), num within that times den, den within 1e-5 of itself, the maximum within 1e-5."""
    time_decay, time_first, key, value, state = v4_inputs(batch, steps, channels, dtype, carried, seed)
    output, (num, den, maximum) = run_v4(time_decay, time_first, key, value, state)
    xpu_host.synchronize()
    reference, num_ref, den_ref, maximum_ref = rwkv.v4(time_decay, time_first, key, value, *state)
    scale = value.double().abs().max().item()
    tolerance = V4_TOLERANCE * scale + (HALF_ROUNDING * reference.abs() if dtype == "float16" else 0)
    excess = {
        "output": ((output.double() - reference).abs() / tolerance).max().item(),
        "num": ((num - num_ref).abs() / (V4_TOLERANCE * scale * den_ref)).max().item(),
        "den": ((den - den_ref).abs() / (V4_TOLERANCE * den_ref)).max().item(),
        "maximum": ((maximum - maximum_ref).abs() / (V4_TOLERANCE * (1 + maximum_ref.abs()))).max().item(),
    }
    return {"dtype": str(output.dtype), "shape": list(output.shape), "excess": excess}


V4_SHAPES = [(1, 1, 32), (2, 5, 64), (3, 17, 96), (1, 64, 2048), (2, 64, 2048)]


@pytest.mark.parametrize("carried", [False, True], ids=["fresh", "carried"])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", V4_SHAPES, ids=lambda s: "x".join(map(str, s)))
def test_v4_follows_the_recurrence(shape, dtype, carried):
    result = v4_excess(*shape, dtype, carried, seed=sum(shape))
    assert result["dtype"] == str(DTYPES[dtype]) and result["shape"] == list(shape)
    assert max(result["excess"].values()) <= 1.0, result["excess"]


@pytest.mark.parametrize("dtype", DTYPES)
def test_v4_first_step_of_a_fresh_state_outputs_its_value(dtype):
    time_decay, time_first, key, value, state = v4_inputs(2, 1, 64, dtype, False, seed=3)
    output, (num, den, maximum) = run_v4(time_decay, time_first, key, value, state)
    assert torch.equal(output, value)
    assert torch.equal(num, value[:, 0].float()) and torch.equal(den, torch.ones(2, 64))
    assert torch.equal(maximum, key[:, 0].float())


@pytest.mark.parametrize("dtype", DTYPES)
def test_v4_key_far_above_the_maximum_outputs_its_value(dtype):
    time_decay, _, _, value, _ = v4_inputs(1, 1, 32, dtype, False, seed=4)
    time_first = torch.zeros(32, dtype=DTYPES[dtype])
    key = torch.full((1, 1, 32), 1000.0, dtype=DTYPES[dtype])
    state = (torch.full((1, 32), 3.0), torch.full((1, 32), 2.0), torch.zeros(1, 32))
    output, (_, _, maximum) = run_v4(time_decay, time_first, key, value, state)
    assert torch.equal(output, value)
    assert torch.equal(maximum, torch.full((1, 32), 1000.0))


@pytest.mark.parametrize("dtype", DTYPES)
def test_v4_zero_decay_bonus_and_keys_give_running_means(dtype):
    steps = 9
    zeros = torch.zeros(32, dtype=DTYPES[dtype])
    value = torch.randn(1, steps, 32, generator=torch.Generator().manual_seed(5)).to(DTYPES[dtype])
    output, (num, den, _) = run_v4(zeros, zeros, torch.zeros(1, steps, 32, dtype=DTYPES[dtype]), value,
                                   fresh_state(1, 32))
    means = value.double().cumsum(dim=1) / torch.arange(1, steps + 1, dtype=torch.float64)[None, :, None]
    tolerance = V4_TOLERANCE + (HALF_ROUNDING * means.abs() if dtype == "float16" else 0)
    assert ((output.double() - means).abs() <= tolerance).all()
    assert torch.equal(den, torch.full((1, 32), float(steps)))


def test_v4_no_steps_keep_the_states_bit_for_bit():
    time_decay, time_first, _, _, state = v4_inputs(2, 0, 64, "float32", True, seed=6)
    empty = torch.zeros(2, 0, 64)
    xpu_host.clear_launch_log()
    output, states = run_v4(time_decay, time_first, empty, empty, state)
    assert output.shape == (2, 0, 64)
    assert all(torch.equal(after, before) for after, before in zip(states, state))
    assert len(rwkv_launches()) == 1


@pytest.mark.parametrize("dtype", DTYPES)
def test_v4_two_calls_continue_one_sequence(dtype):
    time_decay, time_first, key, value, state = v4_inputs(2, 11, 64, dtype, True, seed=7)
    whole, whole_state = run_v4(time_decay, time_first, key, value, state)
    first, middle_state = run_v4(time_decay, time_first, key[:, :4], value[:, :4], state)
    second, end_state = run_v4(time_decay, time_first, key[:, 4:], value[:, 4:], middle_state)
    assert torch.equal(torch.cat([first, second], dim=1), whole)
    assert all(torch.equal(a, b) for a, b in zip(end_state, whole_state))


# --- RWKV v5 ------------------------------------------------------------------------------------------------

def v5_inputs(batch, heads, steps, seed, permuted=False):
    """Decays in (0, 1), bonuses, receptances, keys and values of about 1, a random state; receptance, key
    and value as [B, H, T, 64] views of [B, T, H, 64] data when `permuted`."""
    generator = torch.Generator().manual_seed(seed)
    time_decay = torch.rand(heads, 64, generator=generator, dtype=torch.float64).float()
    time_first = random(generator, heads, 64).float()
    if permuted:
        rkv = [random(generator, batch, steps, heads, 64).float().permute(0, 2, 1, 3) for _ in range(3)]
    else:
        rkv = [random(generator, batch, heads, steps, 64).float() for _ in range(3)]
    state = random(generator, batch, heads, 64, 64).float()
    return time_decay, time_first, *rkv, state


def run_v5(time_decay, time_first, receptance, key, value, state):
    """The v5 operator on XPU tensors (views are carried over with their strides): (output, state) on the CPU."""
    def on_xpu(tensor):
        return torch.empty_strided(tensor.shape, tensor.stride(), device="xpu").copy_(tensor)
    state_xpu = xpu(state)
    output = morvex.rwkv_linear_attention_v5(xpu(time_decay), xpu(time_first), on_xpu(receptance), on_xpu(key),
                                             on_xpu(value), state_xpu)
    return output.cpu(), state_xpu.cpu()


@on_one_thread
def v5_excess(batch, heads, steps, seed=0):
    """The v5 output's shape and the largest error of output and state over (64 + 4·T) float32 roundings of
    the magnitude of their terms (at most 1 passes)."""
    inputs = v5_inputs(batch, heads, steps, seed)
    output, state = run_v5(*inputs)
    xpu_host.synchronize()
    reference, state_ref = rwkv.v5(*inputs)
    magnitude, state_magnitude = rwkv.v5_magnitude(*inputs)
    growth = (64 + 4 * steps) * FLOAT32_ROUNDING
    return {"shape": list(output.shape),
            "excess": max(((output - reference).abs() / (growth * magnitude)).max().item(),
                          ((state - state_ref).abs() / (growth * state_magnitude)).max().item())}


V5_SHAPES = [(2, 4, 5), (1, 32, 48), (3, 2, 1)]


@pytest.mark.parametrize("batch, heads, steps", V5_SHAPES)
def test_v5_follows_the_recurrence(batch, heads, steps):
    result = v5_excess(batch, heads, steps, seed=batch * heads + steps)
    assert result["shape"] == [batch, steps, heads, 64]
    assert result["excess"] <= 1.0


def test_v5_reads_permuted_views_in_place():
    inputs = v5_inputs(2, 3, 6, seed=8, permuted=True)
    copies = [tensor.contiguous() for tensor in inputs]
    assert not inputs[3].is_contiguous()
    viewed, viewed_state = run_v5(*inputs)
    copied, copied_state = run_v5(*copies)
    assert torch.equal(viewed, copied) and torch.equal(viewed_state, copied_state)


def test_v5_no_steps_keep_the_state():
    time_decay, time_first, *_, state = v5_inputs(2, 3, 0, seed=9)
    empty = torch.zeros(2, 3, 0, 64)
    # Tensors without elements may carry any strides (numpy's empty arrays have all strides 0).
    strideless = empty.as_strided(empty.shape, (0, 0, 0, 0))
    for receptance, key, value in [(empty, empty, empty), (strideless, strideless, strideless),
                                   (empty, strideless, empty)]:
        output, after = run_v5(time_decay, time_first, receptance, key, value, state)
        assert output.shape == (2, 0, 3, 64) and torch.equal(after, state)


def test_v5_one_step_from_a_zero_state():
    time_decay, time_first, receptance, key, value, _ = v5_inputs(2, 3, 1, seed=10)
    output, state = run_v5(time_decay, time_first, receptance, key, value, torch.zeros(2, 3, 64, 64))
    r, k, v, u = receptance.double()[:, :, 0], key.double()[:, :, 0], value.double()[:, :, 0], time_first.double()
    expected = (r * u * k).sum(-1, keepdim=True) * v  # [B, H, 64]: Σ_i r·u·k times v[l]
    magnitude = (r * u * k).abs().sum(-1, keepdim=True) * v.abs()
    assert ((output[:, 0].double() - expected).abs() <= 68 * FLOAT32_ROUNDING * magnitude).all()
    assert torch.equal(state, key[:, :, 0, :, None] * value[:, :, 0, None, :])


def test_v5_two_calls_continue_one_sequence():
    time_decay, time_first, receptance, key, value, state = v5_inputs(1, 2, 7, seed=11)
    whole, whole_state = run_v5(time_decay, time_first, receptance, key, value, state)
    part = lambda tensor, steps: tensor[:, :, steps].contiguous()
    first, middle = run_v5(time_decay, time_first, *(part(t, slice(0, 3)) for t in (receptance, key, value)), state)
    second, end = run_v5(time_decay, time_first, *(part(t, slice(3, None)) for t in (receptance, key, value)),
                         middle)
    assert torch.equal(torch.cat([first, second], dim=1), whole) and torch.equal(end, whole_state)


# --- Time shift ---------------------------------------------------------------------------------------------

def time_shift_inputs(batch, steps, channels, rows, dtype, seed):
    generator = torch.Generator().manual_seed(seed)
    hidden, shifted = (random(generator, batch, steps, channels).to(DTYPES[dtype]) for _ in range(2))
    mix = torch.rand(rows, 1, channels, generator=generator, dtype=torch.float64).to(DTYPES[dtype])
    return hidden, shifted, mix


def run_time_shift(hidden, shifted, mix):
    return morvex.rwkv_time_shift(xpu(hidden), xpu(shifted), xpu(mix)).cpu()


@on_one_thread
def time_shift_excess(batch, steps, channels, rows, dtype, seed=0):
    """The output's type and shape and, for float32, its largest error over two float32 roundings of the
    blend's terms against the float64 blend; for float16, whether every element is the binary16 evaluation
    (product rounded or fused)."""
    hidden, shifted, mix = time_shift_inputs(batch, steps, channels, rows, dtype, seed)
    output = run_time_shift(hidden, shifted, mix)
    xpu_host.synchronize()
    result = {"dtype": str(output.dtype), "shape": list(output.shape)}
    if dtype == "float32":
        reference = rwkv.time_shift(hidden, shifted, mix)
        terms = shifted.double().abs() + 2 * (reference - shifted.double()).abs()
        result["excess"] = ((output.double() - reference).abs() / (2 * FLOAT32_ROUNDING * terms)).max().item()
    else:
        rounded, fused = rwkv.time_shift_binary16(hidden, shifted, mix)
        result["excess"] = 0.0 if ((output.double() == rounded) | (output.double() == fused)).all() else 2.0
    return result


TIME_SHIFT_SHAPES = [(2, 5, 128, 3), (1, 1, 64, 1), (1, 33, 2048, 4)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch, steps, channels, rows", TIME_SHIFT_SHAPES)
def test_time_shift_blends(batch, steps, channels, rows, dtype):
    result = time_shift_excess(batch, steps, channels, rows, dtype, seed=steps)
    assert result["dtype"] == str(DTYPES[dtype]) and result["shape"] == [rows, batch, steps, channels]
    assert result["excess"] <= 1.0


def test_time_shift_rounds_the_half_difference_first():
    # 0.0999755859375 − 1000 rounds to −1000 in binary16, so mixing all of it in gives 0, not the hidden value.
    hidden = torch.full((1, 1, 64), 0.0999755859375, dtype=torch.float16)
    output = run_time_shift(hidden, torch.full((1, 1, 64), 1000.0, dtype=torch.float16),
                            torch.ones(1, 1, 64, dtype=torch.float16))
    assert torch.equal(output, torch.zeros(1, 1, 1, 64, dtype=torch.float16))


@pytest.mark.parametrize("dtype", DTYPES)
def test_time_shift_mix_rows_zero_half_and_one(dtype):
    hidden, shifted, _ = time_shift_inputs(2, 3, 64, 0, dtype, seed=12)
    mix = torch.tensor([0.0, 0.5, 1.0], dtype=DTYPES[dtype])[:, None, None].expand(3, 1, 64).contiguous()
    output = run_time_shift(hidden, shifted, mix)
    difference = hidden - shifted  # rounded in the element type, as the kernel forms it
    assert torch.equal(output[0], shifted)
    assert torch.equal(output[1], shifted + difference * 0.5)  # halving is exact
    assert torch.equal(output[2], shifted + difference)


def test_time_shift_without_mix_rows_launches_and_writes_nothing():
    hidden, shifted, _ = time_shift_inputs(2, 3, 64, 0, "float32", seed=13)
    xpu_host.clear_launch_log()
    assert run_time_shift(hidden, shifted, torch.zeros(0, 1, 64)).shape == (0, 2, 3, 64)
    assert len(rwkv_launches()) == 1


def test_time_shift_leaves_its_inputs():
    inputs = [xpu(t) for t in time_shift_inputs(2, 3, 128, 2, "float16", seed=15)]
    before = [t.cpu() for t in inputs]
    morvex.rwkv_time_shift(*inputs)
    assert all(torch.equal(t.cpu(), b) for t, b in zip(inputs, before))


# --- Launches -------------------------------------------------------------------------------------------------

def v4_call(dtype, batch, channels):
    time_decay, time_first, key, value, state = v4_inputs(batch, 3, channels, dtype, False, seed=16)
    return lambda: run_v4(time_decay, time_first, key, value, state)


def v5_call(batch, heads):
    inputs = v5_inputs(batch, heads, 2, seed=17)
    return lambda: run_v5(*inputs)


def time_shift_call(dtype, batch, steps, channels):
    inputs = time_shift_inputs(batch, steps, channels, 2, dtype, seed=18)
    return lambda: run_time_shift(*inputs)


V4 = "rwkv_linear_attention_kernel_v4"
V5 = "rwkv_linear_attention_kernel_v5"
TIME_SHIFT = "rwkv_time_shift_kernel"
LAUNCHES = [
    ("v4 float32", v4_call("float32", 2, 96), (V4, [2, 96], [1, 32], 16)),
    ("v4 float16", v4_call("float16", 3, 32), (V4, [3, 32], [1, 32], 16)),
    ("v4 empty batch", v4_call("float32", 0, 64), (V4, [0, 64], [1, 32], 16)),
    ("v5", v5_call(2, 3), (V5, [2, 3, 64], [1, 1, 32], 16)),
    ("time shift float32", time_shift_call("float32", 2, 3, 128), (TIME_SHIFT, [2, 3, 128], [1, 1, 64], 32)),
    ("time shift float16", time_shift_call("float16", 1, 4, 64), (TIME_SHIFT, [1, 4, 64], [1, 1, 64], 32)),
    ("time shift no steps", time_shift_call("float32", 2, 0, 64), (TIME_SHIFT, [2, 0, 64], [1, 1, 64], 32)),
]


@pytest.mark.parametrize("call, launch", [c[1:] for c in LAUNCHES], ids=[c[0] for c in LAUNCHES])
def test_each_call_is_one_recorded_launch_not_waited_for(call, launch):
    xpu_host.clear_launch_log()
    call()
    assert rwkv_launches() == [(*launch, "dpcpp_kernel", True, False)]


# --- Refusals -------------------------------------------------------------------------------------------------

def f32(*shape, dtype=torch.float32):
    return torch.zeros(*shape, dtype=dtype, device="xpu")


def f16(*shape):
    return f32(*shape, dtype=torch.float16)


def strided(*shape):
    """A non-contiguous XPU tensor of `shape` (every other element of a wider one)."""
    return f32(*shape[:-1], 2 * shape[-1])[..., ::2]


def states(batch=2, channels=32, dtype=torch.float32):
    return [torch.full((batch, channels), value, dtype=dtype, device="xpu") for value in (1.0, 2.0, -3.0)]


def v4_arguments(**changes):
    """Valid v4 arguments (B 2, T 3, C 32) with the named ones replaced."""
    arguments = dict(time_decay=f32(32), time_first=f32(32), key=f32(2, 3, 32), value=f32(2, 3, 32))
    arguments.update(zip(("num_state", "den_state", "max_state"), states()))
    arguments.update(changes)
    return arguments


def v4_with(**changes):
    arguments = v4_arguments(**changes)
    return [arguments[name] for name in ("time_decay", "time_first", "key", "value", "num_state", "den_state",
                                         "max_state")]


def v5_with(**changes):
    """Valid v5 arguments (B 2, H 4, T 5) with the named ones replaced."""
    arguments = dict(time_decay=f32(4, 64), time_first=f32(4, 64), receptance=f32(2, 4, 5, 64),
                     key=f32(2, 4, 5, 64), value=f32(2, 4, 5, 64),
                     state=torch.full((2, 4, 64, 64), 0.5, device="xpu"))
    arguments.update(changes)
    return [arguments[name] for name in ("time_decay", "time_first", "receptance", "key", "value", "state")]


def permuted(*shape):
    """An XPU view [B, H, T, 64] of contiguous [B, T, H, 64] data."""
    batch, heads, steps, size = shape
    return f32(batch, steps, heads, size).permute(0, 2, 1, 3)


def time_shift_with(**changes):
    arguments = dict(hidden=f32(2, 5, 128), shifted=f32(2, 5, 128), mix=f32(3, 1, 128))
    arguments.update(changes)
    return [arguments[name] for name in ("hidden", "shifted", "mix")]


LARGE = 2 ** 31
V4_RANK = "time_decay.dim() == 1 && time_first.dim() == 1"
V4_TYPES = "time_decay.scalar_type() == key.scalar_type() && time_first.scalar_type() == key.scalar_type()"
V5_RANK = "time_decay.dim() == 2 && time_first.dim() == 2"
V5_CONTIGUOUS = "time_decay.is_contiguous() && time_first.is_contiguous() && state.is_contiguous()"
V5_RANKS = "receptance.dim() == 4 && key.dim() == 4 && value.dim() == 4 && state.dim() == 4"
V5_HEAD = "head_dim == 64"
SHIFT_RANK = "hidden.dim() == 3 && shifted.dim() == 3 && mix.dim() == 3"
SHIFT_CHANNELS = "hidden.size(2) == shifted.size(2) && hidden.size(2) == mix.size(2)"
SHIFT_CONTIGUOUS = "hidden.is_contiguous() && shifted.is_contiguous() && mix.is_contiguous()"
SHIFT_TYPES = "hidden.scalar_type() == shifted.scalar_type() && hidden.scalar_type() == mix.scalar_type()"
# The entry tests of v5 and of the time shift, whose message is their condition as written and nothing more.
STEP_CONDITIONS = {V5_RANK, V5_RANKS, V5_CONTIGUOUS, V5_HEAD, SHIFT_RANK, SHIFT_CHANNELS, SHIFT_CONTIGUOUS,
                   SHIFT_TYPES}
UNSUPPORTED = "unsupported dtype, only fp32 and fp16 are supported"

# (case, operator, arguments, message the error starts with or holds). The operator's state tensors (v4's
# three states, v5's state) must keep their values.
REFUSALS = [
    # v4, in the order of its tests
    ("v4 rank of time_decay first", morvex.rwkv_linear_attention_v4,
     v4_with(time_decay=f32(1, 32), key=f32(3, 32), num_state=f32(2, 32, 1)), V4_RANK),
    ("v4 rank of time_first", morvex.rwkv_linear_attention_v4, v4_with(time_first=f32(32, 1)), V4_RANK),
    ("v4 rank of value", morvex.rwkv_linear_attention_v4, v4_with(value=f32(6, 32)),
     "key.dim() == 3 && value.dim() == 3"),
    ("v4 rank of the states", morvex.rwkv_linear_attention_v4, v4_with(max_state=f32(2, 32, 1)),
     "num_state.dim() == 2 && den_state.dim() == 2 && max_state.dim() == 2"),
    ("v4 float32 time_first for float16", morvex.rwkv_linear_attention_v4,
     v4_with(time_decay=f16(32), key=f16(2, 3, 32), value=f16(2, 3, 32)), V4_TYPES),
    ("v4 bfloat16", morvex.rwkv_linear_attention_v4,
     v4_with(**{name: f32(*shape, dtype=torch.bfloat16) for name, shape in
                [("time_decay", (32,)), ("time_first", (32,)), ("key", (2, 3, 32)), ("value", (2, 3, 32))]}),
     UNSUPPORTED),
    ("v4 float64", morvex.rwkv_linear_attention_v4,
     v4_with(**{name: f32(*shape, dtype=torch.float64) for name, shape in
                [("time_decay", (32,)), ("time_first", (32,)), ("key", (2, 3, 32)), ("value", (2, 3, 32))]}),
     UNSUPPORTED),
    ("v4 float16 states", morvex.rwkv_linear_attention_v4,
     v4_with(time_decay=f16(32), time_first=f16(32), key=f16(2, 3, 32), value=f16(2, 3, 32),
             **dict(zip(("num_state", "den_state", "max_state"), states(dtype=torch.float16)))),
     "expected scalar type Float but found Half"),
    ("v4 C = 48", morvex.rwkv_linear_attention_v4,
     v4_with(time_decay=f32(48), time_first=f32(48), key=f32(2, 3, 48), value=f32(2, 3, 48),
             **dict(zip(("num_state", "den_state", "max_state"), states(channels=48)))),
     "hidden_size % GS == 0"),
    ("v4 B of 2^31", morvex.rwkv_linear_attention_v4, v4_with(key=f32(LARGE, 0, 32)),
     "key.size(0) is 2147483648, above the largest size 2147483647 this operator takes"),
    # v4 added checks: what the kernel would read or write outside
    ("v4 value of another type", morvex.rwkv_linear_attention_v4, v4_with(value=f16(2, 3, 32)),
     "value must have key's element type Float, got Half"),
    ("v4 value of another shape", morvex.rwkv_linear_attention_v4, v4_with(value=f32(2, 2, 32)),
     "value must have shape [2, 3, 32] (key's shape), got [2, 2, 32]"),
    ("v4 short time_decay", morvex.rwkv_linear_attention_v4, v4_with(time_decay=f32(16)),
     "time_decay must have shape [32] ([C]), got [16]"),
    ("v4 long time_first", morvex.rwkv_linear_attention_v4, v4_with(time_first=f32(64)),
     "time_first must have shape [32] ([C]), got [64]"),
    ("v4 num_state of other channels", morvex.rwkv_linear_attention_v4, v4_with(num_state=f32(2, 16)),
     "num_state must have shape [2, 32] ([B, C]), got [2, 16]"),
    ("v4 max_state of another batch", morvex.rwkv_linear_attention_v4, v4_with(max_state=f32(3, 32)),
     "max_state must have shape [2, 32] ([B, C]), got [3, 32]"),
    ("v4 strided value", morvex.rwkv_linear_attention_v4, v4_with(value=strided(2, 3, 32)),
     "value must be contiguous"),
    ("v4 transposed den_state", morvex.rwkv_linear_attention_v4, v4_with(den_state=f32(32, 2).t()),
     "den_state must be contiguous"),
    ("v4 state in host memory", morvex.rwkv_linear_attention_v4, v4_with(den_state=torch.ones(2, 32)),
     "den_state must be a XPU tensor"),
    # v5, in the order of its tests
    ("v5 one-dimensional time_decay first", morvex.rwkv_linear_attention_v5,
     v5_with(time_decay=f32(4 * 64), state=f32(2, 4, 64)), V5_RANK),
    ("v5 rank of the state", morvex.rwkv_linear_attention_v5, v5_with(state=f32(2, 4, 4096)),
     V5_RANKS),
    ("v5 transposed state", morvex.rwkv_linear_attention_v5,
     v5_with(state=torch.full((2, 4, 64, 64), 0.5, device="xpu").transpose(2, 3)), V5_CONTIGUOUS),
    ("v5 strided time_first", morvex.rwkv_linear_attention_v5, v5_with(time_first=strided(4, 64)), V5_CONTIGUOUS),
    ("v5 heads of 32", morvex.rwkv_linear_attention_v5,
     v5_with(receptance=f32(2, 4, 5, 32), key=f32(2, 4, 5, 32), value=f32(2, 4, 5, 32)), V5_HEAD),
    ("v5 heads of 128", morvex.rwkv_linear_attention_v5, v5_with(key=f32(2, 4, 5, 128)), V5_HEAD),
    ("v5 float16 key, reported on the output", morvex.rwkv_linear_attention_v5,
     v5_with(receptance=f16(2, 4, 5, 64), key=f16(2, 4, 5, 64), value=f16(2, 4, 5, 64)),
     "expected scalar type Float but found Half"),
    ("v5 float16 state", morvex.rwkv_linear_attention_v5,
     v5_with(state=torch.full((2, 4, 64, 64), 0.5, dtype=torch.float16, device="xpu")),
     "expected scalar type Float but found Half"),
    ("v5 B of 2^31", morvex.rwkv_linear_attention_v5, v5_with(key=f32(LARGE, 4, 0, 64)),
     "key.size(0) is 2147483648, above the largest size 2147483647 this operator takes"),
    # v5 added checks
    ("v5 contiguous receptance for a permuted key", morvex.rwkv_linear_attention_v5,
     v5_with(key=permuted(2, 4, 5, 64), value=permuted(2, 4, 5, 64)),
     "receptance must have key's sizes [2, 4, 5, 64] and strides [1280, 64, 256, 1], got sizes [2, 4, 5, 64] "
     "and strides [1280, 320, 64, 1]"),
    ("v5 value of fewer steps", morvex.rwkv_linear_attention_v5, v5_with(value=f32(2, 4, 4, 64)),
     "value must have key's sizes [2, 4, 5, 64]"),
    ("v5 key with spaced channels", morvex.rwkv_linear_attention_v5,
     v5_with(**{name: f32(2, 4, 5, 128)[..., ::2] for name in ("receptance", "key", "value")}),
     "key must have a contiguous last dimension, got stride 2"),
    ("v5 state of fewer heads", morvex.rwkv_linear_attention_v5, v5_with(state=f32(2, 3, 64, 64)),
     "state must have shape [2, 4, 64, 64] ([B, H, 64, 64]), got [2, 3, 64, 64]"),
    ("v5 time_decay of 32 channels", morvex.rwkv_linear_attention_v5, v5_with(time_decay=f32(4, 32)),
     "time_decay must have shape [4, 64] ([H, 64]), got [4, 32]"),
    ("v5 time_first of more heads", morvex.rwkv_linear_attention_v5, v5_with(time_first=f32(5, 64)),
     "time_first must have shape [4, 64] ([H, 64]), got [5, 64]"),
    ("v5 state in host memory", morvex.rwkv_linear_attention_v5, v5_with(state=torch.zeros(2, 4, 64, 64)),
     "key and state must be on the same XPU device, got xpu:0 and cpu"),
    # time shift, in the order of its tests
    ("time shift two-dimensional mix", morvex.rwkv_time_shift, time_shift_with(mix=f32(3, 128)),
     SHIFT_RANK),
    ("time shift two-dimensional hidden", morvex.rwkv_time_shift, time_shift_with(hidden=f32(10, 128)),
     SHIFT_RANK),
    ("time shift channels of mix", morvex.rwkv_time_shift, time_shift_with(mix=f32(3, 1, 64)),
     SHIFT_CHANNELS),
    ("time shift strided shifted of another type", morvex.rwkv_time_shift,
     time_shift_with(shifted=f16(2, 5, 256)[..., ::2]),
     SHIFT_CONTIGUOUS),
    ("time shift float16 mix for float32", morvex.rwkv_time_shift, time_shift_with(mix=f16(3, 1, 128)),
     SHIFT_TYPES),
    ("time shift bfloat16", morvex.rwkv_time_shift,
     [f32(*shape, dtype=torch.bfloat16) for shape in [(2, 5, 128), (2, 5, 128), (3, 1, 128)]], UNSUPPORTED),
    ("time shift C = 96", morvex.rwkv_time_shift, [f32(2, 5, 96), f32(2, 5, 96), f32(3, 1, 96)],
     "hidden_size % GS == 0"),
    ("time shift T of 2^31", morvex.rwkv_time_shift, time_shift_with(hidden=f32(0, LARGE, 128)),
     "hidden.size(1) is 2147483648, above the largest size 2147483647 this operator takes"),
    # time shift added checks
    ("time shift shifted of fewer steps", morvex.rwkv_time_shift, time_shift_with(shifted=f32(2, 4, 128)),
     "shifted must have shape [2, 5, 128] (hidden's shape), got [2, 4, 128]"),
    ("time shift mix without columns", morvex.rwkv_time_shift, time_shift_with(mix=f32(3, 0, 128)),
     "mix must hold at least n·C = 384 elements, got 0"),
    ("time shift mix in host memory", morvex.rwkv_time_shift, time_shift_with(mix=torch.zeros(3, 1, 128)),
     "hidden and mix must be on the same XPU device, got xpu:0 and cpu"),
]

STATE_POSITIONS = {morvex.rwkv_linear_attention_v4: slice(4, 7), morvex.rwkv_linear_attention_v5: slice(5, 6),
                   morvex.rwkv_time_shift: slice(0, 0)}


@pytest.mark.parametrize("operator, arguments, message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refusals_launch_nothing_and_keep_the_states(operator, arguments, message):
    kept = [state.cpu() for state in arguments[STATE_POSITIONS[operator]]]
    xpu_host.clear_launch_log()
    with pytest.raises(RuntimeError) as error:
        operator(*arguments)
    first_line = str(error.value).splitlines()[0]
    assert first_line.find(message) >= 0, str(error.value)
    if message in STEP_CONDITIONS:
        assert first_line == message
    assert rwkv_launches() == []
    assert all(torch.equal(state.cpu(), before) for state, before in zip(arguments[STATE_POSITIONS[operator]], kept))


# --- Other devices and GPU kind 5 ---------------------------------------------------------------------------

DEVICE_REFUSALS = {
    "v4 max_state on device 1": (lambda: morvex.rwkv_linear_attention_v4(*v4_with(max_state=torch.zeros(
                                     2, 32, device="xpu:1"))),
                                 "key and max_state must be on the same XPU device, got xpu:0 and xpu:1"),
    "v5 value on device 1": (lambda: morvex.rwkv_linear_attention_v5(*v5_with(value=torch.zeros(
                                 2, 4, 5, 64, device="xpu:1"))),
                             "key and value must be on the same XPU device, got xpu:0 and xpu:1"),
    "time shift shifted on device 1": (lambda: morvex.rwkv_time_shift(*time_shift_with(shifted=torch.zeros(
                                           2, 5, 128, device="xpu:1"))),
                                       "hidden and shifted must be on the same XPU device, got xpu:0 and xpu:1"),
}


def refused_call(name):
    """The DEVICE_REFUSALS call named `name`, which must be refused: its message and the rwkv launches it made."""
    xpu_host.clear_launch_log()
    try:
        DEVICE_REFUSALS[name][0]()
    except RuntimeError as error:
        return [str(error).splitlines()[0], [e["file"] for e in xpu_host.launch_log() if e["file"] == "rwkv"]]
    return None


def test_tensors_on_another_device_are_refused(gpu_kind_worker):
    worker = gpu_kind_worker({"XPU_HOST_DEVICE_COUNT": "2", "XPU_HOST_CHECKED": "1"})
    assert worker.startup["imported"], worker.startup
    outcomes = worker.run({name: Call(refused_call, name) for name in DEVICE_REFUSALS})
    for name, (_, message) in DEVICE_REFUSALS.items():
        assert outcomes[name] == {"result": [message, []]}, (name, outcomes[name])


def test_accuracy_table_on_gpu_kind_5(gpu_kind_worker):
    worker = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": DEVICE_NAMES[5], "XPU_HOST_CHECKED": "1",
                              "XPU_HOST_THREADS": "4"})
    assert worker.startup["imported"], worker.startup
    cases = {f"v4 {dtype} {shape}": Call(v4_excess, *shape, dtype, True, seed=1)
             for shape in V4_SHAPES[:3] for dtype in DTYPES}
    cases.update({f"v5 {shape}": Call(v5_excess, *shape, seed=2) for shape in V5_SHAPES})
    cases.update({f"time shift {dtype} {shape}": Call(time_shift_excess, *shape, dtype, seed=3)
                  for shape in TIME_SHIFT_SHAPES[:2] for dtype in DTYPES})
    outcomes = worker.run(cases)
    for name, outcome in outcomes.items():
        assert "result" in outcome, (name, outcome)
        excess = outcome["result"]["excess"]
        assert (max(excess.values()) if isinstance(excess, dict) else excess) <= 1.0, (name, outcome)


# --- States that share memory, mixes of other than one row per output --------------------------------------

def aliased(*shape, values=1.5):
    """An XPU buffer of `shape` whose values every state update changes."""
    return torch.full(shape, values, device="xpu")


def v4_one_state_for_two():
    state = aliased(2, 32)
    return v4_with(num_state=state, den_state=state)


def v4_states_in_one_buffer():
    """den_state and max_state overlapping by a row: rows 0-1 and 1-2 of a [3, 32] buffer."""
    rows = aliased(3, 32)
    return v4_with(den_state=rows[:2], max_state=rows[1:])


def v4_state_over_the_key():
    key = aliased(2, 3, 32)
    return v4_with(key=key, max_state=key.view(-1)[:64].view(2, 32))


def v4_state_over_time_decay():
    num_state = aliased(2, 32)
    return v4_with(num_state=num_state, time_decay=num_state[1])


def v5_state_over(name, elements, shape):
    state = aliased(2, 4, 64, 64)
    return v5_with(state=state, **{name: state.view(-1)[:elements].view(shape)})


# (case, operator, build() -> arguments, message)
SHARED_AND_MIXES = [
    ("v4 num_state is den_state", morvex.rwkv_linear_attention_v4,
     v4_one_state_for_two, "num_state and den_state must not share memory"),
    ("v4 den_state and max_state overlapping by a row", morvex.rwkv_linear_attention_v4, v4_states_in_one_buffer,
     "den_state and max_state must not share memory"),
    ("v4 max_state the first elements of key", morvex.rwkv_linear_attention_v4, v4_state_over_the_key,
     "max_state and key must not share memory"),
    ("v4 time_decay a row of num_state", morvex.rwkv_linear_attention_v4, v4_state_over_time_decay,
     "num_state and time_decay must not share memory"),
    ("v5 key the first steps of the state", morvex.rwkv_linear_attention_v5,
     lambda: v5_state_over("key", 2 * 4 * 5 * 64, (2, 4, 5, 64)), "state and key must not share memory"),
    ("v5 time_first the first row of the state", morvex.rwkv_linear_attention_v5,
     lambda: v5_state_over("time_first", 4 * 64, (4, 64)), "state and time_first must not share memory"),
    ("time shift mix of two rows per output", morvex.rwkv_time_shift,
     lambda: time_shift_with(mix=aliased(3, 2, 128)),
     "mix must have shape [3, 1, 128] ([n, 1, C]), got [3, 2, 128]"),
    ("time shift mix of one output in four rows", morvex.rwkv_time_shift,
     lambda: time_shift_with(mix=aliased(1, 4, 128)),
     "mix must have shape [1, 1, 128] ([n, 1, C]), got [1, 4, 128]"),
]


@pytest.mark.parametrize("operator, build, message", [c[1:] for c in SHARED_AND_MIXES],
                         ids=[c[0] for c in SHARED_AND_MIXES])
def test_shared_states_and_mixes_of_other_rows_are_refused_unchanged(operator, build, message):
    arguments = build()
    before = [argument.cpu() for argument in arguments]
    xpu_host.clear_launch_log()
    with pytest.raises(RuntimeError) as error:
        operator(*arguments)
    assert str(error.value).splitlines()[0] == message
    assert rwkv_launches() == []
    assert all(torch.equal(argument.cpu(), kept) for argument, kept in zip(arguments, before))


def test_v4_states_as_slabs_of_one_buffer_update_in_place():
    """Three states that are slabs of one [3, B, C] buffer share no element: the results of separate states."""
    time_decay, time_first, key, value, state = v4_inputs(2, 5, 64, "float32", True, seed=16)
    output, states = run_v4(time_decay, time_first, key, value, state)
    slabs = xpu(torch.stack(state))
    sliced = morvex.rwkv_linear_attention_v4(xpu(time_decay), xpu(time_first), xpu(key), xpu(value), *slabs)
    assert torch.equal(sliced.cpu(), output)
    assert all(torch.equal(slab.cpu(), after) for slab, after in zip(slabs, states))
