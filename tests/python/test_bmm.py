"""`bmm`: batched float32 products written into the caller's C, against float64 products, in checked mode (the
guard bytes around every XPU allocation show that nothing beyond C is written, also when the runtime rounds
the batch extent of the launch up); its one unrecorded launch; and its refusals, in order, with C untouched."""

import pytest
import torch

import morvex
import xpu_host
from linear_cases import printed_by
from plugins.gpu_kind_worker import Call

FLOAT32_ROUNDING = 2.0 ** -24


def bmm_launches():
    return [(e["global_range"], e["local_range"], e["name"], e["recorded"], e["waited"], e["device"])
            for e in xpu_host.launch_log() if e["file"] == "bmm_xpu_kernel"]


def random(*shape, seed):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed))


def product(a, b, c=None):
    """bmm of CPU tensors on XPU copies into a NaN-filled C (or `c`): (the returned tensor on the CPU, whether
    it is C itself, the launches)."""
    a_xpu, b_xpu = a.to("xpu"), b.to("xpu")
    c_xpu = torch.full((a.shape[0], a.shape[1], b.shape[2]), float("nan"), device="xpu") if c is None else c
    xpu_host.clear_launch_log()
    result = morvex.bmm(a_xpu, b_xpu, c_xpu)
    same = result.data_ptr() == c_xpu.data_ptr() and result.shape == c_xpu.shape
    return result.cpu(), same, bmm_launches()


def excess(result, a, b):
    """Largest |C − A·B| over k float32 roundings of Σ|a·b| (at most 1 passes; NaN fails)."""
    reference = a.double() @ b.double()
    bound = a.double().abs() @ b.double().abs()
    tolerance = (a.shape[2] + 2) * FLOAT32_ROUNDING * bound + 1e-30
    return ((result.double() - reference).abs() / tolerance).nan_to_num(nan=float("inf")).max().item()


SHAPES = [
    ((32, 1, 128), (32, 128, 512)),  # one query against 512 cached keys
    ((32, 1, 512), (32, 512, 128)),  # its attention weights against 512 cached values
    ((4, 16, 128), (4, 128, 64)),
    ((3, 7, 5), (3, 5, 11)),
    ((2, 3, 1), (2, 1, 4)),  # k = 1: single products
]


@pytest.mark.parametrize("a_shape, b_shape", SHAPES, ids=lambda s: "x".join(map(str, s)))
def test_products_match_float64(a_shape, b_shape):
    a, b = random(*a_shape, seed=1), random(*b_shape, seed=2)
    result, same, launches = product(a, b)
    assert same
    assert excess(result, a, b) <= 1.0
    batch, m, n = a_shape[0], a_shape[1], b_shape[2]
    assert launches == [([batch, m, n], [1, 1, 1], None, False, False, 0)]


def test_k_of_one_is_the_single_product():
    a, b = random(2, 3, 1, seed=3), random(2, 1, 4, seed=4)
    result, _, _ = product(a, b)
    assert torch.equal(result, a * b)


def test_no_inner_terms_give_positive_zeros():
    result, _, _ = product(torch.zeros(2, 3, 0), torch.zeros(2, 0, 4))
    assert torch.equal(result, torch.zeros(2, 3, 4)) and not result.signbit().any()


def test_small_integer_sums_are_exact():
    result, _, _ = product(torch.ones(3, 4, 5), torch.full((3, 5, 6), 2.0))
    assert torch.equal(result, torch.full((3, 4, 6), 10.0))


@pytest.mark.parametrize("a_shape, b_shape", [((0, 3, 4), (0, 4, 5)), ((2, 0, 4), (2, 4, 5)), ((2, 3, 4), (2, 4, 0))])
def test_empty_products_launch_nothing_that_writes(a_shape, b_shape):
    result, same, launches = product(torch.ones(*a_shape), torch.ones(*b_shape))
    assert same and result.shape == (a_shape[0], a_shape[1], b_shape[2])
    assert launches == [([a_shape[0], a_shape[1], b_shape[2]], [1, 1, 1], None, False, False, 0)]


def test_each_batch_reads_its_own_matrices():
    a, b = random(3, 4, 6, seed=5), random(3, 6, 5, seed=6)
    before, _, _ = product(a, b)
    a[1], b[1] = random(4, 6, seed=7), random(6, 5, seed=8)
    after, _, _ = product(a, b)
    assert torch.equal(after[0], before[0]) and torch.equal(after[2], before[2])
    assert not torch.equal(after[1], before[1])


