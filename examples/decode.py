"""Decodes tokens with a small language model made of morvex operators on the XPU device.

Every linear layer's weight is random packed bytes in one of the seventeen formats (q4_0 unless --format says
otherwise). The prompt goes through each layer in one call with all its rows: its projections and MLP through
`forward_new` (the few-row, batch and matrix-engine routes), the rotary embedding with
`apply_rotary_embedding_half_q_and_k`, key and value written into the cache, `sdp_causal`. Each generated token
then takes `rms_norm`, `forward_qkv` (projection, rotary embedding and cache writes in one launch;
`forward_qkv_bias` with --bias), `sdp` over the cache, the output projection with `forward_new` and the fused
gate/up MLP `mlp_forward_xpu`; formats the fused operators do not take use `forward_new` and the rotary operator.
--kv fp8 keeps the cache as fp8 codes (`quantize_key_value`, `sdp_fp8_causal`, `sdp_fp8`); --moe E makes each
MLP a mixture of E experts, two a token (a router layer, `get_moe_indexes`, one MLP call per expert); --model
rwkv decodes with a small RWKV model instead (`rwkv_time_shift`, `rwkv_linear_attention_v5`,
`fused_layer_norm`), its state carried from token to token.

The same model then runs in float32 on the CPU in plain torch, over the weights dequantised by the formats'
oracle, fed the same tokens (and the same expert choices): the largest difference of the logits measures the
kernels, not the quantisation. Last comes a table of tokens per second, XPU against that CPU reference.

    PYTHONPATH=<build>/python /usr/bin/python3 examples/decode.py [--format q4_0] [--dtype float16] ...
"""
import argparse
import collections
import dataclasses
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from oracle import attention as attention_oracle  # noqa: E402
from oracle import formats as fmt  # noqa: E402
from oracle import fused as fused_oracle  # noqa: E402

DTYPES = {"float32": torch.float32, "float16": torch.float16, "bfloat16": torch.bfloat16}

# GPU classes by gpu_kind, the label and the name part that selects each: the first test that holds decides.
GPU_CLASSES = {
    0: "Data Center GPU Max",
    1: "Arc(TM) A",
    2: "Data Center GPU Flex",
    3: "any other GPU",
    4: "other Arc(TM)",
    5: "UHD",
}

# Formats whose one-row layers the fused operators (forward_qkv, mlp_forward_xpu) serve; a GPU class may still
# refuse one of them, and then its layers take forward_new.
FUSED_FORMATS = ("q4_0", "fp4", "fp8_e5m2", "iq2_xxs", "fp6")
# Formats that decode differently by route: fp8_e5m2's block scale is applied by the fused operators and the
# matrix-engine kernels only, and the fused operators read its codes as the fp16 numbers (code << 8).
ROUTE_DEPENDENT_FORMATS = ("fp8_e5m2",)
ROUTES = ("plain", "matrix engine", "fused")
SILU = 0  # mlp_forward_xpu's activation code of SiLU
MATRIX_ENGINE_FILE = "xmx_xpu_kernel"  # where the launch log places the matrix-engine kernels
GENERATED_TOKENS = 16


def gpu_kind_of(device_name):
    """The gpu_kind that morvex derives from a device name."""
    if "Data Center GPU Max" in device_name:
        return 0
    if "Arc(TM) A" in device_name:
        return 1
    if "Arc(TM)" in device_name:
        return 4
    if "UHD" in device_name:
        return 5
    return 2 if "Data Center GPU Flex" in device_name else 3


def presented_device_name():
    """The name the current XPU device presents."""
    import xpu_host

    return xpu_host.device_name(torch.empty(0, device="xpu").device.index or 0)


def value_format(format_name):
    """The value weight's format: forward_qkv reads an iq2_xxs model's value weight as q2_k."""
    return "q2_k" if format_name == "iq2_xxs" else format_name


# ---------------------------------------------------------------- models

@dataclasses.dataclass(frozen=True)
class Sizes:
    """What both models are sized by; `intermediate_size` is the MLP's (the channel mixing's for RWKV)."""
    vocab_size: int = 4096
    hidden_size: int = 1024
    intermediate_size: int = 2816
    layers: int = 4
    norm_eps: float = 1e-5


@dataclasses.dataclass(frozen=True)
class Config(Sizes):
    """A decoder-only transformer; `experts` > 0 makes each MLP a mixture of that many experts."""
    heads: int = 8
    rope_base: float = 10000.0
    bias: bool = False
    experts: int = 0
    experts_per_token: int = 2

    @property
    def head_size(self):
        return self.hidden_size // self.heads

    def layer_linears(self, format_name):
        """(name, n, k, format) of each linear layer of one block."""
        hidden, intermediate = self.hidden_size, self.intermediate_size
        linears = [("q", hidden, hidden, format_name), ("k", hidden, hidden, format_name),
                   ("v", hidden, hidden, value_format(format_name)), ("o", hidden, hidden, format_name)]
        mlps = [f"experts.{expert}." for expert in range(self.experts)] if self.experts else [""]
        if self.experts:
            linears.append(("router", self.experts, hidden, format_name))
        for mlp in mlps:
            linears += [(mlp + "gate", intermediate, hidden, format_name),
                        (mlp + "up", intermediate, hidden, format_name),
                        (mlp + "down", hidden, intermediate, format_name)]
        return linears

    def float_parameters(self, generator, scales):
        """Embedding, norm weights and (with `bias`) the query, key and value biases, float32 on the CPU."""
        hidden = self.hidden_size
        parameters = {"embedding": torch.randn(self.vocab_size, hidden, generator=generator),
                      "final_norm": 1.0 + 0.1 * torch.randn(hidden, generator=generator)}
        for layer in range(self.layers):
            prefix = f"layers.{layer}."
            parameters[prefix + "attention_norm"] = 1.0 + 0.1 * torch.randn(hidden, generator=generator)
            parameters[prefix + "mlp_norm"] = 1.0 + 0.1 * torch.randn(hidden, generator=generator)
            if self.bias:
                # Biases of the raw sums' size, held to bfloat16 values so that every --dtype carries them exactly.
                for name in "qkv":
                    bias = 0.5 * torch.randn(hidden, generator=generator) / scales[prefix + name]
                    parameters[prefix + name + "_bias"] = bias.to(torch.bfloat16).float()
        return parameters


