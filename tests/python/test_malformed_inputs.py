"""Inputs a caller gets wrong: packed weights that are not a byte vector of whole blocks, refused by every
entry that reads one, for every format, before any kernel runs; a NaN in an activation row, which makes
that row's outputs NaN in every format, whatever path the row count takes; tensors in host memory, refused
by name; and tensors without elements, which break no layout."""
import numpy as np
import pytest
import torch

import morvex
import xpu_host
from linear_cases import forward, kind_id, random_input, run_cases
from oracle import formats as fmt
from plugins.gpu_kind_worker import Call

FORWARD_FORMATS = sorted(fmt.QTYPE, key=fmt.QTYPE.get)
DEQUANT_FORMATS = ["q4_0", "q4_1", "q8_0", "nf4", "fp8_e4m3", "fp4", "fp8_e5m2", "iq2_xxs"]
ROWS_FORMATS = ["q2_k", "q4_k"]
ROWS = 2  # weight rows of every malformed weight


def forward_new(qtype, k, weight):
    return morvex.forward_new(torch.zeros(1, k, device="xpu"), weight, qtype, 0)


def dequant(qtype, k, weight):
    return morvex.dequant(torch.zeros(1, k, device="xpu"), weight, qtype)


def dequantize_rows(qtype, k, weight):
    return morvex.dequantize_rows(torch.zeros(1, 1, dtype=torch.int64, device="xpu"), weight, qtype, k)


# (entry, the label its messages give the weight, formats it serves)
ENTRIES = [(forward_new, "weights", FORWARD_FORMATS), (dequant, "weight", DEQUANT_FORMATS),
           (dequantize_rows, "weight", ROWS_FORMATS)]


TYPE_NAMES = {torch.uint8: "Byte", torch.float32: "Float"}  # PyTorch's names of the element types


def not_a_byte_vector(label, tensor, block_bytes):
    return (f"{label} must be a contiguous one-dimensional uint8 tensor, got a {tensor.dim()}-D "
            f"{TYPE_NAMES[tensor.dtype]} tensor of shape [{', '.join(map(str, tensor.shape))}]")


def not_whole_blocks(label, tensor, block_bytes):
    return f"{label} must hold whole {block_bytes}-byte blocks, got {tensor.numel()} bytes"