# Batch extents and the extents they launch with: at least 1024 and not a multiple of 16 rounds up to a
# multiple of 32.
ROUNDING = [(1000, 1000), (1023, 1023), (1024, 1024), (1040, 1040), (1048, 1056), (1025, 1056), (2000, 2000)]


@pytest.mark.parametrize("batch, launched", ROUNDING)
def test_rounded_batch_extents_write_every_element_and_nothing_beyond(batch, launched):
    a, b = random(batch, 1, 3, seed=batch), random(batch, 3, 1, seed=batch + 1)
    result, same, launches = product(a, b)
    xpu_host.synchronize()  # the guard bytes around C are intact
    assert same and excess(result, a, b) <= 1.0
    assert launches == [([launched, 1, 1], [1, 1, 1], None, False, False, 0)]


def rounded_launch():
    """bmm over 1025 batches: what it printed on standard output, the global ranges of its launches, whether
    it wrote every element of C."""
    a = torch.ones(1025, 1, 2, device="xpu")
    b = torch.ones(1025, 2, 1, device="xpu")
    c = torch.zeros(1025, 1, 1, device="xpu")
    xpu_host.clear_launch_log()
    printed = printed_by(lambda: morvex.bmm(a, b, c))
    xpu_host.synchronize()
    return {"printed": printed, "ranges": [e["global_range"] for e in xpu_host.launch_log()
                                           if e["file"] == "bmm_xpu_kernel"],
            "written": bool((c.cpu() == 2).all())}


@pytest.mark.parametrize("settings, printed, launched", [
    ({"XPU_HOST_RANGE_ROUNDING_TRACE": "1"}, "parallel_for range adjusted from 1025 to 1056\n", 1056),
    ({"XPU_HOST_RANGE_ROUNDING": "0", "XPU_HOST_RANGE_ROUNDING_TRACE": "1"}, "", 1025),
], ids=["trace", "rounding off"])
def test_rounding_settings(gpu_kind_worker, settings, printed, launched):
    worker = gpu_kind_worker({**settings, "XPU_HOST_CHECKED": "1"})
    assert worker.startup["imported"], worker.startup
    outcome = worker.run({"case": Call(rounded_launch)})["case"]
    assert outcome == {"result": {"printed": printed, "ranges": [[launched, 1, 1]], "written": True}}


def on_device_1():
    """bmm of tensors on device 1: the devices of its launches, whether it wrote every element of C."""
    a = torch.full((2, 3, 4), 0.5, device="xpu:1")
    b = torch.full((2, 4, 5), 2.0, device="xpu:1")
    c = torch.zeros(2, 3, 5, device="xpu:1")
    xpu_host.clear_launch_log()
    morvex.bmm(a, b, c)
    launches = [e["device"] for e in xpu_host.launch_log() if e["file"] == "bmm_xpu_kernel"]
    xpu_host.synchronize()
    return [launches, bool((c.cpu() == 4).all())]


def test_tensors_on_device_1_launch_on_device_1(gpu_kind_worker):
    worker = gpu_kind_worker({"XPU_HOST_DEVICE_COUNT": "2", "XPU_HOST_CHECKED": "1"})
    assert worker.startup["imported"], worker.startup
    outcome = worker.run({"case": Call(on_device_1)})["case"]
    assert outcome == {"result": [[1], True]}


def special_operands(shape, seed):
    """A [b, m, k] and B [b, k, n] of normal values with infinities, NaNs, signed zeros and values whose
    products overflow in a few places."""
    batch, m, k, n = shape
    a, b = random(batch, m, k, seed=seed), random(batch, k, n, seed=seed + 1)
    a.view(-1)[::37] = float("inf")
    a.view(-1)[5::53] = -0.0
    b.view(-1)[3::41] = 1e30
    b.view(-1)[7::97] = float("nan")
    b.view(-1)[11::61] = -float("inf")
    return a, b


def sequential_sums(a, b):
    """Each element of A·B as a float32 sum from 0 with the products added in ascending l, every product and
    every sum rounded."""
    total = torch.zeros(a.shape[0], a.shape[1], b.shape[2])
    for l in range(a.shape[2]):
        total = total + a[:, :, l:l + 1] * b[:, l:l + 1, :]
    return total


def special_product(shape, seed):
    a, b = special_operands(shape, seed)
    c = torch.empty(shape[0], shape[1], shape[3], device="xpu")
    return morvex.bmm(a.to("xpu"), b.to("xpu"), c).cpu().flatten().tolist()