@dataclasses.dataclass(frozen=True)
class RwkvConfig(Sizes):
    """A small RWKV model: time mixing over heads of 64 channels, then channel mixing, in each layer."""
    head_size = 64  # the only head size rwkv_linear_attention_v5 takes

    @property
    def heads(self):
        return self.hidden_size // self.head_size

    def layer_linears(self, format_name):
        hidden, intermediate = self.hidden_size, self.intermediate_size
        return [(f"time_mix.{name}", hidden, hidden, format_name) for name in "rkvgo"] + [
            ("channel_mix.key", intermediate, hidden, format_name),
            ("channel_mix.value", hidden, intermediate, format_name),
            ("channel_mix.receptance", hidden, hidden, format_name)]

    def float_parameters(self, generator, scales):
        hidden, heads = self.hidden_size, self.heads

        def norm():
            """A layer norm's weight and bias."""
            return (1.0 + 0.1 * torch.randn(hidden, generator=generator),
                    0.1 * torch.randn(hidden, generator=generator))

        parameters = {"embedding": torch.randn(self.vocab_size, hidden, generator=generator)}
        parameters["final_norm"], parameters["final_norm_bias"] = norm()
        for layer in range(self.layers):
            prefix = f"layers.{layer}."
            for name in ("time_mix_norm", "channel_mix_norm"):
                parameters[prefix + name], parameters[prefix + name + "_bias"] = norm()
            parameters[prefix + "time_mix.mix"] = torch.rand(4, 1, hidden, generator=generator)
            parameters[prefix + "channel_mix.mix"] = torch.rand(2, 1, hidden, generator=generator)
            # The per-channel decay w of the state, in (0, 1), and the bonus u of the current token.
            parameters[prefix + "time_mix.decay"] = torch.exp(-torch.exp(
                torch.randn(heads, self.head_size, generator=generator) - 1.0))
            parameters[prefix + "time_mix.first"] = 0.5 * torch.randn(heads, self.head_size, generator=generator)
            parameters[prefix + "time_mix.group_norm"] = 1.0 + 0.1 * torch.randn(hidden, generator=generator)
        return parameters


@dataclasses.dataclass
class PackedLinear:
    """One linear layer: the packed weight [n, k] in its format and, per route that decodes it its own way, the
    oracle's float32 value of it with a fixed output scale that keeps activations near unit size whatever the
    format's weight magnitude (found when a route is first asked for)."""
    packed: torch.Tensor
    format_name: str
    n: int
    k: int
    values: dict = dataclasses.field(default_factory=dict)

    def route_of(self, route):
        return route if self.format_name in ROUTE_DEPENDENT_FORMATS else "plain"

    def value(self, route="plain"):
        """(weight [n, k] float32, output scale) as `route` decodes it."""
        route = self.route_of(route)
        if route not in self.values:
            qtype = fmt.QTYPE[self.format_name]
            if route == "fused":
                dense = fused_oracle.fused_weight(qtype, self.packed, self.n, self.k)
            else:
                dense = fmt.dequantize(qtype, self.packed, self.n, self.k,
                                       **({"block_scales": True} if route == "matrix engine" else {}))
            dense = dense.float()
            self.values[route] = (dense, 1.0 / (dense.std().item() * math.sqrt(self.k)))
        return self.values[route]

    @property
    def scale(self):
        return self.value()[1]


LAYER_LINEARS = ("q", "k", "v", "o", "gate", "up", "down")


def build_model(config, format_name, seed=0, progress=None):
    """Random parameters: packed linear weights in `format_name` (PackedLinear), float32 embedding, norm and
    other parameters (CPU tensors)."""
    generator = torch.Generator().manual_seed(seed)
    shapes = [(f"layers.{layer}.{name}", n, k, linear_format) for layer in range(config.layers)
              for name, n, k, linear_format in config.layer_linears(format_name)]
    shapes.append(("lm_head", config.vocab_size, config.hidden_size, format_name))
    model = {}
    for index, (name, n, k, linear_format) in enumerate(shapes):
        packed = fmt.random_weight(fmt.QTYPE[linear_format], n, k, seed=seed * 1000 + index)
        model[name] = linear = PackedLinear(packed, linear_format, n, k)
        linear.value()
        if progress:
            progress(index + 1, len(shapes))
    # The largest output scale of the routes that decode a layer: biases sized by it stay within the raw sums'
    # size on every route.
    scales = {name: max(value.value(route)[1] for route in ROUTES) for name, value in model.items()}
    model.update(config.float_parameters(generator, scales))
    return model


# ---------------------------------------------------------------- the launch log

class FormatNotBuilt(RuntimeError):
    """forward_new has no kernel yet for this format on the presented GPU class."""

    def __init__(self, format_name, reason):
        super().__init__(f"format {format_name} is not built yet on this GPU class ({reason})")
        self.format_name = format_name


class RowsNotServed(RuntimeError):
    """forward_new does not take rows of this type and number for this format."""

    def __init__(self, format_name, dtype, rows, reason):
        super().__init__(f"format {format_name} does not take {rows} rows of {str(dtype).split('.')[-1]} "
                         f"({reason})")
        self.format_name = format_name


