"""Decodes tokens with a small decoder-only transformer whose linear layers run through morvex.

Every linear layer's weight is random packed bytes in one of the seventeen formats (q4_0 unless --format
says otherwise). The prompt and the generated tokens go through the model one at a time, so each linear
layer multiplies one input row by its packed weight with `morvex.forward_new` on the "xpu" device; the
embedding, layer norms, rotary embedding, attention and SiLU run as ordinary torch operations on XPU tensors.
Those run in float32: PyTorch's CPU kernels, which the host XPU device runs, lack most float16 operators.
The rows fed to the linear layers are converted to --dtype (float16 by default).

The same model then runs in float32 on the CPU with every weight dequantised by the formats' oracle, over
the same tokens, and the largest difference of the logits is printed: it measures the kernels, not the
quantisation.

    PYTHONPATH=<build>/python /usr/bin/python3 examples/decode.py [--format q4_0] [--dtype float16]
"""
import argparse
import dataclasses
import math
import os
import sys
import time

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from oracle import formats as fmt  # noqa: E402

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


@dataclasses.dataclass(frozen=True)
class Config:
    vocab_size: int = 4096
    hidden_size: int = 1024
    intermediate_size: int = 2816
    layers: int = 4
    heads: int = 8
    rope_base: float = 10000.0
    norm_eps: float = 1e-5

    @property
    def head_size(self):
        return self.hidden_size // self.heads


@dataclasses.dataclass
class PackedLinear:
    """One linear layer: the packed weight [n, k] in its format, the oracle's float32 value of it, and a
    fixed output scale that keeps activations near unit size whatever the format's weight magnitude."""
    packed: torch.Tensor
    dense: torch.Tensor
    scale: float


LAYER_LINEARS = ("q", "k", "v", "o", "gate", "up", "down")


def linear_shapes(config):
    """(n, k) of each linear layer of one transformer block."""
    hidden, intermediate = config.hidden_size, config.intermediate_size
    return {"q": (hidden, hidden), "k": (hidden, hidden), "v": (hidden, hidden), "o": (hidden, hidden),
            "gate": (intermediate, hidden), "up": (intermediate, hidden), "down": (hidden, intermediate)}


def build_model(config, format_name, seed=0, progress=None):
    """Random parameters: packed linear weights in `format_name`, float32 embedding and norm weights (CPU)."""
    qtype = fmt.QTYPE[format_name]
    generator = torch.Generator().manual_seed(seed)
    shapes = [(f"layers.{layer}.{name}", shape) for layer in range(config.layers)
              for name, shape in linear_shapes(config).items()]
    shapes.append(("lm_head", (config.vocab_size, config.hidden_size)))

    def norm_weight():
        return 1.0 + 0.1 * torch.randn(config.hidden_size, generator=generator)

    model = {"embedding": torch.randn(config.vocab_size, config.hidden_size, generator=generator),
             "final_norm": norm_weight()}
    for layer in range(config.layers):
        model[f"layers.{layer}.attention_norm"] = norm_weight()
        model[f"layers.{layer}.mlp_norm"] = norm_weight()
    for index, (name, (n, k)) in enumerate(shapes):
        packed = fmt.random_weight(qtype, n, k, seed=seed * 1000 + index)
        dense = fmt.dequantize(qtype, packed, n, k)
        model[name] = PackedLinear(packed, dense.float(), 1.0 / (dense.std().item() * math.sqrt(k)))
        if progress:
            progress(index + 1, len(shapes))
    return model


