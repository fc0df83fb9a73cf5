"""The operators' valid calls, each with the arguments it writes, and the runner of a refusal: the call made with
some arguments replaced, the message it raised, whether the arguments it writes kept their values and what
it launched; and the valid calls on values that mean something, with what such a call returned and wrote."""
import contextlib
import hashlib
from typing import NamedTuple

import torch
from torch.utils._mode_utils import no_dispatch

import morvex
import xpu_host
from linear_cases import with_environment
from oracle import formats as fmt

X = "xpu"
F64, F32, F16, BF16 = torch.float64, torch.float32, torch.float16, torch.bfloat16
I32, I64, U8, BOOL = torch.int32, torch.int64, torch.uint8, torch.bool
# PyTorch's text for a failed check that has no message of its own.
BARE = "(Could this error message be improved"

# Each operator's parameters by the names its documents give them, in order (the module's names for its lines).
PARAMETERS = {
    "forward_new": ["input", "weight", "qtype", "tiling_hint"],
    "forward_qkv": ["input", "weight_q", "weight_k", "weight_v", "position_ids", "cache_k", "cache_v", "src_0_qtype",
                    "src_0_vtype", "kv_seq_len", "head_size", "rope_base"],
    "forward_qkv_bias": ["input", "weight_q", "weight_k", "weight_v", "bias_q", "bias_k", "bias_v", "position_ids",
                         "cache_k", "cache_v", "src_0_qtype", "src_0_vtype", "kv_seq_len", "head_size", "rope_base"],
    "forward_qk": ["input", "weight_q", "weight_k", "position_ids", "cache_k", "qtype", "kv_seq_len", "head_size",
                   "rope_base"],
    "dequant": ["input", "weight", "qtype"],
    "dequantize_rows": ["input", "weight", "qtype", "state_size"],
    "batch_forward": ["x", "weight", "batch", "state_size", "output_size", "qtype", "gpu_kind"],
    "mlp_forward_xpu": ["x", "w_gate", "w_up", "batch_size", "state_size", "output_size", "act", "qtype"],
    "apply_rotary_embedding_half_q_and_k": ["query", "key", "position_ids", "query_out", "key_out", "rope_base"],
    "apply_rotary_embedding_half_q_or_k": ["x", "position_ids", "out", "backward"],
    "apply_rotary_embedding_half_q_and_k_cache_freq": ["query", "key", "sin_cache", "cos_cache", "query_out",
                                                       "key_out"],
    "rotary_half_inplaced": ["inv_freq", "position_ids", "query", "key"],
    "rotary_two_inplaced": ["inv_freq", "position_ids", "query", "key"],
    "bmm": ["A", "B", "C"],
    "fused_rms_norm": ["input", "normalized_shape", "weight", "bias", "eps"],
    "fused_layer_norm": ["input", "normalized_shape", "weight", "bias", "eps"],
    "rms_norm": ["weight", "input", "eps"],
    "quantize_key_value": ["key", "value", "key_output", "value_output"],
    "dequantize_key_value": ["key", "value", "key_output", "value_output"],
    "query_key_fp8_matmul": ["query", "key"],
    "attn_value_fp8_matmul": ["attn", "value"],
    "sdp": ["query", "key", "value", "mask"],
    "sdp_fp8": ["query", "key", "value", "mask"],
    "sdp_causal": ["query", "key", "value"],
    "sdp_fp8_causal": ["query", "key", "value"],
    "rwkv_linear_attention_v4": ["time_decay", "time_first", "key", "value", "num_state", "den_state", "max_state"],
    "rwkv_linear_attention_v5": ["time_decay", "time_first", "receptance", "key", "value", "state"],
    "rwkv_time_shift": ["hidden", "shifted", "mix"],
    "get_moe_indexes": ["selected_experts", "n"],
}

# The names some of the system's fixed texts give a parameter instead of the documents' name (which the
# documents mention beside the signature): operator -> {name in the texts: parameter}.
TEXT_NAMES = {"forward_new": {"weights": "weight"}}


def z(*shape, dtype=F32):
    return torch.zeros(*shape, dtype=dtype, device=X)


