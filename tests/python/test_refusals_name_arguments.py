"""Refusals name their argument. Every operator's tensor arguments, one at a time, with a number of dimensions
the operator does not take and with each element type it does not take: the refusal names the argument on its
first or second line; where the operator's own check gives the text (a condition, PyTorch's error for a missing
dimension, its typed access, its dispatch, "unsupported dtype, ..."), that text is the first line, unchanged,
with its exception type; no refusal is PyTorch's bare "Expected ... to be true"; and neither the tensors the call
writes nor any kernel launch are touched. ADDED_CHECKS holds whole refusals: the operators' own texts with the
lines they gain."""
import re

import pytest
import torch

import morvex
import xpu_host

from entry_checks.calls import (BARE, BF16, BOOL, F16, F32, F64, I32, I64, OPERATORS, U8, X, cache, call,
                                called, z)
from linear_cases import with_environment

DTYPES = [F64, F32, F16, BF16, I32, I64, U8, BOOL]
FLOATING = {F64, F32, F16, BF16}
NAMES = {F64: "Double", F32: "Float", F16: "Half", BF16: "BFloat16", I32: "Int", I64: "Long", U8: "Byte",
         BOOL: "Bool"}
UNSUPPORTED = "unsupported dtype, only fp32 and fp16 are supported"


# ---- what each argument takes, and the texts the operators' own checks give --------------------------------
# The refusal a case must give: None when the operator's own check has no text of its own for it (the refusal
# is one this system adds), else a test of its exception type and first line.

def text(message, kind="RuntimeError"):
    return lambda error_type, line: error_type == kind and line == message


def typed(expected):
    """PyTorch's typed access, for a tensor of element type `found`."""
    return lambda found: text(f"expected scalar type {expected} but found {NAMES[found]}")


def dispatch(name):
    return lambda found: text(f'"{name}" not implemented for \'{NAMES[found]}\'')


def unsupported(found):
    return text(UNSUPPORTED)


def dimension_error(tensor, d):
    try:
        tensor.size(d)
    except IndexError as error:
        return str(error)
    return None


def missing_dimension(tensor):
    """PyTorch's error for a dimension the tensor lacks, whichever dimension is read first."""
    errors = {dimension_error(tensor, d) for d in range(tensor.dim(), 8)}
    return lambda error_type, line: error_type == "IndexError" and line in errors


def condition(message):
    return lambda tensor: text(message)


def dimension_or_condition(*messages):
    """PyTorch's error for a missing dimension, or one of the conditions that compare sizes, whichever the
    operator meets first."""
    def rule(tensor):
        dimension = missing_dimension(tensor)
        return lambda error_type, line: dimension(error_type, line) or (error_type == "RuntimeError" and
                                                                         line in messages)
    return rule


def added(_):
    return None


class Argument:
    """ranks: the numbers of dimensions the argument takes (None: any); dtypes: the element types it takes
    (a set, or the name of the argument whose type it must have); fewer, more: the first line for a tensor of
    fewer or more dimensions than it takes; wrong_type: the first line for an element type it does not take."""

    def __init__(self, ranks, dtypes, fewer=missing_dimension, more=added, wrong_type=None):
        self.ranks, self.dtypes = ranks, dtypes
        self.fewer, self.more, self.wrong_type = fewer, more, wrong_type or (lambda found: None)


def packed(fewer=added, wrong_type=None):
    return Argument({1}, {U8}, fewer=fewer, more=added, wrong_type=wrong_type)


QKV_INPUT = Argument({2}, FLOATING, wrong_type=dispatch("qlinear_xpu_kernel_q4_0_2x16_qkv"))
QKV_WEIGHT = packed(fewer=missing_dimension, wrong_type=typed("Byte"))
QKV_CACHE = Argument({4}, "input", wrong_type=typed("Float"))
POSITIONS = Argument(None, {I64}, wrong_type=typed("Long"))
ROTATED = Argument({4}, FLOATING, fewer=condition("The dimensions of all tensor should be 4"),
                   more=condition("The dimensions of all tensor should be 4"),
                   wrong_type=dispatch("apply_rotary_embedding"))
ROTATED_OUT = Argument({4}, "x", fewer=condition("The dimensions of all tensor should be 4"),
                       more=condition("The dimensions of all tensor should be 4"))
EQUAL_RANKS = condition("The dimensions of all tensor should be equal")
CACHE_FREQ = Argument({4}, "query", fewer=EQUAL_RANKS, more=EQUAL_RANKS)
# The size conditions of the attention, cache and fp8 matmul operators, which a tensor of three dimensions may
# fail before its missing dimension is read.
SIZE_CONDITIONS = dimension_or_condition(
    "input_size == context_length", "query.size(0) == key.size(0) && key.size(0) == value.size(0)",
    "query.size(3) == key.size(3) && key.size(3) == value.size(3)",
    "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)", "key.size(2) == value.size(2)",
    "mask->size(0) == bsz", "mask->size(1) == num_heads || mask->size(1) == 1", "mask->size(2) == input_size",
    "mask->size(3) == context_length", "query.size(0) == key.size(0)", "query.size(3) == key.size(3)",
    "attn.size(0) == value.size(0)", "attn.size(3) == value.size(2)", "num_heads % num_kv_heads == 0",
    "input_size == 1",
    "value.size(0) == bsz && key_output.size(0) == bsz && value_output.size(0) == bsz",
    "value.size(1) == num_heads && key_output.size(1) == num_heads && value_output.size(1) == num_heads",
    "value.size(2) == seq_len && key_output.size(2) == seq_len && value_output.size(2) == seq_len",
    "value.size(3) == head_dim && key_output.size(3) == head_dim && value_output.size(3) == head_dim")
