"""sdp and sdp_causal over float32 and float16 tensors, in checked-mode workers presenting a GPU kind: the
results against the float64 reference of oracle/attention.py, the identities of grouped heads and causality,
the refusals with their texts and order, the layouts read from copies (inputs the kernels cannot read as they
are, refusals of tensors on other devices) and the launches."""
import pytest
import torch

import morvex
import xpu_host
from attention_cases import (HEAD_DIMS, Call, assert_all_hold, assert_refused, attention_inputs, call, causal_error,
                             launch, same, sdp_error, seeded, t, worker_results, xpu)
from element_types import FLOAT32_AND_FLOAT16

TOLERANCE = {"float32": 2e-5, "float16": 5e-3}
MASKS = ["none", "float32", "float16", "one head", "some -inf"]
KEY_LENGTHS = [1, 20, 31, 32, 33, 100]


def sdp_table(hd, dtype):
    return {f"mask {mask}, {keys} keys, group {group}, {rows} rows":
            Call(sdp_error, hd, dtype, mask, keys, group, rows, seed=keys * rows + group)
            for mask in MASKS for keys in KEY_LENGTHS for group in (1, 4) for rows in (1, 5)}


@pytest.mark.parametrize("kind", [0, 5], ids=["kind0", "kind5"])
@pytest.mark.parametrize("dtype", FLOAT32_AND_FLOAT16)
@pytest.mark.parametrize("hd", HEAD_DIMS)
def test_sdp_matches_reference(attention_worker, kind, hd, dtype):
    results = worker_results(attention_worker, kind, sdp_table(hd, dtype))
    for name, result in results.items():
        assert result["kept"], name
        assert result["error"] <= TOLERANCE[dtype], (name, result["error"])


@pytest.mark.parametrize("dtype", FLOAT32_AND_FLOAT16)
@pytest.mark.parametrize("hd", HEAD_DIMS)
def test_sdp_causal_matches_reference(attention_worker, hd, dtype):
    cases = {f"{seq_len} rows, group {group}":
             Call(causal_error, "sdp_causal", hd, dtype, seq_len, group)
             for seq_len in (1, 16, 17, 33) for group in (1, 4)}
    for name, error in worker_results(attention_worker, 0, cases).items():
        assert error <= TOLERANCE[dtype], (name, error)


def grouped_equals_repeated(operator, hd, dtype, length):
    """Four query heads per key/value head give what key and value with each head repeated four times give."""
    query, key, value = attention_inputs(hd, dtype, length, 4, length, seed=5)
    grouped, _ = call(operator, query, key, value, *([None] if operator == "sdp" else []))
    repeated, _ = call(operator, query, key.repeat_interleave(4, 1), value.repeat_interleave(4, 1),
                       *([None] if operator == "sdp" else []))
    return torch.equal(grouped, repeated)


def causal_rows_ignore_later_rows(hd, dtype, seq_len, r):
    """Rows 0..r of sdp_causal are unchanged when key and value rows after r change."""
    query, key, value = attention_inputs(hd, dtype, seq_len, 2, seq_len, seed=6)
    first, _ = call("sdp_causal", query, key, value)
    key[:, :, r + 1:] = seeded(7, *key[:, :, r + 1:].shape, dtype=dtype)
    value[:, :, r + 1:] = 100 * seeded(8, *value[:, :, r + 1:].shape, dtype=dtype)
    second, _ = call("sdp_causal", query, key, value)
    return torch.equal(first[:, :, :r + 1], second[:, :, :r + 1]) and not torch.equal(first, second)


def no_keys(hd, dtype):
    """sdp over a key length of 0: every output element is 0/0."""
    query, key, value = attention_inputs(hd, dtype, 0, 1, 3, seed=9)
    out, launches = call("sdp", query, key, value, None)
    return bool(out.isnan().all()) and len(launches) == 1


def test_attention_identities(attention_worker):
    cases = {}
    for hd in HEAD_DIMS:
        for dtype in FLOAT32_AND_FLOAT16:
            for operator, length in (("sdp", 33), ("sdp_causal", 17)):
                cases[f"{operator} grouped {hd} {dtype}"] = \
                    Call(grouped_equals_repeated, operator, hd, dtype, length)
            cases[f"causal rows {hd} {dtype}"] = Call(causal_rows_ignore_later_rows, hd, dtype, 33, 20)
            cases[f"no keys {hd} {dtype}"] = Call(no_keys, hd, dtype)
    results = worker_results(attention_worker, 0, cases)
    assert_all_hold(results)


def sdp(query, key, value, mask=None):
    return morvex.sdp(query, key, value, mask)


SHARED = "query.size(0) == key.size(0) && key.size(0) == value.size(0)"
HEADS = "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)"
HEAD_DIM = "unsupported head_dim, only 128, 96 and 64 are supported"
DTYPE = "unsupported dtype, only fp32 and fp16 are supported"

