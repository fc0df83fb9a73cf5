"""quantize_key_value and dequantize_key_value: the fp8 cache code of keys and values against the oracle's
encoder and decoder (written from the code's definition) and the code's own worked examples, the round trip of
all 256 bytes, views of longer caches and strided inputs, the refusals with their texts and order, the layouts
read from copies and the launches. Every case runs in a checked-mode worker presenting GPU kind 0."""
import math
import struct

import numpy as np
import torch

import morvex
import xpu_host
from attention_cases import (HEAD_DIMS, Call, assert_all_hold, assert_refused, call, codes, launch, seeded, t,
                             worker_results, xpu)
from element_types import TYPES
from oracle import attention as ref

# (role, input type, value, byte): the code's examples.
EXAMPLES = [
    ("key", "float32", 0.0, 0x00), ("key", "float32", -0.0, 0x80),
    ("value", "float16", 0.0, 0x00), ("value", "float16", -0.0, 0x80),
    ("key", "float32", 1.0, 0x48), ("value", "float32", 1.0, 0x60),
    ("key", "float16", -2.5, 0xD2), ("value", "float16", -2.5, 0xEA),
    ("key", "float32", 0.1, 0x2C),
    ("key", "float32", 120.0, 0x7F), ("key", "float16", 124.0, 0x7F), ("key", "float32", 130.0, 0x7F),
    ("key", "float32", 1.0e6, 0x7F), ("key", "float16", math.inf, 0x7F), ("key", "float32", -math.inf, 0xFF),
    ("value", "float32", 15.0, 0x7F), ("value", "float16", 15.5, 0x7F), ("value", "float32", 16.0, 0x7F),
    ("value", "float32", 1.0e6, 0x7F),
    ("key", "float32", math.nan, 0x7F), ("key", "float32", -math.nan, 0xFF),
    ("value", "float16", math.nan, 0x7F), ("value", "float16", -math.nan, 0xFF),
    ("key", "float16", 15.0, 0x67), ("key", "float32", 15.5, 0x67), ("key", "float16", 16.0, 0x68),
    ("key", "float32", 1.1249998807907104, 0x49),
    ("key", "float32", 1.0e-8, 0x00), ("key", "float32", -1.0e-8, 0x80),
    ("value", "float32", 1.0e-8, 0x00), ("value", "float32", -1.0e-8, 0x80),
]

# (role, byte, decoded value)
DECODED = [
    ("key", 0x48, 1.0625), ("key", 0xC8, -1.0625), ("value", 0x60, 1.0625), ("value", 0x38, 0.033203125),
    ("key", 0x00, 0.0020751953125), ("key", 0x80, -0.0020751953125), ("key", 0x7F, 124.0), ("key", 0xFF, -124.0),
    ("value", 0x00, 0.0002593994140625), ("value", 0x80, -0.0002593994140625), ("value", 0x7F, 15.5),
    ("value", 0xFF, -15.5), ("value", 0x48, 0.1328125),
]


def test_oracle_follows_the_examples():
    for role, dtype, value, byte in EXAMPLES:
        assert ref.encode_cache(np.array([value], dtype=dtype), role)[0] == byte, (role, dtype, value)
    for role, byte, value in DECODED:
        assert ref.decode_cache([byte], role)[0] == value, (role, byte)
    assert all(ref.decode_cache(range(256), "key") == 8 * ref.decode_cache(range(256), "value"))


def quantize(key, value, key_output=None, value_output=None):
    """quantize_key_value into fresh (or the given) uint8 caches: (key bytes, value bytes, launches)."""
    key_output = torch.zeros(key.shape, dtype=torch.uint8) if key_output is None else key_output
    value_output = torch.zeros(value.shape, dtype=torch.uint8) if value_output is None else value_output
    outputs = [xpu(key_output), xpu(value_output)]
    _, launches = call("quantize_key_value", key, value, *outputs)
    return outputs[0].cpu(), outputs[1].cpu(), launches


def dequantize(key, value, dtype):
    outputs = [torch.zeros(key.shape, dtype=TYPES[dtype], device="xpu") for _ in range(2)]
    _, launches = call("dequantize_key_value", key, value, *outputs)
    return outputs[0].cpu(), outputs[1].cpu(), launches


