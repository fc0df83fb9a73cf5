"""The module's table of functions: names, order, docstrings, signatures, how arguments are placed and converted,
and the TypeError of a call that does not fit."""
import inspect
import pydoc

import numpy as np
import pytest
import torch

import morvex
from entry_checks.calls import OPERATORS, PARAMETERS, WithoutData, call
from plugins.gpu_kind_worker import entry_outcome

T = "torch.Tensor"
OPTIONAL_T = "Optional[torch.Tensor]"
TENSORS = "List[torch.Tensor]"

# (name, docstring, parameter types, result type), in binding order; the parameters' names are PARAMETERS'.
FUNCTIONS = [
    ("forward_new", "Linear forward (XPU) new format", [T, T, "int", "int"], T),
    ("forward_qkv", "Linear forward (XPU) qkv format", [T] * 7 + ["int"] * 4 + ["float"], TENSORS),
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
NAMES = [f[0] for f in FUNCTIONS]


def signature(name):
    """The signature as the docstring and every TypeError of the function show it."""
    (_, _, types, result) = next(f for f in FUNCTIONS if f[0] == name)
    parameters = [f"{parameter}: {kind}" for parameter, kind in zip(PARAMETERS[name], types)]
    if name == "forward_qkv":
        parameters[-1] += " = 10000.0"
    else:
        parameters.append("/")
    return f"{name}({', '.join(parameters)}) -> {result}"


def xpu(*shape, dtype=torch.float32):
    return torch.zeros(*shape, dtype=dtype, device="xpu")


def q4_0_weight(rows=1, columns=64):
    return xpu(rows * columns // 64 * 34, dtype=torch.uint8)


def test_attributes_are_the_functions_in_binding_order():
    own = [name for name in vars(morvex) if not (name.startswith("__") and name.endswith("__"))]
    assert own == NAMES


@pytest.mark.parametrize("name, docstring", [f[:2] for f in FUNCTIONS], ids=NAMES)
def test_docstring_carries_signature_and_text(name, docstring):
    assert getattr(morvex, name).__doc__ == f"{signature(name)}\n\n{docstring}\n"


@pytest.mark.parametrize("name", NAMES)
def test_signature_names_the_parameters(name):
    # inspect.signature reads the function's text signature: the documents' names, by position only but for
    # forward_qkv, whose rope_base defaults to 10000.0.
    parameters = inspect.signature(getattr(morvex, name)).parameters
    assert list(parameters) == PARAMETERS[name]
    kind = inspect.Parameter.POSITIONAL_OR_KEYWORD if name == "forward_qkv" else inspect.Parameter.POSITIONAL_ONLY
    assert {p.kind for p in parameters.values()} == {kind}
    defaults = {p.name: p.default for p in parameters.values() if p.default is not inspect.Parameter.empty}
    assert defaults == ({"rope_base": 10000.0} if name == "forward_qkv" else {})


@pytest.mark.parametrize("name", ["forward_new", "forward_qkv", "sdp"])
def test_help_shows_signature_and_docstring(name):
    text = pydoc.render_doc(getattr(morvex, name), renderer=pydoc.plaintext)
    docstring = next(f[1] for f in FUNCTIONS if f[0] == name)
    assert signature(name) in text and docstring in text


# ---- calls that do not fit

def qkv_keywords(**overrides):
    keywords = dict(input=xpu(1, 64), weight_q=q4_0_weight(), weight_k=q4_0_weight(), weight_v=q4_0_weight(),
                    position_ids=torch.zeros(1, 1, dtype=torch.int64), cache_k=xpu(1, 1, 4, 64),
                    cache_v=xpu(1, 1, 4, 64), src_0_qtype=2, src_0_vtype=2, kv_seq_len=0, head_size=64)
    keywords.update(overrides)
    return keywords


QKV_TENSORS = [xpu(1, 64), q4_0_weight(), q4_0_weight(), q4_0_weight(), torch.zeros(1, dtype=torch.int64),
               xpu(1, 1, 4, 64), xpu(1, 1, 4, 64)]
ROTARY = [xpu(1, 2, 3, 64), torch.zeros(1, 3, dtype=torch.int64, device="xpu"), xpu(1, 2, 3, 64)]
ATTENTION = [xpu(1, 2, 1, 64), xpu(1, 2, 4, 64), xpu(1, 2, 4, 64)]
HIDDEN = [xpu(2, 5, 128), xpu(2, 5, 128), xpu(3, 1, 128)]
SELECTED = torch.zeros(2, 2, dtype=torch.int32)



# Arguments whose own code, were it run in forming a refusal, would raise or say something else: the refusal reads
# the type object and the values the casters read, and nothing else of the caller's.
class Keyword(str):
    def __str__(self):
        return "rope_base"

    def __repr__(self):
        raise ZeroDivisionError


class LoudInt(int):
    def __str__(self):
        raise ZeroDivisionError

    __repr__ = __str__


class InexactInt(int):
    def __float__(self):
        raise ZeroDivisionError


class Shape(tuple):
    def __getitem__(self, index):
        return "64"

    def __len__(self):
        raise ZeroDivisionError


class NamedByItsMetaclass(type):
    def __getattribute__(cls, name):
        raise ZeroDivisionError


class Opaque(metaclass=NamedByItsMetaclass):
    pass


NORMALIZED_SHAPE = "fused_rms_norm(): argument 'normalized_shape' (position 2) must be a tuple or list of ints, got"


def shaped(shape):
    return lambda: morvex.fused_rms_norm(xpu(2, 64), shape, None, None, 1e-5)


# (case, operator, call, the TypeError's first line): per family a wrong type, a missing argument and a keyword;
# then what the lines read of the arguments.
MISFITS = [
    ("linear: a float qtype", "forward_new", lambda: morvex.forward_new(xpu(1, 64), q4_0_weight(), 2.0, 0),
     "forward_new(): argument 'qtype' (position 3) must be an int, got float"),
    ("linear: a qtype beyond 32 bits", "forward_new",
     lambda: morvex.forward_new(xpu(1, 64), q4_0_weight(), 2**31, 0),
     "forward_new(): argument 'qtype' (position 3) must be an int from -2147483648 to 2147483647, got 2147483648"),
    ("linear: None for a tensor", "forward_new", lambda: morvex.forward_new(None, q4_0_weight(), 2, 0),
     "forward_new(): argument 'input' (position 1) must be a torch.Tensor, got None"),
    ("linear: a numpy array for a tensor", "dequant",
     lambda: morvex.dequant(np.zeros((1, 64), np.float32), q4_0_weight(), 2),
     "dequant(): argument 'input' (position 1) must be a torch.Tensor, got numpy.ndarray"),
    ("linear: a missing argument", "forward_new", lambda: morvex.forward_new(xpu(1, 64), q4_0_weight(), 2),
     "forward_new() missing the argument 'tiling_hint' (position 4)"),
    ("linear: two missing arguments", "batch_forward", lambda: morvex.batch_forward(xpu(2, 256), q4_0_weight(), 2),
     "batch_forward() missing the arguments 'state_size' (position 4), 'output_size' (position 5), "
     "'qtype' (position 6) and 'gpu_kind' (position 7)"),
    ("linear: a keyword", "forward_new",
     lambda: morvex.forward_new(input=xpu(1, 64), weight=q4_0_weight(), qtype=2, tiling_hint=0),
     "forward_new() takes its arguments by position only, got 'input' (position 1) by keyword"),
    ("linear: an argument too many", "dequant", lambda: morvex.dequant(xpu(1, 64), q4_0_weight(), 2, 0),
     "dequant() takes 3 arguments, got 4"),
    ("fused: a tensor for an int", "mlp_forward_xpu",
     lambda: morvex.mlp_forward_xpu(xpu(1, 256), q4_0_weight(32, 256), q4_0_weight(32, 256), xpu(1, 2), 256, 32, 0, 2),
     "mlp_forward_xpu(): argument 'batch_size' (position 4) must be an int, got a 2-D Float tensor of shape [1, 2]"),
    ("fused: a missing argument", "forward_qkv", lambda: morvex.forward_qkv(*QKV_TENSORS, 2, 2, 0),
     "forward_qkv() missing the argument 'head_size' (position 11)"),
    ("fused: a keyword it does not have", "forward_qkv", lambda: morvex.forward_qkv(**qkv_keywords(rope_theta=1.0)),
     "forward_qkv() got an unexpected keyword argument 'rope_theta'"),
    ("fused: an argument by position and keyword", "forward_qkv",
     lambda: morvex.forward_qkv(xpu(1, 64), **qkv_keywords()),
     "forward_qkv() got multiple values for 'input' (position 1)"),
    ("fused: a keyword", "forward_qkv_bias",
     lambda: morvex.forward_qkv_bias(*QKV_TENSORS[:4], None, None, None, *QKV_TENSORS[4:], 2, 2, 0, 64, rope_base=1.0),
     "forward_qkv_bias() takes its arguments by position only, got 'rope_base' (position 15) by keyword"),
    ("attention: an int for a tensor", "sdp", lambda: morvex.sdp(ATTENTION[0], 3, ATTENTION[2], None),
     "sdp(): argument 'key' (position 2) must be a torch.Tensor, got int"),
    ("attention: an optional mask left out", "sdp", lambda: morvex.sdp(*ATTENTION),
     "sdp() missing the argument 'mask' (position 4)"),
    ("attention: a keyword", "sdp", lambda: morvex.sdp(*ATTENTION, mask=None),
     "sdp() takes its arguments by position only, got 'mask' (position 4) by keyword"),
    ("rotary: a str for a bool", "apply_rotary_embedding_half_q_or_k",
     lambda: morvex.apply_rotary_embedding_half_q_or_k(*ROTARY, "backward"),
     "apply_rotary_embedding_half_q_or_k(): argument 'backward' (position 4) must be a bool, got str"),
    ("rotary: a missing argument", "rotary_half_inplaced",
     lambda: morvex.rotary_half_inplaced(xpu(32), ROTARY[1], ROTARY[0]),
     "rotary_half_inplaced() missing the argument 'key' (position 4)"),
    ("rotary: a keyword", "apply_rotary_embedding_half_q_or_k",
     lambda: morvex.apply_rotary_embedding_half_q_or_k(*ROTARY, backward=False),
     "apply_rotary_embedding_half_q_or_k() takes its arguments by position only, got 'backward' (position 4) by "
     "keyword"),
    ("norms: a float in the shape", "fused_rms_norm",
     lambda: morvex.fused_rms_norm(xpu(2, 64), (64.0,), None, None, 1e-5),
     "fused_rms_norm(): argument 'normalized_shape' (position 2) must be a tuple or list of ints, got a tuple whose "
     "item 0 is float"),
    ("norms: an int for the shape", "fused_layer_norm",
     lambda: morvex.fused_layer_norm(xpu(2, 64), 64, None, None, 1e-5),
     "fused_layer_norm(): argument 'normalized_shape' (position 2) must be a tuple or list of ints, got int"),
    ("norms: a str for a float", "rms_norm", lambda: morvex.rms_norm(xpu(64), xpu(2, 64), "1e-6"),
     "rms_norm(): argument 'eps' (position 3) must be a float, got str"),
    ("norms: an int beyond a float", "rms_norm", lambda: morvex.rms_norm(xpu(64), xpu(2, 64), 10**400),
     "rms_norm(): argument 'eps' (position 3) must be a float, got an int beyond a float's range"),
    ("norms: a missing argument", "fused_rms_norm", lambda: morvex.fused_rms_norm(xpu(2, 64), (64,), None, None),
     "fused_rms_norm() missing the argument 'eps' (position 5)"),
    ("norms: a keyword", "fused_rms_norm",
     lambda: morvex.fused_rms_norm(xpu(2, 64), (64,), None, None, eps=1e-5),
     "fused_rms_norm() takes its arguments by position only, got 'eps' (position 5) by keyword"),
    ("rwkv: a list for a tensor", "rwkv_time_shift", lambda: morvex.rwkv_time_shift(HIDDEN[0], [1.0], HIDDEN[2]),
     "rwkv_time_shift(): argument 'shifted' (position 2) must be a torch.Tensor, got list"),
    ("rwkv: a missing argument", "rwkv_time_shift", lambda: morvex.rwkv_time_shift(*HIDDEN[:2]),
     "rwkv_time_shift() missing the argument 'mix' (position 3)"),
    ("rwkv: a keyword", "rwkv_time_shift", lambda: morvex.rwkv_time_shift(*HIDDEN[:2], mixes=HIDDEN[2]),
     "rwkv_time_shift() takes its arguments by position only, got the keyword 'mixes'"),
    ("matmul: a float count", "get_moe_indexes", lambda: morvex.get_moe_indexes(SELECTED, 2.0),
     "get_moe_indexes(): argument 'n' (position 2) must be an int, got float"),
    ("matmul: a missing argument", "bmm", lambda: morvex.bmm(xpu(1, 2, 3), xpu(1, 3, 4)),
     "bmm() missing the argument 'C' (position 3)"),
    ("matmul: a keyword", "get_moe_indexes", lambda: morvex.get_moe_indexes(SELECTED, n=2),
     "get_moe_indexes() takes its arguments by position only, got 'n' (position 2) by keyword"),
    ("arguments too many for a default", "forward_qkv", lambda: morvex.forward_qkv(*QKV_TENSORS, 2, 2, 0, 64, 1.0, 0),
     "forward_qkv() takes 11 to 12 arguments, got 13"),
    ("a str subclass keyword is its own characters", "forward_qkv",
     lambda: morvex.forward_qkv(**qkv_keywords(), **{Keyword("bogus"): 777.0}),
     "forward_qkv() got an unexpected keyword argument 'bogus'"),
    ("a str subclass keyword of a parameter's name", "sdp", lambda: morvex.sdp(*ATTENTION, **{Keyword("mask"): None}),
     "sdp() takes its arguments by position only, got 'mask' (position 4) by keyword"),
    ("a keyword UTF-8 cannot encode", "forward_qkv", lambda: morvex.forward_qkv(**qkv_keywords(), **{"\udcff": 1.0}),
     "forward_qkv() got an unexpected keyword argument '\\udcff'"),
    ("a keyword holding a NUL", "forward_qkv", lambda: morvex.forward_qkv(**qkv_keywords(), **{"rope\0base": 1.0}),
     "forward_qkv() got an unexpected keyword argument 'rope\\x00base'"),
    ("a keyword holding a NUL, by position only", "rwkv_time_shift",
     lambda: morvex.rwkv_time_shift(*HIDDEN[:2], **{"mix\0": HIDDEN[2]}),
     "rwkv_time_shift() takes its arguments by position only, got the keyword 'mix\\x00'"),
    ("an int subclass out of range, its str raising", "forward_new",
     lambda: morvex.forward_new(xpu(1, 64), q4_0_weight(), LoudInt(2**40), 0),
     "forward_new(): argument 'qtype' (position 3) must be an int from -2147483648 to 2147483647, got 1099511627776"),
    ("an int of more digits than str converts", "forward_new",
     lambda: morvex.forward_new(xpu(1, 64), q4_0_weight(), 10**5000, 0),
     "forward_new(): argument 'qtype' (position 3) must be an int from -2147483648 to 2147483647, got an int of "
     "16610 bits"),
    ("an int whose float conversion raises", "rms_norm", lambda: morvex.rms_norm(xpu(64), xpu(2, 64), InexactInt(1)),
     f"rms_norm(): argument 'eps' (position 3) must be a float, got {__name__}.InexactInt"),
    ("a type named by its metaclass", "dequant", lambda: morvex.dequant(Opaque(), q4_0_weight(), 2),
     f"dequant(): argument 'input' (position 1) must be a torch.Tensor, got {__name__}.Opaque"),
    ("a tuple subclass read as it holds", "fused_rms_norm", shaped(Shape((64.5,))),
     f"{NORMALIZED_SHAPE} a {__name__}.Shape whose item 0 is float"),
    ("an item beyond int64", "fused_rms_norm", shaped((2**63,)),
     f"{NORMALIZED_SHAPE} a tuple whose item 0 is the int 9223372036854775808, beyond int64's range"),
    ("a tensor item of two elements", "fused_rms_norm", shaped([64, torch.tensor([1, 2])]),
     f"{NORMALIZED_SHAPE} a list whose item 1 is a torch.Tensor of 2 elements"),
    ("a NaN tensor item", "fused_rms_norm", shaped((torch.tensor(float("nan")),)),
     f"{NORMALIZED_SHAPE} a tuple whose item 0 is a Float torch.Tensor"),
    ("a tensor item without data", "fused_rms_norm", shaped((WithoutData(torch.zeros((), dtype=torch.int64)),)),
     f"{NORMALIZED_SHAPE} a tuple whose item 0 is a torch.Tensor without data"),
    ("a str item", "fused_layer_norm", lambda: morvex.fused_layer_norm(xpu(2, 64), (64, "1"), None, None, 1e-5),
     "fused_layer_norm(): argument 'normalized_shape' (position 2) must be a tuple or list of ints, got a tuple whose "
     "item 1 is str"),
]


@pytest.mark.parametrize("operator, call, first", [m[1:] for m in MISFITS], ids=[m[0] for m in MISFITS])
def test_a_call_that_does_not_fit_is_a_short_type_error(operator, call, first):
    # Two lines, the fault and the signature, and no tensor's values (pybind11's own refusal prints them all).
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value).splitlines() == [first, signature(operator)]
    assert "tensor(" not in str(raised.value)


def test_a_call_that_does_not_fit_reaches_no_entry():
    outcome = entry_outcome("vemra_qlinear_forward", lambda: morvex.forward_new(xpu(1, 64), q4_0_weight(), 2.5, 0))
    assert outcome == {"recorded": False,
                       "message": "forward_new(): argument 'qtype' (position 3) must be an int, got float"}


# ---- conversions taken

@pytest.mark.parametrize("overrides", [{}, {"rope_base": 500000.0}], ids=["rope_base defaulted", "rope_base given"])
def test_forward_qkv_by_keyword_reaches_its_entry(overrides):
    outcome = entry_outcome("vemra_qkv_forward", lambda: morvex.forward_qkv(**qkv_keywords(**overrides)))
    assert outcome["recorded"], outcome


def rms(eps, shape=(64,)):
    x = torch.arange(128, dtype=torch.float32).reshape(2, 64).to("xpu") / 7
    return morvex.fused_rms_norm(x, shape, None, None, eps).cpu()


def rotated(backward):
    x = torch.arange(384, dtype=torch.float32).reshape(1, 2, 3, 64).to("xpu") / 100
    out = xpu(1, 2, 3, 64)
    morvex.apply_rotary_embedding_half_q_or_k(x, torch.arange(3).reshape(1, 3).to("xpu"), out, backward)
    return out.cpu()


def forward_new(qtype):
    x = torch.arange(64, dtype=torch.float32).reshape(1, 64).to("xpu")
    weight = torch.arange(34, dtype=torch.uint8).to("xpu")
    return morvex.forward_new(x, weight, qtype, 0).cpu()


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# (case, a call with an implicit conversion, the same call with the argument of the parameter's own type).
CONVERSIONS = [
    ("an int eps", lambda: rms(1), lambda: rms(1.0)),
    ("a list normalized_shape", lambda: rms(1e-5, [64]), lambda: rms(1e-5, (64,))),
    ("a tensor in normalized_shape", lambda: rms(1e-5, (torch.tensor(64),)), lambda: rms(1e-5, (64,))),
    ("a numpy float eps", lambda: rms(np.float32(0.5)), lambda: rms(float(np.float32(0.5)))),
    ("an int backward", lambda: rotated(1), lambda: rotated(True)),
    ("None for backward", lambda: rotated(None), lambda: rotated(False)),
    ("a numpy bool backward", lambda: rotated(np.bool_(True)), lambda: rotated(True)),
    ("a numpy int qtype", lambda: forward_new(np.int64(2)), lambda: forward_new(2)),
    ("a zero-dimensional tensor qtype", lambda: forward_new(torch.tensor(2)), lambda: forward_new(2)),
    ("a numpy int count", lambda: morvex.get_moe_indexes(SELECTED, np.int32(3)),
     lambda: morvex.get_moe_indexes(SELECTED, 3)),
    ("a numpy int in normalized_shape", lambda: rms(1e-5, (np.int64(64),)), lambda: rms(1e-5, (64,))),
    ("an __index__ object in normalized_shape", lambda: rms(1e-5, [Index(64)]), lambda: rms(1e-5, (64,))),
    ("an int subclass whose str raises in normalized_shape", lambda: rms(1e-5, (LoudInt(64),)), lambda: rms(1e-5, (64,))),
]


@pytest.mark.parametrize("converted, direct", [c[1:] for c in CONVERSIONS], ids=[c[0] for c in CONVERSIONS])
def test_implicit_conversions_are_taken(converted, direct):
    got, expected = converted(), direct()
    if isinstance(got, torch.Tensor):
        assert torch.equal(got, expected)
    else:
        assert got == expected


# ---- int parameters: what Python takes as an index, never a float ----------------------------------------------
INT_PARAMETERS = [(operator, name) for operator, (arguments, _) in OPERATORS.items()
                  for name, value in arguments().items() if type(value) is int]

# (kind, the argument standing for the int v, how the refusal names it): floats of every kind, whatever value.
FLOATS = [
    ("a float", float, "float"),
    ("a numpy float64", np.float64, "numpy.float64"),
    ("a numpy float32", np.float32, "numpy.float32"),
    ("a numpy float16", np.float16, "numpy.float16"),
    ("a float tensor", lambda v: torch.tensor(float(v)), "a 0-D Float tensor of shape []"),
    ("a one-element double tensor", lambda v: torch.tensor([float(v)], dtype=torch.float64, device="xpu"),
     "a 1-D Double tensor of shape [1]"),
    ("a float tensor with a fraction", lambda v: torch.tensor(v + 0.7), "a 0-D Float tensor of shape []"),
]

# What is taken as the int v: the call's result is the call's with v.
INDEXES = [
    ("a numpy int", np.int64),
    ("a numpy int16", np.int16),
    ("an __index__ object", lambda v: Index(v)),
    ("a zero-dimensional integer tensor", torch.tensor),
    ("a one-element int32 tensor on xpu", lambda v: torch.tensor([v], dtype=torch.int32, device="xpu")),
]


@pytest.mark.parametrize("kind, make, named", FLOATS, ids=[f[0] for f in FLOATS])
@pytest.mark.parametrize("operator, parameter", INT_PARAMETERS, ids=[f"{o}-{p}" for o, p in INT_PARAMETERS])
def test_an_int_parameter_refuses_every_float(operator, parameter, kind, make, named):
    arguments = OPERATORS[operator][0]()
    arguments[parameter] = make(arguments[parameter])
    with pytest.raises(TypeError) as raised:
        call(operator, arguments)
    position = PARAMETERS[operator].index(parameter) + 1
    assert str(raised.value).splitlines() == [
        f"{operator}(): argument '{parameter}' (position {position}) must be an int, got {named}", signature(operator)]


def outputs_of(result):
    results = result if isinstance(result, (list, tuple)) else [result]
    return [r.cpu() if isinstance(r, torch.Tensor) else r for r in results]


@pytest.mark.parametrize("kind, make", INDEXES, ids=[i[0] for i in INDEXES])
@pytest.mark.parametrize("operator, parameter", INT_PARAMETERS, ids=[f"{o}-{p}" for o, p in INT_PARAMETERS])
def test_an_int_parameter_takes_what_python_takes_as_an_index(operator, parameter, kind, make):
    arguments = OPERATORS[operator][0]()
    expected = outputs_of(call(operator, arguments))
    arguments = OPERATORS[operator][0]()
    arguments[parameter] = make(arguments[parameter])
    got = outputs_of(call(operator, arguments))
    assert len(got) == len(expected)
    for one, other in zip(got, expected):
        assert torch.equal(one, other) if isinstance(one, torch.Tensor) else one == other


# normalized_shape's items likewise: a float of any kind is named.
@pytest.mark.parametrize("item, named", [
    (np.float32(64.0), "numpy.float32"),
    (np.float64(64.0), "numpy.float64"),
    (torch.tensor(64.0), "a Float torch.Tensor"),
    (torch.tensor([64.0], dtype=torch.float16, device="xpu"), "a Half torch.Tensor"),
], ids=["numpy float32", "numpy float64", "float tensor", "half tensor on xpu"])
def test_normalized_shape_refuses_a_float_item(item, named):
    with pytest.raises(TypeError) as raised:
        shaped((item,))()
    assert str(raised.value).splitlines()[0] == f"{NORMALIZED_SHAPE} a tuple whose item 0 is {named}"


# Arguments the binding passes on to the entry (its record opens) though they are beyond 32 bits.
@pytest.mark.parametrize("call, record_name", [
    (lambda: morvex.forward_new(xpu(1, 64), q4_0_weight(), 2, 2**40), "vemra_qlinear_forward"),
    (lambda: morvex.dequantize_rows(xpu(1, 1, dtype=torch.int64), xpu(144, dtype=torch.uint8), 27, -(2**40)),
     "vemra_dequantize_rows"),
], ids=["64-bit tiling_hint", "64-bit state_size"])
def test_64_bit_integers_reach_the_entry(call, record_name):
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