class Decoder:
    """The model's forward pass for one token at a time on one device, with its key/value cache.

    `linear(name, x)` computes linear layer `name` (without its output scale) for the row x [1, k].
    """

    def __init__(self, config, model, device, linear):
        self.config, self.device, self.linear = config, torch.device(device), linear
        self.tensors = {name: value.to(self.device) for name, value in model.items()
                        if isinstance(value, torch.Tensor)}
        self.scales = {name: value.scale for name, value in model.items() if isinstance(value, PackedLinear)}
        head_size = config.head_size
        exponents = torch.arange(0, head_size, 2, dtype=torch.float64) / head_size
        self.inverse_frequencies = (1.0 / config.rope_base ** exponents).float()
        self.reset()

    def reset(self):
        self.cache = [{"k": None, "v": None} for _ in range(self.config.layers)]

    def project(self, name, x):
        return self.linear(name, x) * self.scales[name]

    def norm(self, x, name):
        # Layer norm, centring each row: the weights of some formats have a mean well away from zero, which
        # would turn an offset of the rows into an offset of every output.
        return F.layer_norm(x, (self.config.hidden_size,), self.tensors[name], eps=self.config.norm_eps)

    def rotary(self, position):
        """cos and sin [head_size] of a position, each frequency used for both halves of a head."""
        angles = position * self.inverse_frequencies
        angles = torch.cat([angles, angles]).to(self.device)
        return angles.cos(), angles.sin()

    @staticmethod
    def rotate(x, cos, sin):
        half = x.shape[-1] // 2
        rotated_half = torch.cat([-x[..., half:], x[..., :half]], dim=-1)
        return x * cos + rotated_half * sin

    def attention(self, layer, x, cos, sin):
        heads, head_size = self.config.heads, self.config.head_size
        prefix = f"layers.{layer}."
        q = self.project(prefix + "q", x).view(heads, 1, head_size)
        k = self.project(prefix + "k", x).view(heads, 1, head_size)
        v = self.project(prefix + "v", x).view(heads, 1, head_size)
        q, k = self.rotate(q, cos, sin), self.rotate(k, cos, sin)
        cache = self.cache[layer]
        cache["k"] = k if cache["k"] is None else torch.cat([cache["k"], k], dim=1)
        cache["v"] = v if cache["v"] is None else torch.cat([cache["v"], v], dim=1)
        scores = torch.matmul(q, cache["k"].transpose(1, 2)) / math.sqrt(head_size)
        weights = torch.softmax(scores, dim=-1)
        context = torch.matmul(weights, cache["v"]).reshape(1, heads * head_size)
        return self.project(prefix + "o", context)

    def mlp(self, layer, x):
        prefix = f"layers.{layer}."
        hidden = F.silu(self.project(prefix + "gate", x)) * self.project(prefix + "up", x)
        return self.project(prefix + "down", hidden)

    def step(self, token, position):
        """Feeds one token at `position`; returns its logits [vocab_size] (float32, on the device)."""
        tokens = torch.tensor([token], device=self.device)
        h = F.embedding(tokens, self.tensors["embedding"])
        cos, sin = self.rotary(position)
        for layer in range(self.config.layers):
            h = h + self.attention(layer, self.norm(h, f"layers.{layer}.attention_norm"), cos, sin)
            h = h + self.mlp(layer, self.norm(h, f"layers.{layer}.mlp_norm"))
        return self.project("lm_head", self.norm(h, "final_norm"))[0]


class FormatNotBuilt(RuntimeError):
    """forward_new has no kernel yet for this format on the presented GPU class."""

    def __init__(self, format_name, reason):
        super().__init__(f"format {format_name} is not built yet on this GPU class ({reason})")
        self.format_name = format_name


def xpu_decoder(config, model, format_name, dtype):
    """The decoder on the XPU device: each linear layer is one forward_new call on a row of `dtype`."""
    import morvex

    qtype = fmt.QTYPE[format_name]
    packed = {name: value.packed.to("xpu") for name, value in model.items() if isinstance(value, PackedLinear)}

    def linear(name, x):
        row = x.to(dtype).contiguous()
        try:
            out = morvex.forward_new(row, packed[name], qtype, 0)
        except RuntimeError as error:
            message = str(error).splitlines()[0] if str(error) else ""
            if "is not built yet" in message:
                raise FormatNotBuilt(format_name, message) from None
            raise
        return out.float()

    return Decoder(config, model, "xpu", linear)