ATTENTION = Argument({4}, {F32, F16}, fewer=SIZE_CONDITIONS, wrong_type=unsupported)
CODES = Argument({4}, {U8}, fewer=SIZE_CONDITIONS, wrong_type=typed("Byte"))
NORM_ROW = Argument(None, "input", wrong_type=typed("Float"))
V4_RANK = condition("time_decay.dim() == 1 && time_first.dim() == 1")
V4_INPUT_RANK = condition("key.dim() == 3 && value.dim() == 3")
V4_STATE_RANK = condition("num_state.dim() == 2 && den_state.dim() == 2 && max_state.dim() == 2")
V4_TYPES = "time_decay.scalar_type() == key.scalar_type() && time_first.scalar_type() == key.scalar_type()"
V5_RANK = condition("time_decay.dim() == 2 && time_first.dim() == 2")
V5_RANKS = condition("receptance.dim() == 4 && key.dim() == 4 && value.dim() == 4 && state.dim() == 4")
SHIFT_RANK = condition("hidden.dim() == 3 && shifted.dim() == 3 && mix.dim() == 3")
SHIFT_TYPES = "hidden.scalar_type() == shifted.scalar_type() && hidden.scalar_type() == mix.scalar_type()"
BMM_RANK = condition("Input tensors must have 3 dimensions")
MOE_RANK = condition("selected_experts.dim() == 2")

# ENTRY_CHECKS: (operator, argument) -> what it takes and the refusal texts of the operator's own checks.
ENTRY_CHECKS = {
    ("forward_new", "input"): Argument({2}, FLOATING, fewer=added, wrong_type=dispatch("qlinear_forward_xpu")),
    ("forward_new", "weight"): packed(),
    **{(name, "input"): QKV_INPUT for name in ("forward_qkv", "forward_qkv_bias")},
    ("forward_qk", "input"): Argument({2}, FLOATING, wrong_type=dispatch("qlinear_forward_xpu")),
    **{(name, w): QKV_WEIGHT for name in ("forward_qkv", "forward_qkv_bias", "forward_qk")
       for w in ("weight_q", "weight_k", "weight_v") if name != "forward_qk" or w != "weight_v"},
    **{(name, "position_ids"): POSITIONS for name in ("forward_qkv", "forward_qkv_bias", "forward_qk")},
    **{(name, c): QKV_CACHE for name in ("forward_qkv", "forward_qkv_bias", "forward_qk")
       for c in ("cache_k", "cache_v") if name != "forward_qk" or c != "cache_v"},
    **{("forward_qkv_bias", b): Argument(None, "input", wrong_type=typed("Float"))
       for b in ("bias_q", "bias_k", "bias_v")},
    # dequant takes inputs of two or more dimensions (K = size(1)).
    ("dequant", "input"): Argument(range(2, 9), FLOATING, wrong_type=dispatch("qlinear_forward_xpu")),
    ("dequant", "weight"): packed(),
    **{("apply_rotary_embedding_half_q_and_k", a): ROTATED for a in ("query",)},
    **{("apply_rotary_embedding_half_q_and_k", a): ROTATED_OUT for a in ("key", "query_out", "key_out")},
    ("apply_rotary_embedding_half_q_or_k", "x"): ROTATED,
    ("apply_rotary_embedding_half_q_or_k", "out"): ROTATED_OUT,
    **{("apply_rotary_embedding_half_q_or_k", "position_ids"): Argument({2}, {I64}, fewer=added)},
    **{("apply_rotary_embedding_half_q_and_k", "position_ids"): Argument({2}, {I64}, fewer=added)},
    # The six tensors of the cached form take any one number of dimensions, here four.
    ("apply_rotary_embedding_half_q_and_k_cache_freq", "query"):
        Argument({4}, FLOATING, fewer=EQUAL_RANKS, more=EQUAL_RANKS, wrong_type=dispatch("apply_rotary_embedding")),
    **{("apply_rotary_embedding_half_q_and_k_cache_freq", a): CACHE_FREQ
       for a in ("key", "sin_cache", "cos_cache", "query_out", "key_out")},
    ("bmm", "A"): Argument({3}, {F32}, fewer=BMM_RANK, more=BMM_RANK, wrong_type=typed("Float")),
    ("bmm", "B"): Argument({3}, {F32}, fewer=BMM_RANK, more=BMM_RANK, wrong_type=typed("Float")),
    ("bmm", "C"): Argument({3}, {F32}, fewer=added, wrong_type=typed("Float")),
    # A normalised tensor of any number of dimensions holding a row; weight and bias hold the row's elements.
    **{(norm, "input"): Argument(range(1, 9), FLOATING, fewer=added, wrong_type=dispatch("LayerNormKernelImpl"))
       for norm in ("fused_rms_norm", "fused_layer_norm")},
    **{(norm, p): NORM_ROW for norm in ("fused_rms_norm", "fused_layer_norm") for p in ("weight", "bias")},
    ("mlp_forward_xpu", "x"): Argument(None, FLOATING, wrong_type=dispatch("mlp_forward_q4_0_xpu_t")),
    ("mlp_forward_xpu", "w_gate"): packed(wrong_type=typed("Byte")),
    ("mlp_forward_xpu", "w_up"): packed(wrong_type=typed("Byte")),
    ("quantize_key_value", "key"): ATTENTION,
    ("quantize_key_value", "value"): Argument({4}, "key", fewer=SIZE_CONDITIONS),
    ("quantize_key_value", "key_output"): CODES,
    ("quantize_key_value", "value_output"): CODES,
    ("dequantize_key_value", "key"): CODES,
    ("dequantize_key_value", "value"): CODES,
    ("dequantize_key_value", "key_output"): ATTENTION,
    ("dequantize_key_value", "value_output"): Argument({4}, "key_output", fewer=SIZE_CONDITIONS),
    ("query_key_fp8_matmul", "query"): ATTENTION,
    ("query_key_fp8_matmul", "key"): CODES,
    ("attn_value_fp8_matmul", "attn"): ATTENTION,
    ("attn_value_fp8_matmul", "value"): CODES,
    ("batch_forward", "x"): Argument(None, {F32, F16}, wrong_type=unsupported),
    ("batch_forward", "weight"): packed(),
    **{(name, "query"): ATTENTION for name in ("sdp", "sdp_fp8", "sdp_causal", "sdp_fp8_causal")},
    **{(name, t): Argument({4}, "query", fewer=SIZE_CONDITIONS) for name in ("sdp", "sdp_causal")
       for t in ("key", "value")},
    **{(name, t): CODES for name in ("sdp_fp8", "sdp_fp8_causal") for t in ("key", "value")},
    **{(name, "mask"): ATTENTION for name in ("sdp", "sdp_fp8")},
    ("rms_norm", "input"): Argument({2}, {F32, F16, BF16}, more=condition("input.dim() == 2"),
                                    wrong_type=unsupported),
    ("rms_norm", "weight"): Argument({1}, "input", fewer=condition("weight.dim() == 1"),
                                     more=condition("weight.dim() == 1")),
    **{(name, "inv_freq"): Argument(None, "query") for name in ("rotary_half_inplaced", "rotary_two_inplaced")},
    **{(name, "position_ids"): Argument({1, 2}, {I64}, wrong_type=typed("Long"))
       for name in ("rotary_half_inplaced", "rotary_two_inplaced")},
    **{(name, "query"): Argument({4}, {F32, F16}) for name in ("rotary_half_inplaced", "rotary_two_inplaced")},
    # A key of three dimensions passes the operators' own reads; the check this system adds refuses it.
    **{(name, "key"): Argument({4}, {F32, F16}, fewer=added)
       for name in ("rotary_half_inplaced", "rotary_two_inplaced")},
    ("rwkv_linear_attention_v4", "time_decay"): Argument({1}, "key", fewer=V4_RANK, more=V4_RANK),
    ("rwkv_linear_attention_v4", "time_first"): Argument({1}, "key", fewer=V4_RANK, more=V4_RANK),
    ("rwkv_linear_attention_v4", "key"): Argument({3}, {F32, F16}, fewer=V4_INPUT_RANK, more=V4_INPUT_RANK),
    ("rwkv_linear_attention_v4", "value"): Argument({3}, "key", fewer=V4_INPUT_RANK, more=V4_INPUT_RANK),
    **{("rwkv_linear_attention_v4", s): Argument({2}, {F32}, fewer=V4_STATE_RANK, more=V4_STATE_RANK,
                                                  wrong_type=typed("Float"))
       for s in ("num_state", "den_state", "max_state")},
    ("rwkv_linear_attention_v5", "time_decay"): Argument({2}, {F32}, fewer=V5_RANK, more=V5_RANK,
                                                         wrong_type=typed("Float")),
    ("rwkv_linear_attention_v5", "time_first"): Argument({2}, {F32}, fewer=V5_RANK, more=V5_RANK,
                                                         wrong_type=typed("Float")),
    **{("rwkv_linear_attention_v5", t): Argument({4}, {F32}, fewer=V5_RANKS, more=V5_RANKS, wrong_type=typed("Float"))
       for t in ("receptance", "key", "value", "state")},
    **{("rwkv_time_shift", t): Argument({3}, {F32, F16} if t == "hidden" else "hidden", fewer=SHIFT_RANK,
                                        more=SHIFT_RANK) for t in ("hidden", "shifted", "mix")},
    # An index of more than two dimensions is read whole when its further dimensions have size 1: only fewer are
    # taken here.
    ("dequantize_rows", "input"): Argument(range(2, 9), {I64}, wrong_type=typed("Long")),
    ("dequantize_rows", "weight"): packed(),
    ("get_moe_indexes", "selected_experts"): Argument({2}, {I32}, fewer=MOE_RANK, more=MOE_RANK,
                                                      wrong_type=typed("Int")),
}