def row_of(values, dtype, hd=64):
    """The values at the start of a [1, 1, 1, hd] row, zeros after them."""
    row = torch.zeros(1, 1, 1, hd, dtype=TYPES[dtype])
    row[0, 0, 0, :len(values)] = torch.tensor(values, dtype=torch.float64).to(TYPES[dtype])
    return row


def examples(table, dtype):
    """The bytes of the example values of both roles (given as float64 bits, so that a NaN keeps its sign),
    encoded as keys and as values."""
    table = [(role, kind, struct.unpack("<d", struct.pack("<Q", bits))[0]) for role, kind, bits in table]
    keys = [value for role, kind, value in table if role == "key" and kind == dtype]
    values = [value for role, kind, value in table if role == "value" and kind == dtype]
    key_bytes, value_bytes, _ = quantize(row_of(keys, dtype), row_of(values, dtype))
    return key_bytes.flatten()[:len(keys)].tolist() + value_bytes.flatten()[:len(values)].tolist()


def all_bytes_round_trip(hd, dtype):
    """Every byte (twice over when hd is 128) decodes to the oracle's value and encodes back to itself."""
    codes = torch.arange(256, dtype=torch.uint8).repeat(2).view(1, 2, 256 // hd, hd)
    keys, values, _ = dequantize(codes, codes, dtype)
    decoded = (bool(np.array_equal(keys.double().numpy(), ref.decode_cache(codes, "key")))
               and bool(np.array_equal(values.double().numpy(), ref.decode_cache(codes, "value"))))
    key_bytes, value_bytes, _ = quantize(keys, values)
    return decoded and torch.equal(key_bytes, codes) and torch.equal(value_bytes, codes)


def every_half_pattern(hd):
    """All 65536 fp16 patterns (zeros, subnormals, infinities, NaNs of both signs) as keys and as values."""
    rows = -(-32768 // hd)
    patterns = torch.arange(2 * rows * hd, dtype=torch.int32) % 65536
    halves = patterns.to(torch.int16).view(torch.float16).view(1, 2, rows, hd)
    key_bytes, value_bytes, _ = quantize(halves, halves)
    return (bool(np.array_equal(key_bytes.numpy(), ref.encode_cache(halves, "key")))
            and bool(np.array_equal(value_bytes.numpy(), ref.encode_cache(halves, "value"))))


def float32_values(hd, seed):
    """float32 values of every magnitude and the fp16 rounding boundaries, with both zeros, NaNs, infinities."""
    generator = torch.Generator().manual_seed(seed)
    spread = torch.randn(3, 4, 16, hd, generator=generator, dtype=torch.float64)
    values = (spread * torch.pow(10.0, torch.randint(-10, 8, spread.shape, generator=generator))).float()
    flat = values.view(-1)
    specials = [0.0, -0.0, math.nan, -math.nan, math.inf, -math.inf, 1e-30, -1e-30, 1e30, -1e30, 65504.0,
                65520.0, 65519.0, 1.1249998807907104, 2.0 ** -24, 3 * 2.0 ** -26, 0.00274658203125, 15.0]
    flat[:len(specials)] = torch.tensor(specials)
    key_bytes, value_bytes, _ = quantize(values, values * 0.25)
    return (bool(np.array_equal(key_bytes.numpy(), ref.encode_cache(values, "key")))
            and bool(np.array_equal(value_bytes.numpy(), ref.encode_cache(values * 0.25, "value"))))


def float64_bits(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def test_examples_encode_as_the_code_says(attention_worker):
    table = [(role, dtype, float64_bits(value)) for role, dtype, value, _ in EXAMPLES]
    cases = {dtype: Call(examples, table, dtype) for dtype in ("float32", "float16")}
    results = worker_results(attention_worker, 0, cases)
    for dtype, got in results.items():
        assert got == [byte for role in ("key", "value") for r, kind, _, byte in EXAMPLES
                       if r == role and kind == dtype], dtype


def test_codes_against_the_oracle(attention_worker):
    cases = {}
    for hd in HEAD_DIMS:
        cases[f"half patterns {hd}"] = Call(every_half_pattern, hd)
        cases[f"float32 values {hd}"] = Call(float32_values, hd, seed=hd)
    for hd in (64, 128):  # head sizes that divide 256
        for dtype in ("float32", "float16"):
            cases[f"round trip {hd} {dtype}"] = Call(all_bytes_round_trip, hd, dtype)
    results = worker_results(attention_worker, 0, cases)
    assert_all_hold(results)


def outputs_into_longer_caches(hd, dtype, operator):
    """Outputs that are positions 2 to 6 of caches of 12 (quantize) or every second position (dequantize):
    those positions receive the results, every other byte or element keeps its value."""
    key = seeded(21, 2, 3, 5, hd, dtype=dtype)
    value = seeded(22, 2, 3, 5, hd, dtype=dtype, scale=0.5)
    if operator == "quantize":
        caches = [torch.full((2, 3, 12, hd), 0x5A, dtype=torch.uint8, device="xpu") for _ in range(2)]
        views = [cache[:, :, 2:7] for cache in caches]
        morvex.quantize_key_value(xpu(key), xpu(value), *views)
        expected = [torch.from_numpy(ref.encode_cache(t, role)) for t, role in ((key, "key"), (value, "value"))]
        untouched = [cache.cpu()[:, :, [0, 1, 7, 8, 9, 10, 11]] for cache in caches]
        fill = 0x5A
    else:
        codes = [torch.from_numpy(ref.encode_cache(t, role)) for t, role in ((key, "key"), (value, "value"))]
        caches = [torch.full((2, 3, 10, hd), 7.0, dtype=TYPES[dtype], device="xpu") for _ in range(2)]
        views = [cache[:, :, ::2] for cache in caches]
        morvex.dequantize_key_value(xpu(codes[0]), xpu(codes[1]), *views)
        expected = [torch.from_numpy(ref.decode_cache(c, role)) for c, role in zip(codes, ("key", "value"))]
        untouched = [cache.cpu()[:, :, 1::2] for cache in caches]
        fill = 7.0
    xpu_host.synchronize()
    written = all(torch.equal(view.cpu().double(), want.double()) for view, want in zip(views, expected))
    return written and all(bool((rest == fill).all()) for rest in untouched)


def strided_inputs(hd, dtype, form):
    """Inputs read through their strides (batch and heads swapped, every other position of a longer tensor),
    or replaced by their contiguous copies (rows off 16 bytes, a last dimension of stride 2)."""
    key = seeded(23, 3, 2, 4, hd, dtype=dtype)
    value = seeded(24, 3, 2, 4, hd, dtype=dtype, scale=0.5)
    if form == "permuted":
        on_device = [xpu(t.transpose(0, 1).contiguous()).transpose(0, 1) for t in (key, value)]
    elif form == "every other position":
        on_device = [xpu(torch.cat([t, t], dim=-1)).view(3, 2, 8, hd)[:, :, ::2] for t in (key, value)]
    elif form == "rows off 16 bytes":
        on_device = []
        for tensor in (key, value):
            flat = torch.zeros(tensor.numel() + 1, dtype=tensor.dtype, device="xpu")
            flat[1:].copy_(xpu(tensor).flatten())
            on_device.append(flat[1:].view(tensor.shape))
    else:  # last dimension of stride 2
        on_device = [xpu(torch.stack([t, t], dim=-1)).view(*t.shape[:-1], 2 * hd)[..., ::2] for t in (key, value)]
    outputs = [torch.zeros(key.shape, dtype=torch.uint8, device="xpu") for _ in range(2)]
    morvex.quantize_key_value(*on_device, *outputs)
    xpu_host.synchronize()
    return (torch.equal(outputs[0].cpu(), torch.from_numpy(ref.encode_cache(key, "key")))
            and torch.equal(outputs[1].cpu(), torch.from_numpy(ref.encode_cache(value, "value"))))


def test_views_and_strided_tensors(attention_worker):
    cases = {}
    for hd in HEAD_DIMS:
        for dtype in ("float32", "float16"):
            for operator in ("quantize", "dequantize"):
                cases[f"{operator} {hd} {dtype}"] = \
                    Call(outputs_into_longer_caches, hd, dtype, operator)
            for form in ("permuted", "every other position", "rows off 16 bytes", "last dimension of stride 2"):
                cases[f"{form} {hd} {dtype}"] = Call(strided_inputs, hd, dtype, form)
    results = worker_results(attention_worker, 0, cases)
    assert_all_hold(results)


def quantize_with(key=None, value=None, key_output=None, value_output=None):
    """quantize_key_value of the operands given, defaults for the others."""
    morvex.quantize_key_value(t(1, 2, 3, 64) if key is None else key, t(1, 2, 3, 64) if value is None else value,
                              codes(1, 2, 3, 64) if key_output is None else key_output,
                              codes(1, 2, 3, 64) if value_output is None else value_output)


def dequantize_with(key=None, value=None, key_output=None, value_output=None):
    """dequantize_key_value of the operands given, defaults for the others."""
    morvex.dequantize_key_value(codes(1, 2, 3, 64) if key is None else key,
                                codes(1, 2, 3, 64) if value is None else value,
                                t(1, 2, 3, 64) if key_output is None else key_output,
                                t(1, 2, 3, 64) if value_output is None else value_output)


def unwritten_after(call, cache):
    """The message of the refusal, and whether `cache` kept its shape and bytes."""
    before = cache.cpu().clone()
    try:
        call()
        message = None
    except RuntimeError as error:
        message = str(error).splitlines()[0]
    xpu_host.synchronize()
    return [message, torch.equal(cache.cpu(), before)]


SIZES = "value.size({d}) == {name} && key_output.size({d}) == {name} && value_output.size({d}) == {name}"
HEAD_DIM = "unsupported head_dim, only 128, 96 and 64 are supported"
DTYPE = "unsupported dtype, only fp32 and fp16 are supported"
BYTES = "expected scalar type Byte but found "

REFUSALS = [
    ("quantize: types first", lambda: quantize_with(value=t(2, 2, 3, 64, dtype="float16")),
     "key.scalar_type() == value.scalar_type()"),
    ("quantize: batch", lambda: quantize_with(value=t(2, 2, 3, 64)), SIZES.format(d=0, name="bsz")),
    ("quantize: heads", lambda: quantize_with(key_output=codes(1, 3, 3, 64)), SIZES.format(d=1, name="num_heads")),
    ("quantize: positions", lambda: quantize_with(value_output=codes(1, 2, 4, 64)), SIZES.format(d=2, name="seq_len")),
    ("quantize: head size", lambda: quantize_with(value=t(1, 2, 3, 96)), SIZES.format(d=3, name="head_dim")),
    ("quantize: head size 80 before type",
     lambda: quantize_with(*(t(1, 2, 3, 80, dtype="bfloat16") for _ in range(2)), codes(1, 2, 3, 80),
                           codes(1, 2, 3, 80)), HEAD_DIM),
    ("quantize: bfloat16", lambda: quantize_with(t(1, 2, 3, 64, dtype="bfloat16"), t(1, 2, 3, 64, dtype="bfloat16")),
     DTYPE),
    ("quantize: float16 output", lambda: quantize_with(key_output=t(1, 2, 3, 64, dtype="float16")), BYTES + "Half"),
    ("dequantize: output types first",
     lambda: dequantize_with(value=codes(2, 2, 3, 64), value_output=t(1, 2, 3, 64, dtype="float16")),
     "key_output.scalar_type() == value_output.scalar_type()"),
    ("dequantize: positions", lambda: dequantize_with(value=codes(1, 2, 5, 64)), SIZES.format(d=2, name="seq_len")),
    ("dequantize: head size 80",
     lambda: dequantize_with(*(codes(1, 2, 3, 80) for _ in range(2)), t(1, 2, 3, 80), t(1, 2, 3, 80)), HEAD_DIM),
    ("dequantize: bfloat16 outputs",
     lambda: dequantize_with(key_output=t(1, 2, 3, 64, dtype="bfloat16"),
                             value_output=t(1, 2, 3, 64, dtype="bfloat16")), DTYPE),
    ("dequantize: float32 cache", lambda: dequantize_with(key=t(1, 2, 3, 64)), BYTES + "Float"),
    # Added checks: the key on an XPU device, the others on its device, outputs writable as whole head vectors.
    ("quantize: CPU key", lambda: quantize_with(key=t(1, 2, 3, 64, device="cpu")), "key must be a XPU tensor"),
    ("quantize: CPU value", lambda: quantize_with(value=t(1, 2, 3, 64, device="cpu")),
     "key and value must be on the same XPU device, got xpu:0 and cpu"),
    ("dequantize: CPU value_output", lambda: dequantize_with(value_output=t(1, 2, 3, 64, device="cpu")),
     "key and value_output must be on the same XPU device, got xpu:0 and cpu"),
    ("dequantize: key_output off 16 bytes",
     lambda: dequantize_with(key_output=t(1 * 2 * 3 * 64 + 1)[1:].view(1, 2, 3, 64)),
     "key_output must have rows aligned to 16 bytes"),
    ("quantize: overlapping value_output", lambda: quantize_with(value_output=codes(1, 1, 3, 64).expand(1, 2, 3, 64)),
     "value_output must not overlap itself"),
    ("quantize: value_output heads overlapping their rows",
     lambda: quantize_with(value_output=codes(1, 2, 3, 64).as_strided((1, 2, 3, 64), (384, 32, 64, 1))),
     "value_output must not overlap itself"),
    ("quantize: five-dimensional value", lambda: quantize_with(value=t(1, 2, 3, 64, 1)),
     "value must be a four-dimensional tensor, got 5 dimensions"),
]


def test_refusals_report_the_first_failing_check(attention_worker):
    assert_refused(attention_worker, REFUSALS)


def strided_output(operator):
    """A key output of every other element of a cache: the refusal's message and whether the cache kept its
    bytes."""
    if operator == "quantize":
        cache = codes(1, 2, 3, 128)
        return unwritten_after(lambda: quantize_with(key_output=cache[..., ::2]), cache)
    cache = t(1, 2, 3, 128)
    return unwritten_after(lambda: dequantize_with(key_output=cache[..., ::2]), cache)


def test_strided_output_is_refused_unwritten(attention_worker):
    cases = {"quantize": Call(strided_output, "quantize"), "dequantize": Call(strided_output, "dequantize")}
    results = worker_results(attention_worker, 0, cases)
    assert results == {name: ["key_output must have a contiguous last dimension", True] for name in cases}


def launches(operator, hd, dtype, bsz, heads, seq_len):
    values = seeded(25, bsz, heads, seq_len, hd, dtype=dtype)
    if operator == "quantize":
        outputs = [torch.zeros(values.shape, dtype=torch.uint8, device="xpu") for _ in range(2)]
        return call("quantize_key_value", values, values, *outputs)[1]
    codes = torch.zeros(values.shape, dtype=torch.uint8)
    outputs = [torch.zeros(values.shape, dtype=TYPES[dtype], device="xpu") for _ in range(2)]
    return call("dequantize_key_value", codes, codes, *outputs)[1]


def test_launches(attention_worker):
    cases, expected = {}, {}
    for operator, record in (("quantize", "quantize kv cache"), ("dequantize", "dequantize kv cache")):
        for hd in HEAD_DIMS:
            for dtype in ("float32", "float16"):
                cases[f"{operator} {hd} {dtype}"] = Call(launches, operator, hd, dtype, 2, 3, 5)
                expected[f"{operator} {hd} {dtype}"] = [launch(record, [2, 3, 5], [1, 1, 1], 0)]
        # No positions: an empty range submits nothing.
        cases[f"{operator} empty"] = Call(launches, operator, 64, "float32", 2, 3, 0)
        expected[f"{operator} empty"] = []
    assert worker_results(attention_worker, 0, cases) == expected


# ---- outputs that share memory ------------------------------------------------------------------------------

def filled(*shape, dtype="uint8"):
    """A tensor that any write by the operators would change: codes 0x5A, or values 7.0."""
    return torch.full(shape, 0x5A if dtype == "uint8" else 7.0, dtype=TYPES[dtype], device="xpu")


def interleaved_outputs_are_written(operator):
    """Key and value outputs interleaved in one buffer [1, 2, 3, 2, 64] (a key row, then a value row, at every
    position) share no byte and both receive their results: zeros encoded (byte 0), or byte 0 decoded."""
    if operator == "quantize":
        cache = filled(1, 2, 3, 2, 64)
        morvex.quantize_key_value(t(1, 2, 3, 64), t(1, 2, 3, 64), cache[..., 0, :], cache[..., 1, :])
        expected = [0, 0]
    else:
        cache = filled(1, 2, 3, 2, 64, dtype="float32")
        morvex.dequantize_key_value(codes(1, 2, 3, 64), codes(1, 2, 3, 64), cache[..., 0, :], cache[..., 1, :])
        expected = [ref.decode_cache([0], role)[0] for role in ("key", "value")]
    xpu_host.synchronize()
    written = cache.cpu().double()
    return all(bool((written[..., row, :] == expected[row]).all()) for row in (0, 1))


# (case, the buffer that must keep its values, the call on it, first line of the refusal)
SHARED_OUTPUTS = [
    ("quantize: one output for both", lambda: filled(1, 2, 3, 64),
     lambda out: quantize_with(key_output=out, value_output=out), "key_output and value_output must not share memory"),
    ("quantize: outputs one head apart in one buffer", lambda: filled(1, 3, 3, 64),
     lambda cache: quantize_with(key_output=cache[:, :2], value_output=cache[:, 1:]),
     "key_output and value_output must not share memory"),
    ("quantize: the same slots of an interleaved buffer", lambda: filled(1, 2, 3, 2, 64),
     lambda cache: quantize_with(key_output=cache[..., 0, :], value_output=cache[..., 0, :]),
     "key_output and value_output must not share memory"),
    ("quantize: key_output in the bytes of the key", lambda: filled(1, 2, 3, 64, dtype="float32"),
     lambda key: quantize_with(key=key, key_output=key.view(torch.uint8)[..., :64]),
     "key_output and key must not share memory"),
    ("quantize: value_output in the bytes of the key", lambda: filled(1, 2, 3, 64, dtype="float16"),
     lambda key: quantize_with(key=key, value=t(1, 2, 3, 64, dtype="float16"),
                               value_output=key.view(torch.uint8)[..., 64:]),
     "value_output and key must not share memory"),
    ("dequantize: one output for both", lambda: filled(1, 2, 3, 64, dtype="float16"),
     lambda out: dequantize_with(key_output=out, value_output=out),
     "key_output and value_output must not share memory"),
    ("dequantize: value cache in the bytes of key_output", lambda: filled(1, 2, 3, 64, dtype="float32"),
     lambda out: dequantize_with(value=out.view(torch.uint8)[..., :64], key_output=out),
     "key_output and value must not share memory"),
    ("dequantize: value_output over the key cache", lambda: filled(1, 2, 3, 128),
     lambda cache: dequantize_with(key=cache[..., :64], key_output=t(1, 2, 3, 64, dtype="float16"),
                                   value_output=cache.view(torch.float16)),
     "value_output and key must not share memory"),
]


def shared_outputs_case(case):
    """unwritten_after of the call of the row of SHARED_OUTPUTS named `case` on a fresh buffer of the row."""
    _, make, call_on, _ = next(row for row in SHARED_OUTPUTS if row[0] == case)
    buffer = make()
    return unwritten_after(lambda: call_on(buffer), buffer)


def test_outputs_sharing_memory_are_refused_unwritten(attention_worker):
    cases = {name: Call(shared_outputs_case, name) for name, _, _, _ in SHARED_OUTPUTS}
    results = worker_results(attention_worker, 0, cases)
    assert results == {name: [message, True] for name, _, _, message in SHARED_OUTPUTS}


def test_interleaved_outputs_that_share_nothing_are_written(attention_worker):
    cases = {operator: Call(interleaved_outputs_are_written, operator) for operator in ("quantize", "dequantize")}
    assert_all_hold(worker_results(attention_worker, 0, cases))
