"""sdp_fp8 and sdp_fp8_causal over fp8 key/value caches, in checked-mode workers presenting a GPU kind: the
results against the float64 reference of oracle/attention.py over the oracle's decoding of the caches (cache
bytes made by the oracle's encoder from moderate values), the identities between instances, agreement with
sdp over what dequantize_key_value returns, the refusals with their texts and order, the layouts read from copies
and the launches."""
import pytest
import torch

import morvex
import xpu_host
from attention_cases import (HEAD_DIMS, Call, assert_all_hold, assert_refused, call, codes, launch, mask_of, same,
                             seeded, seeded_codes, t, worker_results, xpu)
from element_types import FLOAT32_AND_FLOAT16, TYPES
from oracle import attention as ref

MASKS = ["none", "float32", "float16", "one head", "some -inf"]


def fp8_inputs(hd, dtype, keys, group, rows, seed, bsz=2, kv_heads=2):
    """A query of moderate values and cache bytes of moderate keys and values, with the caches decoded."""
    query = seeded(seed, bsz, kv_heads * group, rows, hd, dtype=dtype)
    key = seeded_codes(seed + 1, bsz, kv_heads, keys, hd, role="key")
    value = seeded_codes(seed + 2, bsz, kv_heads, keys, hd, role="value")
    decoded = (torch.from_numpy(ref.decode_cache(key, "key")), torch.from_numpy(ref.decode_cache(value, "value")))
    return query, key, value, decoded


def fp8_error(hd, dtype, mask_kind, keys, group, rows, seed=0):
    """sdp_fp8 against attention of the query rounded to fp16 over the decoded caches."""
    query, key, value, (keys_decoded, values_decoded) = fp8_inputs(hd, dtype, keys, group, rows, seed)
    mask = mask_of(mask_kind, query.shape[0], query.shape[1], rows, keys, seed + 3)
    out, _ = call("sdp_fp8", query, key, value, mask)
    kept = out.dtype == query.dtype and list(out.shape) == list(query.shape)
    expected = ref.attention(ref.fp16(query), keys_decoded, values_decoded, mask)
    return {"error": ref.row_error(out, expected), "kept": kept}


def fp8_causal_error(hd, dtype, seq_len, group, seed=0):
    """sdp_fp8_causal against causal attention of the query as it is over the decoded caches."""
    query, key, value, (keys_decoded, values_decoded) = fp8_inputs(hd, dtype, seq_len, group, seq_len, seed)
    out, _ = call("sdp_fp8_causal", query, key, value)
    return ref.row_error(out, ref.attention(query, keys_decoded, values_decoded, causal=True))


def sdp_fp8_table(hd, dtype):
    return {f"mask {mask}, {keys} keys, group {group}, {rows} rows":
            Call(fp8_error, hd, dtype, mask, keys, group, rows, seed=keys * rows + group)
            for mask in MASKS for keys in (1, 31, 32, 33, 70) for group in (1, 4) for rows in (1, 3)}


@pytest.mark.parametrize("kind", [0, 3], ids=["kind0", "kind3"])
@pytest.mark.parametrize("dtype", FLOAT32_AND_FLOAT16)
@pytest.mark.parametrize("hd", HEAD_DIMS)
def test_sdp_fp8_matches_reference(attention_worker, kind, hd, dtype):
    """fp16 dot products, for float32 queries too: 5e-3 for both query types."""
    for name, result in worker_results(attention_worker, kind, sdp_fp8_table(hd, dtype)).items():
        assert result["kept"], name
        assert result["error"] <= 5e-3, (name, result["error"])


@pytest.mark.parametrize("dtype", FLOAT32_AND_FLOAT16)
@pytest.mark.parametrize("hd", HEAD_DIMS)
def test_sdp_fp8_causal_matches_reference(attention_worker, hd, dtype):
    """Dot products in the query's type: float32 to 2e-5, float16 to 5e-3."""
    cases = {f"{seq_len} rows, group {group}": Call(fp8_causal_error, hd, dtype, seq_len, group)
             for seq_len in (1, 7, 16, 17, 20, 33) for group in (1, 4)}
    tolerance = 2e-5 if dtype == "float32" else 5e-3
    for name, error in worker_results(attention_worker, 0, cases).items():
        assert error <= tolerance, (name, error)


def float_query_is_its_fp16_rounding(hd, keys):
    query, key, value, _ = fp8_inputs(hd, "float32", keys, 2, 3, seed=41)
    exact, _ = call("sdp_fp8", query, key, value, None)
    rounded, _ = call("sdp_fp8", query.half().float(), key, value, None)
    return same(exact, rounded)