# (case, make(row bytes, block bytes) -> malformed weight on the CPU, expected message(label, weight, block bytes))
WEIGHTS = [
    ("2-D [rows, row bytes]", lambda row, block: torch.zeros(ROWS, row, dtype=torch.uint8), not_a_byte_vector),
    ("2-D [bytes, 0]", lambda row, block: torch.zeros(ROWS * row, 0, dtype=torch.uint8), not_a_byte_vector),
    ("0-D", lambda row, block: torch.tensor(7, dtype=torch.uint8), not_a_byte_vector),
    ("float32 bytes", lambda row, block: torch.zeros(ROWS * row // 4, dtype=torch.float32), not_a_byte_vector),
    ("one byte short", lambda row, block: torch.zeros(ROWS * row - 1, dtype=torch.uint8), not_whole_blocks),
    ("one byte over", lambda row, block: torch.zeros(ROWS * row + 1, dtype=torch.uint8), not_whole_blocks),
    ("one block and one byte short", lambda row, block: torch.zeros(block - 1, dtype=torch.uint8), not_whole_blocks),
]

CASES = [(entry, label, name, blocks_per_row, weight)
         for entry, label, names in ENTRIES for name in names for blocks_per_row in (1, 3) for weight in WEIGHTS]


@pytest.mark.parametrize("entry, label, name, blocks_per_row, weight", CASES,
                         ids=[f"{c[0].__name__}-{c[2]}-K of {c[3]} block{'s' * (c[3] > 1)}-{c[4][0]}" for c in CASES])
def test_malformed_weights_are_refused_before_any_launch(entry, label, name, blocks_per_row, weight):
    qtype = fmt.QTYPE[name]
    k = blocks_per_row * fmt.BLOCK_ELEMS[qtype]
    block_bytes = fmt.BLOCK_BYTES[qtype]
    _, make, message = weight
    packed = make(blocks_per_row * block_bytes, block_bytes).to("xpu")
    xpu_host.synchronize()
    xpu_host.clear_launch_log()
    with pytest.raises(RuntimeError) as error:
        entry(qtype, k, packed)
    assert str(error.value).splitlines()[0] == message(label, packed, block_bytes)
    assert xpu_host.launch_log() == []


# ---------------------------------------------------------------- NaN in an activation row

def nan_rows(name, rows, dtype, n=8, k=512, column=37):
    """forward_new with a NaN at `column` of input row 0: [every output of row 0 is NaN, every other output
    is finite]."""
    weight = fmt.random_weight(name, n, k, seed=n)
    x = random_input(rows, k, dtype, seed=rows)
    x[0, column] = float("nan")
    out, _ = forward(x, weight, fmt.QTYPE[name])
    return [bool(out[0].isnan().all()), bool(out[1:].isfinite().all())]


@pytest.mark.parametrize("kind", [0, 5], ids=kind_id)
@pytest.mark.parametrize("dtype", ["float32", "float16"])
def test_nan_in_a_row_gives_nan_outputs_in_every_format(kind_worker, kind, dtype):
    # One row runs the GEMV kernels (the q8_1 formats quantise the row first), five the few-row kernels,
    # twenty-four the dequantisers and at::linear.
    cases = {f"{name} {rows}": Call(nan_rows, name, rows, dtype)
             for name in FORWARD_FORMATS for rows in (1, 5, 24)}
    results = run_cases(kind_worker(kind), cases)
    assert {case: result for case, result in results.items() if result != [True, True]} == {}


# ---------------------------------------------------------------- tensors in host memory

def host(*shape, dtype=torch.float32):
    return torch.zeros(*shape, dtype=dtype)


# (case, call with every tensor in host memory, first line of the message)
HOST_TENSORS = [
    ("rms_norm float32", lambda: morvex.rms_norm(host(64), host(2, 64), 1e-6), "input must be a XPU tensor"),
    ("rms_norm float16", lambda: morvex.rms_norm(host(64, dtype=torch.float16), host(2, 64, dtype=torch.float16),
                                                 1e-6), "input must be a XPU tensor"),
    ("rms_norm bfloat16", lambda: morvex.rms_norm(host(64, dtype=torch.bfloat16),
                                                  host(2, 64, dtype=torch.bfloat16), 1e-6),
     "input must be a XPU tensor"),
    ("rwkv_linear_attention_v5", lambda: morvex.rwkv_linear_attention_v5(
        host(4, 64), host(4, 64), host(2, 4, 5, 64), host(2, 4, 5, 64), host(2, 4, 5, 64), host(2, 4, 64, 64)),
     "key must be a XPU tensor"),
    ("rwkv_time_shift float32", lambda: morvex.rwkv_time_shift(host(2, 5, 128), host(2, 5, 128), host(3, 1, 128)),
     "hidden must be a XPU tensor"),
    ("rwkv_time_shift float16", lambda: morvex.rwkv_time_shift(*(host(*shape, dtype=torch.float16) for shape in
                                                                 [(2, 5, 128), (2, 5, 128), (3, 1, 128)])),
     "hidden must be a XPU tensor"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in HOST_TENSORS], ids=[c[0] for c in HOST_TENSORS])
def test_host_tensors_are_refused_by_name(call, message):
    xpu_host.clear_launch_log()
    with pytest.raises(RuntimeError) as error:
        call()
    assert str(error.value).splitlines()[0] == message
    assert xpu_host.launch_log() == []


# ---------------------------------------------------------------- tensors without elements
# torch.from_numpy gives an array without elements zero strides, and torch calls the tensor contiguous: it
# breaks no layout, so the entries that check layouts take it. A fused projection's cache is the exception:
# the call writes position 0 of its one-position-longer view, which has elements, so its strides still count.

def empty(*shape, dtype=np.float32):
    tensor = torch.from_numpy(np.empty(shape, dtype)).to("xpu")
    assert tensor.numel() == 0 and set(tensor.stride()) == {0}
    return tensor


def positions():
    return empty(1, 0, dtype=np.int64)


INV_FREQ = 1.0 / 10000.0 ** (torch.arange(0, 128, 2).float() / 128)

# (case, call, the outputs it returns or writes)
EMPTY_CALLS = [
    ("rotary_half_inplaced", lambda q, k: morvex.rotary_half_inplaced(INV_FREQ.to("xpu"), positions(), q, k)),
    ("rotary_two_inplaced", lambda q, k: morvex.rotary_two_inplaced(INV_FREQ.to("xpu"), positions(), q, k)),
    ("apply_rotary_embedding_half_q_and_k", lambda q, k: morvex.apply_rotary_embedding_half_q_and_k(
        q, k, positions(), empty(1, 32, 0, 128), empty(1, 8, 0, 128), 10000.0)),
    ("apply_rotary_embedding_half_q_or_k", lambda q, k: morvex.apply_rotary_embedding_half_q_or_k(
        q, positions(), empty(1, 32, 0, 128), False)),
    ("apply_rotary_embedding_half_q_and_k_cache_freq",
     lambda q, k: morvex.apply_rotary_embedding_half_q_and_k_cache_freq(
         q, k, empty(1, 1, 0, 128), empty(1, 1, 0, 128), empty(1, 32, 0, 128), empty(1, 8, 0, 128))),
    ("quantize_key_value", lambda q, k: morvex.quantize_key_value(
        k, empty(1, 8, 0, 128), empty(1, 8, 0, 128, dtype=np.uint8), empty(1, 8, 0, 128, dtype=np.uint8))),
    ("dequantize_key_value", lambda q, k: morvex.dequantize_key_value(
        empty(1, 8, 0, 128, dtype=np.uint8), empty(1, 8, 0, 128, dtype=np.uint8), k, empty(1, 8, 0, 128))),
]


@pytest.mark.parametrize("call", [c[1] for c in EMPTY_CALLS], ids=[c[0] for c in EMPTY_CALLS])
def test_tensors_without_elements_break_no_layout(call):
    """No token: query [1, 32, 0, 128] and key [1, 8, 0, 128] (and the other operands) with zero strides."""
    query, key = empty(1, 32, 0, 128), empty(1, 8, 0, 128)
    xpu_host.synchronize()
    results = call(query, key)
    xpu_host.synchronize()
    for result in results if isinstance(results, (list, tuple)) else [] if results is None else [results]:
        assert result.numel() == 0


@pytest.mark.parametrize("cache", ["from_numpy", "expanded"])
def test_an_empty_cache_keeps_the_layout_of_the_view_written(cache):
    """forward_qkv at kv_seq_len 0 into caches of no positions writes through their longer view: caches with
    zero strides are refused (one without storage by torch as the view is formed, one expanded from an element
    by its layout), and the element an expanded cache stands on is left as it was."""
    weight = fmt.random_weight("q4_0", 64, 64, seed=1).to("xpu")
    source = torch.full((1,), 5.0, device="xpu")
    caches = [empty(1, 1, 0, 64) if cache == "from_numpy" else source.expand(1, 1, 0, 64) for _ in range(2)]
    with pytest.raises(RuntimeError):
        morvex.forward_qkv(torch.ones(1, 64, device="xpu"), weight, weight, weight,
                           torch.zeros(1, 1, dtype=torch.int64, device="xpu"), *caches, 2, 2, 0, 64, 10000.0)
    xpu_host.synchronize()
    assert source.item() == 5.0