# (case, call, message): one case per check, and cases where two checks fail, the earlier reporting.
REFUSALS = [
    ("batch", lambda: sdp(t(1, 8, 1, 64), t(2, 8, 4, 64), t(2, 8, 4, 64)), SHARED),
    ("head size", lambda: sdp(t(1, 8, 1, 64), t(1, 8, 4, 96), t(1, 8, 4, 96)),
     "query.size(3) == key.size(3) && key.size(3) == value.size(3)"),
    ("12 heads over 8", lambda: sdp(t(1, 12, 1, 64), t(1, 8, 4, 64), t(1, 8, 4, 64)), HEADS),
    ("key heads differ from value heads", lambda: sdp(t(1, 8, 1, 64), t(1, 8, 4, 64), t(1, 4, 4, 64)), HEADS),
    ("key without heads", lambda: sdp(t(1, 8, 1, 64), t(1, 0, 4, 64), t(1, 0, 4, 64)), HEADS),
    ("7 keys, 8 values", lambda: sdp(t(1, 8, 1, 64), t(1, 8, 7, 64), t(1, 8, 8, 64)),
     "key.size(2) == value.size(2)"),
    ("half query, float cache", lambda: sdp(t(1, 8, 1, 64, dtype="float16"), t(1, 8, 4, 64), t(1, 8, 4, 64)),
     "query.scalar_type() == key.scalar_type() && query.scalar_type() == value.scalar_type()"),
    ("mask batch", lambda: sdp(t(1, 8, 1, 64), t(1, 8, 4, 64), t(1, 8, 4, 64), t(2, 8, 1, 4)),
     "mask->size(0) == bsz"),
    ("mask of 2 heads against 8", lambda: sdp(t(1, 8, 1, 64), t(1, 8, 4, 64), t(1, 8, 4, 64), t(1, 2, 1, 4)),
     "mask->size(1) == num_heads || mask->size(1) == 1"),
    ("mask rows", lambda: sdp(t(1, 8, 1, 64), t(1, 8, 4, 64), t(1, 8, 4, 64), t(1, 8, 2, 4)),
     "mask->size(2) == input_size"),
    ("mask of 99 columns against 100 keys",
     lambda: sdp(t(1, 8, 1, 64), t(1, 8, 100, 64), t(1, 8, 100, 64), t(1, 8, 1, 99)),
     "mask->size(3) == context_length"),
    ("mask before head size", lambda: sdp(t(1, 8, 1, 80), t(1, 8, 4, 80), t(1, 8, 4, 80), t(1, 8, 1, 5)),
     "mask->size(3) == context_length"),
    ("head size 80", lambda: sdp(t(1, 8, 1, 80), t(1, 8, 4, 80), t(1, 8, 4, 80)), HEAD_DIM),
    ("head size before type",
     lambda: sdp(t(1, 8, 1, 80, dtype="bfloat16"), t(1, 8, 4, 80, dtype="bfloat16"),
                 t(1, 8, 4, 80, dtype="bfloat16")), HEAD_DIM),
    ("bfloat16", lambda: sdp(t(1, 8, 1, 64, dtype="bfloat16"), t(1, 8, 4, 64, dtype="bfloat16"),
                             t(1, 8, 4, 64, dtype="bfloat16")), DTYPE),
    ("boolean mask", lambda: sdp(t(1, 8, 1, 128), t(1, 8, 4, 128), t(1, 8, 4, 128), t(1, 8, 1, 4, dtype="bool")),
     DTYPE),
    ("causal: lengths first", lambda: morvex.sdp_causal(t(1, 8, 8, 64), t(2, 8, 9, 64), t(1, 8, 9, 64)),
     "input_size == context_length"),
    ("causal: batch", lambda: morvex.sdp_causal(t(1, 8, 8, 64), t(2, 8, 8, 64), t(2, 8, 8, 64)), SHARED),
    ("causal: 7 keys, 8 values", lambda: morvex.sdp_causal(t(1, 8, 7, 64), t(1, 8, 7, 64), t(1, 8, 8, 64)),
     "key.size(2) == value.size(2)"),
    ("causal: head size 80", lambda: morvex.sdp_causal(t(1, 8, 8, 80), t(1, 8, 8, 80), t(1, 8, 8, 80)), HEAD_DIM),
    ("causal: bfloat16", lambda: morvex.sdp_causal(t(1, 8, 8, 128, dtype="bfloat16"), t(1, 8, 8, 128, dtype="bfloat16"),
                                                   t(1, 8, 8, 128, dtype="bfloat16")), DTYPE),
    # Added checks: the query on an XPU device, the others on its device, none of more than four dimensions.
    ("CPU query", lambda: sdp(t(1, 8, 1, 64).cpu(), t(1, 8, 4, 64), t(1, 8, 4, 64)), "query must be a XPU tensor"),
    ("CPU key", lambda: sdp(t(1, 8, 1, 64), t(1, 8, 4, 64).cpu(), t(1, 8, 4, 64)),
     "query and key must be on the same XPU device, got xpu:0 and cpu"),
    ("CPU mask", lambda: sdp(t(1, 8, 1, 64), t(1, 8, 4, 64), t(1, 8, 4, 64), t(1, 8, 1, 4).cpu()),
     "query and mask must be on the same XPU device, got xpu:0 and cpu"),
    ("causal: CPU value", lambda: morvex.sdp_causal(t(1, 8, 8, 64), t(1, 8, 8, 64), t(1, 8, 8, 64).cpu()),
     "query and value must be on the same XPU device, got xpu:0 and cpu"),
    ("five-dimensional query", lambda: sdp(t(1, 8, 1, 64, 1), t(1, 8, 4, 64), t(1, 8, 4, 64)),
     "query must be a four-dimensional tensor, got 5 dimensions"),
]


