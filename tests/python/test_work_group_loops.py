"""Work-group forms against work-items. The linear kernels' work-group forms: on the host, the GEMV, few-row,
batch, fused QKV and fused MLP kernels run each work-group as loops over its work-items (the row kernels eight at
a time) instead of one fiber per work-item. Their results must be those of the work-items bit for bit, so every
case runs twice, in a worker with the forms (the default) and in one with XPU_HOST_WORK_GROUP_LOOPS=0, where
every work-item runs as the kernel's nd_range form on a fiber; the launch statistics show which way each ran.

The inputs hold NaN, infinities, values that overflow fp16 and tiny ones (NaN results compare as one value:
which of two NaNs a float operation returns follows the order the compiler gave its operands, except in the
binary16 operations, see test_float16_nan_bits_match_work_items); K covers lanes with
and without a last partial step (the lanes of a row's remainder of chunks); N is odd, so the last work-group
holds fewer rows. The batch kernels take whole work-groups and steps only: their N is an odd number of
work-groups and K an odd number of 256-value steps.
"""
import hashlib

import pytest
import torch

import morvex
import xpu_host
from element_types import FLOATING
from linear_cases import DEVICE_NAMES, kind_id, random_input, run_cases
from oracle import formats as fmt
from plugins.gpu_kind_worker import Call
from plugins.work_group_loops import all_loops

# The formats whose one-row kernels have work-group forms (every format's), and those whose few-row kernels
# have.
ONE_ROW_FORMATS = {"q4_0": 2, "q4_1": 3, "q5_0": 6, "q5_1": 7, "q8_0": 8, "nf4": 10, "nf3": 11, "fp8_e4m3": 15,
                   "fp4": 16, "fp8_e5m2": 19, "fp6": 29, "iq2_xxs": 21, "q2_k": 23, "iq1_s": 24, "q6_k": 26,
                   "q4_k": 27, "q5_k": 28}
FEW_ROW_FORMATS = {"q4_0": 2, "q4_1": 3, "q8_0": 8, "nf4": 10, "fp4": 16, "fp8_e5m2": 19}
BLOCK_ELEMENTS = {name: 256 if qtype in (21, 23, 24, 26, 27, 28) else 64 for name, qtype in ONE_ROW_FORMATS.items()}
SHAPES = {64: [(3, 64), (11, 576), (5, 1088), (7, 4096)], 256: [(3, 256), (5, 2304), (7, 4096)]}  # (n, k)
# One row on every kind; the few-row kernels run on kinds 3 and 5 (kinds 0 and 1 send few rows elsewhere).
ROWS = {0: [1], 1: [1], 3: [1, 3, 4], 5: [1, 2]}
# The 256-element formats, whose several rows go through the whole-weight dequantiser and whose one-row kernels
# also run on finite rows of values far apart in magnitude.
KQUANT_FORMATS = [name for name, elements in BLOCK_ELEMENTS.items() if elements == 256]


def special_input(m, k, dtype, seed):
    x = random_input(m, k, "float64", seed) * 3
    x[0, 1] = float("nan")
    x[-1, 2] = float("inf")
    x[-1, 3] = -float("inf")
    x[0, 4:12] *= 70000.0
    x[-1, 12:20] *= 1e-6
    return x.to(FLOATING[dtype])


def finite_input(m, k, dtype, seed):
    """Finite rows of values far apart in magnitude (large ones within fp16's range) and tiny ones."""
    x = random_input(m, k, "float64", seed) * 3
    x[:, 4:12] *= 1000.0
    x[:, 12:20] *= 1e-6
    return x.to(FLOATING[dtype])


def row_kernel_case(qtype, m, n, k, dtype, finite=False, special_scales=False):
    """sha1 of forward_new's output bytes, the statistics of its last linear-kernel launch (the GEMV or
    few-row kernel, after the q8_1 quantiser of the formats that take q8_1 records) and those of every launch
    before it (the quantiser's). Which NaN an operation on two NaNs returns is the order the compiler gave its
    operands, so NaNs count as one value. A one-row special input makes every output NaN, so `finite` rows (no
    special values; "wide": values far apart in magnitude) check the sums themselves. With `special_scales`, the
    weight of batch_weight."""
    weight = batch_weight(qtype, n, k) if special_scales else fmt.random_weight(qtype, n, k, seed=n + k)
    if finite == "wide":
        x = finite_input(m, k, dtype, seed=m + n + k)
    elif finite:
        x = (random_input(m, k, "float64", seed=m + n + k) * 3).to(FLOATING[dtype])
    else:
        x = special_input(m, k, dtype, seed=m + n + k)
    xpu_host.clear_launch_log()
    out = morvex.forward_new(x.to("xpu"), weight.to("xpu"), qtype, 0).cpu()
    xpu_host.synchronize()
    out = torch.where(out.isnan(), torch.full_like(out, float("nan")), out)
    launches = [entry["statistics"] for entry in xpu_host.launch_log() if entry["file"] == "linear_xpu_kernel"]
    return {"digest": hashlib.sha1(out.contiguous().view(torch.uint8).numpy().tobytes()).hexdigest(),
            "statistics": launches[-1], "earlier": launches[:-1]}


def dequantizer_case(qtype, rows, n, k, dtype):
    """forward_new over rows that the 256-element formats serve by dequantising the whole weight before
    at::linear, and dequantize_rows of the formats it serves: sha1 of the outputs (NaNs as one value) and the
    statistics of every linear-kernel launch."""
    weight = fmt.random_weight(qtype, n, k, seed=n + k).to("xpu")
    x = finite_input(rows, k, dtype, seed=rows + n + k)
    x[0, 1] = float("nan")
    xpu_host.clear_launch_log()
    outputs = [morvex.forward_new(x.to("xpu"), weight, qtype, 0)]
    if qtype in (fmt.QTYPE["q2_k"], fmt.QTYPE["q4_k"]):
        index = torch.tensor([[n - 1, 0], [1, n - 1], [2, 2]], dtype=torch.int64).to("xpu")
        outputs.append(morvex.dequantize_rows(index, weight, qtype, k))
    xpu_host.synchronize()
    return {"digest": digest(*outputs),
            "statistics": [entry["statistics"] for entry in xpu_host.launch_log()
                           if entry["file"] == "linear_xpu_kernel"]}


