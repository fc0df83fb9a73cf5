"""Work-group forms of the rotary embeddings in place, of the RWKV time shift and of rms_norm against their
work-items. On the host, rotary_half_inplaced and rotary_two_inplaced run each row's work-group with the cosines
and sines of its position formed once for every head, rwkv_time_shift blends a work-group's channels a register
of lanes at a time, and rms_norm runs a row's 32 work-items one after another. Their outputs must be the work-items' bit for bit, NaN bits included, so every case runs in a worker with
the forms (the default) and in one with XPU_HOST_WORK_GROUP_LOOPS=0, and the launch statistics show that the
forms ran every work-group as loops, on no fiber.

The inputs hold NaNs of both signs (where two meet, which one a product or sum keeps is checked too),
infinities, values beyond fp16's range and tiny ones; the shapes take one and several heads, a key cache longer
than the query, a query view with strided rows, and channel counts of one and several work-groups.
"""
import hashlib

import pytest
import torch

import morvex
import xpu_host
from linear_cases import kind_id, run_cases
from plugins.gpu_kind_worker import Call

KINDS = [0, 1, 3, 5]
DTYPES = {"float32": torch.float32, "float16": torch.float16, "bfloat16": torch.bfloat16}


def special(shape, dtype, seed):
    x = torch.randn(*shape, generator=torch.Generator().manual_seed(seed), dtype=torch.float64) * 3
    flat = x.view(-1)
    n = flat.numel()
    flat[1 % n], flat[(5 * n) // 7] = float("nan"), -float("nan")
    flat[(2 * n) // 3], flat[(3 * n) // 5] = float("inf"), -float("inf")
    flat[n // 4:n // 4 + 8] *= 70000.0
    flat[n // 2:n // 2 + 8] *= 1e-6
    flat[n // 3:n // 3 + 4] *= 1e-30
    return x.to(DTYPES[dtype])


def digest(*tensors):
    h = hashlib.sha1()
    for t in tensors:
        h.update(t.cpu().contiguous().view(torch.uint8).numpy().tobytes())
    return h.hexdigest()


def launched(file_name):
    [launch] = [entry for entry in xpu_host.launch_log() if entry["file"] == file_name]
    return launch["statistics"]


def rotary_case(name, dtype, b, heads, kv_heads, seq_len, head_dim, views):
    """sha1 of the rotated query and key and the statistics of the launch."""
    inv_freq = (1.0 / 10000 ** (torch.arange(0, head_dim, 2, dtype=torch.float64) / head_dim)).to(DTYPES[dtype])
    positions = torch.randint(0, 4096, (b, seq_len), generator=torch.Generator().manual_seed(seq_len))
    positions.view(-1)[-1] = 100000
    if views:
        # Rows heads apart in a [b, seq_len, heads, head_dim] buffer, and a key cache of three more positions.
        query_buffer = special((b, seq_len, heads, head_dim), dtype, 8).to("xpu")
        query = query_buffer.transpose(1, 2)
        key = special((b, kv_heads, seq_len + 3, head_dim), dtype, 7).to("xpu")
        held = (query_buffer, key)
    else:
        query = special((b, heads, seq_len, head_dim), dtype, b * seq_len + head_dim).to("xpu")
        key = special((b, kv_heads, seq_len, head_dim), dtype, heads + seq_len).to("xpu")
        held = (query, key)
    xpu_host.clear_launch_log()
    getattr(morvex, name)(inv_freq.to("xpu"), positions.to("xpu"), query, key)
    xpu_host.synchronize()
    return {"digest": digest(*held), "statistics": launched("utils")}


def time_shift_case(dtype, n, b, t, c):
    """sha1 of rwkv_time_shift's output and the statistics of its launch; NaNs of both signs meet in the
    difference and in the blend."""
    hidden = special((b, t, c), dtype, b * t + c)
    shifted = special((b, t, c), dtype, b + t + c + 1)
    shifted.view(-1)[1 % shifted.numel()] = -float("nan")
    mix = special((n, 1, c), dtype, n + c)
    mix.view(-1)[3 % mix.numel()] = -float("nan")
    xpu_host.clear_launch_log()
    out = morvex.rwkv_time_shift(hidden.to("xpu"), shifted.to("xpu"), mix.to("xpu"))
    xpu_host.synchronize()
    return {"digest": digest(out), "statistics": launched("rwkv")}


def rms_norm_case(dtype, rows, n):
    """sha1 of rms_norm's output and the statistics of its launch; NaNs of both signs meet in a row's sum of
    squares and in its products with the weight."""
    x = special((rows, n), dtype, rows + n)
    x.view(-1)[2 % x.numel()] = -float("nan")
    weight = special((n,), dtype, n + 1)
    xpu_host.clear_launch_log()
    out = morvex.rms_norm(weight.to("xpu"), x.to("xpu"), 1e-6)
    xpu_host.synchronize()
    return {"digest": digest(out), "statistics": launched("norm")}


ROTARY_SHAPES = [(1, 1, 1, 1, 64), (2, 4, 2, 7, 96), (1, 8, 8, 33, 128), (3, 3, 1, 5, 64), (1, 32, 8, 32, 128)]
TIME_SHIFT_SHAPES = [(1, 1, 1, 64), (5, 2, 3, 128), (2, 1, 32, 2560), (3, 3, 7, 192)]  # (n, B, T, C)
RMS_NORM_SHAPES = [(1, 32), (3, 96), (2, 1056), (5, 4096), (1, 8192)]  # (rows, n): one block a work-item to eight


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
def test_forms_match_work_items_bit_for_bit(loops_worker, kind):
    cases = {f"{name} {dtype} {shape}{' views' if views else ''}": Call(rotary_case, name, dtype, *shape, views)
             for name in ["rotary_half_inplaced", "rotary_two_inplaced"] for dtype in ["float32", "float16"]
             for shape in ROTARY_SHAPES for views in [False, True]}
    cases.update({f"rwkv_time_shift {dtype} {shape}": Call(time_shift_case, dtype, *shape)
                  for dtype in ["float32", "float16"] for shape in TIME_SHIFT_SHAPES})
    cases.update({f"rms_norm {dtype} {shape}": Call(rms_norm_case, dtype, *shape)
                  for dtype in DTYPES for shape in RMS_NORM_SHAPES})
    results = {loops: run_cases(loops_worker(kind, loops), cases) for loops in (True, False)}
    for case in cases:
        assert results[True][case]["digest"] == results[False][case]["digest"], case
        loops, items = results[True][case]["statistics"], results[False][case]["statistics"]
        assert loops["work_groups"] == items["work_groups"] > 0, case
        assert loops["loop_groups"] == loops["work_groups"], case
        assert loops["fiber_groups"] == 0 and loops["fibers_started"] == 0 and items["loop_groups"] == 0, case