class LayerTrace:
    """What each layer ran, per phase ("prompt", "token"): the morvex operators called and the kernels the
    launch log lists. The log is cleared as each layer starts, so it never grows beyond one layer's launches;
    layers of a phase already traced record nothing more."""

    def __init__(self):
        import xpu_host

        self.xpu_host = xpu_host
        self.layers = collections.OrderedDict()  # (phase, layer) -> (operators, kernels)
        self.current = None

    def begin(self, phase, layer):
        self.xpu_host.clear_launch_log()
        key = (phase, layer)
        self.current = None if key in self.layers else key
        if self.current:
            self.layers[key] = ([], [])

    def operator(self, name):
        if self.current:
            self.layers[self.current][0].append(name)

    def end(self):
        if self.current:
            self.layers[self.current][1].extend(map(kernel_name, self.xpu_host.launch_log()))
        self.current = None

    def launches(self):
        """The launch log's entries so far in this layer."""
        return self.xpu_host.launch_log()

    def summary(self):
        """Lines "phase, layers: operators" and "  kernels: ..." with repeats counted; layers that ran the same
        are listed together."""
        lines = []
        for phase in ("prompt", "token"):
            groups = collections.OrderedDict()
            for (entry_phase, layer), (operators, kernels) in self.layers.items():
                if entry_phase == phase:
                    groups.setdefault((counted(operators), counted(kernels)), []).append(layer)
            for (operators, kernels), layers in groups.items():
                label = f"layer {layers[0]}" if len(layers) == 1 else f"layers {', '.join(map(str, layers))}"
                if len(layers) > 2 and layers == list(range(layers[0], layers[-1] + 1)):
                    label = f"layers {layers[0]} to {layers[-1]}"
                what = "the prompt" if phase == "prompt" else "a generated token"
                lines.append(f"  {label}, {what}: {operators}")
                lines.append(f"    kernels: {kernels}")
        return lines


def kernel_name(entry):
    """A launch's kernel: its function, or for kernels that submit_kernel launches, the name it records."""
    return entry["name"] if entry["function"] == "submit_kernel" and entry["name"] else entry["function"]


def counted(names):
    """'a ×2, b' for [a, b, a]: each name once in order of first appearance, with its count."""
    counts = collections.Counter(names)
    return ", ".join(name if counts[name] == 1 else f"{name} ×{counts[name]}" for name in dict.fromkeys(names))


# ---------------------------------------------------------------- the model on the XPU device

class XpuModel:
    """What both XPU models share: packed weights on the device, the operator calls (recorded in the trace),
    forward_new with its output scale, and the route of each linear call where the format decodes by route."""

    def __init__(self, config, model, format_name, dtype):
        import morvex

        self.morvex, self.config, self.format_name, self.dtype = morvex, config, format_name, dtype
        self.device = torch.device("xpu")
        self.linears = {name: value for name, value in model.items() if isinstance(value, PackedLinear)}
        self.packed = {name: value.packed.to(self.device) for name, value in self.linears.items()}
        self.tensors = {name: value.to(self.device) for name, value in model.items()
                        if isinstance(value, torch.Tensor)}
        self.trace = LayerTrace()
        # (phase, linear name, rows) -> route of the calls whose format decodes by route: the reference decodes
        # the same.
        self.routes = {}
        self.phase = "prompt"

    def call(self, operator, *arguments):
        """morvex.operator(*arguments), noted in the trace once it returns (a refused call ran nothing)."""
        result = getattr(self.morvex, operator)(*arguments)
        self.trace.operator(operator)
        return result

    def qtype(self, name):
        return fmt.QTYPE[self.linears[name].format_name]

    def output_scale(self, name, rows, route):
        """The output scale of linear layer `name` as `route` decodes it; the route is noted for the reference."""
        linear = self.linears[name]
        if linear.route_of(route) != "plain":
            self.routes[(self.phase, name, rows)] = route
        return linear.value(route)[1]

    def linear(self, name, x, bias=None):
        """forward_new of the rows x (converted to --dtype) and linear layer `name`, plus the bias, times the
        output scale: float32."""
        row = x.to(self.dtype).contiguous()
        route_dependent = self.linears[name].format_name in ROUTE_DEPENDENT_FORMATS
        first = len(self.trace.launches()) if route_dependent else 0
        try:
            out = self.call("forward_new", row, self.packed[name], self.qtype(name), 0)
        except RuntimeError as error:
            message = str(error).splitlines()[0] if str(error) else ""
            if "is not built yet" in message:
                raise FormatNotBuilt(self.format_name, message) from None
            if message.startswith("Unsupported input dtype"):
                raise RowsNotServed(self.linears[name].format_name, self.dtype, row.shape[0], message) from None
            raise
        matrix_engine = route_dependent and any(entry["file"] == MATRIX_ENGINE_FILE
                                                for entry in self.trace.launches()[first:])
        out = out.float() if bias is None else out.float() + bias
        return out * self.output_scale(name, row.shape[0], "matrix engine" if matrix_engine else "plain")

    def norm(self, x, name):
        """rms_norm of the rows centred first: the weights of some formats have a mean well away from zero,
        which would turn an offset of the rows into an offset of every output."""
        return self.call("rms_norm", self.tensors[name], centred(x), self.config.norm_eps)

    def logits(self, h):
        return self.linear("lm_head", self.norm(h, "final_norm")).cpu()


def centred(x):
    return (x - x.mean(-1, keepdim=True)).contiguous()


def refused(error, prefix):
    """Whether a fused operator refused the format (its message starts with `prefix`)."""
    return str(error).startswith(prefix)


