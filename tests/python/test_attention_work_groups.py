"""Attention kernels' work-group forms against work-items. On the host, sdp and sdp_fp8 (one query row over
every key) and sdp_causal and sdp_fp8_causal run their work-groups as loops, the query rows of consecutive
groups of one (batch, head) weighed together against staged key blocks. Every case runs in a worker with the
forms (the default) and in one with XPU_HOST_WORK_GROUP_LOOPS=0, where the work-items run on fibers; the outputs
must match bit for bit and the forms' launches run no fiber.

Row counts sit around the causal kernel's 16 rows and the forms' 16 rows of a run, key counts around the 32
work-items' key split and the 16 staged keys; heads are grouped (4 query heads on 2 key/value heads). The
special inputs hold infinities, values that overflow fp16, tiny ones and NaNs of one bit pattern (the one
that invalid operations make), so that NaN bits compare too: which of two different NaNs a float operation
returns follows the order the compiler gave its operands.
"""
import hashlib

import pytest
import torch

import morvex
import xpu_host
from linear_cases import kind_id, run_cases
from plugins.gpu_kind_worker import Call
from plugins.work_group_loops import all_loops

KINDS = [0, 1, 3, 5]
DTYPES = {"float32": torch.float32, "float16": torch.float16}
HEAD_DIMS = [64, 96, 128]
ALL_KEYS_SHAPES = [(1, 1), (1, 31), (2, 32), (15, 33), (16, 63), (17, 64), (33, 65), (16, 100), (17, 300)]
CAUSAL_LENGTHS = [1, 2, 15, 16, 17, 33, 50]
MASKS = [None, ("float32", 4), ("float16", 1)]  # element type and heads of the mask
RECORDS = {"sdp": "sdp", "sdp_fp8": "sdp fp8", "sdp_causal": "sdp causal", "sdp_fp8_causal": "sdp fp8 causal"}


def attention_input(shape, dtype, seed, special):
    x = torch.randn(shape, generator=torch.Generator().manual_seed(seed), dtype=torch.float64)
    if special:
        flat = x.view(-1)
        flat[3::97], flat[5::89], flat[7::83] = -float("nan"), float("inf"), -float("inf")
        flat[11::79] *= 1e5
        flat[13::71] *= 1e-40 if dtype == "float32" else 1e-7
    return x.to(DTYPES[dtype])


def cache_codes(shape, seed):
    return torch.randint(0, 256, shape, generator=torch.Generator().manual_seed(seed), dtype=torch.uint8)


def attention_case(op, dtype, head_dim, q_len, kv_len, mask, special):
    """sha1 of the output bytes and the statistics of the operator's launch."""
    bsz, heads, kv_heads = 2, 4, 2
    seed = head_dim + 7 * q_len + 13 * kv_len
    query = attention_input((bsz, heads, q_len, head_dim), dtype, seed, special)
    if "fp8" in op:
        key, value = cache_codes((bsz, kv_heads, kv_len, head_dim), seed + 1), cache_codes((bsz, kv_heads, kv_len, head_dim), seed + 2)
    else:
        key = attention_input((bsz, kv_heads, kv_len, head_dim), dtype, seed + 1, special)
        value = attention_input((bsz, kv_heads, kv_len, head_dim), dtype, seed + 2, special)
    args = [query.to("xpu"), key.to("xpu"), value.to("xpu")]
    if "causal" not in op:
        args.append(None if mask is None else
                    attention_input((bsz, mask[1], q_len, kv_len), mask[0], seed + 3, special).to("xpu"))
    xpu_host.clear_launch_log()
    out = getattr(morvex, op)(*args).cpu()
    xpu_host.synchronize()
    launches = [entry["statistics"] for entry in xpu_host.launch_log() if entry["name"] == RECORDS[op]]
    return {"digest": hashlib.sha1(out.contiguous().view(torch.uint8).numpy().tobytes()).hexdigest(),
            "statistics": launches[-1]}


def attention_cases():
    cases = {}
    for op in ["sdp", "sdp_fp8"]:
        for dtype in DTYPES:
            for head_dim in HEAD_DIMS:
                for q_len, kv_len in ALL_KEYS_SHAPES:
                    for mask in MASKS:
                        cases[f"{op} {dtype} hd{head_dim} {q_len}x{kv_len} mask {mask}"] = Call(
                            attention_case, op, dtype, head_dim, q_len, kv_len, mask, False)
                    cases[f"{op} {dtype} hd{head_dim} {q_len}x{kv_len} special"] = Call(
                        attention_case, op, dtype, head_dim, q_len, kv_len, MASKS[1], True)
    for op in ["sdp_causal", "sdp_fp8_causal"]:
        for dtype in DTYPES:
            for head_dim in HEAD_DIMS:
                for length in CAUSAL_LENGTHS:
                    for special in [False, True]:
                        cases[f"{op} {dtype} hd{head_dim} {length} {'special' if special else 'finite'}"] = Call(
                            attention_case, op, dtype, head_dim, length, length, None, special)
    return cases


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
def test_attention_forms_match_work_items_bit_for_bit(kind_loops_worker, kind):
    cases = attention_cases()
    with_loops = run_cases(kind_loops_worker(kind, True), cases)
    by_items = run_cases(kind_loops_worker(kind, False), cases)
    assert {case: with_loops[case]["digest"] for case in cases} == {case: by_items[case]["digest"] for case in cases}
    for case in cases:
        items = by_items[case]["statistics"]
        assert all_loops(with_loops[case]["statistics"]), case
        assert with_loops[case]["statistics"]["work_groups"] == items["work_groups"], case
        assert items["loop_groups"] == 0 and items["fibers_started"] > 0, case