def batch_kernel_case(qtype, m, n, k, dtype, kind, special_scales=False):
    """sha1 of batch_forward's output bytes (NaNs as one value) and its launch's record: statistics, work-group
    size and local memory. With `special_scales`, the weight of batch_weight."""
    weight = batch_weight(qtype, n, k) if special_scales else fmt.random_weight(qtype, n, k, seed=n + k)
    # A NaN in row 0 makes the whole row NaN: one and two rows run without the special values.
    if m >= 3:
        x = special_input(m, k, dtype, seed=m + n + k)
    else:
        x = (random_input(m, k, "float64", seed=m + n + k) * 3).to(FLOATING[dtype])
    xpu_host.clear_launch_log()
    out = morvex.batch_forward(x.to("xpu"), weight.to("xpu"), m, k, n, qtype, kind).cpu()
    xpu_host.synchronize()
    out = torch.where(out.isnan(), torch.full_like(out, float("nan")), out)
    (launch,) = [entry for entry in xpu_host.launch_log() if entry["name"] == "batch forward kernel"]
    return {"digest": hashlib.sha1(out.contiguous().view(torch.uint8).numpy().tobytes()).hexdigest(),
            "statistics": launch["statistics"], "local_range": launch["local_range"][0],
            "local_memory_bytes": launch["local_memory_bytes"]}


@pytest.mark.parametrize("kind", sorted(ROWS), ids=kind_id)
def test_loops_match_work_items_bit_for_bit(loops_worker, kind):
    cases = {f"{name} m{m} {n}x{k} {dtype}{' finite' if finite else ''}":
             Call(row_kernel_case, qtype, m, n, k, dtype, finite)
             for m in ROWS[kind] for name, qtype in (ONE_ROW_FORMATS if m == 1 else FEW_ROW_FORMATS).items()
             for n, k in SHAPES[BLOCK_ELEMENTS[name]] for dtype in FLOATING for finite in [False, True]}
    cases.update({f"{name} m1 {n}x{k} {dtype} wide": Call(row_kernel_case, ONE_ROW_FORMATS[name], 1, n, k, dtype,
                                                           "wide")
                  for name in KQUANT_FORMATS for n, k in SHAPES[256] for dtype in FLOATING})
    with_loops = run_cases(loops_worker(kind, True), cases)
    by_items = run_cases(loops_worker(kind, False), cases)
    for case in cases:
        assert with_loops[case]["digest"] == by_items[case]["digest"], case
        loop_launch, item_launch = with_loops[case]["statistics"], by_items[case]["statistics"]
        groups = loop_launch["work_groups"]
        assert all_loops(loop_launch), case
        # The q8_1 quantiser before the GEMV runs as loops too.
        assert all(all_loops(earlier) for earlier in with_loops[case]["earlier"]), case
        # Every lane reaches the reduction's barriers or sub-group functions, so each work-item ran on a fiber.
        assert item_launch["work_groups"] == groups and item_launch["loop_groups"] == 0, case
        assert item_launch["fiber_groups"] == groups and item_launch["switches"] > 0, case


# The one-row kernels that sum several output rows side by side in a register (a row a float lane, 16 or 8:
# the rows of 8 or 4 two-row work-groups, of 2 or 1 of kind 5's eight-row groups; four registers at once):
# row counts that fill neither a register nor four, an odd last group, every scale special (NaN, signalling
# NaN, infinities, subnormal).
# A worker takes that form where it sums 256 rows or more of the launch (the shapes of two thousand rows and
# more on four threads), and forms an input's products once in the launch for all its runs of groups.
SIDE_BY_SIDE_FORMATS = {"q4_0": 2, "q4_1": 3, "nf4": 10, "fp4": 16}
SIDE_BY_SIDE_SHAPES = [(83, 576), (149, 1088), (37, 4096), (2085, 128), (4103, 128), (4117, 320)]


@pytest.mark.parametrize("kind", sorted(ROWS), ids=kind_id)
def test_rows_side_by_side_match_work_items_bit_for_bit(loops_worker, kind):
    cases = {f"{name} m1 {n}x{k} {dtype} {finite}": Call(row_kernel_case, qtype, 1, n, k, dtype, finite, True)
             for name, qtype in SIDE_BY_SIDE_FORMATS.items() for n, k in SIDE_BY_SIDE_SHAPES
             for dtype in FLOATING for finite in ["wide", False]}
    with_loops = run_cases(loops_worker(kind, True), cases)
    by_items = run_cases(loops_worker(kind, False), cases)
    for case in cases:
        assert with_loops[case]["digest"] == by_items[case]["digest"], case
        assert all_loops(with_loops[case]["statistics"]), case
        assert with_loops[case]["statistics"]["work_groups"] == by_items[case]["statistics"]["work_groups"], case


# With float16 input the 64-element formats' operations are binary16 ones, which keep the first operand's NaN
# where two NaNs meet, in the work-group forms as in the work-items: there the outputs compare byte for byte,
# NaN bits included. The rows hold NaNs of both signs and infinities of both signs (or only infinities, whose
# sums meet as NaNs of their own), the weights special scales or codes; the shapes take every one-row form,
# the side-by-side rows included.
NAN_BITS_SHAPES = [(11, 576), (5, 1088), (7, 4096), (2085, 128)]


