"""query_key_fp8_matmul and attn_value_fp8_matmul: one query row per head against fp8 key and value caches,
computed in fp16 for float32 tensors too. Exact values the fp16 arithmetic must give, results within the
error bound of fp16 arithmetic of the float64 products over the oracle's decoded caches, the refusals with
their texts and order, the layouts read from copies and the launches; in a checked-mode worker presenting GPU kind 0."""
import torch

import morvex
import xpu_host
from attention_cases import (HEAD_DIMS, Call, assert_all_hold, assert_refused, call, codes, launch, same, seeded,
                             seeded_codes, t, worker_results, xpu)
from element_types import FLOAT32_AND_FLOAT16, TYPES
from oracle import attention as ref


def filled_scores(hd, dtype, query_value, code, kv_len):
    """query_key_fp8_matmul of a query of one value against a key cache of one code: the distinct scores."""
    query = torch.full((1, 2, 1, hd), query_value, dtype=TYPES[dtype])
    key = torch.full((1, 1, kv_len, hd), code, dtype=torch.uint8)
    out, _ = call("query_key_fp8_matmul", query, key)
    return [str(out.dtype), sorted(set(out.double().flatten().tolist()))]


def filled_outputs(hd, dtype, weight, code, kv_len):
    """attn_value_fp8_matmul of weights of one value over a value cache of one code: the distinct outputs."""
    attn = torch.full((1, 2, 1, kv_len), weight, dtype=TYPES[dtype])
    value = torch.full((1, 1, kv_len, hd), code, dtype=torch.uint8)
    out, _ = call("attn_value_fp8_matmul", attn, value)
    return [str(out.dtype), sorted(set(out.double().flatten().tolist()))]


def holds_fp16_values(out):
    return bool(torch.equal(out.double(), out.half().double()))


