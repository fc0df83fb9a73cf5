"""The module's table of functions: names, order, docstrings, signatures and argument conversion."""
import pydoc

import pytest
import torch

import morvex
from plugins.gpu_kind_worker import entry_outcome

T = "torch.Tensor"
OPTIONAL_T = "Optional[torch.Tensor]"
TENSORS = "List[torch.Tensor]"

# (name, docstring, positional parameter types, result type), in binding order; forward_qkv names its own.
FUNCTIONS = [
    ("forward_new", "Linear forward (XPU) new format", [T, T, "int", "int"], T),
    ("forward_qkv", "Linear forward (XPU) qkv format", None, TENSORS),
    ("forward_qkv_bias", "Linear forward (XPU) qkv with bias", [T] * 10 + ["int"] * 4 + ["float"], TENSORS),
    ("forward_qk", "Linear forward (XPU) qk format", [T] * 5 + ["int"] * 3 + ["float"], TENSORS),
    ("dequant", "Dequantize weight (XPU)", [T, T, "int"], T),
    ("apply_rotary_embedding_half_q_and_k", "Apply rotary embedding to qk (XPU)", [T] * 5 + ["float"], "None"),
    ("apply_rotary_embedding_half_q_or_k", "Apply rotary embedding to q/k (XPU)", [T, T, T, "bool"], "None"),
    ("apply_rotary_embedding_half_q_and_k_cache_freq", "Apply rotary embedding to qk (XPU) using cached sin/cos",
     [T] * 6, "None"),
    ("bmm", "SYCL-based batch matrix multiplication", [T] * 3, T),
    ("fused_rms_norm", "fused rms norm", [T, "Tuple[int, ...]", OPTIONAL_T, OPTIONAL_T, "float"], T),
    ("fused_layer_norm", "fused layer norm", [T, "Tuple[int, ...]", OPTIONAL_T, OPTIONAL_T, "float"], T),
    ("mlp_forward_xpu", "fused mlp", [T] * 3 + ["int"] * 5, T),
    ("quantize_key_value", "quantize key value", [T] * 4, "None"),
    ("dequantize_key_value", "dequantize key value", [T] * 4, "None"),
    ("query_key_fp8_matmul", "query key matmul", [T] * 2, T),
    ("attn_value_fp8_matmul", "attn value matmul", [T] * 2, T),
    ("batch_forward", "batch forward", [T] * 2 + ["int"] * 5, T),
    ("sdp", "sdp", [T] * 3 + [OPTIONAL_T], T),
    ("sdp_fp8", "fp8 sdp", [T] * 3 + [OPTIONAL_T], T),
    ("sdp_causal", "sdp causal", [T] * 3, T),
    ("sdp_fp8_causal", "sdp fp8 causal", [T] * 3, T),
    ("rms_norm", "new rms norm", [T, T, "float"], T),
    ("rotary_half_inplaced", "rotary half inplaced", [T] * 4, "None"),
    ("rotary_two_inplaced", "rotary two inplaced", [T] * 4, "None"),
    ("rwkv_linear_attention_v4", "rwkv v4 attention", [T] * 7, T),
    ("rwkv_linear_attention_v5", "rwkv v5 attention", [T] * 6, T),
    ("rwkv_time_shift", "rwkv time shift", [T] * 3, T),
    ("dequantize_rows", "Dequantize rows of weight", [T, T, "int", "int"], T),
    ("get_moe_indexes", "get moe indexes", [T, "int"], "List[List[List[int]]]"),
]

FORWARD_QKV_PARAMETERS = (
    "input: torch.Tensor, weight_q: torch.Tensor, weight_k: torch.Tensor, weight_v: torch.Tensor, "
    "position_ids: torch.Tensor, cache_k: torch.Tensor, cache_v: torch.Tensor, src_0_qtype: int, "
    "src_0_vtype: int, kv_seq_len: int, head_size: int, rope_base: float = 10000.0"
)


def signature(name, parameter_types, result):
    if parameter_types is None:
        parameters = FORWARD_QKV_PARAMETERS
    else:
        parameters = ", ".join(f"arg{index}: {kind}" for index, kind in enumerate(parameter_types))
    return f"{name}({parameters}) -> {result}"


def xpu(*shape, dtype=torch.float32):
    return torch.empty(*shape, dtype=dtype, device="xpu")