def unmasked_is_a_zero_mask(hd, dtype, keys):
    query, key, value, _ = fp8_inputs(hd, dtype, keys, 2, 3, seed=42)
    unmasked, _ = call("sdp_fp8", query, key, value, None)
    zero, _ = call("sdp_fp8", query, key, value, torch.zeros(2, 4, 3, keys))
    return same(unmasked, zero)


def half_mask_is_float_mask(hd, dtype, keys):
    """A float16 mask gives what the float32 mask of the same values gives (-inf included)."""
    query, key, value, _ = fp8_inputs(hd, dtype, keys, 2, 3, seed=43)
    mask = mask_of("some -inf", 2, 4, 3, keys, seed=44).half()
    half, _ = call("sdp_fp8", query, key, value, mask)
    single, _ = call("sdp_fp8", query, key, value, mask.float())
    return same(half, single)


def one_key_gives_the_value_row(operator, hd, dtype):
    """With one key (one position) the output is the decoded value row, codes 0x00, 0x7f, 0x80, 0xff
    among its bytes: exactly for fp16 outputs, to float rounding of w · v / w for float32."""
    query, key, value, _ = fp8_inputs(hd, dtype, 1, 2, 1, seed=45)
    value[..., :4] = torch.tensor([0x00, 0x7F, 0x80, 0xFF], dtype=torch.uint8)
    out, _ = call(operator, query, key, value, *([None] if operator == "sdp_fp8" else []))
    expected = torch.from_numpy(ref.decode_cache(value, "value")).repeat_interleave(2, 1)
    return bool(((out.double() - expected).abs() <= 2.0 ** -22 * expected.abs()).all())


def causal_row_zero_is_value_row_zero(hd, dtype):
    query, key, value, (_, values_decoded) = fp8_inputs(hd, dtype, 20, 2, 20, seed=46)
    out, _ = call("sdp_fp8_causal", query, key, value)
    expected = values_decoded[:, :, :1].repeat_interleave(2, 1)
    return bool(((out[:, :, :1].double() - expected).abs() <= 2.0 ** -22 * expected.abs()).all())


def causal_rows_ignore_later_rows(hd, dtype, r):
    query, key, value, _ = fp8_inputs(hd, dtype, 33, 2, 33, seed=47)
    first, _ = call("sdp_fp8_causal", query, key, value)
    key[:, :, r + 1:] = seeded_codes(48, *key[:, :, r + 1:].shape, role="key")
    value[:, :, r + 1:] = 255 - value[:, :, r + 1:]
    second, _ = call("sdp_fp8_causal", query, key, value)
    return torch.equal(first[:, :, :r + 1], second[:, :, :r + 1]) and not torch.equal(first, second)


def causal_views_read_as_they_are(hd, dtype):
    """A query held as [bsz, rows, heads, hd] and transposed, caches that are the leading rows of longer
    ones: the results of their contiguous copies."""
    query, key, value, _ = fp8_inputs(hd, dtype, 20, 2, 20, seed=49)
    expected, _ = call("sdp_fp8_causal", query, key, value)
    transposed = xpu(query.transpose(1, 2).contiguous()).transpose(1, 2)
    longer = [torch.cat([xpu(t), xpu(255 - t)], dim=2)[:, :, :20] for t in (key, value)]
    out = morvex.sdp_fp8_causal(transposed, *longer)
    xpu_host.synchronize()
    return same(out.cpu(), expected)


def no_keys(hd, dtype):
    """A key length of 0: every output element is 0/0."""
    query, key, value, _ = fp8_inputs(hd, dtype, 0, 2, 3, seed=57)
    out, _ = call("sdp_fp8", query, key, value, None)
    return bool(out.isnan().all())


def agrees_with_sdp_over_dequantized(hd, dtype, keys):
    """Keys and values written by quantize_key_value give sdp_fp8 results within 5e-3 of sdp over what
    dequantize_key_value returns (float32 caches for a float32 query, float16 for float16)."""
    query = seeded(50, 2, 8, 3, hd, dtype=dtype)
    key, value = seeded(51, 2, 2, keys, hd, dtype=dtype), seeded(52, 2, 2, keys, hd, dtype=dtype, scale=0.5)
    codes = [torch.zeros(2, 2, keys, hd, dtype=torch.uint8, device="xpu") for _ in range(2)]
    morvex.quantize_key_value(xpu(key), xpu(value), *codes)
    decoded = [torch.zeros(2, 2, keys, hd, dtype=TYPES[dtype], device="xpu") for _ in range(2)]
    morvex.dequantize_key_value(*codes, *decoded)
    fp8 = morvex.sdp_fp8(xpu(query), *codes, None)
    plain = morvex.sdp(xpu(query), *decoded, None)
    xpu_host.synchronize()
    return ref.row_error(fp8.cpu(), plain.cpu()) <= 5e-3