def nan_bits_case(qtype, n, k, only_infinities):
    weight = batch_weight(qtype, n, k)
    x = (random_input(1, k, "float64", seed=n + k) * 3).to(torch.float16)
    if not only_infinities:
        x[0, ::37], x[0, 5::41] = float("nan"), -float("nan")
    x[0, 7::53], x[0, 9::59] = float("inf"), -float("inf")
    out = morvex.forward_new(x.to("xpu"), weight.to("xpu"), qtype, 0).cpu()
    return hashlib.sha1(out.contiguous().view(torch.uint8).numpy().tobytes()).hexdigest()


@pytest.mark.parametrize("kind", sorted(ROWS), ids=kind_id)
def test_float16_nan_bits_match_work_items(loops_worker, kind):
    cases = {f"{name} {n}x{k} {'infinities' if only_infinities else 'NaNs'}":
             Call(nan_bits_case, qtype, n, k, only_infinities)
             for name, qtype in ONE_ROW_FORMATS.items() if BLOCK_ELEMENTS[name] == 64
             for n, k in NAN_BITS_SHAPES for only_infinities in [False, True]}
    with_loops = run_cases(loops_worker(kind, True), cases)
    by_items = run_cases(loops_worker(kind, False), cases)
    assert {case: with_loops[case] for case in cases} == {case: by_items[case] for case in cases}


def overwritten_input_case(qtype, n, k, dtype):
    """Two launches over one input tensor, overwritten in place between them: the digest of both outputs."""
    weight = fmt.random_weight(qtype, n, k, seed=n + k).to("xpu")
    x = finite_input(1, k, dtype, seed=n).to("xpu")
    first = morvex.forward_new(x, weight, qtype, 0).cpu()
    x.copy_(finite_input(1, k, dtype, seed=k).to("xpu"))
    second = morvex.forward_new(x, weight, qtype, 0).cpu()
    xpu_host.synchronize()
    return digest(first, second)


def test_rows_side_by_side_form_each_launchs_products(loops_worker):
    # A worker keeps an input's products across its runs of groups of one launch only: the same input memory
    # with new values in the next launch gets its own.
    cases = {f"{name} {n}x{k} {dtype}": Call(overwritten_input_case, qtype, n, k, dtype)
             for name, qtype in SIDE_BY_SIDE_FORMATS.items() for n, k in [(4117, 1088), (2085, 256)]
             for dtype in FLOATING}
    with_loops = run_cases(loops_worker(0, True), cases)
    by_items = run_cases(loops_worker(0, False), cases)
    for case in cases:
        assert with_loops[case] == by_items[case], case


def test_staged_inputs_are_each_launchs_own(loops_worker):
    # A worker stages an input row once for all its runs of groups of one launch (300 rows on four threads:
    # several runs a worker): the same input memory with new values in the next launch is staged again.
    cases = {f"{name} {n}x{k} {dtype}": Call(overwritten_input_case, ONE_ROW_FORMATS[name], n, k, dtype)
             for name in ["q4_0", "nf4", "q5_1", "fp8_e4m3", "q4_k", "q5_k"] for n, k in [(300, 1024)]
             for dtype in FLOATING}
    with_loops = run_cases(loops_worker(0, True), cases)
    by_items = run_cases(loops_worker(0, False), cases)
    for case in cases:
        assert with_loops[case] == by_items[case], case


@pytest.mark.parametrize("kind", sorted(ROWS), ids=kind_id)
def test_dequantizer_loops_match_work_items_bit_for_bit(loops_worker, kind):
    # Rows beyond the one-row kernels: the whole weight dequantised, then at::linear.
    cases = {f"{name} m{rows} {n}x{k} {dtype}": Call(dequantizer_case, ONE_ROW_FORMATS[name], rows, n, k, dtype)
             for name in KQUANT_FORMATS for rows in (4, 9) for n, k in SHAPES[256][:2] for dtype in FLOATING}
    with_loops = run_cases(loops_worker(kind, True), cases)
    by_items = run_cases(loops_worker(kind, False), cases)
    for case in cases:
        assert with_loops[case]["digest"] == by_items[case]["digest"], case
        assert with_loops[case]["statistics"] and all(map(all_loops, with_loops[case]["statistics"])), case
        assert all(launch["loop_groups"] == 0 for launch in by_items[case]["statistics"]), case


# The batch kernels: few-row (GPU kind 4, up to 8 rows; q4_0 and q4_1 load their rows directly, the others
# stage them in local memory) and generic (kind 0, and kind 4 beyond 8 rows).
BATCH_FORMATS = {"q4_0": 2, "q4_1": 3, "q8_0": 8, "fp4": 16, "fp8_e5m2": 19, "fp6": 29}
BATCH_ROWS = list(range(1, 10)) + [33, 64]
BATCH_K = [256, 1280]


def batch_group_size(name, kind, m):
    if kind != 4 or m > 8:
        return 16 if kind == 0 else 32
    if name in ("q4_0", "q4_1"):
        return 8 if m <= 4 else 16
    return 8 if m <= 2 else 16 if m <= 4 else 32


# The scale region of each batch format with scales: byte offset per block and element type (q4_1's pairs
# hold d, then m).
BATCH_SCALES = {2: (32, torch.float16), 3: (32, torch.float16), 8: (64, torch.float32), 10: (32, torch.float16),
                16: (32, torch.float16), 29: (48, torch.float16)}