class XpuTransformer(XpuModel):
    """The transformer on the XPU device, with its key/value cache (float32 or float16 as attention runs, or fp8
    codes with kv="fp8")."""

    def __init__(self, config, model, format_name, dtype, kv="float"):
        super().__init__(config, model, format_name, dtype)
        self.kv = kv
        # sdp takes float32 and float16: bfloat16 rows attend in float32.
        self.attention_dtype = torch.float32 if dtype == torch.bfloat16 else dtype
        self.fused_qkv = format_name in FUSED_FORMATS
        self.fused_mlp = format_name in FUSED_FORMATS
        # forward_qkv writes the cache in the rows' type: it writes straight into a cache of that type, else into
        # a one-position staging cache whose key and value then go to the cache.
        self.writes_cache = kv == "float" and self.attention_dtype == dtype
        self.reset(1)

    def reset(self, positions):
        heads, head_size = self.config.heads, self.config.head_size
        cache_dtype = torch.uint8 if self.kv == "fp8" else self.attention_dtype
        shape = (1, heads, positions, head_size)
        self.cache = [(torch.zeros(shape, dtype=cache_dtype, device=self.device),
                       torch.zeros(shape, dtype=cache_dtype, device=self.device)) for _ in range(self.config.layers)]
        self.staging = [torch.zeros((1, heads, 1, head_size), dtype=self.dtype, device=self.device)
                        for _ in range(2)]
        self.expert_choices = [[] for _ in range(self.config.layers)]  # per layer, [rows, 2] of each call
        self.trace.layers.clear()

    def forward(self, tokens, first_position):
        """Feeds `tokens` at positions first_position on: the prompt (first_position 0, any number of rows) or
        one generated token. Returns the logits [len(tokens), vocab_size] (float32, on the CPU)."""
        rows = len(tokens)
        assert first_position == 0 or rows == 1, "after the prompt, tokens are fed one at a time"
        self.phase = phase = "token" if first_position > 0 else "prompt"
        h = self.tensors["embedding"][torch.tensor(tokens, device=self.device)]
        positions = torch.arange(first_position, first_position + rows, device=self.device).reshape(1, rows)
        for layer in range(self.config.layers):
            self.trace.begin(phase, layer)
            h = h + self.attention(layer, self.norm(h, f"layers.{layer}.attention_norm"), positions, phase)
            h = h + self.mlp(layer, self.norm(h, f"layers.{layer}.mlp_norm"))
            self.trace.end()
        return self.logits(h)

    # ---- attention

    def attention(self, layer, x, positions, phase):
        config = self.config
        first_position, rows = int(positions[0, 0]), positions.shape[1]
        query = None
        if phase == "token" and self.fused_qkv:
            query = self.fused_projection(layer, x, first_position)
        if query is None:
            query = self.projection(layer, x, positions)
        query = query.to(self.attention_dtype)
        key_cache, value_cache = (cache[:, :, :first_position + rows] for cache in self.cache[layer])
        fp8 = "_fp8" if self.kv == "fp8" else ""
        if phase == "prompt":
            context = self.call("sdp" + fp8 + "_causal", query, key_cache, value_cache)
        else:
            context = self.call("sdp" + fp8, query, key_cache, value_cache, None)
        context = context.transpose(1, 2).reshape(rows, config.hidden_size)
        return self.linear(f"layers.{layer}.o", context)

    def fused_projection(self, layer, x, position):
        """forward_qkv (forward_qkv_bias) of one row: the rotated query [1, heads, 1, head_size] in the rows'
        type, key and value written at `position`; None where the GPU class refuses the format."""
        prefix = f"layers.{layer}."
        weights = [self.packed[prefix + name] for name in "qkv"]
        if self.writes_cache:
            caches = [cache[:, :, :position] for cache in self.cache[layer]]
            kv_seq_len = position
        else:
            caches, kv_seq_len = [staging[:, :, :0] for staging in self.staging], 0
        position_ids = torch.tensor([position], device=self.device)
        row = x.to(self.dtype).contiguous()
        qtypes = (self.qtype(prefix + "q"), self.qtype(prefix + "v"))
        common = (position_ids, *caches, *qtypes, kv_seq_len, self.config.head_size, self.config.rope_base)
        try:
            if self.config.bias:
                biases = [self.tensors[prefix + name + "_bias"].to(self.dtype) for name in "qkv"]
                query, _, _ = self.call("forward_qkv_bias", row, *weights, *biases, *common)
            else:
                query, _, _ = self.call("forward_qkv", row, *weights, *common)
        except RuntimeError as error:
            if not refused(error, "forward_qkv: no fused QKV kernel"):
                raise
            self.fused_qkv = False
            return None
        # The kernel wrote the raw sums: the output scales are applied to the query here and to key and value
        # as they are stored (the same for every position, so attention sees what the reference computes).
        scales = [self.output_scale(prefix + name, 1, "fused") for name in "qkv"]
        if self.writes_cache:
            for cache, scale in zip(self.cache[layer], scales[1:]):
                cache[:, :, position].mul_(scale)
        else:
            key, value = (staging * scale for staging, scale in zip(self.staging, scales[1:]))
            self.store(layer, key, value, position)
        return query * scales[0]

    def projection(self, layer, x, positions):
        """forward_new of q, k and v over the rows, the biases, apply_rotary_embedding_half_q_and_k and the cache
        writes: the rotated query [1, heads, rows, head_size]."""
        config, prefix = self.config, f"layers.{layer}."
        rows, first_position = positions.shape[1], int(positions[0, 0])

        def heads(name):
            out = self.linear(prefix + name, x, self.tensors.get(prefix + name + "_bias"))
            return out.to(self.dtype).reshape(1, rows, config.heads, config.head_size).transpose(1, 2)

        query, key, value = heads("q"), heads("k"), heads("v")
        query_out = torch.empty(query.shape, dtype=self.dtype, device=self.device)
        key_out = (self.cache[layer][0][:, :, first_position:first_position + rows] if self.writes_cache
                   else torch.empty(key.shape, dtype=self.dtype, device=self.device))
        self.call("apply_rotary_embedding_half_q_and_k", query, key, positions, query_out, key_out,
                  config.rope_base)
        if self.writes_cache:
            self.cache[layer][1][:, :, first_position:first_position + rows].copy_(value)
        else:
            self.store(layer, key_out, value, first_position)
        return query_out

    def store(self, layer, key, value, first_position):
        """Key and value rows [1, heads, rows, head_size] into the cache from first_position on: as fp8 codes by
        quantize_key_value, or converted to the attention's type."""
        end = first_position + key.shape[2]
        key_cache, value_cache = (cache[:, :, first_position:end] for cache in self.cache[layer])
        if self.kv == "fp8":
            key, value = (t.to(self.attention_dtype) for t in (key, value))
            self.call("quantize_key_value", key, value, key_cache, value_cache)
        else:
            key_cache.copy_(key)
            value_cache.copy_(value)

    # ---- MLP

    def mlp(self, layer, x):
        prefix = f"layers.{layer}."
        if not self.config.experts:
            return self.expert_mlp(prefix, x)
        scores = self.linear(prefix + "router", x)
        choices, weights = route(scores, self.config.experts_per_token)
        self.expert_choices[layer].append(choices)
        slots, expert_rows = self.call("get_moe_indexes", choices.to(torch.int32), self.config.experts)
        out = torch.zeros(x.shape, device=self.device)
        for expert in range(self.config.experts):
            if not expert_rows[expert]:
                continue
            rows = torch.tensor(expert_rows[expert], device=self.device)
            expert_weights = weights[expert_rows[expert], slots[expert]].to(self.device)
            y = self.expert_mlp(f"{prefix}experts.{expert}.", x[rows])
            out.index_add_(0, rows, y * expert_weights[:, None])
        return out

    def expert_mlp(self, prefix, x):
        """down(silu(gate(x)) · up(x)): mlp_forward_xpu for one row where the format and GPU class allow,
        else forward_new of gate and up, the activation in torch."""
        hidden = self.fused_mlp_row(prefix, x) if x.shape[0] == 1 and self.fused_mlp else None
        if hidden is None:
            hidden = F.silu(self.linear(prefix + "gate", x)) * self.linear(prefix + "up", x)
        return self.linear(prefix + "down", hidden)

    def fused_mlp_row(self, prefix, x):
        """silu(s_g·g)·(s_u·u) of the raw sums g and u by mlp_forward_xpu, None where the GPU class refuses the
        format. SiLU does not commute with a scale: the row goes in times the gate's output scale s_g, and the
        result comes out times s_u / s_g."""
        config = self.config
        gate_scale = self.linears[prefix + "gate"].value("fused")[1]
        up_scale = self.linears[prefix + "up"].value("fused")[1]
        row = (x.float() * gate_scale).to(self.dtype).contiguous()
        try:
            out = self.call("mlp_forward_xpu", row, self.packed[prefix + "gate"], self.packed[prefix + "up"], 1,
                            config.hidden_size, config.intermediate_size, SILU, self.qtype(prefix + "gate"))
        except RuntimeError as error:
            if not refused(error, "mlp_forward_xpu: no fused MLP kernel"):
                raise
            self.fused_mlp = False
            return None
        for name in ("gate", "up"):
            self.output_scale(prefix + name, 1, "fused")
        return out.float() * (up_scale / gate_scale)


