"""The checks of the RWKV operators, in the order each entry makes them: the v4 and v5 linear attentions and the
time shift."""
import torch

from entry_checks.calls import BF16, F16, Called, Check, called, z

UNSUPPORTED = "unsupported dtype, only fp32 and fp16 are supported"
BEYOND = "above the largest size 2147483647 this operator takes"
LARGE = 2 ** 31
CHANNELS = "hidden.size(2) == shifted.size(2) && hidden.size(2) == mix.size(2)"


class Sharing(Called):
    """An operator's valid call whose arguments `share` replaces, given all of them: for arguments that share
    memory with one another."""

    def __init__(self, operator, share):
        super().__init__(operator)
        self.share = share

    def arguments(self):
        arguments = super().arguments()
        arguments.update(self.share(arguments))
        return arguments


# ---- rwkv_linear_attention_v4 ----------------------------------------------------------------------------

def v4(**changes):
    return called("rwkv_linear_attention_v4", **changes)


def v4_channels(c, dtype=torch.float32):
    """The inputs of a v4 call with c channels, of one element type."""
    return dict(time_decay=lambda: z(c, dtype=dtype), time_first=lambda: z(c, dtype=dtype),
                key=lambda: z(2, 3, c, dtype=dtype), value=lambda: z(2, 3, c, dtype=dtype))


V4_STATE = "must be a two-dimensional float32 tensor [B, C], got"