def cache(*shape, dtype=F32):
    """A cache with room for one more position in dimension 2, as the fused projections write."""
    storage = z(*shape[:2], shape[2] + 1, *shape[3:], dtype=dtype)
    return storage[:, :, :shape[2]]


class WithoutData(torch.Tensor):
    """A tensor of `like`'s sizes, element type and device over no memory, as a wrapper subclass makes it; any
    operator run on it is refused."""

    @staticmethod
    def __new__(cls, like):
        return torch.Tensor._make_wrapper_subclass(cls, like.shape, dtype=like.dtype, device=like.device)

    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        raise NotImplementedError(f"{func} on a tensor without data")


class AnsweringSizes(torch.Tensor):
    """A tensor without data whose sizes, strides and element count its __torch_dispatch__ answers each time they
    are read (a wrapper subclass of dispatch_sizes_strides_policy "sizes"): those of the tensor it stands for, but
    no elements at the first ask. A check that asked it would find an empty tensor, and the kernel one of elements."""

    @staticmethod
    def __new__(cls, like):
        made = torch.Tensor._make_wrapper_subclass(cls, like.shape, dtype=like.dtype, device=like.device,
                                                   dispatch_sizes_strides_policy="sizes")
        made.like, made.counted = like, False
        return made

    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        self = args[0]
        if func.overloadpacket in (torch.ops.aten.numel, torch.ops.aten.sym_numel) and not self.counted:
            self.counted = True
            return 0
        return func(self.like, *args[1:], **(kwargs or {}))


HELD_IN_CPP = "sizes held in C++"


class PythonAnswered(torch.Tensor):
    """A tensor over the data of `like` whose __torch_dispatch__ answers what its policy hands to Python: its sizes
    (and strides) made by a wrapper subclass of dispatch_sizes_strides_policy "sizes" (form "wrapper sizes") or by
    _make_subclass ("subclass sizes"), its strides ("wrapper strides", "subclass strides"), its device or layout
    ("subclass device", "subclass layout"); or nothing, the same wrapper of the default policy (HELD_IN_CPP). Armed, it
    counts every ask and answers as an empty host tensor would (no rows, on cpu), which a check that asked would
    pass on to a kernel that reads `like`'s rows."""
    asked = 0
    armed = False

    @staticmethod
    def __new__(cls, like, form):
        if form.startswith("wrapper") or form == HELD_IN_CPP:
            policy = {"wrapper sizes": "sizes", "wrapper strides": "strides"}.get(form)
            wrapper = torch.Tensor._make_wrapper_subclass(
                cls, like.shape, strides=like.stride(), storage_offset=like.storage_offset(), dtype=like.dtype,
                device=like.device, dispatch_sizes_strides_policy=policy)
            wrapper.like = like
            with no_dispatch():
                wrapper.set_(like.storage(), like.storage_offset(), like.shape, like.stride())
            return wrapper
        policy = {"subclass sizes": dict(dispatch_sizes_strides_policy="sizes"),
                  "subclass strides": dict(dispatch_sizes_strides_policy="strides"),
                  "subclass device": dict(dispatch_device=True), "subclass layout": dict(dispatch_layout=True)}[form]
        subclass = torch.Tensor._make_subclass(cls, like, False, **policy)
        subclass.like = like
        return subclass

    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        answered = args[0].like
        if cls.armed:
            cls.asked += 1
            answered = answered.cpu()[:0]
        return func(answered, *args[1:], **(kwargs or {}))


def qkv(bias=False):
    a = dict(input=z(1, 64), weight_q=z(128 * 34, dtype=U8), weight_k=z(64 * 34, dtype=U8),
             weight_v=z(64 * 34, dtype=U8))
    if bias:
        a.update(bias_q=z(128), bias_k=z(64), bias_v=z(64))
    a.update(position_ids=z(1, dtype=I64), cache_k=cache(1, 1, 4, 64), cache_v=cache(1, 1, 4, 64))
    return a


# ---- the operators: the arguments of a valid call and those it writes ------------------------------------

