"""Memory running out is a MemoryError, never an abort, wherever it happens in a call: its first line is the text of
what failed (the XPU allocator's, the CPU allocator's, "std::bad_alloc", the host runtime's), the next names what
the allocation was for and the arguments its size comes from. Each case runs in a worker process under a limit on
its address space a little above what it holds; the worker must go on answering after it."""
from typing import Callable, NamedTuple

import pytest
import torch

import morvex
import xpu_host
from entry_checks.calls import BF16, F16, F32, I64, OPERATORS, U8, X, call, z
from linear_cases import with_environment
from memory_limits import MIB, SETTINGS, under_limit
from plugins.gpu_kind_worker import Call


# ---------------------------------------------------------------- the failures' first lines

def xpu_refusal(bytes):
    return f"XPU out of memory: cannot allocate {bytes} bytes on xpu:0"


def host_refusal(bytes):
    return (f"[enforce fail at alloc_cpu.cpp:75] err == 0. DefaultCPUAllocator: can't allocate memory: you tried to "
            f"allocate {bytes} bytes. Error code 12 (Cannot allocate memory)")


# ---------------------------------------------------------------- get_moe_indexes' lists

def moe_indexes_under_limit(n, headroom_mib):
    """get_moe_indexes of n experts under the limit: the exception and its lines, then the result of a small call
    made after the limit is lifted."""
    selected = torch.zeros(2, 2, dtype=torch.int32)
    error, lines = under_limit(headroom_mib, lambda: morvex.get_moe_indexes(selected, n))
    return {"error": error, "lines": lines, "after": morvex.get_moe_indexes(selected, 2)}


# (case, n, headroom): 10^7 experts hold two lists of 10^7 empty vectors (480 MB) in C++, and about three times
# that as Python lists.
CASES = [
    ("the Python lists", 10**7, 900),
    ("the C++ lists", 10**7, 300),
]