# (batch, m, k, n): rows in blocks of four and single ones, columns in register tiles and a tail, and on four
# workers runs of work-items that start and end inside rows of C.
SEQUENTIAL_SHAPES = [(3, 7, 33, 53), (2, 5, 16, 61), (1, 5, 300, 700), (2, 1, 64, 4099), (4, 9, 1, 17)]


@pytest.mark.parametrize("shape", SEQUENTIAL_SHAPES, ids=lambda s: "x".join(map(str, s)))
@pytest.mark.parametrize("settings", [{}, {"XPU_HOST_WORK_GROUP_LOOPS": "0"}], ids=["runs", "work-items"])
def test_sums_are_the_sequential_float32_sums(gpu_kind_worker, settings, shape):
    worker = gpu_kind_worker({**settings, "XPU_HOST_THREADS": "4", "XPU_HOST_CHECKED": "1"})
    outcome = worker.run({"case": Call(special_product, list(shape), 3)})["case"]
    result = torch.tensor(outcome["result"], dtype=torch.float32).view(shape[0], shape[1], shape[3])
    expected = sequential_sums(*special_operands(shape, 3))
    torch.testing.assert_close(result, expected, rtol=0, atol=0, equal_nan=True)
    numbers = ~expected.isnan()
    assert torch.equal(result.signbit()[numbers], expected.signbit()[numbers])


def xpu(*shape, dtype=torch.float32):
    return torch.zeros(*shape, dtype=dtype, device="xpu")


def overlapping_b_and_c():
    """B [1, 4, 4] and C [1, 2, 4] sharing their last 8 floats."""
    storage = torch.zeros(20, device="xpu")
    return storage[:16].view(1, 4, 4), storage[8:16].view(1, 2, 4)


RANGE_TEXT = ("Provided range is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to disable range "
              "check.")
OVERLAP_TEXT = ("unsupported operation: some elements of the input tensor and the written-to tensor refer to a "
                "single memory location.")
SELF_OVERLAP_A = xpu(2, 3, 3)
B_AND_C = overlapping_b_and_c()

# (case, A, B, C, message the error's first line starts with). The checks run in this order: ranks, sizes,
# A's and B's element types, C's element type, C's shape, overlaps; the range comes last, at the launch.
REFUSALS = [
    ("rank before sizes", xpu(3, 4), xpu(2, 5, 5), xpu(2, 3, 5), "Input tensors must have 3 dimensions"),
    ("B of rank 4", xpu(2, 3, 4), xpu(2, 4, 5, 1), xpu(2, 3, 5), "Input tensors must have 3 dimensions"),
    ("batch sizes differ", xpu(2, 3, 4), xpu(3, 4, 5), xpu(2, 3, 5),
     "Input tensors dimensions do not match for batch multiplication"),
    ("inner sizes differ", xpu(2, 3, 4), xpu(2, 5, 6), xpu(2, 3, 6),
     "Input tensors dimensions do not match for batch multiplication"),
    ("float64 A", xpu(2, 3, 4, dtype=torch.float64), xpu(2, 4, 5), xpu(2, 3, 5, dtype=torch.float16),
     "expected scalar type Float but found Double"),
    ("float16 C", xpu(2, 3, 4), xpu(2, 4, 5), xpu(2, 3, 5, dtype=torch.float16),
     "expected scalar type Float but found Half"),
    ("C of another shape", xpu(2, 3, 4), xpu(2, 4, 5), xpu(2, 5, 3),
     "bmm: C must have the shape [b, m, n] = [2, 3, 5] of the product of A [2, 3, 4] and B [2, 4, 5], got "
     "[2, 5, 3]"),
    ("C holding fewer elements", xpu(2, 3, 4), xpu(2, 4, 5), xpu(1, 3, 5),
     "bmm: C must have the shape [b, m, n] = [2, 3, 5]"),
    ("C is A", SELF_OVERLAP_A, xpu(2, 3, 3), SELF_OVERLAP_A, OVERLAP_TEXT),
    ("C overlaps B", xpu(1, 2, 4), B_AND_C[0], B_AND_C[1], OVERLAP_TEXT),
    ("range beyond 32-bit ids", xpu(65536, 65536, 0), xpu(65536, 0, 0), xpu(65536, 65536, 0), RANGE_TEXT),
]


@pytest.mark.parametrize("a, b, c, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals_leave_c_untouched(a, b, c, message):
    c.fill_(7.0)
    before = c.cpu()
    xpu_host.clear_launch_log()
    with pytest.raises(RuntimeError) as error:
        morvex.bmm(a, b, c)
    assert str(error.value).startswith(message), str(error.value)
    assert bmm_launches() == []
    assert torch.equal(c.cpu(), before)