@pytest.mark.parametrize("kind", [0])
def test_refusals_report_the_first_failing_check(attention_worker, kind):
    assert_refused(attention_worker, REFUSALS)


def read_from_copy(hd, dtype, form):
    """sdp of a tensor the kernels cannot read as it is equals sdp of its contiguous copy; conforming views
    (a transposed query, caches that are the leading rows of longer ones) are read as they are."""
    query, key, value = attention_inputs(hd, dtype, 24, 2, 3, seed=11)
    mask = None
    if form == "mask broadcast along the keys":
        mask = seeded(12, 2, 4, 3, 1).expand(2, 4, 3, 24)
    elif form == "mask of every other column":
        mask = seeded(12, 2, 4, 3, 48)[..., ::2]
    expected, _ = call("sdp", query, key, value, None if mask is None else mask.contiguous())
    operands = [xpu(query), xpu(key), xpu(value), xpu(mask)]
    if form == "key rows 2 apart":
        operands[1] = torch.cat([operands[1], operands[1]], dim=-1).view(2, 2, 48, hd)[:, :, ::2]
    elif form == "value broadcast along the keys":
        value = value[:, :, :1].expand_as(value).clone()
        expected, _ = call("sdp", query, key, value, None)
        operands[2] = xpu(value[:, :, :1]).expand(2, 2, 24, hd)
    elif form == "query off 16 bytes":
        flat = torch.zeros(query.numel() + 1, dtype=query.dtype, device="xpu")
        operands[0] = flat[1:].view(query.shape)
        operands[0].copy_(xpu(query))
    elif form == "transposed query":
        operands[0] = xpu(query.transpose(1, 2).contiguous()).transpose(1, 2)
    elif form == "leading rows of longer caches":
        operands[1] = torch.cat([xpu(key), xpu(key)], dim=2)[:, :, :24]
        operands[2] = torch.cat([xpu(value), xpu(value)], dim=2)[:, :, :24]
    out = morvex.sdp(*operands)
    xpu_host.synchronize()
    return same(out.cpu(), expected)


COPIED_FORMS = ["mask broadcast along the keys", "mask of every other column", "key rows 2 apart",
              "value broadcast along the keys", "query off 16 bytes", "transposed query",
              "leading rows of longer caches"]


def test_layouts_read_from_copies_give_the_copies_results(attention_worker):
    cases = {f"{form} {hd} {dtype}": Call(read_from_copy, hd, dtype, form)
             for form in COPIED_FORMS for hd in (64, 96) for dtype in FLOAT32_AND_FLOAT16}
    results = worker_results(attention_worker, 0, cases)
    assert_all_hold(results)


def sdp_launch(hd, dtype, masked, bsz, heads, rows, keys):
    query, key, value = attention_inputs(hd, dtype, keys, 1, rows, seed=13, bsz=bsz, kv_heads=heads)
    mask = torch.zeros(bsz, heads, rows, keys) if masked else None
    return call("sdp", query, key, value, mask)[1]


def causal_launch(hd, dtype, seq_len):
    query, key, value = attention_inputs(hd, dtype, seq_len, 2, seq_len, seed=14)
    return call("sdp_causal", query, key, value)[1]


def test_launches_name_record_ranges_and_local_memory(attention_worker):
    element_bytes = {"float32": 4, "float16": 2}
    cases, expected = {}, {}
    for hd in HEAD_DIMS:
        for dtype in FLOAT32_AND_FLOAT16:
            for masked in (False, True):
                name = f"sdp {hd} {dtype} masked {masked}"
                cases[name] = Call(sdp_launch, hd, dtype, masked, 2, 8, 5, 100)
                expected[name] = [launch("sdp", [2, 8, 160], [1, 1, 32], hd * 128 + 128)]
            for seq_len, rounded in ((17, 32), (16, 16)):
                name = f"causal {hd} {dtype} {seq_len}"
                cases[name] = Call(causal_launch, hd, dtype, seq_len)
                expected[name] = [launch("sdp causal", [2, 4, rounded], [1, 1, 16],
                                                  2 * 16 * hd * element_bytes[dtype])]
    # An empty range submits nothing: no query rows, no batch.
    cases["sdp without query rows"] = Call(sdp_launch, 64, "float32", False, 2, 8, 0, 10)
    expected["sdp without query rows"] = []
    cases["causal of length 0"] = Call(causal_launch, 64, "float16", 0)
    expected["causal of length 0"] = []
    assert worker_results(attention_worker, 0, cases) == expected