@pytest.mark.parametrize("n, headroom_mib", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_lists_beyond_the_memory_are_a_memory_error_naming_n(n, headroom_mib, gpu_kind_worker):
    answer = gpu_kind_worker(SETTINGS).run({"case": Call(moe_indexes_under_limit, n, headroom_mib)})["case"]
    assert "result" in answer, answer
    assert answer["result"] == {
        "error": "MemoryError",
        "lines": ["std::bad_alloc",
                  f"get_moe_indexes' result, two lists of n ({n}) lists, is more than the host can hold"],
        "after": [[[0, 1, 0, 1], []], [[0, 0, 1, 1], []]],
    }


# ---------------------------------------------------------------- every operator's allocations

K = 4096  # in-features of the linear cases: a q4_0 row of them is 64 blocks of 34 bytes
Q4_0_ROW = K // 64 * 34


def misaligned(size):
    """`size` bytes whose data starts one byte past the allocator's boundary: the kernels read them from a copy."""
    return z(size + 64, dtype=U8)[1:size + 1]


def transposed(*shape, dtype=F32):
    """A tensor of `shape` whose last two dimensions are swapped in memory: no kernel reads it as it stands."""
    return z(*shape[:-2], shape[-1], shape[-2], dtype=dtype).transpose(-1, -2)


class Case(NamedTuple):
    operator: str
    changes: Callable  # () -> the arguments that replace those of the operator's valid call
    headroom_mib: int
    environment: dict = {}


def on_xpu(bytes):
    return f"({bytes} bytes), is more than xpu:0 can hold"


# The widened operands of forward_new's 16-bit product: input [128, K], the expanded weight [2048, K] and the
# product [128, 2048], each a region of whole 16-float lines, float32.
WIDENED = (128 * K + 2048 * K + 128 * 2048) * 4
# (case, Case, the first line, the second): each call's large allocation of 32 MiB or so, made with 16 MiB of room
# (more where an allocation of that size comes first and must succeed); float32 unless said otherwise.
MEMORY_CASES = [
    ("forward_new, one row: the aligned copy of weight",
     Case("forward_new", lambda: dict(input=z(1, K), weight=misaligned(16384 * Q4_0_ROW)), 16),
     xpu_refusal(16384 * Q4_0_ROW),
     f"forward_new's aligned copy of weight, weight's {16384 * Q4_0_ROW} Byte values {on_xpu(16384 * Q4_0_ROW)}"),
    ("forward_new, many rows: the expanded weight",
     Case("forward_new", lambda: dict(input=z(128, K), weight=z(2048 * Q4_0_ROW, dtype=U8)), 16),
     xpu_refusal(2048 * K * 4),
     f"forward_new's expanded weight, weight's 2048 rows by input.size(1) ({K}) Float values {on_xpu(2048 * K * 4)}"),
    ("forward_new, many float16 rows: at::linear's float copies on the host",
     Case("forward_new", lambda: dict(input=z(128, K, dtype=F16), weight=z(2048 * Q4_0_ROW, dtype=U8)), 24),
     host_refusal(WIDENED),
     f"forward_new's float copies of input, the expanded weight and its product for at::linear, {128 * K} + "
     f"{2048 * K} + {128 * 2048} Float values ({WIDENED} bytes), is more than the host can hold"),
    ("forward_new, many rows in tiles: a tile",
     Case("forward_new", lambda: dict(input=z(128, K), weight=z(4096 * Q4_0_ROW, dtype=U8), tiling_hint=1024), 16,
          {"KOTA_LLM_LOW_MEM": "1", "TILE_THRESHOLD": "0", "TILE_SIZE": "2048"}),
     xpu_refusal(2048 * K * 4),
     f"forward_new's tile of weight, TILE_SIZE (2048) rows by input.size(1) ({K}) Float values "
     f"{on_xpu(2048 * K * 4)}"),
    ("batch_forward: the output",
     Case("batch_forward", lambda: dict(x=z(64, 256), weight=z(131072 * 4 * 34, dtype=U8), batch=64,
                                        output_size=131072), 16),
     xpu_refusal(64 * 131072 * 4),
     f"batch_forward's output, batch (64) by output_size (131072) Float values {on_xpu(64 * 131072 * 4)}"),
    ("dequant: the output",
     Case("dequant", lambda: dict(input=z(1, K), weight=z(2048 * Q4_0_ROW, dtype=U8)), 16),
     xpu_refusal(2048 * K * 4),
     f"dequant's output, weight's 2048 rows by input.size(1) ({K}) Float values {on_xpu(2048 * K * 4)}"),
    ("dequantize_rows: the output",
     Case("dequantize_rows", lambda: dict(input=z(8192, 4, dtype=I64), weight=z(144, dtype=U8)), 16),
     xpu_refusal(8192 * 4 * 256 * 4),
     "dequantize_rows' output, input.size(0) (8192) by input.size(1) (4) by state_size (256) Float values "
     f"{on_xpu(8192 * 4 * 256 * 4)}"),
    ("dequantize_rows: the host copy of the row numbers",
     Case("dequantize_rows", lambda: dict(input=z(4 * MIB, 1, dtype=I64), weight=z(144, dtype=U8)), 16),
     host_refusal(32 * MIB),
     f"dequantize_rows' copy of input on the host, input's shape [{4 * MIB}, 1] of Long values ({32 * MIB} bytes), "
     "is more than the host can hold"),
    ("forward_qkv: the aligned copy of weight_q",
     Case("forward_qkv", lambda: dict(input=z(1, K), weight_q=misaligned(16384 * Q4_0_ROW),
                                      weight_k=z(128 * Q4_0_ROW, dtype=U8), weight_v=z(128 * Q4_0_ROW, dtype=U8),
                                      head_size=128), 16),
     xpu_refusal(16384 * Q4_0_ROW),
     f"forward_qkv's aligned copy of weight_q, weight_q's {16384 * Q4_0_ROW} Byte values {on_xpu(16384 * Q4_0_ROW)}"),
    ("forward_qkv_bias: the aligned copy of weight_v",
     Case("forward_qkv_bias", lambda: dict(input=z(1, K), weight_q=z(128 * Q4_0_ROW, dtype=U8),
                                           weight_k=z(128 * Q4_0_ROW, dtype=U8), weight_v=misaligned(16384 * Q4_0_ROW),
                                           head_size=128), 16),
     xpu_refusal(16384 * Q4_0_ROW),
     f"forward_qkv_bias' aligned copy of weight_v, weight_v's {16384 * Q4_0_ROW} Byte values "
     f"{on_xpu(16384 * Q4_0_ROW)}"),
    ("forward_qk: the aligned copy of weight_k",
     Case("forward_qk", lambda: dict(input=z(1, K), weight_q=z(128 * 1056, dtype=U8), weight_k=misaligned(32768 * 1056),
                                     head_size=128), 16),
     xpu_refusal(32768 * 1056),
     f"forward_qk's aligned copy of weight_k, weight_k's {32768 * 1056} Byte values {on_xpu(32768 * 1056)}"),
    ("mlp_forward_xpu: the aligned copy of w_up",
     Case("mlp_forward_xpu", lambda: dict(x=z(1, K), w_gate=z(16384 * Q4_0_ROW, dtype=U8),
                                          w_up=misaligned(16384 * Q4_0_ROW), state_size=K, output_size=16384), 16),
     xpu_refusal(16384 * Q4_0_ROW),
     f"mlp_forward_xpu's aligned copy of w_up, w_up's {16384 * Q4_0_ROW} Byte values {on_xpu(16384 * Q4_0_ROW)}"),
    ("sdp: the output",
     Case("sdp", lambda: dict(query=z(1, 8, 8192, 128), key=z(1, 8, 16, 128), value=z(1, 8, 16, 128), mask=None), 16),
     xpu_refusal(32 * MIB), f"sdp's output, query's shape [1, 8, 8192, 128] of Float values {on_xpu(32 * MIB)}"),
    ("sdp: the contiguous copy of a one-head mask over the heads",
     Case("sdp", lambda: dict(query=z(1, 8, 1024, 64), key=z(1, 8, 1024, 64), value=z(1, 8, 1024, 64),
                              mask=transposed(1, 1, 1024, 1024)), 16),
     xpu_refusal(32 * MIB),
     "sdp's contiguous copy of mask, mask's shape [1, 8, 1024, 1024] (its one head over query's heads) of Float "
     f"values {on_xpu(32 * MIB)}"),
    # Four key and value heads for the query's eight: the copy of value is half the output, which comes first.
    ("sdp_causal: the contiguous copy of value",
     Case("sdp_causal", lambda: dict(query=z(1, 8, 4096, 128), key=z(1, 4, 4096, 128),
                                     value=transposed(1, 4, 4096, 128)), 20),
     xpu_refusal(8 * MIB),
     f"sdp_causal's contiguous copy of value, value's shape [1, 4, 4096, 128] of Float values {on_xpu(8 * MIB)}"),
    ("sdp_fp8_causal: the output",
     Case("sdp_fp8_causal", lambda: dict(query=z(1, 8, 8192, 128), key=z(1, 8, 8192, 128, dtype=U8),
                                         value=z(1, 8, 8192, 128, dtype=U8)), 16),
     xpu_refusal(32 * MIB),
     f"sdp_fp8_causal's output, query's shape [1, 8, 8192, 128] of Float values {on_xpu(32 * MIB)}"),
    ("quantize_key_value: the contiguous copy of key",
     Case("quantize_key_value", lambda: dict(key=transposed(1, 8, 8192, 128), value=z(1, 8, 8192, 128),
                                             key_output=z(1, 8, 8192, 128, dtype=U8),
                                             value_output=z(1, 8, 8192, 128, dtype=U8)), 16),
     xpu_refusal(32 * MIB),
     f"quantize_key_value's contiguous copy of key, key's shape [1, 8, 8192, 128] of Float values {on_xpu(32 * MIB)}"),
    ("query_key_fp8_matmul: the contiguous copy of key",
     Case("query_key_fp8_matmul", lambda: dict(query=z(1, 8, 1, 128), key=transposed(1, 8, 32768, 128, dtype=U8)), 16),
     xpu_refusal(32 * MIB),
     "query_key_fp8_matmul's contiguous copy of key, key's shape [1, 8, 32768, 128] of Byte values "
     f"{on_xpu(32 * MIB)}"),
    ("attn_value_fp8_matmul: the contiguous copy of value",
     Case("attn_value_fp8_matmul", lambda: dict(attn=z(1, 8, 1, 32768), value=transposed(1, 8, 32768, 128, dtype=U8)),
          16),
     xpu_refusal(32 * MIB),
     "attn_value_fp8_matmul's contiguous copy of value, value's shape [1, 8, 32768, 128] of Byte values "
     f"{on_xpu(32 * MIB)}"),
    ("apply_rotary_embedding_half_q_and_k: key_out resized",
     Case("apply_rotary_embedding_half_q_and_k",
          lambda: dict(query=z(1, 2, 4096, 128), key=z(1, 16, 4096, 128), position_ids=z(1, 4096, dtype=I64),
                       query_out=z(1, 2, 4096, 128), key_out=z(1, 1, 1, 128)), 16),
     xpu_refusal(32 * MIB),
     "apply_rotary_embedding_half_q_and_k's key_out resized to key's shape, key's shape [1, 16, 4096, 128] of Float "
     f"values {on_xpu(32 * MIB)}"),
    ("apply_rotary_embedding_half_q_or_k: out resized",
     Case("apply_rotary_embedding_half_q_or_k",
          lambda: dict(x=z(1, 16, 4096, 128), position_ids=z(1, 4096, dtype=I64), out=z(1, 1, 1, 128)), 16),
     xpu_refusal(32 * MIB),
     "apply_rotary_embedding_half_q_or_k's out resized to x's shape, x's shape [1, 16, 4096, 128] of Float values "
     f"{on_xpu(32 * MIB)}"),
    ("apply_rotary_embedding_half_q_and_k_cache_freq: query_out resized",
     Case("apply_rotary_embedding_half_q_and_k_cache_freq",
          lambda: dict(query=z(1, 16, 4096, 128), key=z(1, 1, 4096, 128), sin_cache=z(1, 1, 4096, 128),
                       cos_cache=z(1, 1, 4096, 128), query_out=z(1, 1, 1, 128), key_out=z(1, 1, 4096, 128)), 16),
     xpu_refusal(32 * MIB),
     "apply_rotary_embedding_half_q_and_k_cache_freq's query_out resized to query's shape, query's shape "
     f"[1, 16, 4096, 128] of Float values {on_xpu(32 * MIB)}"),
    ("fused_layer_norm: the output",
     Case("fused_layer_norm", lambda: dict(input=z(8192, 1024), normalized_shape=(1024,), weight=z(1024),
                                           bias=z(1024)), 16),
     xpu_refusal(32 * MIB),
     f"fused_layer_norm's output, input's shape [8192, 1024] of Float values {on_xpu(32 * MIB)}"),
    # The contiguous copy of input fails, after the output of as many bytes: the line names the first of the two.
    ("fused_rms_norm: a contiguous copy of input as large as the output",
     Case("fused_rms_norm", lambda: dict(input=transposed(8192, 1024), normalized_shape=(1024,), weight=z(1024),
                                         bias=None), 48),
     xpu_refusal(32 * MIB), f"fused_rms_norm's output, input's shape [8192, 1024] of Float values {on_xpu(32 * MIB)}"),
    ("rms_norm, bfloat16: the float copy of input",
     Case("rms_norm", lambda: dict(weight=z(2048, dtype=BF16), input=z(8192, 2048, dtype=BF16)), 16),
     xpu_refusal(64 * MIB),
     f"rms_norm's float copy of input, input's shape [8192, 2048] of Float values {on_xpu(64 * MIB)}"),
    ("rwkv_linear_attention_v4: the output",
     Case("rwkv_linear_attention_v4",
          lambda: dict(time_decay=z(1024), time_first=z(1024), key=z(8, 1024, 1024), value=z(8, 1024, 1024),
                       num_state=z(8, 1024), den_state=z(8, 1024), max_state=z(8, 1024)), 16),
     xpu_refusal(32 * MIB),
     f"rwkv_linear_attention_v4's output, key's shape [8, 1024, 1024] of Float values {on_xpu(32 * MIB)}"),
    ("rwkv_linear_attention_v5: the output",
     Case("rwkv_linear_attention_v5", lambda: v5_arguments(z(1, 16, 8192, 64)), 16),
     xpu_refusal(32 * MIB),
     "rwkv_linear_attention_v5's output, key.size(0) (1) by key.size(2) (8192) by key.size(1) (16) by key.size(3) "
     f"(64) Float values {on_xpu(32 * MIB)}"),
    ("rwkv_time_shift: the output",
     Case("rwkv_time_shift", lambda: time_shift_arguments(z(4, 1024, 1024)), 16),
     xpu_refusal(32 * MIB),
     f"rwkv_time_shift's output, mix.size(0) (2) by hidden's shape [4, 1024, 1024] Float values {on_xpu(32 * MIB)}"),
]


def v5_arguments(key):
    """rwkv_linear_attention_v5's arguments with one tensor as receptance, key and value."""
    heads = key.size(1)
    return dict(time_decay=z(heads, 64), time_first=z(heads, 64), receptance=key, key=key, value=key,
                state=z(key.size(0), heads, 64, 64))


def time_shift_arguments(hidden):
    """rwkv_time_shift's arguments with hidden as shifted too, and two mixes."""
    return dict(hidden=hidden, shifted=hidden, mix=z(2, 1, hidden.size(2)))


def memory_case_under_limit(case_name):
    """The case's call under its limit, after a valid call of its operator has started the runtime's threads: the
    exception's type and lines, whether the arguments the call writes kept their shapes and values, and whether a
    valid call made after the limit is lifted returns."""
    case = dict((c[0], c[1]) for c in MEMORY_CASES)[case_name]
    make, written = OPERATORS[case.operator]
    call(case.operator, make())
    arguments = dict(make(), **case.changes())
    kept = {name: arguments[name].clone() for name in written}
    xpu_host.synchronize()
    xpu_host.empty_cache()  # a freed block of the size class would serve the allocation within the limit
    error, lines = under_limit(case.headroom_mib, lambda: with_environment(case.environment,
                                                                           lambda: call(case.operator, arguments)))
    xpu_host.synchronize()
    unchanged = all(arguments[name].shape == kept[name].shape and torch.equal(arguments[name], kept[name])
                    for name in written)
    call(case.operator, make())
    return {"error": error, "lines": lines, "unchanged": unchanged, "after": True}


@pytest.mark.parametrize("checked", ["2", "0"], ids=["checked", "unchecked"])
@pytest.mark.parametrize("name, first, second", [(c[0], c[2], c[3]) for c in MEMORY_CASES],
                         ids=[c[0] for c in MEMORY_CASES])
def test_an_allocation_beyond_the_memory_is_a_memory_error_naming_it(name, first, second, checked, gpu_kind_worker):
    worker = gpu_kind_worker(dict(SETTINGS, XPU_HOST_CHECKED=checked))
    answer = worker.run({"case": Call(memory_case_under_limit, name)})["case"]
    assert answer.get("result") == {"error": "MemoryError", "lines": [first, second], "unchanged": True,
                                    "after": True}, answer


# ---------------------------------------------------------------- the host runtime's own memory

def fiber_stacks_under_limit(headroom_mib):
    """sdp on fibers under the limit, in a worker whose runtime has mapped no fiber stack yet, then after it."""
    arguments = OPERATORS["sdp"][0]()
    error, lines = under_limit(headroom_mib, lambda: call("sdp", arguments))
    call("sdp", arguments)
    return {"error": error, "lines": lines, "after": True}


def test_fiber_stacks_the_host_cannot_map_are_a_memory_error(gpu_kind_worker):
    # Work-items on fibers of 1 GiB stacks: the first stack is beyond the limit.
    settings = dict(SETTINGS, XPU_HOST_WORK_GROUP_LOOPS="0", XPU_HOST_STACK_KB="1048576")
    answer = gpu_kind_worker(settings).run({"case": Call(fiber_stacks_under_limit, 64)})["case"]
    assert answer.get("result") == {
        "error": "MemoryError",
        "lines": ["Cannot map a work-item fiber stack: the system refused the mapping (Cannot allocate memory). The 2 "
                  "worker threads (XPU_HOST_THREADS) hold 0 stacks of 1048576 KiB (XPU_HOST_STACK_KB), one per "
                  "work-item of the work-groups they run by work-item; run with fewer threads or smaller stacks.",
                  "sdp's kernel needs fiber stacks of XPU_HOST_STACK_KB, one per work-item of a work-group it runs "
                  "by work-item, for each of the XPU_HOST_THREADS workers: the host could not map them"],
        "after": True}, answer


# ---------------------------------------------------------------- PyTorch's operators on XPU tensors

def torch_operator_under_limit(name):
    """A PyTorch operator on XPU tensors under a limit of 16 MiB above what the process holds: the type of the
    exception it raises and its first line."""
    a = z(8 * MIB)
    positive = a > 0
    operators = {"empty": lambda: torch.empty(16 * MIB, device=X),
                 "where": lambda: torch.where(positive, a, a),
                 "topk": lambda: a.topk(3)}
    xpu_host.empty_cache()
    error, lines = under_limit(16, operators[name])
    return {"error": error, "first": lines[:1]}


# (operator, its first line): the XPU allocator's refusal, of an XPU factory and of the CPU fallback's kernel, whose
# allocations through the CPU allocator are XPU memory, and a kernel whose own allocation fails (topk's of every
# element's value and index): memory the backend takes from the host for an XPU operator is the device's.
TORCH_CASES = [
    ("empty", xpu_refusal(64 * MIB)),
    ("where", xpu_refusal(32 * MIB)),
    ("topk", "std::bad_alloc"),
]


@pytest.mark.parametrize("checked", ["2", "0"], ids=["checked", "unchecked"])
@pytest.mark.parametrize("name, first", TORCH_CASES, ids=[c[0] for c in TORCH_CASES])
def test_the_device_running_out_is_pytorchs_out_of_memory_error(name, first, checked, gpu_kind_worker):
    answer = gpu_kind_worker(dict(SETTINGS, XPU_HOST_CHECKED=checked)).run(
        {"case": Call(torch_operator_under_limit, name)})["case"]
    assert answer.get("result") == {"error": "OutOfMemoryError", "first": [first]}, answer
