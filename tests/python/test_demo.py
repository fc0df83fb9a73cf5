"""The decoding demo's models with tiny configurations on the XPU device: a prompt of a few rows in one call per
layer, then two tokens one at a time, with logits that match the float32 CPU model over the oracle's weights
(decoded per route, fed the same tokens and expert choices), and the operators each path runs."""
import os
import subprocess
import sys

import pytest
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
import decode  # noqa: E402
from linear_cases import run_cases  # noqa: E402
from oracle import formats as fmt  # noqa: E402
from plugins.gpu_kind_worker import Call  # noqa: E402

morvex = pytest.importorskip("morvex")

TINY = decode.Config(vocab_size=320, hidden_size=256, intermediate_size=512, layers=2, heads=2)
TINY_RWKV = decode.RwkvConfig(vocab_size=320, hidden_size=256, intermediate_size=512, layers=2)
PROMPT_LENGTH = 3
STEPS = 2

# Largest logit difference allowed: a number of rounding units of the arithmetic's type, times the largest
# logit. The float32 reference rounds too, so float32 is allowed more units.
UNIT_ROUNDOFF = {"float32": 2.0 ** -24, "float16": 2.0 ** -11, "bfloat16": 2.0 ** -8}
UNITS_ALLOWED = {"float32": 128, "float16": 16, "bfloat16": 16}
# The kernels of these formats quantise the row to 8-bit codes (one scale per 32 elements) first: a rounding
# unit of about 2^-7 of the row's magnitude, whatever its type.
ROWS_QUANTISED_TO_8_BITS = {"q2_k", "iq2_xxs", "iq1_s"}
# The batch and matrix-engine kernels compute in fp16 (or bfloat16), float32 rows too.
HALF_ARITHMETIC_KERNELS = ("vector_forward_kernel_", "xmx_forward_kernel")
# One step of the fp8 cache code is 2^-4 of a value: a key or value near a step's edge may land on either side
# of it from the rows' roundings, and such a step moves every logit after it.
FP8_CACHE_STEP = 2.0 ** -4

FORMATS = sorted(fmt.QTYPE, key=fmt.QTYPE.get)


def kernels_run(decoder):
    return [kernel for _, layer_kernels in decoder.trace.layers.values() for kernel in layer_kernels]


def allowed_difference(decoder, dtype, largest_logit, format_name=None, kernels=None):
    """The tolerance of a run: that of its format, its rows' type and the arithmetic of the kernels it ran."""
    format_name = format_name or decoder.format_name
    kernels = kernels_run(decoder) if kernels is None else kernels
    if format_name in ROWS_QUANTISED_TO_8_BITS:
        return 8 * 2.0 ** -7 * largest_logit
    if dtype == "float32" and any(kernel.startswith(HALF_ARITHMETIC_KERNELS) for kernel in kernels):
        dtype = "float16"
    return UNITS_ALLOWED[dtype] * UNIT_ROUNDOFF[dtype] * largest_logit


@pytest.fixture(scope="module")
def models():
    """models(config, format) -> the tiny model in that format, built once per configuration and format."""
    built = {}

    def model(config, format_name):
        if (config, format_name) not in built:
            built[(config, format_name)] = decode.build_model(config, format_name, seed=fmt.QTYPE[format_name])
        return built[(config, format_name)]
    return model


def run(config, model, format_name, dtype, kv="float"):
    """The XPU decoder after decoding the tiny prompt and STEPS tokens, its tokens and logits, and the reference
    logits (of the same kv cache code)."""
    decoder = decode.xpu_decoder(config, model, format_name, decode.DTYPES[dtype], kv)
    prompt = decode.random_prompt(config, PROMPT_LENGTH, seed=3)
    try:
        tokens, logits, _, _ = decode.decode(decoder, prompt, STEPS)
    except decode.FormatNotBuilt as error:
        pytest.skip(str(error))
    reference, _, _ = decode.replay(decode.reference_decoder(config, model, decoder, kv), tokens, PROMPT_LENGTH)
    assert tokens[:PROMPT_LENGTH] == prompt and len(tokens) == PROMPT_LENGTH + STEPS
    assert [tokens[PROMPT_LENGTH + step] for step in range(STEPS)] == [
        int(logits[PROMPT_LENGTH - 1 + step].argmax()) for step in range(STEPS)]
    assert logits.shape == reference.shape == (PROMPT_LENGTH + STEPS, config.vocab_size)
    assert torch.isfinite(logits).all()
    return decoder, logits, reference