# name -> (builder of a valid call's arguments by parameter name, the arguments the call writes)
OPERATORS = {
    "forward_new": (lambda: dict(input=z(1, 64), weight=z(32 * 34, dtype=U8), qtype=2, tiling_hint=0), []),
    "forward_qkv": (lambda: dict(qkv(), src_0_qtype=2, src_0_vtype=2, kv_seq_len=3, head_size=64, rope_base=10000.0),
                    ["cache_k", "cache_v"]),
    "forward_qkv_bias": (lambda: dict(qkv(True), src_0_qtype=2, src_0_vtype=2, kv_seq_len=3, head_size=64,
                                      rope_base=10000.0), ["cache_k", "cache_v"]),
    "forward_qk": (lambda: dict(input=z(1, 256), weight_q=z(128 * 66, dtype=U8), weight_k=z(64 * 66, dtype=U8),
                                position_ids=z(1, dtype=I64), cache_k=cache(1, 1, 4, 64), qtype=21, kv_seq_len=3,
                                head_size=64, rope_base=10000.0), ["cache_k"]),
    "dequant": (lambda: dict(input=z(1, 64), weight=z(4 * 34, dtype=U8), qtype=2), []),
    "apply_rotary_embedding_half_q_and_k": (
        lambda: dict(query=z(1, 2, 3, 64), key=z(1, 1, 3, 64), position_ids=z(1, 3, dtype=I64),
                     query_out=z(1, 2, 3, 64), key_out=z(1, 1, 3, 64), rope_base=10000.0), ["query_out", "key_out"]),
    "apply_rotary_embedding_half_q_or_k": (
        lambda: dict(x=z(1, 2, 3, 64), position_ids=z(1, 3, dtype=I64), out=z(1, 2, 3, 64), backward=False),
        ["out"]),
    "apply_rotary_embedding_half_q_and_k_cache_freq": (
        lambda: dict(query=z(1, 2, 3, 64), key=z(1, 1, 3, 64), sin_cache=z(1, 1, 3, 64), cos_cache=z(1, 1, 3, 64),
                     query_out=z(1, 2, 3, 64), key_out=z(1, 1, 3, 64)), ["query_out", "key_out"]),
    "bmm": (lambda: dict(A=z(1, 2, 3), B=z(1, 3, 4), C=z(1, 2, 4)), ["C"]),
    "fused_rms_norm": (lambda: dict(input=z(2, 64), normalized_shape=(64,), weight=z(64), bias=z(64), eps=1e-5), []),
    "fused_layer_norm": (lambda: dict(input=z(2, 64), normalized_shape=(64,), weight=z(64), bias=z(64), eps=1e-5),
                         []),
    "mlp_forward_xpu": (lambda: dict(x=z(1, 256), w_gate=z(32 * 4 * 34, dtype=U8), w_up=z(32 * 4 * 34, dtype=U8),
                                     batch_size=1, state_size=256, output_size=32, act=0, qtype=2), []),
    "quantize_key_value": (
        lambda: dict(key=z(1, 2, 3, 64), value=z(1, 2, 3, 64), key_output=z(1, 2, 3, 64, dtype=U8),
                     value_output=z(1, 2, 3, 64, dtype=U8)), ["key_output", "value_output"]),
    "dequantize_key_value": (
        lambda: dict(key=z(1, 2, 3, 64, dtype=U8), value=z(1, 2, 3, 64, dtype=U8), key_output=z(1, 2, 3, 64),
                     value_output=z(1, 2, 3, 64)), ["key_output", "value_output"]),
    "query_key_fp8_matmul": (lambda: dict(query=z(1, 2, 1, 64), key=z(1, 2, 5, 64, dtype=U8)), []),
    "attn_value_fp8_matmul": (lambda: dict(attn=z(1, 2, 1, 5), value=z(1, 2, 5, 64, dtype=U8)), []),
    "batch_forward": (lambda: dict(x=z(2, 256), weight=z(32 * 4 * 34, dtype=U8), batch=2, state_size=256,
                                   output_size=32, qtype=2, gpu_kind=0), []),
    "sdp": (lambda: dict(query=z(1, 2, 1, 64), key=z(1, 2, 4, 64), value=z(1, 2, 4, 64), mask=z(1, 2, 1, 4)), []),
    "sdp_fp8": (lambda: dict(query=z(1, 2, 1, 64), key=z(1, 2, 4, 64, dtype=U8), value=z(1, 2, 4, 64, dtype=U8),
                             mask=z(1, 2, 1, 4)), []),
    "sdp_causal": (lambda: dict(query=z(1, 2, 4, 64), key=z(1, 2, 4, 64), value=z(1, 2, 4, 64)), []),
    "sdp_fp8_causal": (lambda: dict(query=z(1, 2, 4, 64), key=z(1, 2, 4, 64, dtype=U8),
                                    value=z(1, 2, 4, 64, dtype=U8)), []),
    "rms_norm": (lambda: dict(weight=z(64), input=z(2, 64), eps=1e-6), []),
    "rotary_half_inplaced": (
        lambda: dict(inv_freq=z(32), position_ids=z(1, 3, dtype=I64), query=z(1, 2, 3, 64), key=z(1, 1, 3, 64)),
        ["query", "key"]),
    "rotary_two_inplaced": (
        lambda: dict(inv_freq=z(32), position_ids=z(1, 3, dtype=I64), query=z(1, 2, 3, 64), key=z(1, 1, 3, 64)),
        ["query", "key"]),
    "rwkv_linear_attention_v4": (
        lambda: dict(time_decay=z(32), time_first=z(32), key=z(2, 3, 32), value=z(2, 3, 32), num_state=z(2, 32),
                     den_state=z(2, 32), max_state=torch.full((2, 32), -1e38, device=X)),
        ["num_state", "den_state", "max_state"]),
    "rwkv_linear_attention_v5": (
        lambda: dict(time_decay=z(4, 64), time_first=z(4, 64), receptance=z(2, 4, 5, 64), key=z(2, 4, 5, 64),
                     value=z(2, 4, 5, 64), state=z(2, 4, 64, 64)), ["state"]),
    "rwkv_time_shift": (lambda: dict(hidden=z(2, 5, 128), shifted=z(2, 5, 128), mix=z(3, 1, 128)), []),
    "dequantize_rows": (lambda: dict(input=z(1, 2, dtype=I64), weight=z(4 * 144, dtype=U8), qtype=27,
                                     state_size=256), []),
    "get_moe_indexes": (lambda: dict(selected_experts=torch.zeros(2, 2, dtype=I32), n=4), []),
}