def test_identities(attention_worker):
    cases = {}
    for hd in HEAD_DIMS:
        cases[f"float query {hd}"] = Call(float_query_is_its_fp16_rounding, hd, 33)
        for dtype in FLOAT32_AND_FLOAT16:
            cases[f"zero mask {hd} {dtype}"] = Call(unmasked_is_a_zero_mask, hd, dtype, 31)
            cases[f"half mask {hd} {dtype}"] = Call(half_mask_is_float_mask, hd, dtype, 70)
            for operator in ("sdp_fp8", "sdp_fp8_causal"):
                cases[f"one key {operator} {hd} {dtype}"] = \
                    Call(one_key_gives_the_value_row, operator, hd, dtype)
            cases[f"causal row 0 {hd} {dtype}"] = Call(causal_row_zero_is_value_row_zero, hd, dtype)
            cases[f"causal rows {hd} {dtype}"] = Call(causal_rows_ignore_later_rows, hd, dtype, 20)
            cases[f"causal views {hd} {dtype}"] = Call(causal_views_read_as_they_are, hd, dtype)
            cases[f"no keys {hd} {dtype}"] = Call(no_keys, hd, dtype)
            cases[f"across operators {hd} {dtype}"] = Call(agrees_with_sdp_over_dequantized, hd, dtype, 70)
    results = worker_results(attention_worker, 0, cases)
    assert_all_hold(results)


def fp8(query, key=None, value=None, mask=None):
    return morvex.sdp_fp8(query, codes(1, 8, 100, 64) if key is None else key,
                          codes(1, 8, 100, 64) if value is None else value, mask)


causal = morvex.sdp_fp8_causal


HEADS = "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)"
HEAD_DIM = "unsupported head_dim, only 128, 96 and 64 are supported"
DTYPE = "unsupported dtype, only fp32 and fp16 are supported"

REFUSALS = [
    ("batch", lambda: fp8(t(2, 32, 1, 64)), "query.size(0) == key.size(0) && key.size(0) == value.size(0)"),
    ("head size", lambda: fp8(t(1, 32, 1, 128)), "query.size(3) == key.size(3) && key.size(3) == value.size(3)"),
    ("32 heads over 12", lambda: fp8(t(1, 32, 1, 64), codes(1, 12, 100, 64), codes(1, 12, 100, 64)), HEADS),
    ("8 key heads, 4 value heads", lambda: fp8(t(1, 32, 1, 64), codes(1, 8, 100, 64), codes(1, 4, 100, 64)), HEADS),
    ("100 keys, 99 values", lambda: fp8(t(1, 32, 1, 64), value=codes(1, 8, 99, 64)), "key.size(2) == value.size(2)"),
    ("mask batch", lambda: fp8(t(1, 32, 1, 64), mask=t(2, 32, 1, 100)), "mask->size(0) == bsz"),
    ("mask of 2 heads against 32", lambda: fp8(t(1, 32, 1, 64), mask=t(1, 2, 1, 100)),
     "mask->size(1) == num_heads || mask->size(1) == 1"),
    ("mask rows", lambda: fp8(t(1, 32, 1, 64), mask=t(1, 32, 3, 100)), "mask->size(2) == input_size"),
    ("mask of 99 columns against 100 keys", lambda: fp8(t(1, 32, 1, 64), mask=t(1, 32, 1, 99)),
     "mask->size(3) == context_length"),
    ("head size 80 before type",
     lambda: fp8(t(1, 32, 1, 80, dtype="float64"), codes(1, 8, 100, 80), codes(1, 8, 100, 80)), HEAD_DIM),
    ("bfloat16 query", lambda: fp8(t(1, 32, 1, 64, dtype="bfloat16")), DTYPE),
    ("float64 query", lambda: fp8(t(1, 32, 1, 64, dtype="float64")), DTYPE),
    ("bfloat16 mask", lambda: fp8(t(1, 32, 1, 64), mask=t(1, 32, 1, 100, dtype="bfloat16")), DTYPE),
    ("float16 value cache", lambda: fp8(t(1, 32, 1, 64), value=t(1, 8, 100, 64, dtype="float16")),
     "expected scalar type Byte but found Half"),
    ("float16 key cache", lambda: fp8(t(1, 32, 1, 64), key=t(1, 8, 100, 64, dtype="float16")),
     "expected scalar type Byte but found Half"),
    ("causal: lengths before everything",
     lambda: causal(t(1, 32, 1, 80, dtype="bfloat16"), codes(2, 6, 7, 80), codes(1, 8, 8, 80)),
     "input_size == context_length"),
    ("causal: 32 heads over 6", lambda: causal(t(1, 32, 7, 128), codes(1, 6, 7, 128), codes(1, 6, 7, 128)), HEADS),
    ("causal: head size 80 before type",
     lambda: causal(t(1, 32, 7, 80, dtype="bfloat16"), codes(1, 8, 7, 80), codes(1, 8, 7, 80)), HEAD_DIM),
    ("causal: bfloat16", lambda: causal(t(1, 32, 7, 64, dtype="bfloat16"), codes(1, 8, 7, 64), codes(1, 8, 7, 64)),
     DTYPE),
    ("causal: float16 key", lambda: causal(t(1, 32, 7, 64), t(1, 8, 7, 64, dtype="float16"), codes(1, 8, 7, 64)),
     "expected scalar type Byte but found Half"),
    # Added checks: the query on an XPU device and the caches on its device.
    ("CPU value cache", lambda: fp8(t(1, 32, 1, 64), value=codes(1, 8, 100, 64, device="cpu")),
     "query and value must be on the same XPU device, got xpu:0 and cpu"),
    ("causal: CPU query", lambda: causal(t(1, 32, 7, 64, device="cpu"), codes(1, 8, 7, 64), codes(1, 8, 7, 64)),
     "query must be a XPU tensor"),
]