def decoder_tokens(decoder, logits):
    """The tokens `run` fed: the prompt, then the most likely after each position."""
    prompt = decode.random_prompt(decoder.config, PROMPT_LENGTH, seed=3)
    return prompt + [int(logits[PROMPT_LENGTH - 1 + step].argmax()) for step in range(STEPS)]


def largest_logit(reference):
    scale = reference.abs().max().item()
    assert scale > 1.0  # the output scales keep logits of unit size: a vanishing model would test nothing
    return scale


def operators(decoder, phase, layer=0):
    return decoder.trace.layers[(phase, layer)][0]


# forward_new takes fp6 rows of bfloat16 one at a time only.
ROWS_NOT_SERVED = {("fp6", "bfloat16")}


@pytest.mark.blas
@pytest.mark.parametrize("dtype", sorted(UNIT_ROUNDOFF))
@pytest.mark.parametrize("format_name", FORMATS)
def test_transformer_matches_cpu_reference(models, format_name, dtype):
    if (format_name, dtype) in ROWS_NOT_SERVED:
        with pytest.raises(decode.RowsNotServed, match=f"format {format_name} does not take 3 rows of {dtype}"):
            run(TINY, models(TINY, format_name), format_name, dtype)
        return
    decoder, logits, reference = run(TINY, models(TINY, format_name), format_name, dtype)
    scale = largest_logit(reference)
    assert (logits - reference).abs().max().item() <= allowed_difference(decoder, dtype, scale)

    # The prompt: every projection one forward_new call of all its rows, the rotary operator, sdp_causal.
    prompt = operators(decoder, "prompt")
    assert prompt.count("forward_new") == len(decode.LAYER_LINEARS)
    assert "apply_rotary_embedding_half_q_and_k" in prompt and "sdp_causal" in prompt
    # A generated token: the fused operators where the format has them, sdp over the cache.
    token = operators(decoder, "token")
    assert "sdp" in token and "sdp_causal" not in token
    fused = format_name in decode.FUSED_FORMATS
    assert ("forward_qkv" in token, "mlp_forward_xpu" in token) == (fused, fused)
    assert token.count("forward_new") == (2 if fused else len(decode.LAYER_LINEARS))
    assert ("apply_rotary_embedding_half_q_and_k" in token) == (not fused)


def test_prompt_rows_take_the_batch_kernels(models):
    """On GPU kind 0 a q4_0 prompt of float16 rows goes through the batch kernels, a token through the fused
    and one-row kernels, and the summary lists both."""
    decoder, _, _ = run(TINY, models(TINY, "q4_0"), "q4_0", "float16")
    kernels = decoder.trace.layers[("prompt", 0)][1]
    assert kernels.count("vector_forward_kernel_q4_0") == len(decode.LAYER_LINEARS)
    assert "qlinear_xpu_kernel_q4_0_2x16_qkv" in decoder.trace.layers[("token", 0)][1]
    summary = decoder.trace.summary()
    assert summary[0] == ("  layers 0, 1, the prompt: rms_norm ×2, forward_new ×7, "
                          "apply_rotary_embedding_half_q_and_k, sdp_causal")
    assert summary[1].startswith("    kernels: rms_norm_kernel ×2, vector_forward_kernel_q4_0 ×7")
    assert summary[2] == ("  layers 0, 1, a generated token: rms_norm ×2, forward_qkv, sdp, forward_new ×2, "
                          "mlp_forward_xpu")


@pytest.mark.blas
@pytest.mark.parametrize("format_name", ["q4_0", "fp8_e5m2", "q6_k"])
@pytest.mark.parametrize("dtype", ["float16", "bfloat16"])
def test_biases(models, format_name, dtype):
    config = decode.Config(**{**TINY.__dict__, "bias": True})
    decoder, logits, reference = run(config, models(config, format_name), format_name, dtype)
    assert (logits - reference).abs().max().item() <= allowed_difference(decoder, dtype,
                                                                         largest_logit(reference))
    fused = format_name in decode.FUSED_FORMATS
    assert ("forward_qkv_bias" in operators(decoder, "token")) == fused
    # Every route that decodes a projection its own way (fp8_e5m2's block scales) sees a bias of at most the
    # unit-sized outputs' order: one sized for another route would push attention scores past the softmax.
    model = models(config, format_name)
    for name in ("layers.0.q", "layers.0.k"):
        for route in decode.ROUTES:
            assert (model[name + "_bias"] * model[name].value(route)[1]).std() < 0.6, (name, route)
    # The biases count: the model without them gives other logits.
    unbiased = {name: value for name, value in models(config, format_name).items() if not name.endswith("_bias")}
    without = decode.replay(decode.reference_decoder(TINY, unbiased, decoder), decoder_tokens(decoder, logits),
                            PROMPT_LENGTH)[0]
    assert (logits - without).abs().max().item() > 0.1