def batch_weight(qtype, n, k):
    """A random weight whose scale values 0 and 3 are NaN (3 signalling), 1 +inf and the last -inf, and every
    one of output feature 1 the smallest fp16 subnormal (q8_0: the float32 of that value), so that its products
    round to subnormals and zeros; fp8_e5m2, without scales, special_weight's NaN and infinite codes."""
    if qtype not in BATCH_SCALES:
        return special_weight(qtype, n, k)
    weight = fmt.random_weight(qtype, n, k, seed=n + k).clone()
    offset, dtype = BATCH_SCALES[qtype]
    scales = weight[offset * (n * k // 64):].view(dtype)
    per_row = len(scales) // n
    scales[0], scales[1], scales[-1] = float("nan"), float("inf"), -float("inf")
    bits, signalling_nan = (torch.int16, 0x7D01) if dtype == torch.float16 else (torch.int32, 0x7FA00000)
    scales.view(bits)[3] = signalling_nan
    scales[per_row:2 * per_row] = 2.0 ** -24
    return weight


@pytest.mark.parametrize("kind", [0, 1, 4], ids=kind_id)
def test_batch_loops_match_work_items_bit_for_bit(loops_worker, kind):
    # Kind 1: the generic kernel's work-groups of 32 (two lane parts) for every row count; kind 4 the few-row
    # kernels up to 8 rows.
    cases = {f"{name} m{m} {3 * batch_group_size(name, kind, m)}x{k} {dtype}":
             Call(batch_kernel_case, qtype, m, 3 * batch_group_size(name, kind, m), k, dtype, kind)
             for name, qtype in BATCH_FORMATS.items() for m in BATCH_ROWS for k in BATCH_K
             for dtype in ("float32", "float16")}
    cases.update({f"{name} m{m} {3 * batch_group_size(name, kind, m)}x1280 {dtype} special scales":
                  Call(batch_kernel_case, qtype, m, 3 * batch_group_size(name, kind, m), 1280, dtype, kind, True)
                  for name, qtype in BATCH_FORMATS.items() for m in BATCH_ROWS for dtype in ("float32", "float16")})
    with_loops = run_cases(loops_worker(0, True), cases)
    by_items = run_cases(loops_worker(0, False), cases)
    for case in cases:
        loops, items = with_loops[case], by_items[case]
        assert loops["digest"] == items["digest"], case
        assert (loops["local_range"], loops["local_memory_bytes"]) == (items["local_range"],
                                                                        items["local_memory_bytes"]), case
        groups = loops["statistics"]["work_groups"]
        assert groups == 3 and loops["statistics"] == {"work_groups": groups, "loop_groups": groups,
                                                       "fiber_groups": 0, "fibers_started": 0, "switches": 0}, case
        assert items["statistics"]["work_groups"] == groups and items["statistics"]["loop_groups"] == 0, case
        # Work-items that stage rows meet barriers, so they ran on fibers.
        if items["local_memory_bytes"] > 0:
            assert items["statistics"]["fiber_groups"] == groups and items["statistics"]["switches"] > 0, case



# With float16 input the batch kernels' work-items and lanes both keep a binary16 sum's or product's first NaN
# where two meet: rows with NaNs of both signs (and infinities) compare byte for byte, NaN bits included.
def batch_nan_bits_case(qtype, m, n, k, kind):
    weight = batch_weight(qtype, n, k)
    x = (random_input(m, k, "float64", seed=m + n + k) * 3).to(torch.float16)
    x[:, ::37], x[:, 5::41] = float("nan"), -float("nan")
    x[:, 7::53], x[:, 9::59] = float("inf"), -float("inf")
    out = morvex.batch_forward(x.to("xpu"), weight.to("xpu"), m, k, n, qtype, kind).cpu()
    return hashlib.sha1(out.contiguous().view(torch.uint8).numpy().tobytes()).hexdigest()


@pytest.mark.parametrize("kind", [0, 1, 4], ids=kind_id)
def test_batch_float16_nan_bits_match_work_items(loops_worker, kind):
    cases = {f"{name} m{m} {3 * batch_group_size(name, kind, m)}x{k}":
             Call(batch_nan_bits_case, qtype, m, 3 * batch_group_size(name, kind, m), k, kind)
             for name, qtype in BATCH_FORMATS.items() for m in (1, 3, 8, 9) for k in BATCH_K}
    with_loops = run_cases(loops_worker(0, True), cases)
    by_items = run_cases(loops_worker(0, False), cases)
    assert {case: with_loops[case] for case in cases} == {case: by_items[case] for case in cases}

# The matrix-engine kernel: tiles of 8 rows by 16 columns on kind 0 (2 to 16 rows), by 8 on kind 1 (7 to 64 rows,
# fp8_e4m3 from 2), every last tile's row count; K = 576 keeps the batch path away and leaves three of a tile's
# eight items without blocks of their own. Special inputs, scales and fp8_e5m2 codes.
XMX_FORMATS = {"q4_0": 2, "q8_0": 8, "fp8_e4m3": 15, "fp8_e5m2": 19}
XMX_ROWS = {0: [2, 5, 8, 9, 16], 1: [2, 7, 12, 17, 64]}


def xmx_case(qtype, m, n, k, dtype):
    """sha1 of forward_new's output bytes (NaNs as one value) and the statistics of its XMX launch."""
    weight = special_weight(qtype, n, k)
    x = special_input(m, k, dtype, seed=m + n + k)
    xpu_host.clear_launch_log()
    out = morvex.forward_new(x.to("xpu"), weight.to("xpu"), qtype, 0).cpu()
    xpu_host.synchronize()
    out = torch.where(out.isnan(), torch.full_like(out, float("nan")), out)
    (launch,) = [entry for entry in xpu_host.launch_log() if entry["file"] == "xmx_xpu_kernel"]
    return {"digest": hashlib.sha1(out.contiguous().view(torch.uint8).numpy().tobytes()).hexdigest(),
            "statistics": launch["statistics"]}


@pytest.mark.parametrize("kind", sorted(XMX_ROWS), ids=kind_id)
def test_xmx_loops_match_work_items_bit_for_bit(kind_loops_worker, kind):
    cases = {f"{name} m{m} 48x{k} {dtype}": Call(xmx_case, qtype, m, 48, k, dtype)
             for name, qtype in XMX_FORMATS.items() for m in XMX_ROWS[kind] if m >= 7 or kind == 0 or qtype == 15
             for k in (64, 576) for dtype in ("float32", "float16", "bfloat16")}
    with_loops = run_cases(kind_loops_worker(kind, True), cases)
    by_items = run_cases(kind_loops_worker(kind, False), cases)
    for case in cases:
        assert with_loops[case]["digest"] == by_items[case]["digest"], case
        groups = with_loops[case]["statistics"]["work_groups"]
        assert all_loops(with_loops[case]["statistics"]), case
        # The items meet at a barrier: each ran on a fiber.
        items = by_items[case]["statistics"]
        assert items["work_groups"] == groups and items["fiber_groups"] == groups and items["switches"] > 0, case


# ---- dequantisers ---------------------------------------------------------------------------------------------
# The whole-weight and tile dequantisers of the many-row path expand their rows block by block, a register of
# codes at a time. Their weights hold NaN, infinite and signalling-NaN block scales (fp8_e5m2, which has none:
# NaN codes), and every NaN's bits count: the outputs compare byte for byte.
DEQUANTIZE_FORMATS = {"q4_0": 2, "q4_1": 3, "q8_0": 8, "nf4": 10, "fp8_e4m3": 15, "fp4": 16, "fp8_e5m2": 19}
# The formats whose own dequantisers only the many-row forward reaches (dequant does not serve them).
FORWARD_DEQUANTIZE_FORMATS = {"q5_0": 6, "q5_1": 7, "nf3": 11}
# (qtype, kind, tiling hint) of the tile dequantisers: q8_0 and fp8_e5m2 on kind 1, q4_0 on kind 4.
TILE_ROUTES = {"q4_0": (2, 4, 256), "q8_0": (8, 1, 0), "fp8_e5m2": (19, 1, 0)}


def special_weight(qtype, n, k):
    weight = fmt.random_weight(qtype, n, k, seed=n + k).clone()
    blocks = n * k // 64
    if qtype == 19:
        weight[torch.tensor([0, 5, 70, 71])] = torch.tensor([0x7C, 0xFF, 0x7E, 0xFD], dtype=torch.uint8)
    elif qtype in (8, 15):
        scales = weight[64 * blocks:].view(torch.float32)
        scales[0], scales[1], scales[-1] = float("nan"), float("inf"), -float("inf")
    elif qtype in (6, 7):  # q5: d and m in the first four bytes of each 44-byte block
        fields = weight[: 44 * blocks].view(blocks, 44)[:, :4].contiguous().view(torch.int16)
        for (block, field), bits in (((0, 0), 0x7E00), ((1, 0), 0x7C00), ((3, 0), 0x7D01), ((-1, 0), -1024),
                                     ((2, 1), 0x7E00)):
            fields[block, field] = bits
        weight[: 44 * blocks].view(blocks, 44)[:, :4] = fields.view(torch.uint8)
    else:
        # q4_1: (d, m) pairs; nf3: one scale a block after 24 code bytes a block
        scales = weight[(24 if qtype == 11 else 32) * blocks:].view(torch.int16)
        for index, bits in ((0, 0x7E00), (1, 0x7C00), (3, 0x7D01), (-1, -1024)):  # -1024: -inf
            scales[index] = bits
    return weight


def dequantize_case(qtype, n, k, dtype):
    """sha1 of dequant's output bytes and the statistics of its dequantiser's launch."""
    weight = special_weight(qtype, n, k).to("xpu")
    xpu_host.clear_launch_log()
    out = morvex.dequant(torch.zeros(2, k, dtype=FLOATING[dtype]).to("xpu"), weight, qtype).cpu()
    xpu_host.synchronize()
    return {"digest": hashlib.sha1(out.contiguous().view(torch.uint8).numpy().tobytes()).hexdigest(),
            "statistics": statistics_of("linear_xpu_kernel")}


def forward_dequantize_case(qtype, n, k, dtype):
    """sha1 of forward_new's output bytes for 3 rows (the weight expanded whole, then at::linear) and the
    statistics of its dequantiser's launch."""
    weight = special_weight(qtype, n, k).to("xpu")
    x = (random_input(3, k, "float64", seed=n + k) * 3).to(FLOATING[dtype])
    xpu_host.clear_launch_log()
    out = morvex.forward_new(x.to("xpu"), weight, qtype, 0).cpu()
    xpu_host.synchronize()
    statistics = [entry["statistics"] for entry in xpu_host.launch_log()
                  if entry["file"] == "linear_xpu_kernel" and "dequantize" in entry["function"]][-1]
    return {"digest": hashlib.sha1(out.contiguous().view(torch.uint8).numpy().tobytes()).hexdigest(),
            "statistics": statistics}


def tile_case(qtype, n, k, dtype, hint):
    """sha1 of forward_new's output bytes for 24 rows (beyond the few-row kernels), its weight expanded tile by
    tile, and the statistics of the last tile's dequantiser."""
    weight = special_weight(qtype, n, k).to("xpu")
    x = (random_input(24, k, "float64", seed=n + k) * 3).to(FLOATING[dtype])
    xpu_host.clear_launch_log()
    out = morvex.forward_new(x.to("xpu"), weight, qtype, hint).cpu()
    xpu_host.synchronize()
    statistics = [entry["statistics"] for entry in xpu_host.launch_log()
                  if entry["file"] == "linear_xpu_kernel" and "tile" in entry["function"]][-1]
    return {"digest": hashlib.sha1(out.contiguous().view(torch.uint8).numpy().tobytes()).hexdigest(),
            "statistics": statistics}


@pytest.mark.parametrize("kind", [0, 1], ids=kind_id)
def test_dequantize_loops_match_work_items_bit_for_bit(loops_worker, kind):
    cases = {f"{name} {n}x{k} {dtype}": Call(dequantize_case, qtype, n, k, dtype)
             for name, qtype in DEQUANTIZE_FORMATS.items() for n, k in [(5, 64), (5, 1088), (2, 4096)]
             for dtype in FLOATING}
    cases.update({f"{name} {n}x{k} {dtype} forward": Call(forward_dequantize_case, qtype, n, k, dtype)
                  for name, qtype in FORWARD_DEQUANTIZE_FORMATS.items() for n, k in [(5, 64), (5, 1088), (9, 4096)]
                  for dtype in FLOATING})
    assert_same_results(run_cases(loops_worker(kind, True), cases), run_cases(loops_worker(kind, False), cases),
                        barriers=False)


@pytest.fixture(scope="module")
def tile_worker(gpu_kind_worker):
    """tile_worker(kind, loops) -> a worker of GPU kind `kind` that tiles every weight in tiles of 5 rows."""
    def worker(kind, loops):
        started = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": DEVICE_NAMES[kind], "XPU_HOST_THREADS": "4",
                                   "VEMRA_LLM_XMX_DISABLED": "1", "TILE_THRESHOLD": "1", "TILE_SIZE": "5",
                                   "XPU_HOST_WORK_GROUP_LOOPS": "1" if loops else "0"})
        assert started.startup["imported"], started.startup
        return started
    return worker