# The labels the refusals give arguments whose names differ from them.
LABELS = {("forward_new", "weight"): "weights"}

SAME_TYPES = "query.scalar_type() == key.scalar_type() && query.scalar_type() == value.scalar_type()"

# Element types whose refusal has the text of a check on two arguments: (operator, argument) -> text.
PAIRED_TYPES = {
    ("quantize_key_value", "key"): "key.scalar_type() == value.scalar_type()",
    ("dequantize_key_value", "key_output"): "key_output.scalar_type() == value_output.scalar_type()",
    ("rms_norm", "input"): "input.scalar_type() == weight.scalar_type()",
    **{(name, "query"): SAME_TYPES for name in ("sdp", "sdp_causal")},
    ("rwkv_linear_attention_v4", "time_decay"): V4_TYPES,
    ("rwkv_linear_attention_v4", "time_first"): V4_TYPES,
    **{("rwkv_time_shift", t): SHIFT_TYPES for t in ("shifted", "mix")},
    ("quantize_key_value", "value"): "key.scalar_type() == value.scalar_type()",
    ("dequantize_key_value", "value_output"): "key_output.scalar_type() == value_output.scalar_type()",
    ("rms_norm", "weight"): "input.scalar_type() == weight.scalar_type()",
    **{(name, t): SAME_TYPES for name in ("sdp", "sdp_causal") for t in ("key", "value")},
    **{(name, t): "inv_freq.scalar_type() == query.scalar_type() && inv_freq.scalar_type() == key.scalar_type()"
       for name in ("rotary_half_inplaced", "rotary_two_inplaced") for t in ("inv_freq", "query", "key")},
}


def of_rank(tensor, rank):
    """The tensor's elements (or its first one) with `rank` dimensions: leading dimensions merged, or trailing
    dimensions of size 1 added."""
    if rank == 0:
        return tensor.reshape(-1)[0].clone()
    if rank < tensor.dim():
        return tensor.reshape(-1, *tensor.shape[tensor.dim() - rank + 1:]).clone()
    return tensor.reshape(*tensor.shape, *[1] * (rank - tensor.dim())).clone()


def case_tensors(operator, argument):
    """(case, tensor) of the argument: a number of dimensions it does not take next to each it takes, and
    each element type it does not take."""
    checks = ENTRY_CHECKS[(operator, argument)]
    valid = OPERATORS[operator][0]()[argument]
    cases = []
    if checks.ranks is not None:
        ranks = set(checks.ranks)
        for rank in sorted({r for r in range(0, 7) if r not in ranks and (r + 1 in ranks or r - 1 in ranks)}):
            if argument.startswith("cache_"):
                tensor = cache(*([1] * (rank - 2)), 4, 64) if rank >= 3 else z(*[4] * rank)
            else:
                tensor = of_rank(valid, rank)
            cases.append((f"{rank}-D", tensor, "fewer" if rank < min(ranks) else "more"))
    takes = checks.dtypes if isinstance(checks.dtypes, set) else {valid.dtype}
    for dtype in DTYPES:
        if dtype not in takes:
            tensor = cache(1, 1, 4, 64, dtype=dtype) if argument.startswith("cache_") else valid.to(dtype)
            cases.append((NAMES[dtype], tensor, "type"))
    return cases