@pytest.mark.blas
@pytest.mark.parametrize("format_name", ["q4_0", "fp4", "q8_0"])
@pytest.mark.parametrize("dtype", ["float32", "float16", "bfloat16"])
def test_fp8_cache(models, format_name, dtype):
    decoder, logits, reference = run(TINY, models(TINY, format_name), format_name, dtype, kv="fp8")
    scale = largest_logit(reference)
    assert (logits - reference).abs().max().item() <= FP8_CACHE_STEP * scale
    assert decoder.cache[0][0].dtype == torch.uint8
    prompt, token = operators(decoder, "prompt"), operators(decoder, "token")
    assert "quantize_key_value" in prompt and "sdp_fp8_causal" in prompt
    assert "quantize_key_value" in token and "sdp_fp8" in token
    # Against the model with a float cache the difference is the fp8 code's: larger, still bounded.
    plain = decode.replay(decode.reference_decoder(TINY, models(TINY, format_name), decoder),
                          decoder_tokens(decoder, logits), PROMPT_LENGTH)[0]
    assert (logits - plain).abs().max().item() <= 4 * FP8_CACHE_STEP * scale


@pytest.mark.blas
@pytest.mark.parametrize("format_name", ["q4_0", "iq2_xxs", "q5_k"])
def test_mixture_of_experts(models, format_name):
    config = decode.Config(**{**TINY.__dict__, "experts": 4})
    decoder, logits, reference = run(config, models(config, format_name), format_name, "float16")
    assert (logits - reference).abs().max().item() <= allowed_difference(decoder, "float16",
                                                                         largest_logit(reference))
    token = operators(decoder, "token")
    assert "get_moe_indexes" in token and token.count("forward_new") >= 2
    if format_name in decode.FUSED_FORMATS:
        # One row a token: each of its two experts is one mlp_forward_xpu call.
        assert token.count("mlp_forward_xpu") == 2
    # Two distinct experts a row, recorded for every position.
    choices = [torch.cat(layer_choices) for layer_choices in decoder.expert_choices]
    assert all(c.shape == (PROMPT_LENGTH + STEPS, 2) and (c[:, 0] != c[:, 1]).all() for c in choices)


@pytest.mark.blas
@pytest.mark.parametrize("format_name", ["q4_0", "fp4", "q4_k"])
@pytest.mark.parametrize("dtype", ["float32", "float16"])
def test_rwkv_matches_cpu_reference(models, format_name, dtype):
    decoder, logits, reference = run(TINY_RWKV, models(TINY_RWKV, format_name), format_name, dtype)
    assert (logits - reference).abs().max().item() <= allowed_difference(decoder, dtype,
                                                                         largest_logit(reference))
    assert "rwkv_linear_attention_v5" in operators(decoder, "token")
    assert operators(decoder, "token").count("rwkv_time_shift") == 2
    # The state carries the prompt: the first generated token's logits differ from those of the same token
    # fed to a fresh model.
    fresh = decode.reference_decoder(TINY_RWKV, models(TINY_RWKV, format_name), decoder)
    alone = fresh.forward([int(logits[PROMPT_LENGTH - 1].argmax())], 0)
    assert (alone[0] - logits[PROMPT_LENGTH]).abs().max().item() > 0.1


def demo_case(format_name, dtype, kv="float", experts=0, prompt_length=8, steps=2):
    """A tiny transformer decoded and replayed: its largest logit difference and logit, what the prompt and a
    token ran, the routes of its fp8_e5m2 layers."""
    config = decode.Config(vocab_size=320, hidden_size=256, intermediate_size=512, layers=2, heads=2,
                           experts=experts)
    model = decode.build_model(config, format_name, seed=fmt.QTYPE[format_name])
    decoder = decode.xpu_decoder(config, model, format_name, decode.DTYPES[dtype], kv)
    tokens, logits, _, _ = decode.decode(decoder, decode.random_prompt(config, prompt_length, seed=3), steps)
    reference = decode.replay(decode.reference_decoder(config, model, decoder, kv), tokens, prompt_length)[0]
    trace = decoder.trace.layers
    return {"difference": (logits - reference).abs().max().item(), "scale": reference.abs().max().item(),
            "prompt": trace[("prompt", 0)], "token": trace[("token", 0)],
            "routes": sorted(set(decoder.routes.values()))}