@pytest.mark.parametrize("name", sorted(TILE_ROUTES))
def test_tile_dequantize_loops_match_work_items_bit_for_bit(tile_worker, name):
    qtype, kind, hint = TILE_ROUTES[name]
    cases = {f"{name} {n}x{k} {dtype}": Call(tile_case, qtype, n, k, dtype, hint)
             for n, k in [(7, 64), (12, 1088)] for dtype in FLOATING}
    assert_same_results(run_cases(tile_worker(kind, True), cases), run_cases(tile_worker(kind, False), cases),
                        barriers=False)


# The whole-weight dequantisers that more rows than the batch, XMX and few-row paths take reach (float32 and
# float16 input): work-groups of one explicit-SIMD work-item of 8 blocks (4-bit formats and fp6) or 4 (q8_0,
# fp8_e5m2), whose form expands them block by block in lanes. Weights of one work-item, of work-items whose
# blocks run across row ends (three blocks a row) and of an odd number of work-items (17 blocks a row).
WHOLE_WEIGHT_ROWS = 65
WHOLE_WEIGHT_SHAPES = {8: [(8, 64), (8, 192), (24, 1088)], 4: [(4, 64), (4, 192), (12, 1088)]}  # (n, k)
WHOLE_WEIGHT_BLOCKS = {"q4_0": 8, "q4_1": 8, "q8_0": 4, "fp4": 8, "fp8_e5m2": 4, "fp6": 8}