def scores_within_bound(hd, dtype, kv_len, heads=32, kv_heads=8, seed=0):
    """Scores of a random query against cache bytes of moderate keys: within the fp16 error bound of the exact
    dot products of the query rounded to fp16 with the decoded keys; float32 scores hold fp16 values."""
    query = seeded(seed, 2, heads, 1, hd, dtype=dtype)
    key = seeded_codes(seed + 1, 2, kv_heads, kv_len, hd, role="key")
    out, _ = call("query_key_fp8_matmul", query, key)
    keys = torch.from_numpy(ref.decode_cache(key, "key")).repeat_interleave(heads // kv_heads, 1)
    rounded = ref.fp16(query)
    exact = rounded @ keys.transpose(-1, -2)
    excess = ((out.double() - exact).abs() - ref.fp16_dot_bound(rounded, keys)).max().item() if kv_len else 0.0
    return {"shape": list(out.shape), "type": str(out.dtype), "excess": excess, "fp16": holds_fp16_values(out)}


def outputs_within_bound(hd, dtype, kv_len, heads=32, kv_heads=8, seed=0):
    """Weights times decoded values: within the fp16 error bound (every product, the at most
    ceil(kv_len / 32) additions of a work-item and the 5 levels of the sum over the group rounded) of the
    exact sums over the weights rounded to fp16."""
    attn = seeded(seed, 2, heads, 1, kv_len, dtype=dtype, scale=0.1)
    value = seeded_codes(seed + 1, 2, kv_heads, kv_len, hd, role="value")
    out, _ = call("attn_value_fp8_matmul", attn, value)
    values = torch.from_numpy(ref.decode_cache(value, "value")).repeat_interleave(heads // kv_heads, 1)
    weights = ref.fp16(attn)
    exact = weights @ values
    roundings = -(-kv_len // 32) + 6
    bound = ref.fp16_sum_bound(roundings, weights.abs() @ values.abs())
    excess = ((out.double() - exact).abs() - bound).max().item()
    return {"shape": list(out.shape), "type": str(out.dtype), "excess": excess, "fp16": holds_fp16_values(out),
            "zero": bool((out == 0).all())}


def test_exact_fp16_results(attention_worker):
    cases, expected = {}, {}
    for hd in HEAD_DIMS:
        for dtype in FLOAT32_AND_FLOAT16:
            # Query 1.0 against keys 0x48 (1.0625): hd · 1.0625; a float query 1.00001 is used as 1.0.
            cases[f"scores {hd} {dtype}"] = Call(filled_scores, hd, dtype, 1.0, 0x48, 17)
            expected[f"scores {hd} {dtype}"] = [f"torch.{dtype}", [hd * 1.0625]]
            # Weights 1.0 and values 0x60 (1.0625): 106.25 over 100 positions, 68 over 64, 1.0625 over one.
            for kv_len, total in ((100, 106.25), (64, 68.0), (1, 1.0625)):
                name = f"outputs {hd} {dtype} {kv_len}"
                cases[name] = Call(filled_outputs, hd, dtype, 1.0, 0x60, kv_len)
                expected[name] = [f"torch.{dtype}", [total]]
    cases["query 1.00001"] = Call(filled_scores, 128, "float32", 1.00001, 0x48, 5)
    expected["query 1.00001"] = ["torch.float32", [136.0]]
    cases["weight 1.00001"] = Call(filled_outputs, 64, "float32", 1.00001, 0x60, 100)
    expected["weight 1.00001"] = ["torch.float32", [106.25]]
    # 10000 · 15.5 fits in float32 but not in fp16; 1000 · 124 per product overflows the scores.
    cases["weight 10000 by 15.5"] = Call(filled_outputs, 128, "float32", 10000.0, 0x7F, 1)
    expected["weight 10000 by 15.5"] = ["torch.float32", [float("inf")]]
    cases["query 1000 by 124"] = Call(filled_scores, 64, "float32", 1000.0, 0x7F, 3)
    expected["query 1000 by 124"] = ["torch.float32", [float("inf")]]
    # Negative weights are used as they are; a row of 0x80 codes is the negated smallest value.
    cases["weights -2 by 0x80"] = Call(filled_outputs, 96, "float16", -2.0, 0x80, 3)
    expected["weights -2 by 0x80"] = ["torch.float16", [6 * 0.0002593994140625]]
    assert worker_results(attention_worker, 0, cases) == expected


def test_random_caches_within_fp16_bounds(attention_worker):
    cases = {}
    for hd in HEAD_DIMS:
        for dtype in FLOAT32_AND_FLOAT16:
            for kv_len in (0, 1, 5, 16, 17, 33, 100):
                cases[f"scores {hd} {dtype} {kv_len}"] = Call(scores_within_bound, hd, dtype, kv_len)
                cases[f"outputs {hd} {dtype} {kv_len}"] = Call(outputs_within_bound, hd, dtype, kv_len)
    results = worker_results(attention_worker, 0, cases)
    for name, result in results.items():
        operator, hd, dtype, kv_len = name.split()
        shape = [2, 32, 1, int(kv_len)] if operator == "scores" else [2, 32, 1, int(hd)]
        assert result["shape"] == shape and result["type"] == f"torch.{dtype}", name
        assert result["excess"] <= 0 and result["fp16"], (name, result)
        if operator == "outputs" and kv_len == "0":
            assert result["zero"], name


def read_from_copy(operator, hd, dtype, form):
    """A cache or input the kernels cannot read as it is gives its contiguous copy's result; a cache that is
    the leading rows of a longer one is read as it is."""
    if operator == "query_key_fp8_matmul":
        first = seeded(31, 2, 8, 1, hd, dtype=dtype)
        cache = seeded_codes(32, 2, 2, 20, hd, role="key")
    else:
        first = seeded(31, 2, 8, 1, 20, dtype=dtype, scale=0.1)
        cache = seeded_codes(32, 2, 2, 20, hd, role="value")
    expected, _ = call(operator, first, cache)
    operands = [xpu(first), xpu(cache)]
    if form == "cache rows 2 apart":
        operands[1] = torch.cat([operands[1], operands[1]], dim=-1).view(2, 2, 40, hd)[:, :, ::2]
    elif form == "cache broadcast along the positions":
        cache = cache[:, :, :1].expand_as(cache).contiguous()
        expected, _ = call(operator, first, cache)
        operands[1] = xpu(cache[:, :, :1]).expand(2, 2, 20, hd)
    elif form == "input off 16 bytes":
        flat = torch.zeros(first.numel() + 1, dtype=first.dtype, device="xpu")
        operands[0] = flat[1:].view(first.shape)
        operands[0].copy_(xpu(first))
    elif form == "leading rows of a longer cache":
        operands[1] = torch.cat([operands[1], operands[1]], dim=2)[:, :, :20]
    out = getattr(morvex, operator)(*operands)
    xpu_host.synchronize()
    return same(out.cpu(), expected)


def test_layouts_read_from_copies_give_the_copies_results(attention_worker):
    forms = ["cache rows 2 apart", "cache broadcast along the positions", "input off 16 bytes",
             "leading rows of a longer cache"]
    cases = {f"{operator} {form} {hd} {dtype}": Call(read_from_copy, operator, hd, dtype, form)
             for operator in ("query_key_fp8_matmul", "attn_value_fp8_matmul") for form in forms
             for hd in (64, 96) for dtype in FLOAT32_AND_FLOAT16}
    results = worker_results(attention_worker, 0, cases)
    assert_all_hold(results)


qk, av = morvex.query_key_fp8_matmul, morvex.attn_value_fp8_matmul


GROUPING = "num_heads % num_kv_heads == 0"
HEAD_DIM = "unsupported head_dim, only 128, 96 and 64 are supported"
DTYPE = "unsupported dtype, only fp32 and fp16 are supported"

REFUSALS = [
    ("qk: batch", lambda: qk(t(2, 32, 1, 128), codes(1, 8, 500, 128)), "query.size(0) == key.size(0)"),
    ("qk: head size", lambda: qk(t(1, 32, 1, 128), codes(1, 8, 500, 96)), "query.size(3) == key.size(3)"),
    ("qk: 32 heads over 6", lambda: qk(t(1, 32, 1, 128), codes(1, 6, 50, 128)), GROUPING),
    ("qk: 4 heads over 8", lambda: qk(t(1, 4, 1, 128), codes(1, 8, 50, 128)), GROUPING),
    ("qk: cache without heads", lambda: qk(t(1, 4, 1, 128), codes(1, 0, 50, 128)), GROUPING),
    ("qk: four query rows", lambda: qk(t(1, 32, 4, 128), codes(1, 8, 50, 128)), "input_size == 1"),
    ("qk: batch before rows", lambda: qk(t(2, 32, 4, 128), codes(1, 8, 50, 128)), "query.size(0) == key.size(0)"),
    ("qk: head size 80 before type", lambda: qk(t(1, 32, 1, 80, dtype="bfloat16"), codes(1, 8, 50, 80)), HEAD_DIM),
    ("qk: bfloat16", lambda: qk(t(1, 32, 1, 128, dtype="bfloat16"), codes(1, 8, 50, 128)), DTYPE),
    ("qk: float16 key", lambda: qk(t(1, 32, 1, 128), t(1, 8, 50, 128, dtype="float16")),
     "expected scalar type Byte but found Half"),
    ("av: batch", lambda: av(t(2, 32, 1, 500), codes(1, 8, 500, 96)), "attn.size(0) == value.size(0)"),
    ("av: 499 weights against 500 positions", lambda: av(t(1, 32, 1, 499), codes(1, 8, 500, 96)),
     "attn.size(3) == value.size(2)"),
    ("av: cache without heads", lambda: av(t(1, 32, 1, 500), codes(1, 0, 500, 96)), GROUPING),
    ("av: two rows", lambda: av(t(1, 32, 2, 500), codes(1, 8, 500, 96)), "input_size == 1"),
    ("av: head size 80", lambda: av(t(1, 32, 1, 500), codes(1, 8, 500, 80)), HEAD_DIM),
    ("av: float64", lambda: av(t(1, 32, 1, 500, dtype="float64"), codes(1, 8, 500, 64)), DTYPE),
    ("av: float32 value", lambda: av(t(1, 32, 1, 500), t(1, 8, 500, 64)), "expected scalar type Byte but found Float"),
    # Added checks: the first tensor on an XPU device, the cache on its device.
    ("qk: CPU query", lambda: qk(t(1, 32, 1, 128, device="cpu"), codes(1, 8, 50, 128)), "query must be a XPU tensor"),
    ("qk: CPU key", lambda: qk(t(1, 32, 1, 128), codes(1, 8, 50, 128, device="cpu")),
     "query and key must be on the same XPU device, got xpu:0 and cpu"),
    ("av: CPU attn", lambda: av(t(1, 32, 1, 500, device="cpu"), codes(1, 8, 500, 64)), "attn must be a XPU tensor"),
    ("av: CPU value", lambda: av(t(1, 32, 1, 500), codes(1, 8, 500, 64, device="cpu")),
     "attn and value must be on the same XPU device, got xpu:0 and cpu"),
]


def test_refusals_report_the_first_failing_check(attention_worker):
    assert_refused(attention_worker, REFUSALS)


def launches(operator, hd, dtype, kv_len):
    first = torch.zeros(2, 8, 1, hd if operator == "query_key_fp8_matmul" else kv_len, dtype=TYPES[dtype])
    return call(operator, first, torch.zeros(2, 2, kv_len, hd, dtype=torch.uint8))[1]


def test_launches(attention_worker):
    cases, expected = {}, {}
    for hd in HEAD_DIMS:
        for dtype in FLOAT32_AND_FLOAT16:
            for kv_len, blocks in ((16, 1), (17, 2), (100, 7)):
                name = f"qk {hd} {dtype} {kv_len}"
                cases[name] = Call(launches, "query_key_fp8_matmul", hd, dtype, kv_len)
                expected[name] = [launch("query key fp8 matmul", [2, 8, blocks], [1, 1, 1], 0)]
            for kv_len in (0, 100):  # no positions still launches: the outputs are zeros
                name = f"av {hd} {dtype} {kv_len}"
                cases[name] = Call(launches, "attn_value_fp8_matmul", hd, dtype, kv_len)
                expected[name] = [launch("attn value fp8 matmul", [2, 8, 32], [1, 1, 32], hd * 64)]
    cases["qk without positions"] = Call(launches, "query_key_fp8_matmul", 64, "float32", 0)
    expected["qk without positions"] = []
    assert worker_results(attention_worker, 0, cases) == expected