CASES = [(operator, argument, name, kind) for (operator, argument) in ENTRY_CHECKS
         for name, _, kind in case_tensors(operator, argument)]


def names(label, lines):
    """Whether the label stands as a name (not part of a longer one) in the lines."""
    return any(re.search(rf"(?<![\w]){re.escape(label)}(?![\w(])", line) for line in lines)


def refusal(operator, argument, case):
    """The call with the case's tensor: [error type, its first two lines, whether the written tensors kept
    their values, whether anything was launched]."""
    build, written = OPERATORS[operator]
    arguments = build()
    tensor = next(t for name, t, _ in case_tensors(operator, argument) if name == case)
    arguments[argument] = tensor
    kept = {name: arguments[name].clone() for name in written}
    xpu_host.synchronize()
    xpu_host.clear_launch_log()
    try:
        call(operator, arguments)
        outcome = None
    except Exception as error:
        outcome = [type(error).__name__, str(error).splitlines()[:2]]
    xpu_host.synchronize()
    unchanged = all(torch.equal(arguments[name].cpu(), kept[name].cpu()) for name in written)
    # The iq2_xxs projections quantise their input to q8_1 records before their checks of the caches.
    launched = [entry for entry in xpu_host.launch_log() if entry["function"] != "quantize_xpu_kernel_q8_1"]
    return outcome, unchanged, launched == []


@pytest.mark.parametrize("operator, argument, case, kind", CASES, ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in CASES])
def test_every_refusal_names_its_argument(operator, argument, case, kind):
    outcome, unchanged, nothing_launched = refusal(operator, argument, case)
    assert outcome is not None, "accepted"
    error_type, lines = outcome
    assert names(LABELS.get((operator, argument), argument), lines), lines
    assert not any(BARE in line for line in lines), lines
    assert unchanged and nothing_launched
    checks = ENTRY_CHECKS[(operator, argument)]
    tensor = next(t for name, t, _ in case_tensors(operator, argument) if name == case)
    if kind == "type":
        paired = PAIRED_TYPES.get((operator, argument))
        expected = text(paired) if paired else checks.wrong_type(tensor.dtype)
    else:
        expected = (checks.fewer if kind == "fewer" else checks.more)(tensor)
    if expected is not None:
        assert expected(error_type, lines[0]), (error_type, lines)


# ---- the refusals whose text this change gives ---------------------------------------------------------------

def weights_line(label, got):
    return f"{label} must be a contiguous one-dimensional uint8 tensor, got {got}"


def float_input(dtype, got, label="input"):
    return f"{label} must be a float64, float32, float16 or bfloat16 tensor, got {got}"


ATTENTION_TYPE = "must be a float32 or float16 tensor, got"
CODES_LINE = "must be a uint8 tensor of fp8 cache codes, got"
DIMENSION_3 = "Dimension out of range (expected to be in range of [-3, 2], but got 3)"
DIMENSION_1 = "Dimension out of range (expected to be in range of [-1, 0], but got 1)"
NO_DIMENSIONS_0 = "Dimension specified as 0 but tensor has no dimensions"
MOE = "selected_experts must be a contiguous two-dimensional int32 tensor [rows, k], got"
ROTATED_LINE = "must be a four-dimensional tensor [bsz, heads, seq_len, head_dim], got"
CACHE_LINE = "must be a four-dimensional tensor [batch, heads, positions, head_size], got"
PROJECTION_INPUT = "input must be a two-dimensional tensor [1, state_size], got"
ROW_INPUT = "input must be a two-dimensional tensor [1, state_size] whose state_size is a multiple of"
V4_STATE = "must be a two-dimensional float32 tensor [B, C], got"
ALL_BFLOAT16 = {"query": lambda: z(1, 2, 1, 64, dtype=BF16), "key": lambda: z(1, 2, 4, 64, dtype=BF16),
                "value": lambda: z(1, 2, 4, 64, dtype=BF16)}