def whole_weight_case(qtype, n, k, dtype):
    """sha1 of forward_new's output bytes for 65 rows over batch_weight (NaN, infinite and signalling-NaN
    scales, subnormal products; fp8_e5m2 NaN and infinite codes) and the statistics of its dequantiser."""
    weight = batch_weight(qtype, n, k).to("xpu")
    x = (random_input(WHOLE_WEIGHT_ROWS, k, "float64", seed=n + k) * 3).to(FLOATING[dtype])
    xpu_host.clear_launch_log()
    out = morvex.forward_new(x.to("xpu"), weight, qtype, 0).cpu()
    xpu_host.synchronize()
    return {"digest": hashlib.sha1(out.contiguous().view(torch.uint8).numpy().tobytes()).hexdigest(),
            "statistics": statistics_of("dequantize")}


@pytest.mark.parametrize("kind", [0, 1, 3, 5], ids=kind_id)
def test_whole_weight_dequantize_loops_match_work_items_bit_for_bit(loops_worker, kind):
    cases = {f"{name} {n}x{k} {dtype}": Call(whole_weight_case, BATCH_FORMATS[name], n, k, dtype)
             for name, blocks in WHOLE_WEIGHT_BLOCKS.items() for n, k in WHOLE_WEIGHT_SHAPES[blocks]
             for dtype in ("float32", "float16")}
    assert_same_results(run_cases(loops_worker(kind, True), cases), run_cases(loops_worker(kind, False), cases),
                        barriers=False)


# ---- fused norms and rotary embedding with position ids ------------------------------------------------------
# Their work-group forms run a row (norms) or a head vector (rotary) as loops; the results must again be the
# work-items' bit for bit. Row 0 of every norm input and the first vectors of every rotary input hold NaN,
# infinity and signed zeros, and one norm row is all zeros (the sign of each zero output follows the order of
# the row's additions); the device maxima give work-groups of 8 to 64 sub-groups.
def digest(*tensors):
    hashed = hashlib.sha1()
    for tensor in tensors:
        tensor = tensor.cpu()
        tensor = torch.where(tensor.isnan(), torch.full_like(tensor, float("nan")), tensor)
        hashed.update(tensor.contiguous().view(torch.uint8).numpy().tobytes())
    return hashed.hexdigest()


def statistics_of(file):
    return [entry["statistics"] for entry in xpu_host.launch_log() if entry["file"] == file][-1]


def special(shape, dtype, seed):
    x = torch.randn(*shape, generator=torch.Generator().manual_seed(seed), dtype=torch.float64) * 3
    flat = x.view(-1)
    flat[1], flat[2], flat[3], flat[4] = float("nan"), float("inf"), -0.0, 0.0
    return x.to(FLOATING[dtype])


def norm_case(norm, dtype, n, affine, offset=0, rows=5):
    x = special((rows, n), dtype, n) + offset
    x[2] = 0.0
    x[2, ::3] = -0.0
    weight = special((n,), dtype, n + 1).to("xpu") if affine else None
    bias = special((n,), dtype, n + 2).to("xpu") if affine else None
    operator = morvex.fused_layer_norm if norm == "layer" else morvex.fused_rms_norm
    xpu_host.clear_launch_log()
    out = operator(x.to("xpu"), (n,), weight, bias, 1e-5)
    assert out.shape == (rows, n), "declined"
    return {"digest": digest(out), "statistics": statistics_of("add_norm_fusion")}


