"""The linear kernels' work-group forms: on the host, the GEMV, few-row and batch kernels run each work-group as
loops over its work-items (the row kernels eight at a time) instead of one fiber per work-item. Their results must be
those of the work-items bit for bit, so every case runs twice, in a worker with the forms (the default) and in
one with XPU_HOST_WORK_GROUP_LOOPS=0, where every work-item runs as the kernel's nd_range form on a fiber; the
launch statistics show which way each ran.

The inputs hold NaN, infinities, values that overflow fp16 and tiny ones (NaN results compare as one value:
which of two NaNs an operation returns follows the order the compiler gave its operands); K covers lanes with
and without a last partial step (the lanes of a row's remainder of chunks); N is odd, so the last work-group
holds fewer rows. The batch kernels take whole work-groups and steps only: their N is an odd number of
work-groups and K an odd number of 256-value steps.
"""
import pytest

from linear_cases import DEVICE_NAMES, DTYPES, kind_id, run_cases

# The formats whose one-row kernels have work-group forms (every format's), and those whose few-row kernels
# have.
ONE_ROW_FORMATS = {"q4_0": 2, "q4_1": 3, "q5_0": 6, "q5_1": 7, "q8_0": 8, "nf4": 10, "nf3": 11, "fp8_e4m3": 15,
                   "fp4": 16, "fp8_e5m2": 19, "fp6": 29, "iq2_xxs": 21, "q2_k": 23, "iq1_s": 24, "q6_k": 26,
                   "q4_k": 27, "q5_k": 28}
FEW_ROW_FORMATS = {"q4_0": 2, "q4_1": 3, "q8_0": 8, "nf4": 10, "fp4": 16, "fp8_e5m2": 19}
BLOCK_ELEMENTS = {name: 256 if qtype in (21, 23, 24, 26, 27, 28) else 64 for name, qtype in ONE_ROW_FORMATS.items()}
SHAPES = {64: [(3, 64), (11, 576), (5, 1088), (7, 4096)], 256: [(3, 256), (5, 2304), (7, 4096)]}  # (n, k)
# One row on every kind; the few-row kernels run on kinds 3 and 5 (kind 0 sends few rows elsewhere).
ROWS = {0: [1], 3: [1, 3, 4], 5: [1, 2]}

SETUP = '''
import hashlib


def special_input(m, k, dtype, seed):
    x = random_input(m, k, "float64", seed) * 3
    x[0, 1] = float("nan")
    x[-1, 2] = float("inf")
    x[-1, 3] = -float("inf")
    x[0, 4:12] *= 70000.0
    x[-1, 12:20] *= 1e-6
    return x.to(DTYPES[dtype])


def row_kernel_case(qtype, m, n, k, dtype):
    """sha1 of forward_new's output bytes and the statistics of its last linear-kernel launch (the GEMV or
    few-row kernel, after the q8_1 quantiser of the formats that take q8_1 records). Which NaN an operation on
    two NaNs returns is the order the compiler gave its operands, so NaNs count as one value."""
    weight = fmt.random_weight(qtype, n, k, seed=n + k)
    x = special_input(m, k, dtype, seed=m + n + k)
    xpu_host.clear_launch_log()
    out = morvex.forward_new(x.to("xpu"), weight.to("xpu"), qtype, 0).cpu()
    xpu_host.synchronize()
    out = torch.where(out.isnan(), torch.full_like(out, float("nan")), out)
    statistics = [entry["statistics"] for entry in xpu_host.launch_log() if entry["file"] == "linear_xpu_kernel"][-1]
    return {"digest": hashlib.sha1(out.contiguous().view(torch.uint8).numpy().tobytes()).hexdigest(),
            "statistics": statistics}


def batch_kernel_case(qtype, m, n, k, dtype, kind):
    """sha1 of batch_forward's output bytes (NaNs as one value) and its launch's record: statistics, work-group
    size and local memory."""
    weight = fmt.random_weight(qtype, n, k, seed=n + k)
    # A NaN in row 0 makes the whole row NaN: one and two rows run without the special values.
    if m >= 3:
        x = special_input(m, k, dtype, seed=m + n + k)
    else:
        x = (random_input(m, k, "float64", seed=m + n + k) * 3).to(DTYPES[dtype])
    xpu_host.clear_launch_log()
    out = morvex.batch_forward(x.to("xpu"), weight.to("xpu"), m, k, n, qtype, kind).cpu()
    xpu_host.synchronize()
    out = torch.where(out.isnan(), torch.full_like(out, float("nan")), out)
    (launch,) = [entry for entry in xpu_host.launch_log() if entry["name"] == "batch forward kernel"]
    return {"digest": hashlib.sha1(out.contiguous().view(torch.uint8).numpy().tobytes()).hexdigest(),
            "statistics": launch["statistics"], "local_range": launch["local_range"][0],
            "local_memory_bytes": launch["local_memory_bytes"]}
'''


@pytest.fixture(scope="module")
def loops_worker(gpu_kind_worker):
    """loops_worker(kind, loops) -> a worker presenting GPU kind `kind`, with the work-group forms or not."""
    def worker(kind, loops):
        started = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": DEVICE_NAMES[kind], "XPU_HOST_THREADS": "4",
                                   "VEMRA_LLM_XMX_DISABLED": "1", "XPU_HOST_WORK_GROUP_LOOPS": "1" if loops else "0"})
        assert started.startup["imported"], started.startup
        return started
    return worker


@pytest.mark.parametrize("kind", sorted(ROWS), ids=kind_id)
def test_loops_match_work_items_bit_for_bit(loops_worker, kind):
    cases = {f"{name} m{m} {n}x{k} {dtype}":
             f"result = row_kernel_case({qtype}, {m}, {n}, {k}, {dtype!r})"
             for m in ROWS[kind] for name, qtype in (ONE_ROW_FORMATS if m == 1 else FEW_ROW_FORMATS).items()
             for n, k in SHAPES[BLOCK_ELEMENTS[name]] for dtype in DTYPES}
    with_loops = run_cases(loops_worker(kind, True), cases, SETUP)
    by_items = run_cases(loops_worker(kind, False), cases, SETUP)
    for case in cases:
        assert with_loops[case]["digest"] == by_items[case]["digest"], case
        loop_launch, item_launch = with_loops[case]["statistics"], by_items[case]["statistics"]
        groups = loop_launch["work_groups"]
        assert groups > 0 and loop_launch == {"work_groups": groups, "loop_groups": groups, "fiber_groups": 0,
                                              "fibers_started": 0, "switches": 0}, case
        # Every lane reaches the reduction's barriers or sub-group functions, so each work-item ran on a fiber.
        assert item_launch["work_groups"] == groups and item_launch["loop_groups"] == 0, case
        assert item_launch["fiber_groups"] == groups and item_launch["switches"] > 0, case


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


@pytest.mark.parametrize("kind", [0, 4], ids=kind_id)
def test_batch_loops_match_work_items_bit_for_bit(loops_worker, kind):
    cases = {f"{name} m{m} {3 * batch_group_size(name, kind, m)}x{k} {dtype}":
             f"result = batch_kernel_case({qtype}, {m}, {3 * batch_group_size(name, kind, m)}, {k}, {dtype!r}, {kind})"
             for name, qtype in BATCH_FORMATS.items() for m in BATCH_ROWS for k in BATCH_K
             for dtype in ("float32", "float16")}
    with_loops = run_cases(loops_worker(0, True), cases, SETUP)
    by_items = run_cases(loops_worker(0, False), cases, SETUP)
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