def forward_new(rows, k, dtype=F32, qtype=2, tiling_hint=0, environment=None):
    """forward_new of `rows` rows of k columns over a weight of 128 rows, with the environment variables set
    for the call."""
    block_elements, block_bytes = {2: (64, 34), 27: (256, 144)}[qtype]

    def run():
        return with_environment(environment or {}, lambda: morvex.forward_new(
            z(rows, k, dtype=dtype), z(128 * k // block_elements * block_bytes, dtype=U8), qtype, tiling_hint))
    return run


def k_line(multiple, got, block="qtype 2 (q4_0)"):
    return (f"input must be a two-dimensional tensor [rows, K] whose size(1), K, is a multiple of {multiple}, "
            f"the block of {block}, got {got}")


def bfloat16_v4():
    return {name: z(*shape, dtype=BF16) for name, shape in
            [("time_decay", (32,)), ("time_first", (32,)), ("key", (2, 3, 32)), ("value", (2, 3, 32))]}


# (case, call, exception type, the refusal's first lines)
ADDED_CHECKS = [
    # Conditions given as written, with no "Expected ... to be true"
    ("v4 rank of time_decay", called("rwkv_linear_attention_v4", time_decay=lambda: z(1, 32)), "RuntimeError",
     ["time_decay.dim() == 1 && time_first.dim() == 1",
      "time_decay must be a one-dimensional tensor [C], got a 2-D Float tensor of shape [1, 32]"]),
    ("v4 rank of value", called("rwkv_linear_attention_v4", value=lambda: z(6, 32)), "RuntimeError",
     ["key.dim() == 3 && value.dim() == 3",
      "value must be a three-dimensional tensor [B, T, C], got a 2-D Float tensor of shape [6, 32]"]),
    ("v4 rank of a state", called("rwkv_linear_attention_v4", max_state=lambda: z(2, 32, 1)), "RuntimeError",
     ["num_state.dim() == 2 && den_state.dim() == 2 && max_state.dim() == 2",
      f"max_state {V4_STATE} a 3-D Float tensor of shape [2, 32, 1]"]),
    ("v4 float32 time_first for float16", called("rwkv_linear_attention_v4", time_decay=lambda: z(32, dtype=F16),
                                                  key=lambda: z(2, 3, 32, dtype=F16),
                                                  value=lambda: z(2, 3, 32, dtype=F16)), "RuntimeError",
     [V4_TYPES, "time_first must be a tensor of key's element type (Half), got a 1-D Float tensor of shape [32]"]),
    ("v4 C = 48", called("rwkv_linear_attention_v4", time_decay=lambda: z(48), time_first=lambda: z(48),
                         key=lambda: z(2, 3, 48), value=lambda: z(2, 3, 48), num_state=lambda: z(2, 48),
                         den_state=lambda: z(2, 48), max_state=lambda: z(2, 48)), "RuntimeError",
     ["hidden_size % GS == 0", "key must be a three-dimensional tensor [B, T, C] whose C is a multiple of 32, got a "
      "3-D Float tensor of shape [2, 3, 48]"]),
    ("time shift C = 96", called("rwkv_time_shift", hidden=lambda: z(2, 5, 96), shifted=lambda: z(2, 5, 96),
                                 mix=lambda: z(3, 1, 96)), "RuntimeError",
     ["hidden_size % GS == 0", "hidden must be a three-dimensional tensor [B, T, C] whose C is a multiple of 64, got "
      "a 3-D Float tensor of shape [2, 5, 96]"]),
    ("moe: three dimensions", called("get_moe_indexes", selected_experts=lambda: torch.zeros(1, 2, 2, dtype=I32)),
     "RuntimeError", ["selected_experts.dim() == 2", f"{MOE} a 3-D Int tensor of shape [1, 2, 2]"]),
    ("moe: transposed", called("get_moe_indexes", selected_experts=lambda: torch.zeros(3, 2, dtype=I32).t()),
     "RuntimeError", ["selected_experts.is_contiguous()",
                      f"{MOE} a 2-D Int non-contiguous tensor of shape [2, 3] and strides [1, 2]"]),
    # PyTorch's typed access with the argument's line
    ("moe: float32", called("get_moe_indexes", selected_experts=lambda: torch.zeros(2, 2)), "RuntimeError",
     ["expected scalar type Int but found Float", f"{MOE} a 2-D Float tensor of shape [2, 2]"]),
    ("v4 float16 state", called("rwkv_linear_attention_v4", time_decay=lambda: z(32, dtype=F16),
                                time_first=lambda: z(32, dtype=F16), key=lambda: z(2, 3, 32, dtype=F16),
                                value=lambda: z(2, 3, 32, dtype=F16), num_state=lambda: z(2, 32, dtype=F16)),
     "RuntimeError", ["expected scalar type Float but found Half",
                      f"num_state {V4_STATE} a 2-D Half tensor of shape [2, 32]"]),
    ("v5 float16 key, reported on the output",
     called("rwkv_linear_attention_v5", **{name: lambda: z(2, 4, 5, 64, dtype=F16)
                                           for name in ("receptance", "key", "value")}), "RuntimeError",
     ["expected scalar type Float but found Half", "key must be a four-dimensional float32 tensor [B, H, T, 64], got a "
      "4-D Half tensor of shape [2, 4, 5, 64]"]),
    ("v5 float16 state", called("rwkv_linear_attention_v5", state=lambda: z(2, 4, 64, 64, dtype=F16)),
     "RuntimeError", ["expected scalar type Float but found Half",
                      "state must be a four-dimensional float32 tensor [B, H, 64, 64], got a 4-D Half tensor of "
                      "shape [2, 4, 64, 64]"]),
    ("sdp_fp8: float16 key cache", called("sdp_fp8", key=lambda: z(1, 2, 4, 64, dtype=F16)), "RuntimeError",
     ["expected scalar type Byte but found Half", f"key {CODES_LINE} a 4-D Half tensor of shape [1, 2, 4, 64]"]),
    ("quantize: float16 key_output", called("quantize_key_value", key_output=lambda: z(1, 2, 3, 64, dtype=F16)),
     "RuntimeError", ["expected scalar type Byte but found Half",
                      f"key_output {CODES_LINE} a 4-D Half tensor of shape [1, 2, 3, 64]"]),
    ("forward_qkv: float16 cache_k", called("forward_qkv", cache_k=lambda: cache(1, 1, 4, 64, dtype=F16)),
     "RuntimeError", ["expected scalar type Float but found Half",
                      "cache_k must be a tensor of input's element type (Float), got a 4-D Half tensor of shape "
                      "[1, 1, 4, 64]"]),
    ("forward_qkv: float32 weight_v", called("forward_qkv", weight_v=lambda: z(64 * 34 // 4)), "RuntimeError",
     ["expected scalar type Byte but found Float", weights_line("weight_v", "a 1-D Float tensor of shape [544]")]),
    ("forward_qkv_bias: float16 bias_k", called("forward_qkv_bias", bias_k=lambda: z(64, dtype=F16)),
     "RuntimeError", ["expected scalar type Float but found Half",
                      "bias_k must be a tensor of input's element type (Float), got a 1-D Half tensor of shape [64]"]),
    ("forward_qk: int32 position_ids", called("forward_qk", position_ids=lambda: z(1, dtype=I32)), "RuntimeError",
     ["expected scalar type Long but found Int", "position_ids must be an int64 tensor, got a 1-D Int tensor of "
      "shape [1]"]),
    ("dequantize_rows: int32 index", called("dequantize_rows", input=lambda: z(1, 2, dtype=I32)), "RuntimeError",
     ["expected scalar type Long but found Int", "input must be a two-dimensional int64 tensor of row numbers "
      "[B, T], got a 2-D Int tensor of shape [1, 2]"]),
    ("bmm: float16 C", called("bmm", C=lambda: z(1, 2, 4, dtype=F16)), "RuntimeError",
     ["expected scalar type Float but found Half", "C must be a float32 tensor, got a 3-D Half tensor of shape "
      "[1, 2, 4]"]),
    ("fused_layer_norm: float16 weight", called("fused_layer_norm", weight=lambda: z(64, dtype=F16)),
     "RuntimeError", ["expected scalar type Float but found Half",
                      "weight must be a tensor of input's element type (Float), got a 1-D Half tensor of shape [64]"]),
    ("mlp: float32 w_up", called("mlp_forward_xpu", w_up=lambda: z(32 * 34)), "RuntimeError",
     ["expected scalar type Byte but found Float", weights_line("w_up", "a 1-D Float tensor of shape [1088]")]),
    ("rotary in place: float32 position_ids", called("rotary_half_inplaced", position_ids=lambda: z(1, 3)),
     "RuntimeError", ["expected scalar type Long but found Float",
                      "position_ids must be an int64 tensor [bsz, seq_len], got a 2-D Float tensor of shape [1, 3]"]),
    # PyTorch's error for a missing dimension, an IndexError still, with the argument's line
    ("sdp: 3-D query", called("sdp", query=lambda: z(2, 1, 64)), "IndexError",
     [DIMENSION_3, "query must be a four-dimensional tensor, got a 3-D Float tensor of shape [2, 1, 64]"]),
    ("query_key_fp8_matmul: 3-D query", called("query_key_fp8_matmul", query=lambda: z(2, 1, 64)), "IndexError",
     [DIMENSION_3, "query must be a four-dimensional tensor, got a 3-D Float tensor of shape [2, 1, 64]"]),
    ("forward_qkv: 1-D input", called("forward_qkv", input=lambda: z(64)), "IndexError",
     [DIMENSION_1, "input must be a two-dimensional tensor [1, state_size], got a 1-D Float tensor of shape [64]"]),
    ("forward_qkv: 0-D weight_k", called("forward_qkv", weight_k=lambda: torch.tensor(1, dtype=U8, device=X)),
     "IndexError", [NO_DIMENSIONS_0, weights_line("weight_k", "a 0-D Byte tensor of shape []")]),
    ("forward_qk: 3-D cache_k", called("forward_qk", cache_k=lambda: cache(1, 4, 64)), "IndexError",
     [DIMENSION_3, f"cache_k {CACHE_LINE} a 3-D Float non-contiguous tensor of shape [1, 4, 64]"]),
    ("dequant: 1-D input", called("dequant", input=lambda: z(64)), "IndexError",
     [DIMENSION_1, "input must be a tensor of at least two dimensions whose size(1) is K, got a 1-D Float tensor "
      "of shape [64]"]),
    ("dequantize_rows: 1-D index", called("dequantize_rows", input=lambda: z(2, dtype=I64)), "IndexError",
     [DIMENSION_1, "input must be a two-dimensional int64 tensor of row numbers [B, T], got a 1-D Long tensor of "
      "shape [2]"]),
    ("rms_norm: 1-D input", called("rms_norm", input=lambda: z(64)), "IndexError",
     [DIMENSION_1, "input must be a two-dimensional tensor [rows, hidden_size], got a 1-D Float tensor of shape "
      "[64]"]),
    ("rotary in place: 3-D query", called("rotary_two_inplaced", query=lambda: z(2, 3, 64)), "IndexError",
     [DIMENSION_3, "query must be a four-dimensional tensor [bsz, num_heads, seq_len, head_dim], got a 3-D Float "
      "tensor of shape [2, 3, 64]"]),
    # The operators' own texts with the argument's line
    ("sdp_causal: 3-D key fails a size condition", called("sdp_causal", key=lambda: z(2, 4, 64)), "RuntimeError",
     ["input_size == context_length", "key must be a four-dimensional tensor, got a 3-D Float tensor of shape "
      "[2, 4, 64]"]),
    ("sdp: bfloat16", called("sdp", **ALL_BFLOAT16), "RuntimeError",
     [UNSUPPORTED, f"query {ATTENTION_TYPE} a 4-D BFloat16 tensor of shape [1, 2, 1, 64]"]),
    ("sdp: boolean mask", called("sdp", mask=lambda: z(1, 2, 1, 4, dtype=BOOL)), "RuntimeError",
     [UNSUPPORTED, f"mask {ATTENTION_TYPE} a 4-D Bool tensor of shape [1, 2, 1, 4]"]),
    ("quantize: bfloat16", called("quantize_key_value", key=lambda: z(1, 2, 3, 64, dtype=BF16),
                                  value=lambda: z(1, 2, 3, 64, dtype=BF16)), "RuntimeError",
     [UNSUPPORTED, f"key {ATTENTION_TYPE} a 4-D BFloat16 tensor of shape [1, 2, 3, 64]"]),
    ("attn_value: float64", called("attn_value_fp8_matmul", attn=lambda: z(1, 2, 1, 5, dtype=F64)), "RuntimeError",
     [UNSUPPORTED, f"attn {ATTENTION_TYPE} a 4-D Double tensor of shape [1, 2, 1, 5]"]),
    ("v4 bfloat16", called("rwkv_linear_attention_v4", **{n: (lambda t=t: t) for n, t in bfloat16_v4().items()}),
     "RuntimeError", [UNSUPPORTED, "key must be a float32 or float16 tensor, got a 3-D BFloat16 tensor of shape "
                                   "[2, 3, 32]"]),
    ("time shift bfloat16", called("rwkv_time_shift", hidden=lambda: z(2, 5, 128, dtype=BF16),
                                   shifted=lambda: z(2, 5, 128, dtype=BF16), mix=lambda: z(3, 1, 128, dtype=BF16)),
     "RuntimeError", [UNSUPPORTED, "hidden must be a float32 or float16 tensor, got a 3-D BFloat16 tensor of shape "
                                   "[2, 5, 128]"]),
    ("rotary in place: bfloat16", called("rotary_half_inplaced", inv_freq=lambda: z(32, dtype=BF16),
                                         query=lambda: z(1, 2, 3, 64, dtype=BF16),
                                         key=lambda: z(1, 1, 3, 64, dtype=BF16)), "RuntimeError",
     [UNSUPPORTED, "key must be a float32 or float16 tensor, got a 4-D BFloat16 tensor of shape [1, 1, 3, 64]"]),
    ("rms_norm: int32", called("rms_norm", input=lambda: z(2, 64, dtype=I32), weight=lambda: z(64, dtype=I32)),
     "RuntimeError", [UNSUPPORTED, "input must be a float32, float16 or bfloat16 tensor, got a 2-D Int tensor of "
                                   "shape [2, 64]"]),
    ("batch_forward: bfloat16 x", called("batch_forward", x=lambda: z(2, 256, dtype=BF16)), "RuntimeError",
     [UNSUPPORTED, "x must be a float32 or float16 tensor, got a 2-D BFloat16 tensor of shape [2, 256]"]),
    ("batch_forward: negative batch", lambda: morvex.batch_forward(z(2, 256), z(32 * 4 * 34, dtype=U8), -1, 256, 32,
                                                                   2, 0), "RuntimeError",
     ["Trying to create tensor with negative dimension -1: [-1, 32]", "batch must be a positive row count, got -1"]),
    # A 3-D input of one column fails a kernel's multiple-of check before the rank check: its line is its rank's.
    ("forward_qkv: 3-D input of one column", called("forward_qkv", input=lambda: z(1, 1, 64)), "RuntimeError",
     ["1 must be a multiple of 16", f"{PROJECTION_INPUT} a 3-D Float tensor of shape [1, 1, 64]"]),
    ("forward_qk: 3-D input of one column", called("forward_qk", input=lambda: z(1, 1, 256)), "RuntimeError",
     ["1 must be a multiple of 256", f"{PROJECTION_INPUT} a 3-D Float tensor of shape [1, 1, 256]"]),
    ("forward_qkv: state_size 96", called("forward_qkv", input=lambda: z(1, 96), weight_q=lambda: z(192 * 34, dtype=U8),
                                          weight_k=lambda: z(96 * 34, dtype=U8), weight_v=lambda: z(96 * 34, dtype=U8)),
     "RuntimeError", ["96 must be a multiple of 64", f"{ROW_INPUT} 64, got a 2-D Float tensor of shape [1, 96]"]),
    ("forward_qk: state_size 320", called("forward_qk", input=lambda: z(1, 320), weight_q=lambda: z(160 * 66, dtype=U8),
                                          weight_k=lambda: z(80 * 66, dtype=U8)),
     "RuntimeError", ["320 must be a multiple of 256", f"{ROW_INPUT} 256, got a 2-D Float tensor of shape [1, 320]"]),
    ("dequant: K of 96 from a 3-D input", lambda: morvex.dequant(z(1, 96, 1), z(3 * 34, dtype=U8), 2),
     "RuntimeError", ["96 must be a multiple of 64", "input must be a tensor whose size(1), K, is a multiple of 64, "
                                                     "got a 3-D Float tensor of shape [1, 96, 1]"]),
    ("dequantize_rows: state_size 96", lambda: morvex.dequantize_rows(z(1, 2, dtype=I64), z(144, dtype=U8), 27, 96),
     "RuntimeError", ["96 must be a multiple of 64",
                      "state_size must be a multiple of 256, the block of qtype 27 (q4_k), so that weight's rows are "
                      "whole blocks, got 96"]),
    ("bmm: 2-D A", called("bmm", A=lambda: z(2, 3)), "RuntimeError",
     ["Input tensors must have 3 dimensions", "A must be a three-dimensional tensor [b, m, k], got a 2-D Float "
      "tensor of shape [2, 3]"]),
    ("rotary q and k: 5-D key", called("apply_rotary_embedding_half_q_and_k", key=lambda: z(1, 1, 3, 64, 1)),
     "RuntimeError", ["The dimensions of all tensor should be 4", f"key {ROTATED_LINE} a 5-D Float tensor of shape "
                                                                  "[1, 1, 3, 64, 1]"]),
    ("rotary with cached sin and cos: 3-D cos_cache",
     called("apply_rotary_embedding_half_q_and_k_cache_freq", cos_cache=lambda: z(1, 3, 64)), "RuntimeError",
     ["The dimensions of all tensor should be equal", "cos_cache must have the number of dimensions of query, key, "
      "sin_cache, query_out and key_out, got 3 and 4"]),
    ("rotary in place: 5-D query", called("rotary_half_inplaced", query=lambda: z(1, 1, 2, 3, 64)), "RuntimeError",
     ["inv_freq.numel() == head_dim / 2", "query must be a four-dimensional tensor [bsz, num_heads, seq_len, "
      "head_dim], got a 5-D Float tensor of shape [1, 1, 2, 3, 64]"]),
    # The kernels' multiple-of checks and the XMX launcher's condition on every road of forward_new, the fused
    # MLP's and the batch path's, with the line of the argument the size comes from
    ("forward_new: one row, K = 40", forward_new(1, 40), "RuntimeError",
     ["40 must be a multiple of 16", k_line(64, "a 2-D Float tensor of shape [1, 40]")]),
    ("forward_new: one row, K = 96", forward_new(1, 96), "RuntimeError",
     ["96 must be a multiple of 64", k_line(64, "a 2-D Float tensor of shape [1, 96]")]),
    ("forward_new: three rows on the XMX path", forward_new(3, 96), "RuntimeError",
     ["state_size % QK == 0", k_line(64, "a 2-D Float tensor of shape [3, 96]")]),
    ("forward_new: 30 bfloat16 rows through the whole weight", forward_new(30, 96, BF16), "RuntimeError",
     ["96 must be a multiple of 64", k_line(64, "a 2-D BFloat16 tensor of shape [30, 96]")]),
    ("forward_new: 30 rows through tiles", forward_new(30, 96, tiling_hint=256,
                                                        environment={"KOTA_LLM_LOW_MEM": "1", "TILE_THRESHOLD": "64"}),
     "RuntimeError", ["96 must be a multiple of 64", k_line(64, "a 2-D Float tensor of shape [30, 96]")]),
    ("forward_new: q4_k, K = 192", forward_new(1, 192, qtype=27), "RuntimeError",
     ["192 must be a multiple of 256",
      k_line(256, "a 2-D Float tensor of shape [1, 192]", "qtype 27 (q4_k)") + "; or qtype is not weight's format: "
      "weight's 13824 bytes are also whole blocks and rows of input.size(1) (192) weights of 3 (q4_1), as 128 rows"]),
    ("mlp: state_size 96", lambda: morvex.mlp_forward_xpu(z(1, 96), z(48 * 34, dtype=U8), z(48 * 34, dtype=U8), 1, 96,
                                                           32, 0, 2),
     "RuntimeError", ["96 must be a multiple of 64", "state_size must be a multiple of 64, got 96"]),
    ("mlp: iq2_xxs state_size 320", lambda: morvex.mlp_forward_xpu(z(1, 320), z(40 * 66, dtype=U8),
                                                                    z(40 * 66, dtype=U8), 1, 320, 32, 0, 21),
     "RuntimeError", ["320 must be a multiple of 256", "state_size must be a multiple of 256, got 320"]),
    ("batch_forward: state_size 64", lambda: morvex.batch_forward(z(2, 64), z(32 * 34, dtype=U8), 2, 64, 32, 2, 0),
     "RuntimeError", ["nb % SBS == 0", "state_size must be a multiple of 256, the batch kernels' step, got 64: "
                                       "forward_new serves in-features of whole 64-weight blocks"]),
    ("batch_forward: output_size 40", lambda: morvex.batch_forward(z(2, 256), z(40 * 4 * 34, dtype=U8), 2, 256, 40, 2,
                                                                    0),
     "RuntimeError", ["output_size % GS == 0", "output_size must be a multiple of 16, the work-group of the kernels on "
                                               "gpu_kind 0, got 40: forward_new serves any output size"]),
    ("batch_forward: no rows", lambda: morvex.batch_forward(z(2, 256), z(32 * 4 * 34, dtype=U8), 0, 256, 32, 2, 0),
     "RuntimeError", ["unsupported batch size: 0", "batch must be a positive row count, got 0"]),
    # Dispatch errors with the argument's line
    ("forward_new: int64 input", called("forward_new", input=lambda: z(1, 64, dtype=I64)), "RuntimeError",
     ['"qlinear_forward_xpu" not implemented for \'Long\'', float_input(I64, "a 2-D Long tensor of shape [1, 64]")]),
    ("dequant: int32 input", called("dequant", input=lambda: z(1, 64, dtype=I32)), "RuntimeError",
     ['"qlinear_forward_xpu" not implemented for \'Int\'', float_input(I32, "a 2-D Int tensor of shape [1, 64]")]),
    ("forward_qkv: int64 input", called("forward_qkv", input=lambda: z(1, 64, dtype=I64)), "RuntimeError",
     ['"qlinear_xpu_kernel_q4_0_2x16_qkv" not implemented for \'Long\'',
      float_input(I64, "a 2-D Long tensor of shape [1, 64]")]),
    ("mlp: uint8 x", called("mlp_forward_xpu", x=lambda: z(1, 256, dtype=U8)), "RuntimeError",
     ['"mlp_forward_q4_0_xpu_t" not implemented for \'Byte\'', float_input(U8, "a 2-D Byte tensor of shape [1, 256]",
                                                                            "x")]),
    ("fused_rms_norm: int32 input", called("fused_rms_norm", input=lambda: z(2, 64, dtype=I32),
                                           weight=None, bias=None), "RuntimeError",
     ['"LayerNormKernelImpl" not implemented for \'Int\'', float_input(I32, "a 2-D Int tensor of shape [2, 64]")]),
    ("rotary q or k: int64 x", called("apply_rotary_embedding_half_q_or_k", x=lambda: z(1, 2, 3, 64, dtype=I64),
                                      out=lambda: z(1, 2, 3, 64, dtype=I64)), "RuntimeError",
     ['"apply_rotary_embedding" not implemented for \'Long\'',
      float_input(I64, "a 4-D Long tensor of shape [1, 2, 3, 64]", "x")]),
    # Ranks the operators leave open, refused after their own checks
    ("sdp: 5-D value", called("sdp", value=lambda: z(1, 2, 4, 64, 1)), "RuntimeError",
     ["value must be a four-dimensional tensor, got 5 dimensions"]),
    ("sdp_fp8: 5-D query", called("sdp_fp8", query=lambda: z(1, 2, 1, 64, 1)), "RuntimeError",
     ["query must be a four-dimensional tensor, got 5 dimensions"]),
    # A 3-D input [1, 64, 2] would be read as its first 64 elements
    ("forward_qkv: 3-D input", called("forward_qkv", input=lambda: z(1, 64, 2)), "RuntimeError",
     ["input must be a two-dimensional tensor [1, state_size], got 3 dimensions"]),
    ("forward_qk: 3-D input", called("forward_qk", input=lambda: z(1, 256, 1)), "RuntimeError",
     ["input must be a two-dimensional tensor [1, state_size], got 3 dimensions"]),
    # A weight of two dimensions holds no rows for the biases' check, which comes first: its line names it
    ("forward_qkv_bias: 2-D weight_q", called("forward_qkv_bias", weight_q=lambda: z(1, 128 * 34, dtype=U8)),
     "RuntimeError", ["bias_q must hold one element per row (0), got 128",
                      weights_line("weight_q", "a 2-D Byte tensor of shape [1, 4352]")]),
]


@pytest.mark.parametrize("call, error_type, lines", [c[1:] for c in ADDED_CHECKS], ids=[c[0] for c in ADDED_CHECKS])
def test_refusal_texts(call, error_type, lines):
    with pytest.raises(Exception) as raised:
        call()
    assert [type(raised.value).__name__, str(raised.value).splitlines()[:len(lines)]] == [error_type, lines]
    if len(lines) == 1:
        assert len(str(raised.value).splitlines()) == 1


# Kept as the operators define them: the expert count's own error (with the line naming n) and the empty tensor
# of a declined norm.
def test_kept_refusals():
    with pytest.raises(ValueError, match=r"^vector too long\nn must be a non-negative number of experts, got -1$"):
        morvex.get_moe_indexes(torch.zeros(2, 2, dtype=I32), -1)
    declined = morvex.fused_layer_norm(z(2, 1 << 20), (1 << 20,), None, None, 1e-5)
    assert declined.shape == (0,)
    # A 3-D dequant input reads K from dimension 1.
    assert morvex.dequant(z(1, 64, 1), z(4 * 34, dtype=U8), 2).shape == (4, 64)