def route(scores, experts_per_token):
    """The experts of each row, best first, and the routing weights [rows, experts_per_token]: the softmax of
    the chosen experts' scores (float32, on the CPU)."""
    scores = scores.float().cpu()
    chosen = scores.topk(experts_per_token, dim=-1).indices
    return chosen, routing_weights(scores, chosen)


def routing_weights(scores, chosen):
    return torch.softmax(scores.gather(-1, chosen), dim=-1)


class RwkvChannelMix:
    """RWKV's channel mixing, the same on either device: sigmoid(receptance) · value(relu(key)²) of the blends
    of the normalised rows with the rows before them."""

    def channel_mix(self, layer, h):
        prefix = f"layers.{layer}.channel_mix."
        key_row, receptance_row = self.mixed(layer, "channel_mix",
                                             self.layer_norm(h, f"layers.{layer}.channel_mix_norm"))
        key = torch.relu(self.linear(prefix + "key", key_row)) ** 2
        return torch.sigmoid(self.linear(prefix + "receptance", receptance_row)) * self.linear(prefix + "value", key)


class XpuRwkv(RwkvChannelMix, XpuModel):
    """The RWKV model on the XPU device. Its state per layer: the last normalised row of each mixing block
    (the next token's shifted row) and the time mixing's [1, heads, 64, 64] float32 sums."""

    def __init__(self, config, model, format_name, dtype):
        super().__init__(config, model, format_name, dtype)
        self.reset(1)

    def reset(self, positions):
        hidden = self.config.hidden_size
        self.state = [{"time_mix": torch.zeros(1, hidden, device=self.device),
                       "channel_mix": torch.zeros(1, hidden, device=self.device),
                       "sums": torch.zeros(1, self.config.heads, 64, 64, device=self.device)}
                      for _ in range(self.config.layers)]
        self.trace.layers.clear()

    def forward(self, tokens, first_position):
        self.phase = phase = "token" if first_position > 0 else "prompt"
        h = self.tensors["embedding"][torch.tensor(tokens, device=self.device)]
        for layer in range(self.config.layers):
            self.trace.begin(phase, layer)
            h = h + self.time_mix(layer, h)
            h = h + self.channel_mix(layer, h)
            self.trace.end()
        return self.linear("lm_head", self.layer_norm(h, "final_norm")).cpu()

    def layer_norm(self, x, name):
        out = self.call("fused_layer_norm", x.contiguous(), (x.shape[-1],), self.tensors.get(name),
                        self.tensors.get(name + "_bias"), self.config.norm_eps)
        if out.numel() != x.numel():
            raise RuntimeError(f"fused_layer_norm declined rows of {x.shape[-1]} elements")
        return out

    def mixed(self, layer, block, x):
        """rwkv_time_shift of the rows x [T, C] and the rows before them (the state's for the first): each mix
        row's blend [n, T, C]; the state keeps x's last row."""
        state = self.state[layer]
        shifted = torch.cat([state[block], x[:-1]]).contiguous()
        state[block] = x[-1:].clone()
        mix = self.tensors[f"layers.{layer}.{block}.mix"]
        return self.call("rwkv_time_shift", x[None].contiguous(), shifted[None], mix)[:, 0]

    def time_mix(self, layer, h):
        config, prefix = self.config, f"layers.{layer}.time_mix."
        rows = h.shape[0]
        mixed = self.mixed(layer, "time_mix", self.layer_norm(h, f"layers.{layer}.time_mix_norm"))
        r, k, v, g = (self.linear(prefix + name, mixed[index]) for index, name in enumerate("rkvg"))
        r, k, v = (t.reshape(1, rows, config.heads, 64).transpose(1, 2) for t in (r, k, v))
        out = self.call("rwkv_linear_attention_v5", self.tensors[prefix + "decay"], self.tensors[prefix + "first"],
                        r, k, v, self.state[layer]["sums"])
        out = self.call("fused_layer_norm", out.reshape(rows * config.heads, 64), (64,), None, None,
                        config.norm_eps)
        out = out.reshape(rows, config.hidden_size) * self.tensors[prefix + "group_norm"] * F.silu(g)
        return self.linear(prefix + "o", out)