V4 = [
    Check("v4: one-dimensional time_decay and time_first", v4(time_first=lambda: z(1, 32)), "RuntimeError",
          ["time_decay.dim() == 1 && time_first.dim() == 1",
           "time_first must be a one-dimensional tensor [C], got a 2-D Float tensor of shape [1, 32]"]),
    Check("v4: three-dimensional key and value", v4(key=lambda: z(6, 32)), "RuntimeError",
          ["key.dim() == 3 && value.dim() == 3",
           "key must be a three-dimensional tensor [B, T, C], got a 2-D Float tensor of shape [6, 32]"]),
    Check("v4: two-dimensional states", v4(den_state=lambda: z(64)), "RuntimeError",
          ["num_state.dim() == 2 && den_state.dim() == 2 && max_state.dim() == 2",
           f"den_state {V4_STATE} a 1-D Float tensor of shape [64]"]),
    Check("v4: time_decay and time_first of key's element type", v4(time_decay=lambda: z(32, dtype=F16)),
          "RuntimeError",
          ["time_decay.scalar_type() == key.scalar_type() && time_first.scalar_type() == key.scalar_type()",
           "time_decay must be a tensor of key's element type (Float), got a 1-D Half tensor of shape [32]"]),
    Check("v4: time_decay and time_first of key's element type, key apart from them and value",
          v4(key=lambda: z(2, 3, 32, dtype=F16)), "RuntimeError",
          ["time_decay.scalar_type() == key.scalar_type() && time_first.scalar_type() == key.scalar_type()",
           "key must be a tensor of time_decay's, time_first's and value's element type (Float), got a 3-D Half "
           "tensor of shape [2, 3, 32]"]),
    Check("v4: key's sizes within 32 bits", v4(key=lambda: z(LARGE, 0, 32)), "RuntimeError",
          [f"key.size(0) is 2147483648, {BEYOND}"]),
    Check("v4: a float32 or float16 key", v4(**v4_channels(32, BF16)), "RuntimeError",
          [UNSUPPORTED, "key must be a float32 or float16 tensor, got a 3-D BFloat16 tensor of shape [2, 3, 32]"]),
    Check("v4: value of key's element type", v4(value=lambda: z(2, 3, 32, dtype=F16)), "RuntimeError",
          ["value must have key's element type Float, got Half"]),
    # The shapes against key's: the argument apart from the others is named; where only key and it hold a size
    # (T, or B against states that all share another), both.
    Check("v4: value of key's shape", v4(value=lambda: z(2, 4, 32)), "RuntimeError",
          ["value must have shape [2, 3, 32] (key's shape), got [2, 4, 32]",
           "key and value must have one number of steps T (size(1)), got 3 and 4"]),
    Check("v4: value of key's shape, key apart from the vectors and states", v4(key=lambda: z(2, 3, 64)),
          "RuntimeError", ["value must have shape [2, 3, 64] (key's shape), got [2, 3, 32]",
                           "key must be [B, T, C] with the B (2) and C (32) of the states, time_decay and time_first, "
                           "as value [2, 3, 32] is, got [2, 3, 64]"]),
    Check("v4: value of key's shape, key [T, B, C]", v4(key=lambda: z(3, 2, 32)), "RuntimeError",
          ["value must have shape [3, 2, 32] (key's shape), got [2, 3, 32]",
           "key must be [B, T, C] with the B (2) and C (32) of the states, time_decay and time_first, as value "
           "[2, 3, 32] is, got [3, 2, 32]: key is laid out [T, B, C] (pass key.transpose(0, 1).contiguous())"]),
    Check("v4: time_decay of C elements", v4(time_decay=lambda: z(64)), "RuntimeError",
          ["time_decay must have shape [32] ([C]), got [64]",
           "time_decay.size(0) must be key's number of channels C (key.size(2) = 32), as time_first.size(0) is, got "
           "64"]),
    Check("v4: time_decay of C elements, key and value apart", v4(key=lambda: z(2, 3, 64), value=lambda: z(2, 3, 64)),
          "RuntimeError", ["time_decay must have shape [64] ([C]), got [32]",
                           "key and value must have the number of channels C of time_decay, time_first and the states "
                           "(32) in size(2), got [2, 3, 64] for both"]),
    Check("v4: time_decay of C elements, key and value [B, C, T]",
          v4(key=lambda: z(2, 32, 3), value=lambda: z(2, 32, 3)), "RuntimeError",
          ["time_decay must have shape [3] ([C]), got [32]",
           "key and value must have the number of channels C of time_decay, time_first and the states (32) in "
           "size(2), got [2, 32, 3] for both: they hold it in size(1), as [B, C, T] does (pass "
           "key.transpose(1, 2).contiguous() and value.transpose(1, 2).contiguous())"]),
    Check("v4: time_first of C elements", v4(time_first=lambda: z(16)), "RuntimeError",
          ["time_first must have shape [32] ([C]), got [16]",
           "time_first.size(0) must be key's number of channels C (key.size(2) = 32), as time_decay.size(0) is, got "
           "16"]),
    Check("v4: states [B, C]", v4(num_state=lambda: z(3, 32)), "RuntimeError",
          ["num_state must have shape [2, 32] ([B, C]), got [3, 32]",
           "num_state.size(0) must be key's batch size B (key.size(0) = 2), as den_state.size(0) and "
           "max_state.size(0) are, got 3"]),
    Check("v4: states [B, C], a state's channels", v4(den_state=lambda: z(2, 64)), "RuntimeError",
          ["den_state must have shape [2, 32] ([B, C]), got [2, 64]",
           "den_state.size(1) must be key's number of channels C (key.size(2) = 32), as time_decay.size(0) and "
           "time_first.size(0) are, got 64"]),
    Check("v4: states [B, C], all of another batch",
          v4(num_state=lambda: z(4, 32), den_state=lambda: z(4, 32), max_state=lambda: z(4, 32)), "RuntimeError",
          ["num_state must have shape [2, 32] ([B, C]), got [4, 32]",
           "key, num_state, den_state and max_state must have one batch size B (size(0)), got 2, 4, 4 and 4"]),
    Check("v4: states [B, C], key and value [T, B, C]", v4(key=lambda: z(3, 2, 32), value=lambda: z(3, 2, 32)),
          "RuntimeError",
          ["num_state must have shape [3, 32] ([B, C]), got [2, 32]",
           "key, num_state, den_state and max_state must have one batch size B (size(0)), got 3, 2, 2 and 2: key and "
           "value have the states' B in size(1), as [T, B, C] does (if so, pass key.transpose(0, 1).contiguous() "
           "and value.transpose(0, 1).contiguous())"]),
    Check("v4: tensors on the XPU device", v4(value=lambda: torch.zeros(2, 3, 32)), "RuntimeError",
          ["value must be a XPU tensor",
           "value must be a XPU tensor, got a 3-D Float tensor of shape [2, 3, 32] on cpu"]),
    Check("v4: contiguous tensors", v4(time_decay=lambda: z(64)[::2]), "RuntimeError",
          ["time_decay must be contiguous",
           "time_decay must be contiguous, got a 1-D Float non-contiguous tensor of shape [32] and strides [2] on "
           "xpu:0"]),
    Check("v4: states apart from one another",
          Sharing("rwkv_linear_attention_v4", lambda a: dict(den_state=a["num_state"])), "RuntimeError",
          ["num_state and den_state must not share memory",
           "num_state and den_state must not share memory, got a 2-D Float tensor of shape [2, 32] and strides "
           "[32, 1] over bytes [0, 256) and a 2-D Float tensor of shape [2, 32] and strides [32, 1] over bytes "
           "[0, 256) of one storage"]),
    Check("v4: states apart from the inputs",
          Sharing("rwkv_linear_attention_v4", lambda a: dict(max_state=a["key"].view(-1)[:64].view(2, 32))),
          "RuntimeError", ["max_state and key must not share memory",
                           "max_state and key must not share memory, got a 2-D Float tensor of shape [2, 32] and "
                           "strides [32, 1] over bytes [0, 256) and a 3-D Float tensor of shape [2, 3, 32] and "
                           "strides [96, 32, 1] over bytes [0, 768) of one storage"]),
    Check("v4: float32 states", v4(max_state=lambda: z(2, 32, dtype=F16)), "RuntimeError",
          ["expected scalar type Float but found Half", f"max_state {V4_STATE} a 2-D Half tensor of shape [2, 32]"]),
    Check("v4: C a multiple of 32",
          v4(**v4_channels(48), num_state=lambda: z(2, 48), den_state=lambda: z(2, 48), max_state=lambda: z(2, 48)),
          "RuntimeError", ["hidden_size % GS == 0", "key must be a three-dimensional tensor [B, T, C] whose C is a "
                                                    "multiple of 32, got a 3-D Float tensor of shape [2, 3, 48]"]),
]