def test_refusals_report_the_first_failing_check(attention_worker):
    assert_refused(attention_worker, REFUSALS)


def read_from_copy(hd, dtype, form):
    """A mask broadcast along the keys, a key cache broadcast along the positions, a query off 16 bytes: the
    results of their contiguous copies."""
    query, key, value, _ = fp8_inputs(hd, dtype, 24, 2, 3, seed=53)
    mask = None
    operands = [xpu(query), xpu(key), xpu(value), None]
    if form == "mask broadcast along the keys":
        mask = seeded(54, 2, 4, 3, 1).expand(2, 4, 3, 24)
        operands[3] = xpu(mask)
    elif form == "key cache broadcast along the positions":
        key = key[:, :, :1].expand_as(key).contiguous()
        operands[1] = xpu(key[:, :, :1]).expand(2, 2, 24, hd)
    else:  # query off 16 bytes
        flat = torch.zeros(query.numel() + 1, dtype=query.dtype, device="xpu")
        operands[0] = flat[1:].view(query.shape)
        operands[0].copy_(xpu(query))
    expected, _ = call("sdp_fp8", query, key, value, None if mask is None else mask.contiguous())
    out = morvex.sdp_fp8(*operands)
    xpu_host.synchronize()
    return same(out.cpu(), expected)


def test_layouts_read_from_copies_give_the_copies_results(attention_worker):
    forms = ["mask broadcast along the keys", "key cache broadcast along the positions", "query off 16 bytes"]
    cases = {f"{form} {hd} {dtype}": Call(read_from_copy, hd, dtype, form)
             for form in forms for hd in (64, 128) for dtype in FLOAT32_AND_FLOAT16}
    results = worker_results(attention_worker, 0, cases)
    assert_all_hold(results)


def fp8_launch(hd, dtype, masked, rows, keys):
    query, key, value, _ = fp8_inputs(hd, dtype, keys, 4, rows, seed=55)
    return call("sdp_fp8", query, key, value, torch.zeros(2, 8, rows, keys) if masked else None)[1]


def fp8_causal_launch(hd, dtype, seq_len):
    query, key, value, _ = fp8_inputs(hd, dtype, seq_len, 4, seq_len, seed=56)
    return call("sdp_fp8_causal", query, key, value)[1]


def test_launches(attention_worker):
    element_bytes = {"float32": 4, "float16": 2}
    cases, expected = {}, {}
    for hd in HEAD_DIMS:
        for dtype in FLOAT32_AND_FLOAT16:
            for masked in (False, True):
                name = f"sdp_fp8 {hd} {dtype} masked {masked}"
                cases[name] = Call(fp8_launch, hd, dtype, masked, 3, 70)
                expected[name] = [launch("sdp fp8", [2, 8, 96], [1, 1, 32], hd * 128 + 128)]
            for seq_len, rounded in ((7, 16), (33, 48)):
                name = f"sdp_fp8_causal {hd} {dtype} {seq_len}"
                cases[name] = Call(fp8_causal_launch, hd, dtype, seq_len)
                local_memory = 2 * 16 * hd * element_bytes[dtype]
                expected[name] = [launch("sdp fp8 causal", [2, 8, rounded], [1, 1, 16], local_memory)]
    cases["sdp_fp8 without query rows"] = Call(fp8_launch, 64, "float32", False, 0, 10)
    expected["sdp_fp8 without query rows"] = []
    cases["sdp_fp8 without keys"] = Call(fp8_launch, 64, "float16", False, 2, 0)
    expected["sdp_fp8 without keys"] = [launch("sdp fp8", [2, 8, 64], [1, 1, 32], 64 * 128 + 128)]
    cases["sdp_fp8_causal of length 0"] = Call(fp8_causal_launch, 64, "float32", 0)
    expected["sdp_fp8_causal of length 0"] = []
    assert worker_results(attention_worker, 0, cases) == expected