def tensor_parameters():
    """(operator, parameter) for every tensor parameter of every operator's valid call that has elements."""
    for operator, (arguments, _) in OPERATORS.items():
        for name, value in arguments().items():
            if isinstance(value, torch.Tensor) and value.numel() > 0:
                yield operator, name


def call(operator, arguments):
    """The operator called with its arguments by position, in the order of its parameters."""
    return getattr(morvex, operator)(*[arguments[name] for name in PARAMETERS[operator]])


def held(value):
    """What a result or an argument holds, as JSON carries it: a tensor as its type, shape, strides, device and the
    digest of its bytes (so NaN equals NaN of the same bits), read from its memory below any __torch_dispatch__."""
    if isinstance(value, torch.Tensor):
        with no_dispatch():
            plain = value.as_subclass(torch.Tensor).detach()
            data = plain.cpu().contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()
        return [str(value.dtype), list(value.shape), list(value.stride()), str(value.device),
                hashlib.sha256(data).hexdigest()]
    if isinstance(value, (list, tuple)):
        return [held(item) for item in value]
    return value


class Called:
    """An operator's valid call with some arguments replaced (a value, or a function that makes it) and the
    environment variables set for the call."""

    def __init__(self, operator, environment=None, **changes):
        self.operator, self.environment, self.changes = operator, environment or {}, changes

    def arguments(self):
        arguments = OPERATORS[self.operator][0]()
        arguments.update({name: change() if callable(change) else change for name, change in self.changes.items()})
        return arguments

    def __call__(self, arguments=None):
        return with_environment(self.environment,
                                lambda: call(self.operator, self.arguments() if arguments is None else arguments))


