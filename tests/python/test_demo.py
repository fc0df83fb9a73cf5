"""The decoding demo's model with a tiny configuration: two steps on the XPU device, every linear layer one
row through forward_new, with logits that match the float32 CPU model over the oracle's weights."""
import os
import sys

import pytest
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
import decode  # noqa: E402
from oracle import formats as fmt  # noqa: E402

morvex = pytest.importorskip("morvex")

TINY = decode.Config(vocab_size=320, hidden_size=256, intermediate_size=512, layers=2, heads=2)
STEPS = 2
LINEARS_PER_STEP = TINY.layers * len(decode.LAYER_LINEARS) + 1

# Largest logit difference allowed: a number of rounding units of the rows fed to the linear layers, times the
# largest logit. The float32 reference rounds too, so float32 is allowed more units.
UNIT_ROUNDOFF = {"float32": 2.0 ** -24, "float16": 2.0 ** -11, "bfloat16": 2.0 ** -8}
UNITS_ALLOWED = {"float32": 128, "float16": 16, "bfloat16": 16}
# The kernels of these formats quantise the row to 8-bit codes (one scale per 32 elements) first: a rounding
# unit of about 2^-7 of the row's magnitude, whatever its type.
ROWS_QUANTISED_TO_8_BITS = {"q2_k", "iq2_xxs", "iq1_s"}


def allowed_difference(format_name, dtype, largest_logit):
    if format_name in ROWS_QUANTISED_TO_8_BITS:
        return 8 * 2.0 ** -7 * largest_logit
    return UNITS_ALLOWED[dtype] * UNIT_ROUNDOFF[dtype] * largest_logit


@pytest.fixture(scope="module")
def models():
    """models(format) -> the tiny model in that format, built once per format."""
    built = {}

    def model(format_name):
        if format_name not in built:
            built[format_name] = decode.build_model(TINY, format_name, seed=fmt.QTYPE[format_name])
        return built[format_name]
    return model


@pytest.fixture
def recorded_calls(monkeypatch):
    """The (input shape, input dtype, qtype) of every forward_new call."""
    calls = []
    forward_new = morvex.forward_new

    def recording(x, weight, qtype, tiling_hint):
        calls.append((tuple(x.shape), x.dtype, qtype))
        return forward_new(x, weight, qtype, tiling_hint)

    monkeypatch.setattr(morvex, "forward_new", recording)
    return calls


@pytest.mark.parametrize("dtype", sorted(UNIT_ROUNDOFF))
@pytest.mark.parametrize("format_name", sorted(fmt.QTYPE, key=fmt.QTYPE.get))
def test_two_steps_match_cpu_reference(models, recorded_calls, format_name, dtype):
    model = models(format_name)
    decoder = decode.xpu_decoder(TINY, model, format_name, decode.DTYPES[dtype])
    prompt = decode.random_prompt(TINY, 1, seed=3)
    try:
        tokens, logits, _ = decode.decode(decoder, prompt, STEPS)
    except decode.FormatNotBuilt as error:
        pytest.skip(str(error))

    assert len(tokens) == STEPS and tokens[0] == prompt[0]
    assert tokens[1] == int(logits[0].argmax())
    # Every linear layer of every step is one row of the chosen type through forward_new.
    qtype = fmt.QTYPE[format_name]
    assert len(recorded_calls) == STEPS * LINEARS_PER_STEP
    assert {(shape[0], x_dtype, call_qtype) for shape, x_dtype, call_qtype in recorded_calls} == {
        (1, decode.DTYPES[dtype], qtype)}

    reference = decode.replay(decode.reference_decoder(TINY, model), tokens)
    assert logits.shape == reference.shape == (STEPS, TINY.vocab_size)
    assert torch.isfinite(logits).all()
    scale = reference.abs().max().item()
    assert scale > 1.0  # the output scales keep logits of unit size: a vanishing model would test nothing
    assert (logits - reference).abs().max().item() <= allowed_difference(format_name, dtype, scale)


def test_decode_feeds_prompt_then_greedy_tokens():
    """On a stub decoder whose most likely next token is the fed token plus one."""
    class Stub:
        def reset(self):
            self.fed = []

        def step(self, token, position):
            self.fed.append((token, position))
            return torch.nn.functional.one_hot(torch.tensor((token + 1) % 10), 10).float()

    stub = Stub()
    tokens, logits, _ = decode.decode(stub, [4, 7, 2], 6)
    assert tokens == [4, 7, 2, 3, 4, 5]
    assert stub.fed == list(zip(tokens, range(6)))
    assert logits.shape == (6, 10)


@pytest.mark.parametrize("message, raised", [
    ("qlinear_xpu_kernel_nf3_2x16 is not built yet\nException raised from not_built", decode.FormatNotBuilt),
    ("input must be a XPU tensor", RuntimeError),
])
def test_missing_kernel_names_the_format(models, monkeypatch, message, raised):
    def failing(*arguments):
        raise RuntimeError(message)

    monkeypatch.setattr(morvex, "forward_new", failing)
    decoder = decode.xpu_decoder(TINY, models("nf3"), "nf3", torch.float16)
    with pytest.raises(RuntimeError) as caught:
        decode.decode(decoder, [0], 1)
    assert type(caught.value) is raised
    if raised is decode.FormatNotBuilt:
        assert str(caught.value) == ("format nf3 is not built yet on this GPU class "
                                     "(qlinear_xpu_kernel_nf3_2x16 is not built yet)")
    else:
        assert str(caught.value) == message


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