def xpu_decoder(config, model, format_name, dtype, kv="float"):
    """The model on the XPU device: the transformer (kv: "float" or "fp8") or, for an RwkvConfig, RWKV."""
    if isinstance(config, RwkvConfig):
        return XpuRwkv(config, model, format_name, dtype)
    return XpuTransformer(config, model, format_name, dtype, kv)


# ---------------------------------------------------------------- the float32 reference on the CPU

class ReferenceModel:
    """What both CPU references share: the weights as the XPU run's routes decoded them."""

    def __init__(self, config, model, routes=None):
        self.config, self.routes, self.phase = config, routes or {}, "prompt"
        self.linears = {name: value for name, value in model.items() if isinstance(value, PackedLinear)}
        self.tensors = {name: value for name, value in model.items() if isinstance(value, torch.Tensor)}

    def linear(self, name, x, bias=None):
        """(x·Wᵀ + bias)·scale with the weight value (and scale) the XPU run's call of `name` on as many rows
        took."""
        weight, scale = self.linears[name].value(self.routes.get((self.phase, name, x.shape[0]), "plain"))
        out = F.linear(x, weight)
        return (out if bias is None else out + bias) * scale


def rms_norm(x, weight, eps):
    """The rows centred, then x·w / sqrt(mean(x²) + eps)."""
    x = centred(x)
    return x * weight / torch.sqrt((x * x).mean(-1, keepdim=True) + eps)