def called(operator, environment=None, **changes):
    return Called(operator, environment, **changes)


class Outcome(NamedTuple):
    error: str              # the exception's type name ("" when the call returned)
    lines: list             # its message, line by line
    unchanged: bool         # the arguments the call writes kept their values
    launched: list          # the kernels it launched


def refusal(attempt):
    """Makes the attempt (a Called, or any function of no arguments, which writes nothing it was given) and
    returns its Outcome."""
    arguments = attempt.arguments() if isinstance(attempt, Called) else None
    written = OPERATORS[attempt.operator][1] if isinstance(attempt, Called) else []
    kept = {name: arguments[name].clone() for name in written}
    xpu_host.synchronize()
    xpu_host.clear_launch_log()
    error, lines = "", []
    try:
        attempt(arguments) if isinstance(attempt, Called) else attempt()
    except Exception as raised:
        error, lines = type(raised).__name__, str(raised).splitlines()
    xpu_host.synchronize()
    unchanged = all(torch.equal(arguments[name].cpu(), kept[name].cpu()) for name in written)
    launched = [entry["function"] for entry in xpu_host.launch_log()]
    return Outcome(error, lines, unchanged, launched)


class Check(NamedTuple):
    """One check of an operator's entry and the case that breaks it alone: the refusal's exception type and its
    whole message, line by line (the first the check's own text, the ones after naming the argument or
    arguments, what they must be and what they got). `kind`: the GPU kind of the process the case runs in;
    `launches`: kernels the operator may run before it refuses (a quantisation of its input)."""
    name: str
    call: Called
    error: str
    lines: list
    kind: int = 0
    launches: tuple = ()


def outcome_in_worker(family, name):
    """The Outcome of the check `name` of the family module `family`, as a worker returns it."""
    import importlib

    check = next(c for c in importlib.import_module(f"entry_checks.{family}").CHECKS if c.name == name)
    return refusal(check.call)._asdict()


def filled_arguments(operator, changes=None, seed=0):
    """The operator's valid call with values that make its result mean something, the same for a seed: floating
    tensors normal, weights (the uint8 tensors of a call that takes a qtype) packed by the oracle for that qtype,
    fp8 cache codes random bytes (every code is a finite value), integer tensors (positions, row numbers, experts)
    in [0, 4). Each tensor is filled in place, so that a cache stays a view of its longer storage. `changes`:
    arguments replaced by XPU tensors of those values."""
    arguments = OPERATORS[operator][0]()
    generator = torch.Generator().manual_seed(seed)
    qtype = arguments.get("qtype", arguments.get("src_0_qtype"))
    for name in PARAMETERS[operator]:
        tensor = arguments[name]
        if not isinstance(tensor, torch.Tensor):
            continue
        if tensor.is_floating_point():
            values = torch.randn(tensor.shape, generator=generator)
        elif tensor.dtype == torch.uint8 and qtype is not None:
            weight_seed = int(torch.randint(2 ** 31, (1,), generator=generator))
            values = fmt.random_weight(qtype, tensor.numel() // fmt.BLOCK_BYTES[qtype], fmt.BLOCK_ELEMS[qtype],
                                       seed=weight_seed)
        elif tensor.dtype == torch.uint8:
            values = torch.randint(256, tensor.shape, generator=generator, dtype=torch.uint8)
        else:
            values = torch.randint(4, tensor.shape, generator=generator)
        tensor.copy_(values.reshape(tensor.shape))
    arguments.update({name: torch.tensor(values, device=X) for name, values in (changes or {}).items()})
    return arguments


def made(operator, arguments, mode=None):
    """The call made (under `mode`): what it returned or its exception's type and lines, and what each tensor
    argument holds after it, both read once the mode has exited."""
    result, error = None, None
    with mode or contextlib.nullcontext():
        try:
            result = call(operator, arguments)
        except Exception as raised:
            error = [type(raised).__name__, str(raised).splitlines()]
    xpu_host.synchronize()
    return {"result": held(result), "error": error,
            "arguments": {name: held(value) for name, value in arguments.items() if isinstance(value, torch.Tensor)}}