# (format, rows' type, cache, experts, kernel the prompt runs, whether a token runs mlp_forward_xpu, routes)
KIND_1_CASES = [
    ("q4_0", "bfloat16", "float", 0, "xmx_forward_kernel", True, []),
    ("fp8_e5m2", "bfloat16", "float", 0, "xmx_forward_kernel", True, ["fused", "matrix engine"]),
    ("q8_0", "float16", "fp8", 0, "vector_forward_kernel_q8_0", False, []),
    ("iq2_xxs", "float16", "float", 0, "qlinear_xpu_dequantize_kernel_iq2_xxs", False, []),
    ("fp4", "float16", "float", 4, "vector_forward_kernel_fp4", True, []),
]


@pytest.mark.blas
def test_kind_1_routes(kind_worker):
    """On the Arc(TM) A class a prompt of 8 bfloat16 rows takes the matrix engine (fp8_e5m2 with its block
    scale), float16 rows the batch kernels; the fused MLP refuses iq2_xxs and its tokens take forward_new."""
    cases = {f"{case[:4]}": Call(demo_case, case[0], case[1], case[2], case[3])
             for case in KIND_1_CASES}
    results = run_cases(kind_worker(1), cases)
    for (format_name, dtype, kv, experts, prompt_kernel, fused_mlp, routes), case in zip(KIND_1_CASES, cases):
        result = results[case]
        kernels = result["prompt"][1] + result["token"][1]
        tolerance = (FP8_CACHE_STEP * result["scale"] if kv == "fp8" else
                     allowed_difference(None, dtype, result["scale"], format_name, kernels))
        assert result["scale"] > 1.0 and result["difference"] <= tolerance, (case, result)
        assert prompt_kernel in result["prompt"][1], (case, result["prompt"])
        assert ("mlp_forward_xpu" in result["token"][0]) == fused_mlp, (case, result["token"])
        assert "forward_qkv" in result["token"][0] or format_name not in decode.FUSED_FORMATS, case
        assert result["routes"] == routes, case


def test_decode_feeds_prompt_then_greedy_tokens():
    """On a stub decoder whose most likely next token is the fed token plus one."""
    class Stub:
        def reset(self, positions):
            self.fed, self.positions = [], positions

        def forward(self, tokens, first_position):
            self.fed.append((list(tokens), first_position))
            return torch.nn.functional.one_hot(torch.tensor([(t + 1) % 10 for t in tokens]), 10).float()

    stub = Stub()
    tokens, logits, _, _ = decode.decode(stub, [4, 7, 2], 3)
    assert tokens == [4, 7, 2, 3, 4, 5]
    assert stub.positions == 6
    assert stub.fed == [([4, 7, 2], 0), ([3], 3), ([4], 4), ([5], 5)]
    assert logits.shape == (6, 10)
    replayed, _, _ = decode.replay(stub, tokens, 3)
    assert stub.fed == [([4, 7, 2], 0), ([3], 3), ([4], 4), ([5], 5)]
    assert torch.equal(replayed, logits)


@pytest.mark.parametrize("message, raised", [
    ("qlinear_xpu_kernel_nf3_2x16 is not built yet\nException raised from not_built", decode.FormatNotBuilt),
    ("input must be a XPU tensor", RuntimeError),
])
def test_missing_kernel_names_the_format(models, monkeypatch, message, raised):
    def failing(*arguments):
        raise RuntimeError(message)

    monkeypatch.setattr(morvex, "forward_new", failing)
    decoder = decode.xpu_decoder(TINY, models(TINY, "nf3"), "nf3", torch.float16)
    with pytest.raises(RuntimeError) as caught:
        decode.decode(decoder, [0], 1)
    assert type(caught.value) is raised
    if raised is decode.FormatNotBuilt:
        assert str(caught.value) == ("format nf3 is not built yet on this GPU class "
                                     "(qlinear_xpu_kernel_nf3_2x16 is not built yet)")
    else:
        assert str(caught.value) == message