def rotate_half(x, positions, rope_base):
    """x [heads, rows, head_size] rotated: element i of a head with element i + head_size/2 by the angle
    position·rope_base^(-2i/head_size)."""
    head_size = x.shape[-1]
    frequencies = rope_base ** (-torch.arange(0, head_size, 2, dtype=torch.float64) / head_size)
    angles = (positions.double()[:, None] * frequencies[None, :]).float()
    cos, sin = angles.cos(), angles.sin()
    first, second = x[..., :head_size // 2], x[..., head_size // 2:]
    return torch.cat([first * cos - second * sin, second * cos + first * sin], dim=-1)


def through_fp8_cache(x, role):
    """x as the fp8 cache code keeps it: encoded (from its float16 value) and decoded."""
    codes = attention_oracle.encode_cache(x.contiguous().numpy(), role)
    return torch.from_numpy(attention_oracle.decode_cache(codes, role).astype(np.float32)).reshape(x.shape)


class ReferenceTransformer(ReferenceModel):
    """The transformer in float32 on the CPU. kv="fp8" passes keys and values through the fp8 cache code;
    `expert_choices` (per layer, [positions, experts_per_token]) are the XPU run's."""

    def __init__(self, config, model, routes=None, kv="float", expert_choices=None):
        super().__init__(config, model, routes)
        self.kv, self.expert_choices = kv, expert_choices
        self.reset(1)

    def reset(self, positions):
        self.cache = [([], []) for _ in range(self.config.layers)]

    def forward(self, tokens, first_position):
        self.phase = "token" if first_position > 0 else "prompt"
        h = self.tensors["embedding"][torch.tensor(tokens)]
        positions = torch.arange(first_position, first_position + len(tokens))
        for layer in range(self.config.layers):
            prefix = f"layers.{layer}."
            h = h + self.attention(layer, rms_norm(h, self.tensors[prefix + "attention_norm"], self.config.norm_eps),
                                   positions)
            h = h + self.mlp(layer, rms_norm(h, self.tensors[prefix + "mlp_norm"], self.config.norm_eps), positions)
        return self.linear("lm_head", rms_norm(h, self.tensors["final_norm"], self.config.norm_eps))

    def attention(self, layer, x, positions):
        config, prefix = self.config, f"layers.{layer}."
        rows = x.shape[0]

        def heads(name):
            bias = self.tensors.get(prefix + name + "_bias")
            return self.linear(prefix + name, x, bias).reshape(rows, config.heads, config.head_size).transpose(0, 1)

        query = rotate_half(heads("q"), positions, config.rope_base)
        key, value = rotate_half(heads("k"), positions, config.rope_base), heads("v")
        if self.kv == "fp8":
            key, value = through_fp8_cache(key, "key"), through_fp8_cache(value, "value")
        keys, values = self.cache[layer]
        keys.append(key)
        values.append(value)
        key, value = torch.cat(keys, dim=1), torch.cat(values, dim=1)
        scores = query @ key.transpose(1, 2) / math.sqrt(config.head_size)
        later = torch.arange(key.shape[1])[None, :] > positions[:, None]
        weights = torch.softmax(scores.masked_fill(later, -math.inf), dim=-1)
        context = (weights @ value).transpose(0, 1).reshape(rows, config.hidden_size)
        return self.linear(prefix + "o", context)

    def mlp(self, layer, x, positions):
        prefix = f"layers.{layer}."
        if not self.config.experts:
            return self.expert_mlp(prefix, x)
        chosen = self.expert_choices[layer][positions]
        weights = routing_weights(self.linear(prefix + "router", x), chosen)
        out = torch.zeros(x.shape)
        for expert in range(self.config.experts):
            rows, slots = (chosen == expert).nonzero(as_tuple=True)
            if rows.numel():
                out[rows] += self.expert_mlp(f"{prefix}experts.{expert}.", x[rows]) * weights[rows, slots][:, None]
        return out

    def expert_mlp(self, prefix, x):
        hidden = F.silu(self.linear(prefix + "gate", x)) * self.linear(prefix + "up", x)
        return self.linear(prefix + "down", hidden)


class ReferenceRwkv(RwkvChannelMix, ReferenceModel):
    """The RWKV model in float32 on the CPU, from the recurrences' definitions."""

    def __init__(self, config, model, routes=None):
        super().__init__(config, model, routes)
        self.reset(1)

    def reset(self, positions):
        hidden = self.config.hidden_size
        self.state = [{"time_mix": torch.zeros(1, hidden), "channel_mix": torch.zeros(1, hidden),
                       "sums": torch.zeros(self.config.heads, 64, 64)} for _ in range(self.config.layers)]

    def layer_norm(self, x, name):
        return F.layer_norm(x, (x.shape[-1],), self.tensors[name], self.tensors[name + "_bias"], self.config.norm_eps)

    def forward(self, tokens, first_position):
        self.phase = "token" if first_position > 0 else "prompt"
        h = self.tensors["embedding"][torch.tensor(tokens)]
        for layer in range(self.config.layers):
            h = h + self.time_mix(layer, h)
            h = h + self.channel_mix(layer, h)
        return self.linear("lm_head", self.layer_norm(h, "final_norm"))

    def mixed(self, layer, block, x):
        """shifted + mix·(x − shifted) per mix row, shifted the rows before x's."""
        state = self.state[layer]
        shifted = torch.cat([state[block], x[:-1]])
        state[block] = x[-1:]
        mix = self.tensors[f"layers.{layer}.{block}.mix"][:, 0]
        return shifted[None] + mix[:, None, :] * (x - shifted)[None]

    def time_mix(self, layer, h):
        config, prefix = self.config, f"layers.{layer}.time_mix."
        rows = h.shape[0]
        mixed = self.mixed(layer, "time_mix", self.layer_norm(h, f"layers.{layer}.time_mix_norm"))
        r, k, v, g = (self.linear(prefix + name, mixed[index]) for index, name in enumerate("rkvg"))
        r, k, v = (t.reshape(rows, config.heads, 64) for t in (r, k, v))
        w, u, sums = self.tensors[prefix + "decay"], self.tensors[prefix + "first"], self.state[layer]["sums"]
        outputs = []
        for t in range(rows):
            # out[h, l] = Σ_i r[h, i]·(u[h, i]·k[h, i]·v[h, l] + S[h, i, l]), then S = k·vᵀ + w·S.
            kv = k[t, :, :, None] * v[t, :, None, :]
            outputs.append(torch.einsum("hi,hil->hl", r[t], u[:, :, None] * kv + sums))
            sums = kv + w[:, :, None] * sums
        self.state[layer]["sums"] = sums
        out = F.layer_norm(torch.stack(outputs), (64,), eps=config.norm_eps).reshape(rows, config.hidden_size)
        return self.linear(prefix + "o", out * self.tensors[prefix + "group_norm"] * F.silu(g))


def reference_decoder(config, model, xpu=None, kv="float"):
    """The same model in float32 on the CPU over the oracle's dequantised weights: decoded per route and
    routed to the experts as the XPU decoder `xpu` did (if given)."""
    routes = dict(xpu.routes) if xpu is not None else {}
    if isinstance(config, RwkvConfig):
        return ReferenceRwkv(config, model, routes)
    choices = None
    if xpu is not None and config.experts:
        choices = [torch.cat(layer_choices) for layer_choices in xpu.expert_choices]
    return ReferenceTransformer(config, model, routes, kv, choices)


# ---------------------------------------------------------------- decoding

def warm_up(decoder, token):
    """One token through a fresh model: what the first call of each operator sets up stays out of the timing."""
    decoder.reset(1)
    decoder.forward([token], 0)


def decode(decoder, prompt, steps, progress=None):
    """Feeds the prompt in one call, then `steps` tokens one at a time, each the most likely after the ones
    before it.

    Returns (the tokens fed, their logits [len(prompt) + steps, vocab_size] on the CPU, seconds of the prompt,
    seconds of the generated tokens)."""
    decoder.reset(len(prompt) + steps)
    tokens = list(prompt)
    start = time.perf_counter()
    logits = [decoder.forward(tokens, 0)]
    prompt_seconds = time.perf_counter() - start
    start = time.perf_counter()
    for step in range(steps):
        tokens.append(int(logits[-1][-1].argmax()))
        logits.append(decoder.forward(tokens[-1:], len(tokens) - 1))
        if progress:
            progress(step + 1, steps)
    return tokens, torch.cat(logits), prompt_seconds, time.perf_counter() - start


def replay(decoder, tokens, prompt_length, progress=None):
    """Feeds `tokens` as decode did (the first prompt_length in one call, the others one at a time): (their
    logits on the CPU, seconds of the prompt, seconds of the others)."""
    decoder.reset(len(tokens))
    start = time.perf_counter()
    logits = [decoder.forward(tokens[:prompt_length], 0)]
    prompt_seconds = time.perf_counter() - start
    start = time.perf_counter()
    for position in range(prompt_length, len(tokens)):
        logits.append(decoder.forward(tokens[position:position + 1], position))
        if progress:
            progress(position + 1 - prompt_length, len(tokens) - prompt_length)
    return torch.cat(logits), prompt_seconds, time.perf_counter() - start


def random_prompt(config, length, seed=0):
    return torch.randint(config.vocab_size, (length,), generator=torch.Generator().manual_seed(seed)).tolist()


def progress_line(label):
    """A progress callback "label: done/total": rewritten in place on a terminal, else printed at each
    quarter."""
    on_terminal = sys.stdout.isatty()

    def show(done, total):
        if on_terminal:
            print(f"\r  {label}: {done}/{total}", end="\n" if done == total else "", flush=True)
        elif done * 4 // total > (done - 1) * 4 // total:
            print(f"  {label}: {done}/{total}", flush=True)
    return show


def speed_table(prompt_length, steps, xpu_seconds, reference_seconds):
    """The closing table: tokens per second of the prompt and of generation, on the XPU device and for the
    float32 CPU reference, and their ratio."""
    counts = (prompt_length, steps)
    xpu_rates = [count / seconds for count, seconds in zip(counts, xpu_seconds)]
    reference_rates = [count / seconds for count, seconds in zip(counts, reference_seconds)]
    head = ("tokens per second", f"prompt ({prompt_length} tokens)", f"generation ({steps} tokens)")
    rows = [("xpu (morvex)", *(f"{rate:.2f}" for rate in xpu_rates)),
            ("cpu (float32 reference)", *(f"{rate:.2f}" for rate in reference_rates)),
            ("ratio xpu / cpu", *(f"{x / r:.3f}" for x, r in zip(xpu_rates, reference_rates)))]
    widths = [max(len(row[c]) for row in [head, *rows]) for c in range(3)]
    return ["  ".join(cell.ljust(widths[c]) if c == 0 else cell.rjust(widths[c]) for c, cell in enumerate(row))
            for row in [head, *rows]]


def main():
    parser = argparse.ArgumentParser(description="Decodes with a small language model made of morvex operators "
                                                 "on the XPU device, against the same model in float32 on the CPU.")
    parser.add_argument("--format", default="q4_0", choices=sorted(fmt.QTYPE, key=fmt.QTYPE.get),
                        help="packed weight format of every linear layer (default q4_0)")
    parser.add_argument("--dtype", default="float16", choices=sorted(DTYPES),
                        help="element type of the rows fed to the linear layers (default float16)")
    parser.add_argument("--model", default="transformer", choices=("transformer", "rwkv"),
                        help="a decoder-only transformer (default) or an RWKV model")
    parser.add_argument("--prompt-length", type=int, default=32,
                        help="tokens of the prompt, fed through each layer in one call (default 32)")
    parser.add_argument("--kv", default="float", choices=("float", "fp8"),
                        help="key/value cache in the attention's type (default) or as fp8 codes")
    parser.add_argument("--moe", type=int, default=0, metavar="E",
                        help="a mixture of E experts, 2 a token, in place of each MLP")
    parser.add_argument("--bias", action="store_true", help="query, key and value projections with biases")
    arguments = parser.parse_args()
    rwkv = arguments.model == "rwkv"
    if rwkv and (arguments.kv != "float" or arguments.moe or arguments.bias):
        parser.error("--kv, --moe and --bias apply to the transformer")
    if arguments.moe and arguments.moe < 2:
        parser.error("--moe takes 2 experts or more (each token goes to 2)")
    if arguments.prompt_length < 1:
        parser.error("--prompt-length must be at least 1")
    try:
        import morvex  # noqa: F401
    except ImportError as error:
        sys.exit(f"decode.py: cannot import morvex ({error}); build it with scripts/build.sh and put "
                 "<build>/python on PYTHONPATH, or run scripts/demo.sh")

    dtype = DTYPES[arguments.dtype]
    config = RwkvConfig() if rwkv else Config(bias=arguments.bias, experts=arguments.moe)
    prompt_length, steps = arguments.prompt_length, GENERATED_TOKENS
    device_name = presented_device_name()
    kind = gpu_kind_of(device_name)
    rows_line = f"format {arguments.format} (qtype {fmt.QTYPE[arguments.format]}), rows {arguments.dtype}"
    if not rwkv:
        attention = "float32 (sdp takes float32 and float16)" if dtype == torch.bfloat16 else arguments.dtype
        rows_line += f", attention in {attention}"
    print(rows_line)
    print(f"device \"{device_name}\": GPU class {GPU_CLASSES[kind]} (gpu_kind {kind})")
    if rwkv:
        print(f"model: RWKV, {config.layers} layers, hidden {config.hidden_size} ({config.heads} heads of 64), "
              f"channel mixing {config.intermediate_size}, vocabulary {config.vocab_size}")
    else:
        extras = [" with query, key and value biases" if config.bias else "",
                  f", {config.experts} experts (2 a token)" if config.experts else "",
                  ", fp8 key/value cache" if arguments.kv == "fp8" else ""]
        print(f"model: transformer, {config.layers} layers, hidden {config.hidden_size}, intermediate "
              f"{config.intermediate_size}, {config.heads} heads, vocabulary {config.vocab_size}{''.join(extras)}")
    print(f"prompt of {prompt_length} tokens in one call per layer, then {steps} tokens one at a time")

    model = build_model(config, arguments.format, progress=progress_line("packing weights"))
    decoder = xpu_decoder(config, model, arguments.format, dtype, arguments.kv)
    prompt = random_prompt(config, prompt_length)
    try:
        warm_up(decoder, prompt[0])
        tokens, logits, *xpu_seconds = decode(decoder, prompt, steps, progress_line("decoding on xpu"))
    except (FormatNotBuilt, RowsNotServed) as error:
        sys.exit(f"decode.py: {error}")
    reference = reference_decoder(config, model, decoder)
    warm_up(reference, prompt[0])
    reference_logits, *reference_seconds = replay(reference, tokens, prompt_length,
                                                  progress_line("float32 reference on cpu"))

    print(f"prompt {tokens[:prompt_length]}, generated {tokens[prompt_length:]}")
    print("what each layer ran (operators called; kernels from the launch log):")
    for line in decoder.trace.summary():
        print(line)
    difference = (logits - reference_logits).abs().max().item()
    print(f"largest logit difference against the float32 CPU reference: {difference:.3g} "
          f"(largest logit {reference_logits.abs().max().item():.3g})")
    if not math.isfinite(difference):
        sys.exit("decode.py: the logits are not finite (an attention score past the softmax's range)")
    if arguments.kv == "fp8":
        same_cache, _, _ = replay(reference_decoder(config, model, decoder, kv="fp8"), tokens, prompt_length)
        print(f"  against the reference with the same fp8 cache code: "
              f"{(logits - same_cache).abs().max().item():.3g}; the rest is what the fp8 cache costs")
    for line in speed_table(prompt_length, steps, xpu_seconds, reference_seconds):
        print(line)


if __name__ == "__main__":
    main()