# ---- rwkv_linear_attention_v5 ----------------------------------------------------------------------------

def v5(**changes):
    return called("rwkv_linear_attention_v5", **changes)


def v5_sequences(make):
    """receptance, key and value, each made by `make`."""
    return {name: make for name in ("receptance", "key", "value")}


SEQUENCE = "must be a four-dimensional float32 tensor [B, H, T, 64], got"
VECTORS = "must be a two-dimensional float32 tensor [H, 64], got"
KEY_LAYOUT = "key's sizes [2, 4, 5, 64] and strides [1280, 320, 64, 1]"

V5 = [
    Check("v5: two-dimensional time_decay and time_first", v5(time_decay=lambda: z(256)), "RuntimeError",
          ["time_decay.dim() == 2 && time_first.dim() == 2",
           f"time_decay {VECTORS} a 1-D Float tensor of shape [256]"]),
    Check("v5: four-dimensional receptance, key, value and state", v5(value=lambda: z(2, 4, 320)), "RuntimeError",
          ["receptance.dim() == 4 && key.dim() == 4 && value.dim() == 4 && state.dim() == 4",
           f"value {SEQUENCE} a 3-D Float tensor of shape [2, 4, 320]"]),
    Check("v5: contiguous time_decay, time_first and state", v5(state=lambda: z(2, 4, 64, 128)[..., ::2]),
          "RuntimeError",
          ["time_decay.is_contiguous() && time_first.is_contiguous() && state.is_contiguous()",
           "state must be contiguous, got a 4-D Float non-contiguous tensor of shape [2, 4, 64, 64] and strides "
           "[32768, 8192, 128, 2] on xpu:0"]),
    Check("v5: key's sizes within 32 bits", v5(key=lambda: z(LARGE, 4, 0, 64)), "RuntimeError",
          [f"key.size(0) is 2147483648, {BEYOND}"]),
    Check("v5: a head size of 64", v5(**v5_sequences(lambda: z(2, 4, 5, 32))), "RuntimeError",
          ["head_dim == 64", "key must have a head size (size(3)) of 64, got 32"]),
    Check("v5: receptance addressed as key", v5(receptance=lambda: z(2, 5, 4, 64).transpose(1, 2)), "RuntimeError",
          [f"receptance must have {KEY_LAYOUT}, got sizes [2, 4, 5, 64] and strides [1280, 64, 256, 1]"]),
    Check("v5: receptance addressed as key, key apart from receptance and value", v5(key=lambda: z(2, 5, 4, 64)),
          "RuntimeError",
          ["receptance must have key's sizes [2, 5, 4, 64] and strides [1280, 256, 64, 1], got sizes [2, 4, 5, 64] "
           "and strides [1280, 320, 64, 1]",
           "key must be addressed as receptance and value are, with sizes [2, 4, 5, 64] and strides "
           "[1280, 320, 64, 1], got sizes [2, 5, 4, 64] and strides [1280, 256, 64, 1]: key is laid out "
           "[B, T, H, 64] (pass key.transpose(1, 2).contiguous())"]),
    Check("v5: value addressed as key", v5(value=lambda: z(2, 4, 4, 64)), "RuntimeError",
          [f"value must have {KEY_LAYOUT}, got sizes [2, 4, 4, 64] and strides [1024, 256, 64, 1]"]),
    Check("v5: key's channels adjacent", v5(**v5_sequences(lambda: z(2, 4, 5, 128)[..., ::2])), "RuntimeError",
          ["key must have a contiguous last dimension, got stride 2"]),
    # The shapes against key's B and H: sequences laid out [B, T, H, 64] are said, whichever check meets them
    # (the state's, or time_decay's once the state was shaped after them); else the argument apart is named, and
    # for B, which only key and the state hold, both.
    Check("v5: state [B, H, 64, 64]", v5(state=lambda: z(2, 3, 64, 64)), "RuntimeError",
          ["state must have shape [2, 4, 64, 64] ([B, H, 64, 64]), got [2, 3, 64, 64]",
           "state.size(1) must be key's number of heads H (key.size(1) = 4), as time_decay.size(0) and "
           "time_first.size(0) are, got 3"]),
    Check("v5: state [B, H, 64, 64], sequences [B, T, H, 64]", v5(**v5_sequences(lambda: z(2, 5, 4, 64))),
          "RuntimeError",
          ["state must have shape [2, 5, 64, 64] ([B, H, 64, 64]), got [2, 4, 64, 64]",
           "receptance, key and value must be [B, H, T, 64] with the number of heads H of state, time_decay and "
           "time_first (4) in size(1), got [2, 5, 4, 64] for each: they hold it in size(2), as [B, T, H, 64] does "
           "(pass receptance.transpose(1, 2), key.transpose(1, 2) and value.transpose(1, 2))"]),
    Check("v5: state [B, H, 64, 64], sequences [B, T, H, 64] and a state of neither",
          v5(**v5_sequences(lambda: z(2, 5, 4, 64)), state=lambda: z(2, 3, 64, 64)), "RuntimeError",
          ["state must have shape [2, 5, 64, 64] ([B, H, 64, 64]), got [2, 3, 64, 64]",
           "receptance, key and value must be [B, H, T, 64] with the number of heads H of time_decay and time_first "
           "(4) in size(1), got [2, 5, 4, 64] for each: they hold it in size(2), as [B, T, H, 64] does (pass "
           "receptance.transpose(1, 2), key.transpose(1, 2) and value.transpose(1, 2)), and state must then be "
           "[2, 4, 64, 64]"]),
    Check("v5: state [B, H, 64, 64], sequences apart", v5(**v5_sequences(lambda: z(2, 3, 5, 64))), "RuntimeError",
          ["state must have shape [2, 3, 64, 64] ([B, H, 64, 64]), got [2, 4, 64, 64]",
           "receptance, key and value must have the number of heads H of state, time_decay and time_first (4) in "
           "size(1), got [2, 3, 5, 64] for each"]),
    Check("v5: state [B, H, 64, 64], another batch", v5(state=lambda: z(3, 4, 64, 64)), "RuntimeError",
          ["state must have shape [2, 4, 64, 64] ([B, H, 64, 64]), got [3, 4, 64, 64]",
           "key and state must have one batch size B (size(0)), got 2 and 3"]),
    Check("v5: time_decay [H, 64]", v5(time_decay=lambda: z(4, 32)), "RuntimeError",
          ["time_decay must have shape [4, 64] ([H, 64]), got [4, 32]"]),
    Check("v5: time_decay [H, 64], the vectors apart", v5(time_decay=lambda: z(3, 64), time_first=lambda: z(3, 64)),
          "RuntimeError", ["time_decay must have shape [4, 64] ([H, 64]), got [3, 64]",
                           "time_decay and time_first must have the number of heads H of key and state (key.size(1) = "
                           "4), got 3 and 3"]),
    Check("v5: time_decay [H, 64], sequences [B, T, H, 64] and state after them",
          v5(**v5_sequences(lambda: z(2, 5, 4, 64)), state=lambda: z(2, 5, 64, 64)), "RuntimeError",
          ["time_decay must have shape [5, 64] ([H, 64]), got [4, 64]",
           "time_decay and time_first must have the number of heads H of key and state (key.size(1) = 5), got 4 and "
           "4; unless receptance, key and value are laid out [B, T, H, 64], with the vectors' H in size(2): then "
           "pass receptance.transpose(1, 2), key.transpose(1, 2) and value.transpose(1, 2), and state must be "
           "[2, 4, 64, 64]"]),
    Check("v5: time_first [H, 64]", v5(time_first=lambda: z(5, 64)), "RuntimeError",
          ["time_first must have shape [4, 64] ([H, 64]), got [5, 64]",
           "time_first.size(0) must be key's number of heads H (key.size(1) = 4), as state.size(1) and "
           "time_decay.size(0) are, got 5"]),
    Check("v5: key on the XPU device", v5(key=lambda: torch.zeros(2, 4, 5, 64)), "RuntimeError",
          ["key must be a XPU tensor",
           "key must be a XPU tensor, got a 4-D Float tensor of shape [2, 4, 5, 64] on cpu"]),
    Check("v5: tensors on key's device", v5(state=lambda: torch.zeros(2, 4, 64, 64)), "RuntimeError",
          ["key and state must be on the same XPU device, got xpu:0 and cpu",
           "state must be on key's device (xpu:0), got a 4-D Float tensor of shape [2, 4, 64, 64] on cpu"]),
    Check("v5: state apart from the inputs",
          Sharing("rwkv_linear_attention_v5", lambda a: dict(time_first=a["state"][0, 0, :4])), "RuntimeError",
          ["state and time_first must not share memory",
           "state and time_first must not share memory, got a 4-D Float tensor of shape [2, 4, 64, 64] and strides "
           "[16384, 4096, 64, 1] over bytes [0, 131072) and a 2-D Float tensor of shape [4, 64] and strides [64, 1] "
           "over bytes [0, 1024) of one storage"]),
    Check("v5: float32 key (the output's type)", v5(key=lambda: z(2, 4, 5, 64, dtype=F16)), "RuntimeError",
          ["expected scalar type Float but found Half", f"key {SEQUENCE} a 4-D Half tensor of shape [2, 4, 5, 64]"]),
    Check("v5: float32 state", v5(state=lambda: z(2, 4, 64, 64, dtype=F16)), "RuntimeError",
          ["expected scalar type Float but found Half",
           "state must be a four-dimensional float32 tensor [B, H, 64, 64], got a 4-D Half tensor of shape "
           "[2, 4, 64, 64]"]),
    Check("v5: float32 value", v5(value=lambda: z(2, 4, 5, 64, dtype=F16)), "RuntimeError",
          ["expected scalar type Float but found Half", f"value {SEQUENCE} a 4-D Half tensor of shape [2, 4, 5, 64]"]),
    Check("v5: float32 receptance", v5(receptance=lambda: z(2, 4, 5, 64, dtype=BF16)), "RuntimeError",
          ["expected scalar type Float but found BFloat16",
           f"receptance {SEQUENCE} a 4-D BFloat16 tensor of shape [2, 4, 5, 64]"]),
    Check("v5: float32 time_first", v5(time_first=lambda: z(4, 64, dtype=F16)), "RuntimeError",
          ["expected scalar type Float but found Half", f"time_first {VECTORS} a 2-D Half tensor of shape [4, 64]"]),
    Check("v5: float32 time_decay", v5(time_decay=lambda: z(4, 64, dtype=torch.float64)), "RuntimeError",
          ["expected scalar type Float but found Double",
           f"time_decay {VECTORS} a 2-D Double tensor of shape [4, 64]"]),
]