def reference_decoder(config, model):
    """The same model in float32 on the CPU, over the oracle's dequantised weights."""
    dense = {name: value.dense for name, value in model.items() if isinstance(value, PackedLinear)}
    return Decoder(config, model, "cpu", lambda name, x: F.linear(x, dense[name]))


def decode(decoder, prompt, steps, progress=None):
    """Feeds `steps` tokens one at a time: the prompt's, then each the most likely after the previous ones.

    Returns (the tokens fed, their logits [steps, vocab_size] on the CPU, seconds taken)."""
    decoder.reset()
    tokens, logits = list(prompt[:steps]), []
    start = time.perf_counter()
    for position in range(steps):
        step_logits = decoder.step(tokens[position], position).cpu()
        logits.append(step_logits)
        if len(tokens) < steps and position + 1 == len(tokens):
            tokens.append(int(step_logits.argmax()))
        if progress:
            progress(position + 1, steps)
    return tokens, torch.stack(logits), time.perf_counter() - start


def replay(decoder, tokens, progress=None):
    """The logits [steps, vocab_size] of feeding `tokens` one at a time (on the CPU)."""
    decoder.reset()
    logits = []
    for position, token in enumerate(tokens):
        logits.append(decoder.step(token, position).cpu())
        if progress:
            progress(position + 1, len(tokens))
    return torch.stack(logits)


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


def main():
    parser = argparse.ArgumentParser(description="Decodes with a small transformer whose linear layers run "
                                                 "through morvex.forward_new on the XPU device.")
    parser.add_argument("--format", default="q4_0", choices=sorted(fmt.QTYPE, key=fmt.QTYPE.get),
                        help="packed weight format of every linear layer (default q4_0)")
    parser.add_argument("--dtype", default="float16", choices=sorted(DTYPES),
                        help="element type of the rows fed to the linear layers (default float16)")
    arguments = parser.parse_args()
    try:
        import morvex  # noqa: F401
    except ImportError as error:
        sys.exit(f"decode.py: cannot import morvex ({error}); build it with scripts/build.sh and put "
                 "<build>/python on PYTHONPATH, or run scripts/demo.sh")

    config = Config()
    prompt_length, steps = 8, 24
    device_name = presented_device_name()
    kind = gpu_kind_of(device_name)
    print(f"format {arguments.format} (qtype {fmt.QTYPE[arguments.format]}), input {arguments.dtype}")
    print(f"device \"{device_name}\": GPU class {GPU_CLASSES[kind]} (gpu_kind {kind})")
    print(f"model: {config.layers} layers, hidden {config.hidden_size}, intermediate "
          f"{config.intermediate_size}, {config.heads} heads, vocabulary {config.vocab_size}")

    model = build_model(config, arguments.format, progress=progress_line("packing weights"))
    decoder = xpu_decoder(config, model, arguments.format, DTYPES[arguments.dtype])
    prompt = random_prompt(config, prompt_length)
    try:
        tokens, logits, seconds = decode(decoder, prompt, steps, progress_line("decoding on xpu"))
    except FormatNotBuilt as error:
        sys.exit(f"decode.py: {error}")
    reference = replay(reference_decoder(config, model), tokens, progress_line("float32 reference on cpu"))

    difference = (logits - reference).abs().max().item()
    print(f"prompt {tokens[:prompt_length]}, generated {tokens[prompt_length:]}")
    print(f"{len(tokens)} tokens in {seconds:.2f} s: {len(tokens) / seconds:.2f} tokens per second")
    print(f"largest logit difference against the float32 CPU reference: {difference:.3g} "
          f"(largest logit {reference.abs().max().item():.3g})")


if __name__ == "__main__":
    main()