def rotary_case(operator, dtype, head_dim, heads, seq_len, layout):
    query = special((2, seq_len, heads, head_dim), dtype, head_dim).transpose(1, 2)
    if layout == "contiguous":
        query = query.contiguous()
    key = special((2, 1, seq_len, head_dim), dtype, head_dim + 1)
    positions = torch.randint(-3000, 3000, (2, seq_len), generator=torch.Generator().manual_seed(seq_len))
    positions[0, :3] = 2 ** 24 + 1
    positions[1] = 7  # one position throughout: its sines and cosines serve every vector
    angles = positions[:1, :, None].double() * 0.01 * torch.arange(head_dim).double()
    sin_cache, cos_cache = (values.to(FLOATING[dtype])[:, None].to("xpu") for values in (angles.sin(), angles.cos()))
    query, key, positions = query.to("xpu"), key.to("xpu"), positions.to("xpu")
    query_out = torch.empty(query.shape, dtype=query.dtype, device="xpu")
    key_out = torch.empty_like(key)
    xpu_host.clear_launch_log()
    outputs = (query_out, key_out)
    if operator == "q_and_k":
        morvex.apply_rotary_embedding_half_q_and_k(query, key, positions, query_out, key_out, 500000.0)
    elif operator == "q_or_k backward":
        morvex.apply_rotary_embedding_half_q_or_k(query, positions, query_out, True)
        outputs = (query_out,)
    elif operator == "q_or_k in place":
        morvex.apply_rotary_embedding_half_q_or_k(key, positions, key, False)
        outputs = (key,)
    else:
        morvex.apply_rotary_embedding_half_q_and_k_cache_freq(query, key, sin_cache, cos_cache, query_out, key_out)
    return {"digest": digest(*outputs), "statistics": statistics_of("rope_xpu")}


NORM_SIZES = {"float64": [17, 100, 4096], "float32": [17, 100, 1000, 8192], "float16": [17, 1000, 16384],
              "bfloat16": [100, 4096]}
ROTARY_OPERATORS = ["q_and_k", "q_or_k backward", "q_or_k in place", "cache_freq"]
# (head_dim, heads, seq_len): 2-element vectors beyond the 32768 work-groups, so groups take several.
ROTARY_SHAPES = [(2, 5, 3300), (64, 3, 7), (128, 2, 9), (256, 1, 4)]


@pytest.fixture(scope="module")
def maximum_worker(gpu_kind_worker):
    """maximum_worker(maximum, loops) -> a checked-mode worker of that device work-group maximum, with the
    work-group forms or not."""
    def worker(maximum, loops):
        started = gpu_kind_worker({"XPU_HOST_MAX_WORK_GROUP_SIZE": maximum, "XPU_HOST_CHECKED": "1",
                                   "XPU_HOST_THREADS": "4", "XPU_HOST_WORK_GROUP_LOOPS": "1" if loops else "0"})
        assert started.startup["imported"], started.startup
        return started
    return worker


def assert_same_results(with_loops, by_items, barriers, every_group=True):
    """The digests agree; with the forms every work-group ran as loops, by work-items none did, and the
    work-items met barriers (so ran on fibers) in every group, in none, or, with every_group False, in the
    groups that hold rows (a group past the rows of its projection returns first)."""
    for case in with_loops:
        assert with_loops[case]["digest"] == by_items[case]["digest"], case
        loop_launch, item_launch = with_loops[case]["statistics"], by_items[case]["statistics"]
        groups = loop_launch["work_groups"]
        assert groups > 0 and loop_launch["loop_groups"] == groups and loop_launch["fiber_groups"] == 0, case
        assert item_launch["work_groups"] == groups and item_launch["loop_groups"] == 0, case
        if barriers and not every_group:
            assert item_launch["fiber_groups"] > 0 and item_launch["switches"] > 0, case
        else:
            assert (item_launch["fiber_groups"] == groups) == barriers, case


@pytest.mark.parametrize("maximum", ["256", "768", "1024", "2048"])
def test_fused_norm_loops_match_work_items(maximum_worker, maximum):
    # Layer norm's rows also far from zero, where its two passes over the row matter.
    cases = {f"{norm} {dtype} {n} {affine} {offset}": Call(norm_case, norm, dtype, n, affine, offset)
             for norm in ("layer", "rms") for dtype, sizes in NORM_SIZES.items() for n in sizes
             for affine in (False, True) for offset in ((0, 1000) if norm == "layer" else (0,))
             if n * {"float64": 8, "float32": 4}.get(dtype, 2) <= 32 * int(maximum)}
    # RMS norm folds the sums of eight rows together where it sums in float: rows enough that the runs of
    # work-groups a worker takes hold full sets of eight and a rest.
    cases.update({f"rms {dtype} {n} {affine} 300 rows": Call(norm_case, "rms", dtype, n, affine, 0, 300)
                  for dtype in ("float32", "float16", "bfloat16") for n in (100, 1000) for affine in (False, True)})
    with_loops = run_cases(maximum_worker(maximum, True), cases)
    by_items = run_cases(maximum_worker(maximum, False), cases)
    assert_same_results(with_loops, by_items, barriers=True)


def test_rotary_loops_match_work_items(maximum_worker):
    cases = {f"{operator} {dtype} {shape} {layout}":
             Call(rotary_case, operator, dtype, shape[0], shape[1], shape[2], layout)
             for operator in ROTARY_OPERATORS for dtype in FLOATING for shape in ROTARY_SHAPES
             for layout in ("contiguous", "transposed")}
    with_loops = run_cases(maximum_worker("1024", True), cases)
    by_items = run_cases(maximum_worker("1024", False), cases)
    assert_same_results(with_loops, by_items, barriers=False)


# ---- fused QKV projection and fused MLP ----------------------------------------------------------------------
# One token through forward_qkv, forward_qkv_bias, forward_qk (iq2_xxs) and mlp_forward_xpu: their kernels run
# each work-group as loops too. One input row holds every value, so a NaN makes every output NaN: each case runs
# a finite row (values far apart in magnitude, tiny ones) and the same row with a NaN. The MLP's N is odd, so
# its last work-group holds fewer rows.
FUSED_FORMATS = {"q4_0": 2, "fp4": 16, "fp8_e5m2": 19, "fp6": 29, "iq2_xxs": 21}
FUSED_K = {"q4_0": [64, 576, 4160], "fp4": [64, 576, 4160], "fp8_e5m2": [64, 192, 4160], "fp6": [64, 576, 4160],
           "iq2_xxs": [256, 4352]}