# ---- rwkv_time_shift -------------------------------------------------------------------------------------

def shift(**changes):
    return called("rwkv_time_shift", **changes)


def shift_channels(c, dtype=torch.float32):
    return dict(hidden=lambda: z(2, 5, c, dtype=dtype), shifted=lambda: z(2, 5, c, dtype=dtype),
                mix=lambda: z(3, 1, c, dtype=dtype))


TIME_SHIFT = [
    Check("time shift: three-dimensional hidden, shifted and mix", shift(mix=lambda: z(3, 128)), "RuntimeError",
          ["hidden.dim() == 3 && shifted.dim() == 3 && mix.dim() == 3",
           "mix must be a three-dimensional tensor [n, 1, C], got a 2-D Float tensor of shape [3, 128]"]),
    # One number of channels: the one apart from the other two is named, all three where all differ.
    Check("time shift: one number of channels", shift(mix=lambda: z(3, 1, 64)), "RuntimeError",
          [CHANNELS, "mix.size(2) must be the number of channels C of hidden and shifted (their size(2), 128), got "
                     "64"]),
    Check("time shift: one number of channels, shifted apart", shift(shifted=lambda: z(2, 5, 64)), "RuntimeError",
          [CHANNELS, "shifted.size(2) must be the number of channels C of hidden and mix (their size(2), 128), got "
                     "64"]),
    Check("time shift: one number of channels, hidden apart", shift(hidden=lambda: z(2, 5, 64)), "RuntimeError",
          [CHANNELS, "hidden.size(2) must be the number of channels C of shifted and mix (their size(2), 128), got "
                     "64"]),
    Check("time shift: one number of channels, all apart",
          shift(shifted=lambda: z(2, 5, 64), mix=lambda: z(3, 1, 32)), "RuntimeError",
          [CHANNELS, "hidden, shifted and mix must have one number of channels (size(2)), got 128, 64 and 32"]),
    Check("time shift: one number of channels, hidden and shifted [B, C, T]",
          shift(hidden=lambda: z(2, 128, 5), shifted=lambda: z(2, 128, 5)), "RuntimeError",
          [CHANNELS, "hidden and shifted must be [B, T, C] with mix's number of channels C (mix.size(2) = 128) in "
                     "size(2), got [2, 128, 5] and [2, 128, 5]: they hold it in size(1), as [B, C, T] does (pass "
                     "hidden.transpose(1, 2).contiguous() and shifted.transpose(1, 2).contiguous())"]),
    Check("time shift: contiguous hidden, shifted and mix", shift(shifted=lambda: z(2, 5, 256)[..., ::2]),
          "RuntimeError",
          ["hidden.is_contiguous() && shifted.is_contiguous() && mix.is_contiguous()",
           "shifted must be contiguous, got a 3-D Float non-contiguous tensor of shape [2, 5, 128] and strides "
           "[1280, 256, 2] on xpu:0"]),
    Check("time shift: shifted and mix of hidden's element type", shift(mix=lambda: z(3, 1, 128, dtype=F16)),
          "RuntimeError",
          ["hidden.scalar_type() == shifted.scalar_type() && hidden.scalar_type() == mix.scalar_type()",
           "mix must be a tensor of hidden's element type (Float), got a 3-D Half tensor of shape [3, 1, 128]"]),
    Check("time shift: shifted and mix of hidden's element type, hidden apart",
          shift(hidden=lambda: z(2, 5, 128, dtype=F16)), "RuntimeError",
          ["hidden.scalar_type() == shifted.scalar_type() && hidden.scalar_type() == mix.scalar_type()",
           "hidden must be a tensor of shifted's and mix's element type (Float), got a 3-D Half tensor of shape "
           "[2, 5, 128]"]),
    Check("time shift: hidden's sizes within 32 bits", shift(hidden=lambda: z(0, LARGE, 128)), "RuntimeError",
          [f"hidden.size(1) is 2147483648, {BEYOND}"]),
    Check("time shift: mix's rows within 32 bits", shift(**{**shift_channels(0), "mix": lambda: z(LARGE, 1, 0)}),
          "RuntimeError", [f"mix.size(0) is 2147483648, {BEYOND}"]),
    Check("time shift: a float32 or float16 hidden", shift(**shift_channels(128, BF16)), "RuntimeError",
          [UNSUPPORTED, "hidden must be a float32 or float16 tensor, got a 3-D BFloat16 tensor of shape [2, 5, 128]"]),
    Check("time shift: shifted of hidden's shape", shift(shifted=lambda: z(2, 4, 128)), "RuntimeError",
          ["shifted must have shape [2, 5, 128] (hidden's shape), got [2, 4, 128]",
           "hidden and shifted must have one shape [B, T, C], got [2, 5, 128] and [2, 4, 128]"]),
    Check("time shift: mix of n·C elements", shift(mix=lambda: z(3, 0, 128)), "RuntimeError",
          ["mix must hold at least n·C = 384 elements, got 0"]),
    Check("time shift: mix [n, 1, C]", shift(mix=lambda: z(3, 2, 128)), "RuntimeError",
          ["mix must have shape [3, 1, 128] ([n, 1, C]), got [3, 2, 128]"]),
    Check("time shift: hidden on the XPU device", shift(hidden=lambda: torch.zeros(2, 5, 128)), "RuntimeError",
          ["hidden must be a XPU tensor",
           "hidden must be a XPU tensor, got a 3-D Float tensor of shape [2, 5, 128] on cpu"]),
    Check("time shift: shifted and mix on hidden's device", shift(shifted=lambda: torch.zeros(2, 5, 128)),
          "RuntimeError", ["hidden and shifted must be on the same XPU device, got xpu:0 and cpu",
                           "shifted must be on hidden's device (xpu:0), got a 3-D Float tensor of shape [2, 5, 128] "
                           "on cpu"]),
    Check("time shift: C a multiple of 64", shift(**shift_channels(96)), "RuntimeError",
          ["hidden_size % GS == 0", "hidden must be a three-dimensional tensor [B, T, C] whose C is a multiple of 64, "
                                    "got a 3-D Float tensor of shape [2, 5, 96]"]),
]

CHECKS = V4 + V5 + TIME_SHIFT