def q4_0_weight(rows=1, columns=64):
    return xpu(rows * columns // 64 * 34, dtype=torch.uint8)


def test_attributes_are_the_functions_in_binding_order():
    own = [name for name in vars(morvex) if not (name.startswith("__") and name.endswith("__"))]
    assert own == [name for name, *_ in FUNCTIONS]


@pytest.mark.parametrize("name, docstring, parameter_types, result", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_docstring_carries_signature_and_text(name, docstring, parameter_types, result):
    assert getattr(morvex, name).__doc__ == f"{signature(name, parameter_types, result)}\n\n{docstring}\n"


@pytest.mark.parametrize("name", ["forward_new", "forward_qkv"])
def test_help_shows_signature_and_docstring(name):
    (_, docstring, parameter_types, result) = next(f for f in FUNCTIONS if f[0] == name)
    text = pydoc.render_doc(getattr(morvex, name), renderer=pydoc.plaintext)
    assert signature(name, parameter_types, result) in text
    assert docstring in text


def test_forward_new_refuses_keyword_arguments():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        morvex.forward_new(input=xpu(1, 64), weight=q4_0_weight(), qtype=2, tiling_hint=0)


def forward_qkv_keywords(**overrides):
    keywords = dict(input=xpu(1, 64), weight_q=q4_0_weight(), weight_k=q4_0_weight(), weight_v=q4_0_weight(),
                    position_ids=torch.zeros(1, 1, dtype=torch.int64), cache_k=xpu(1, 1, 4, 64),
                    cache_v=xpu(1, 1, 4, 64), src_0_qtype=2, src_0_vtype=2, kv_seq_len=0, head_size=64)
    keywords.update(overrides)
    return keywords


@pytest.mark.parametrize("overrides", [{}, {"rope_base": 500000.0}], ids=["rope_base defaulted", "rope_base given"])
def test_forward_qkv_by_keyword_reaches_its_entry(overrides):
    outcome = entry_outcome("vemra_qkv_forward", lambda: morvex.forward_qkv(**forward_qkv_keywords(**overrides)))
    assert outcome["recorded"], outcome


# Arguments the binding must refuse before the entry runs (no record), and ones it passes on (the record).
CONVERSIONS = [
    ("qtype beyond 32 bits", lambda: morvex.forward_new(xpu(1, 64), q4_0_weight(), 2**31, 0), None),
    ("float qtype", lambda: morvex.forward_new(xpu(1, 64), q4_0_weight(), 2.0, 0), None),
    ("missing argument", lambda: morvex.forward_new(xpu(1, 64), q4_0_weight(), 2), None),
    ("None for a tensor", lambda: morvex.forward_new(None, q4_0_weight(), 2, 0), None),
    ("64-bit tiling_hint", lambda: morvex.forward_new(xpu(1, 64), q4_0_weight(), 2, 2**40), "vemra_qlinear_forward"),
    ("64-bit state_size", lambda: morvex.dequantize_rows(xpu(1, 1, dtype=torch.int64), xpu(144, dtype=torch.uint8),
                                                         27, -(2**40)), "vemra_dequantize_rows"),
]


@pytest.mark.parametrize("call, record_name", [c[1:] for c in CONVERSIONS], ids=[c[0] for c in CONVERSIONS])
def test_argument_conversion(call, record_name):
    if record_name is None:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()
    else:
        assert entry_outcome(record_name, call)["recorded"]


NEGATED = "a tensor with its negative bit set is not taken: pass tensor.resolve_neg()"


# A lazily negated view reads as its values' negations, but its memory holds the values: refused before the
# entry runs, whether it is read (an input, an optional weight) or written (bmm's output).
@pytest.mark.parametrize("call, record_name", [
    (lambda: morvex.forward_new(torch._neg_view(xpu(1, 64)), q4_0_weight(), 2, 0), "vemra_qlinear_forward"),
    (lambda: morvex.fused_rms_norm(xpu(2, 64), (64,), torch._neg_view(xpu(64)), None, 1e-5), "fused_rms_norm"),
    (lambda: morvex.bmm(xpu(2, 3, 4), xpu(2, 4, 5), torch._neg_view(xpu(2, 3, 5))), "vemra_bmm"),
], ids=["input", "optional weight", "output"])
def test_negated_views_are_refused(call, record_name):
    assert entry_outcome(record_name, call) == {"recorded": False, "message": NEGATED}