# The formats each entry serves on each kind: forward_qk is iq2_xxs's; the MLP has no iq2_xxs kernel on kind 3.
FUSED_ENTRIES = {"forward_qkv": lambda kind: FUSED_FORMATS, "forward_qkv_bias": lambda kind: FUSED_FORMATS,
                 "forward_qk": lambda kind: ["iq2_xxs"],
                 "mlp_forward_xpu": lambda kind: [name for name in FUSED_FORMATS if kind != 3 or name != "iq2_xxs"]}
FUSED_FILES = {"forward_qkv": "linear_xpu_fused_qkv_kernel", "forward_qkv_bias": "linear_xpu_fused_qkv_kernel",
               "forward_qk": "linear_xpu_fused_qkv_kernel", "mlp_forward_xpu": "mlp_xpu_kernel"}


def fused_input(k, dtype, seed, nan):
    x = random_input(1, k, "float64", seed) * 3
    x[0, 4:12] *= 1000.0
    x[0, 12:20] *= 1e-6
    if nan:
        x[0, 1] = float("nan")
    return x.to(FLOATING[dtype])


def fused_case(entry, name, k, dtype, nan):
    """sha1 of the entry's output and cache storages (NaNs as one value) and the statistics of its fused
    kernel's launch: query 256 rows, key and value 128 (head size 64), or an MLP of 13 rows."""
    qtype, seed = FUSED_FORMATS[name], k + len(entry)
    x = fused_input(k, dtype, seed, nan).to("xpu")
    xpu_host.clear_launch_log()
    if entry == "mlp_forward_xpu":
        gate, up = (fmt.random_weight(qtype, 13, k, seed + c).to("xpu") for c in range(2))
        outputs = [morvex.mlp_forward_xpu(x, gate, up, 1, k, 13, 0, qtype)]
    else:
        vtype = fmt.QTYPE["q2_k"] if name == "iq2_xxs" else qtype
        weights = [fmt.random_weight(code, n, k, seed + c).to("xpu")
                   for c, (code, n) in enumerate([(qtype, 256), (qtype, 128), (vtype, 128)])]
        # Caches of 4 positions in storages of 5: the returned views reach one position further.
        storages = [torch.zeros(1, 2, 5, 64, dtype=FLOATING[dtype], device="xpu") for _ in range(2)]
        caches = [storage[:, :, :4] for storage in storages]
        positions = torch.tensor([5], device="xpu")
        if entry == "forward_qkv":
            outputs = morvex.forward_qkv(x, *weights, positions, *caches, qtype, vtype, 1, 64)
        elif entry == "forward_qkv_bias":
            biases = [(random_input(1, n, "float64", seed + 3 + c)[0] / 2).to(FLOATING[dtype]).to("xpu")
                      for c, n in enumerate((256, 128, 128))]
            outputs = morvex.forward_qkv_bias(x, *weights, *biases, positions, *caches, qtype, vtype, 1, 64, 10000.0)
        else:
            outputs = morvex.forward_qk(x, *weights[:2], positions, caches[0], qtype, 1, 64, 10000.0)
        outputs = [outputs[0]] + storages
    xpu_host.synchronize()
    return {"digest": digest(*outputs), "statistics": statistics_of(FUSED_FILES[entry])}


@pytest.mark.parametrize("entry", FUSED_ENTRIES)
@pytest.mark.parametrize("kind", [0, 3, 5], ids=kind_id)
def test_fused_loops_match_work_items(loops_worker, kind, entry):
    cases = {f"{name} {k} {dtype} {'nan' if nan else 'finite'}": Call(fused_case, entry, name, k, dtype, nan)
             for name in FUSED_ENTRIES[entry](kind) for k in FUSED_K[name] for dtype in FLOATING
             for nan in (False, True)}
    with_loops = run_cases(loops_worker(kind, True), cases)
    by_items = run_cases(loops_worker(kind, False), cases)
    assert_same_results(with_loops, by_items, barriers=True, every_group=False)


# ---- launch statistics ------------------------------------------------------------------------------------------

def launch_statistics_case(qtype, rows, dtype):
    """(function, statistics) of every launch of one forward_new call."""
    weight = fmt.random_weight(qtype, 64, 512, seed=rows).to("xpu")
    x = random_input(rows, 512, "float64", seed=rows).to(FLOATING[dtype]).to("xpu")
    xpu_host.clear_launch_log()
    morvex.forward_new(x, weight, qtype, 0)
    xpu_host.synchronize()
    return [(entry["function"], entry["statistics"]) for entry in xpu_host.launch_log()]


@pytest.mark.parametrize("kind", [0, 1, 3, 5], ids=kind_id)
def test_no_launch_of_a_linear_layer_runs_on_fibers(loops_worker, kind):
    # One row, a few and many rows of every format in every input type: the q8_1 quantiser, the one-row,
    # few-row and batch kernels and the dequantisers (whose work-groups of one item included) start no fiber
    # and switch to none.
    # (fp6 serves several rows of float32 and float16 only.)
    cases = {f"{name} m{rows} {dtype}": Call(launch_statistics_case, qtype, rows, dtype)
             for name, qtype in ONE_ROW_FORMATS.items() for rows in (1, 4, 17, 100)
             for dtype in ("float32", "float16", "bfloat16") if not (name == "fp6" and dtype == "bfloat16" and rows > 1)}
    for case, launches in run_cases(loops_worker(kind, True), cases).items():
        assert launches, case
        for function, statistics in launches:
            assert statistics["fibers_started"] == 0 and statistics["switches"] == 0, (case, function, statistics)