@pytest.mark.blas
def test_refused_fused_operators_fall_back(models, monkeypatch):
    """A GPU class whose fused operators refuse the format: its tokens take forward_new and the rotary
    operator, with the same logits as the reference."""
    def refusing(prefix):
        def refuse(*arguments):
            raise RuntimeError(f"{prefix} for qtype 2")
        return refuse

    monkeypatch.setattr(morvex, "forward_qkv", refusing("forward_qkv: no fused QKV kernel"))
    monkeypatch.setattr(morvex, "mlp_forward_xpu", refusing("mlp_forward_xpu: no fused MLP kernel"))
    decoder, logits, reference = run(TINY, models(TINY, "q4_0"), "q4_0", "float16")
    assert (logits - reference).abs().max().item() <= allowed_difference(decoder, "float16",
                                                                         largest_logit(reference))
    token = operators(decoder, "token", layer=1)
    assert token.count("forward_new") == len(decode.LAYER_LINEARS) and "forward_qkv" not in token


def test_speed_table():
    lines = decode.speed_table(32, 16, (2.0, 4.0), (1.0, 1.0))
    assert [line.split()[-2:] for line in lines[1:]] == [["16.00", "4.00"], ["32.00", "16.00"], ["0.500", "0.250"]]


@pytest.mark.parametrize("device_name, kind", [
    ("Host XPU (Data Center GPU Max class)", 0),
    ("Host XPU (Arc(TM) A class)", 1),
    ("Host XPU (Data Center GPU Flex class)", 2),
    ("Host XPU", 3),
    ("Host XPU (Arc(TM) B class)", 4),
    ("Host XPU (UHD class)", 5),
])
def test_gpu_class_of_device_name(device_name, kind):
    assert decode.gpu_kind_of(device_name) == kind


# ---- what the scripts build

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
# Stand-ins for the steps the scripts run: installing does nothing, building writes the BUILD_TARGETS it was given
# ("everything" where they are unset or empty) to the file `built` and ends as told, the demo prints that it ran.
STAND_INS = {
    "scripts/install-deps.sh": "#!/usr/bin/env bash\nexit 0\n",
    "scripts/build.sh": '#!/usr/bin/env bash\necho "${BUILD_TARGETS:-everything}" >> "$(dirname "$0")/../built"\n'
                        'exit "$BUILD_STATUS"\n',
    "examples/decode.py": "print('decoded')\n",
}


def run_script(tmp_path, script, build_status, **settings):
    """scripts/<script>, copied into a tree of stand-ins, run with `settings` added to the environment; returns
    the finished process and the BUILD_TARGETS of each build it asked for."""
    for path, text in {**STAND_INS, f"scripts/{script}": open(os.path.join(SCRIPTS, script)).read()}.items():
        (tmp_path / path).parent.mkdir(exist_ok=True)
        (tmp_path / path).write_text(text)
        (tmp_path / path).chmod(0o755)
    environment = dict(os.environ, BUILD_STATUS=str(build_status), **settings)
    ran = subprocess.run(["bash", str(tmp_path / "scripts" / script)], env=environment, capture_output=True,
                         text=True, timeout=60)
    return ran, (tmp_path / "built").read_text().splitlines()


README_BUILDS = ("build into `build/` (or `$BUILD_DIR`; the demo only the modules it imports, the tests "
                 "everything) and run.")


# The demo builds the two modules it imports and the libraries they load; the test command builds every target,
# the C++ tests among them, whatever BUILD_TARGETS its caller set (its first build fails here, which ends it).
@pytest.mark.parametrize("script, build_status, settings, built", [
    ("demo.sh", 0, {}, ["morvex xpu_host"]),
    ("test.sh", 1, {}, ["everything"]),
    ("test.sh", 1, {"BUILD_TARGETS": "morvex"}, ["everything"]),
], ids=["demo", "test command", "test command under BUILD_TARGETS"])
def test_each_script_builds_what_it_runs(tmp_path, script, build_status, settings, built):
    with open(os.path.join(SCRIPTS, "..", "README.md"), encoding="utf-8") as readme:
        assert README_BUILDS in " ".join(readme.read().split())
    ran, asked = run_script(tmp_path, script, build_status, **settings)
    assert asked == built, ran.stderr
    assert (ran.returncode, ran.stdout) == ((0, "decoded\n") if script == "demo.sh" else (1, "")), ran.stderr
