"""fused_layer_norm, fused_rms_norm and rms_norm against the float64 references of oracle.norms (eps rounded as
the kernels receive it), with the fused norms' declined calls and launch geometry."""
import numpy as np
import pytest
import torch

import morvex
import xpu_host
from element_types import FLOATING as DTYPES
from oracle import norms
from oracle.rounding import round_to
from plugins.gpu_kind_worker import Call

XPU = torch.device("xpu")
FUSED = {"layer": (morvex.fused_layer_norm, norms.layer_norm), "rms": (morvex.fused_rms_norm, norms.rms_norm)}
# The one rounding of the result to its type, relative to the result.
RESULT_ROUNDING = {torch.float64: 2.0 ** -50, torch.float32: 2.0 ** -23, torch.float16: 2.0 ** -11,
                   torch.bfloat16: 2.0 ** -8}
# The statistics and the scale of a row, gathered in float (double for float64) over rows of up to 16384.
ACCUMULATION = {torch.float64: 2.0 ** -44, torch.float32: 2.0 ** -16, torch.float16: 2.0 ** -16,
                torch.bfloat16: 2.0 ** -16}


def declined(result):
    return result.shape == (0,) and result.dtype == torch.float32 and result.device.type == "cpu"


def assert_normalised(result, expected, normalised, weight, bias, dtype):
    """`result` is `expected` up to the float accumulation (relative to |z·w| + |b|) and the final rounding."""
    assert result.dtype == dtype
    got = result.double().cpu().numpy()
    scale = np.abs(normalised) * (1 if weight is None else np.abs(weight)) + (0 if bias is None else np.abs(bias))
    tolerance = ACCUMULATION[dtype] * (scale + 1) + RESULT_ROUNDING[dtype] * np.abs(expected)
    assert np.all(np.abs(got - expected) <= tolerance), np.max(np.abs(got - expected) - tolerance)


def fused_case(norm, dtype, n, rows=3, with_weight=True, with_bias=True, eps=1e-5, seed=0):
    generator = torch.Generator().manual_seed(seed)
    x = (torch.randn(rows, n, generator=generator) * 2 + 0.5).to(dtype)
    weight = torch.randn(n, generator=generator).to(dtype) if with_weight else None
    bias = torch.randn(n, generator=generator).to(dtype) if with_bias else None
    operator, reference = FUSED[norm]
    result = operator(x.to(XPU), (n,), None if weight is None else weight.to(XPU),
                      None if bias is None else bias.to(XPU), eps)
    used_eps = norms.kernel_eps(eps)
    numpy_of = (lambda t: None if t is None else t.double().numpy())
    expected = reference(x.double().numpy(), used_eps, numpy_of(weight), numpy_of(bias))
    normalised = reference(x.double().numpy(), used_eps)
    return result, expected, normalised, numpy_of(weight), numpy_of(bias)


@pytest.mark.parametrize("n", [17, 100, 4096])
@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES.keys())
@pytest.mark.parametrize("affine", ["none", "weight", "bias", "both"])
@pytest.mark.parametrize("norm", FUSED)
def test_fused_norms(norm, affine, dtype, n):
    result, expected, normalised, weight, bias = fused_case(
        norm, dtype, n, with_weight=affine in ("weight", "both"), with_bias=affine in ("bias", "both"))
    assert result.shape == (3, n) and result.device.type == "xpu"
    assert_normalised(result, expected, normalised, weight, bias, dtype)


def served(dtype, n, max_wg=1024):
    """Whether the fused norms serve rows of n (one work-group of max_wg items, 32 bytes an item)."""
    per_vector = 16 // torch.empty(0, dtype=dtype).element_size()
    if n > 2 * per_vector * max_wg:
        return False
    vec = per_vector
    while (vec // 2) * max_wg >= n:
        vec //= 2
    work_group = max_wg
    while (work_group // 2) * vec >= n:
        work_group //= 2
    return n % vec == 0 and work_group >= 32


BOUNDARIES = [16, 17, 1024, 1025, 4096, 4097, 8192, 8193, 16384, 16385]


@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES.keys())
@pytest.mark.parametrize("norm", FUSED)
def test_declines_rows_the_kernel_cannot_hold(norm, dtype):
    for n in BOUNDARIES:
        result, expected, normalised, weight, bias = fused_case(norm, dtype, n, rows=2, with_bias=False)
        if served(dtype, n):
            assert_normalised(result, expected, normalised, weight, bias, dtype)
        else:
            assert declined(result), (n, result.shape)
    expectations = {n: served(dtype, n) for n in BOUNDARIES}
    assert not expectations[16] and expectations[17] and expectations[1024] and not expectations[1025]
    assert expectations[4096] and not expectations[4097] and not expectations[8193] and not expectations[16385]


@pytest.mark.parametrize("norm", FUSED)
def test_declines_misaligned_rows_and_serves_misaligned_weights_and_biases(norm):
    operator = FUSED[norm][0]
    storage = torch.randn(2 * 4096 + 8, dtype=torch.float16, device=XPU)
    aligned = storage[8:].view(2, 4096)
    assert not declined(operator(aligned, (4096,), None, None, 1e-5))
    assert declined(operator(storage[1:1 + 2 * 4096].view(2, 4096), (4096,), None, None, 1e-5))
    # Rows of 1024 move one element at a time: any alignment serves.
    assert not declined(operator(storage[1:1 + 2 * 1024].view(2, 1024), (1024,), storage[5:1029], None, 1e-5))


# A weight or bias starting off the vector boundary (a view into a larger buffer) gives what its aligned copy gives.
@pytest.mark.parametrize("norm", FUSED)
@pytest.mark.parametrize("dtype, n", [(torch.float32, 8192), (torch.float16, 4096), (torch.bfloat16, 8192)])
def test_weights_and_biases_off_the_vector_boundary(norm, dtype, n):
    operator = FUSED[norm][0]
    x = torch.randn(3, n, dtype=dtype, device=XPU)
    buffer = torch.randn(2 * n + 8, dtype=dtype, device=XPU)
    weight, bias = buffer[1:1 + n], buffer[n + 3:2 * n + 3]
    for args in ((weight, None), (None, bias), (weight, bias)):
        copies = [None if t is None else t.clone() for t in args]
        result = operator(x, (n,), *args, 1e-5)
        assert not declined(result)
        assert torch.equal(result.cpu(), operator(x, (n,), *copies, 1e-5).cpu())


@pytest.mark.parametrize("norm", FUSED)
def test_rows_of_the_trailing_dimensions(norm):
    operator, reference = FUSED[norm]
    x = torch.randn(4, 3, 8)
    result = operator(x.to(XPU), (5, 7), None, None, 1e-6)  # only the length of the shape counts
    expected = reference(x.double().reshape(4, 24).numpy(), norms.kernel_eps(1e-6))
    assert result.shape == (4, 3, 8)
    np.testing.assert_allclose(result.cpu().double().reshape(4, 24).numpy(), expected, atol=1e-5)
    assert declined(operator(x.to(XPU), (), None, None, 1e-6))  # rows of one element
    wide = torch.randn(64, 40)
    through_copy = operator(wide.to(XPU).t(), (64,), None, None, 1e-6)
    assert through_copy.is_contiguous() and through_copy.shape == (40, 64)
    np.testing.assert_allclose(through_copy.cpu().double().numpy(),
                               reference(wide.t().double().numpy(), norms.kernel_eps(1e-6)),
                               atol=1e-5)


@pytest.mark.parametrize("norm", FUSED)
def test_empty_inputs_and_element_types(norm):
    operator = FUSED[norm][0]
    empty = operator(torch.zeros(0, 4096, dtype=torch.int32, device=XPU), (4096,), None, None, 1e-5)
    assert empty.shape == (0, 4096) and empty.dtype == torch.int32 and empty.device.type == "xpu"
    with pytest.raises(RuntimeError) as raised:
        operator(torch.zeros(2, 64, dtype=torch.int32, device=XPU), (64,), None, None, 1e-5)
    assert str(raised.value).splitlines()[0] == "\"LayerNormKernelImpl\" not implemented for 'Int'"


# eps is the float32 nearest the float given, for every element type: 1e-8 is 9.99999993922529e-09 (in half it
# would be 0), 1e-5 9.999999747378752e-06.
@pytest.mark.parametrize("eps, used", [(1e-8, 9.99999993922529e-09), (1e-5, 9.999999747378752e-06)])
@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES.keys())
@pytest.mark.parametrize("norm", FUSED)
def test_eps_as_the_kernel_receives_it(norm, eps, dtype, used):
    """Rows of ±2^-13 (mean square 2^-26, about 1.5e-8), where eps decides the scale."""
    assert norms.kernel_eps(eps) == used
    x = torch.full((2, 64), 2.0 ** -13, dtype=dtype)
    x[:, 1::2] *= -1
    result = FUSED[norm][0](x.to(XPU), (64,), None, None, eps).cpu().double()
    expected = 2.0 ** -13 / np.sqrt(2.0 ** -26 + used)
    np.testing.assert_allclose(result[:, 0].numpy(), expected, rtol=RESULT_ROUNDING[dtype] * 2 + 1e-6)


# Rows where eps is all there is or most of it, in 16-bit types: a row of zeros and a constant row with a
# BERT-style eps of 1e-12 are 0 (the bias, where given), not NaN; a row whose variance is near eps is normalised
# with it.
def near_eps_row(dtype):
    x = torch.full((1, 64), 2.0 ** -14, dtype=dtype)
    x[:, 1::2] = -2.0 ** -14
    x[:, 0] = 2.0 ** -12
    return x


EPS_ROWS = {
    "zeros, eps 1e-12": (lambda dtype: torch.zeros(2, 64, dtype=dtype), 1e-12),
    "constant, eps 1e-12": (lambda dtype: torch.full((2, 64), 0.75, dtype=dtype), 1e-12),
    "variance near eps 1e-8": (near_eps_row, 1e-8),
    "variance near eps 1e-6": (lambda dtype: near_eps_row(dtype) * 8, 1e-6),
}


@pytest.mark.parametrize("row", EPS_ROWS)
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16], ids=["float16", "bfloat16"])
@pytest.mark.parametrize("affine", [False, True], ids=["plain", "affine"])
@pytest.mark.parametrize("norm", FUSED)
def test_a_small_eps_is_not_rounded_to_the_element_type(norm, affine, dtype, row):
    make, eps = EPS_ROWS[row]
    x = make(dtype)
    generator = torch.Generator().manual_seed(7)
    weight, bias = ((torch.randn(64, generator=generator).to(dtype) for _ in range(2)) if affine else (None, None))
    operator, reference = FUSED[norm]
    result = operator(x.to(XPU), (64,), None if weight is None else weight.to(XPU),
                      None if bias is None else bias.to(XPU), eps).cpu().double().numpy()
    numpy_of = (lambda t: None if t is None else t.double().numpy())
    expected = reference(x.double().numpy(), norms.kernel_eps(eps), numpy_of(weight), numpy_of(bias))
    normalised = np.abs(reference(x.double().numpy(), norms.kernel_eps(eps)))
    assert np.isfinite(result).all()
    scale = normalised * (1 if weight is None else np.abs(numpy_of(weight))) + (0 if bias is None else
                                                                               np.abs(numpy_of(bias)))
    tolerance = ACCUMULATION[dtype] * (scale + 1) + RESULT_ROUNDING[dtype] * np.abs(expected)
    assert np.all(np.abs(result - expected) <= tolerance), np.max(np.abs(result - expected) - tolerance)


def test_constant_rows_give_the_bias():
    x = torch.full((2, 300), 3.25)
    bias = torch.randn(300)
    result = morvex.fused_layer_norm(x.to(XPU), (300,), torch.randn(300).to(XPU), bias.to(XPU), 1e-5)
    np.testing.assert_allclose(result.cpu().numpy(), bias.expand(2, 300).numpy(), atol=1e-6)


# ---- fused_layer_norm: rows far from zero, rows holding inf or NaN -------------------------------------------
# The variance is taken around the row's mean, so an offset costs no digits: against the float64 reference a
# float32 row errs no more than twice as much as torch's float32 layer_norm of the same row (plus 1e-6), and a
# float16 result lies within one unit in its last place. A row holding inf or NaN is NaN throughout, as torch's.
FAR_FROM_ZERO = [0, 100, 1000, 3000]


def offset_rows(n, mean, dtype, affine):
    """Rows of randn + mean, with random weight and bias or none: (x, weight, bias, reference, result)."""
    generator = torch.Generator().manual_seed(n + mean)
    x = (torch.randn(8, n, generator=generator) + mean).to(dtype)
    weight, bias = (torch.randn(n, generator=generator).to(dtype) if affine else None for _ in range(2))
    numpy_of = (lambda t: None if t is None else t.double().numpy())
    expected = norms.layer_norm(x.double().numpy(), norms.kernel_eps(1e-5), numpy_of(weight), numpy_of(bias))
    result = morvex.fused_layer_norm(x.to(XPU), (n,), None if weight is None else weight.to(XPU),
                                     None if bias is None else bias.to(XPU), 1e-5).cpu()
    assert result.shape == x.shape, "declined"
    return x, weight, bias, expected, result.double().numpy()


@pytest.mark.parametrize("n", [100, 1000, 4096])
@pytest.mark.parametrize("mean", FAR_FROM_ZERO)
def test_layer_norm_float32_rows_far_from_zero(mean, n):
    x, weight, bias, expected, result = offset_rows(n, mean, torch.float32, affine=True)
    torch_error = np.abs(torch.nn.functional.layer_norm(x, (n,), weight, bias, 1e-5).double().numpy() - expected)
    assert np.abs(result - expected).max() <= 2 * torch_error.max() + 1e-6


def float16_ulp(values):
    """The spacing of float16 numbers at each |value| (that of the subnormals below 2^-14)."""
    exponents = np.floor(np.log2(np.maximum(np.abs(values), 2.0 ** -14)))
    return 2.0 ** (exponents - 10)


# Without weight and bias: their sum z·w + b can cancel to below the float accumulation's rounding.
@pytest.mark.parametrize("n", [100, 4096])
@pytest.mark.parametrize("mean", FAR_FROM_ZERO)
def test_layer_norm_float16_rows_far_from_zero(mean, n):
    _, _, _, expected, result = offset_rows(n, mean, torch.float16, affine=False)
    assert np.all(np.abs(result - expected) <= float16_ulp(expected))


@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES.keys())
@pytest.mark.parametrize("n", [64, 4096])
def test_layer_norm_rows_holding_inf_or_nan(n, dtype):
    """Rows 0 to 3 hold inf, -inf, NaN, and inf with -inf; row 4 is finite."""
    x = torch.randn(5, n, generator=torch.Generator().manual_seed(n)).to(dtype)
    x[0, 5], x[1, n - 1], x[2, 3] = float("inf"), -float("inf"), float("nan")
    x[3, 0], x[3, 9] = float("inf"), -float("inf")
    result = morvex.fused_layer_norm(x.to(XPU), (n,), torch.ones(n, dtype=dtype).to(XPU),
                                     torch.zeros(n, dtype=dtype).to(XPU), 1e-5).cpu()
    assert result[:4].isnan().all() and result[4].isfinite().all()


# ---- fused_layer_norm: rows whose squared deviations overflow ------------------------------------------------
# Σ(x - mean)² beyond the range of the sums (float; double for float64 rows) leaves the variance unknown: every
# element of such a row is NaN, where rstd 0 made the row zeros. torch's layer_norm gives NaN where a square
# itself overflows, and zeros where only their sum does. The call's other rows keep their bits (they equal the
# call over them alone) and their values, the largest among them just below the overflow. float16 rows cannot
# overflow: their largest squares sum to about 7e13 in rows of 16384.
# (case, dtype, n, magnitude whose square overflows, magnitude whose squares only sum beyond the range, magnitude
# of the largest row kept)
OVERFLOWING_ROWS = [
    ("float32 rows of 256", "float32", 256, 1e20, 1.5e18, 1e18),  # ±1e20 gave zeros
    ("float32 rows of 4096", "float32", 4096, 1e20, 1e19, 1e17),
    ("bfloat16 rows of 256", "bfloat16", 256, 1e20, 1.5e18, 1e18),
    ("bfloat16 rows of 8192", "bfloat16", 8192, 1e20, 1e19, 1e17),
    ("float64 rows of 100", "float64", 100, 1e160, 5e153, 1e150),
    ("float16 rows of 16384", "float16", 16384, None, None, 65504.0),
]


def overflow_rows(case, affine):
    """The row of OVERFLOWING_ROWS named `case` in rows 0 to 5: 0 alternating ±(square overflowing), 1 random, 2
    one value whose square overflows among values near 1, 3 alternating ±(largest kept), 4 random just below the
    largest kept, 5 alternating ±(sum overflowing). Returns whether the overflowing rows (0, 2 and 5) are NaN
    throughout, whether torch's layer_norm of row 0 is, whether the other rows are the call over them alone bit
    for bit, and their largest error against the float64 reference over its tolerance (at most 1 passes)."""
    _, dtype_name, n, square, total, kept = next(row for row in OVERFLOWING_ROWS if row[0] == case)
    dtype = DTYPES[dtype_name]
    generator = torch.Generator().manual_seed(n)
    x = torch.randn(6, n, generator=generator, dtype=torch.float64)
    signs = torch.ones(n, dtype=torch.float64)
    signs[1::2] = -1
    x[0] = signs * (square or kept)
    x[2, 7] = square or kept
    x[3] = signs * kept
    x[4] = kept * (1 - 0.01 * x[4].abs())
    x[5] = signs * (total or kept)
    x = x.to(dtype)
    weight, bias = (torch.randn(n, generator=generator, dtype=torch.float64).to(dtype) if affine else None
                    for _ in range(2))
    on_device = (lambda t: None if t is None else t.to(XPU))
    result = morvex.fused_layer_norm(x.to(XPU), (n,), on_device(weight), on_device(bias), 1e-5).cpu()
    assert result.shape == x.shape, "declined"
    overflowing = [0, 2, 5] if square is not None else []
    others = [r for r in range(6) if r not in overflowing]
    alone = morvex.fused_layer_norm(x[others].to(XPU), (n,), on_device(weight), on_device(bias), 1e-5).cpu()
    numpy_of = (lambda t: None if t is None else t.double().numpy())
    expected = norms.layer_norm(x[others].double().numpy(), norms.kernel_eps(1e-5), numpy_of(weight),
                                numpy_of(bias))
    normalised = norms.layer_norm(x[others].double().numpy(), norms.kernel_eps(1e-5))
    scale = np.abs(normalised) * (1 if weight is None else np.abs(numpy_of(weight))) + (
        0 if bias is None else np.abs(numpy_of(bias)))
    tolerance = ACCUMULATION[dtype] * (scale + 1) + RESULT_ROUNDING[dtype] * np.abs(expected)
    excess = np.nan_to_num(np.abs(result[others].double().numpy() - expected) / tolerance, nan=np.inf)
    return {"nan": bool(result[overflowing].isnan().all()),
            "torch nan": square is None or bool(torch.nn.functional.layer_norm(x[:1], (n,), weight, bias, 1e-5)
                                                .isnan().all()),
            "alone": bool(torch.equal(result[others].view(torch.uint8), alone.view(torch.uint8))),
            "excess": float(excess.max())}


# The work-group form (loops over a row) and the work-items on fibers.
@pytest.mark.parametrize("loops", ["1", "0"])
def test_layer_norm_rows_whose_squares_overflow(gpu_kind_worker, loops):
    worker = gpu_kind_worker({"XPU_HOST_WORK_GROUP_LOOPS": loops, "XPU_HOST_CHECKED": "1"})
    assert worker.startup == {"imported": True}
    cases = {f"{case} {affine}": Call(overflow_rows, case, affine) for case, *_ in OVERFLOWING_ROWS
             for affine in (False, True)}
    outcomes = worker.run(cases)
    for name, outcome in outcomes.items():
        assert outcome.get("result", {}).get("excess", np.inf) <= 1, (name, outcome)
        assert {key: outcome["result"][key] for key in ("nan", "torch nan", "alone")} == \
            {"nan": True, "torch nan": True, "alone": True}, (name, outcome)


@pytest.mark.parametrize("n, work_group", [(17, 32), (100, 128), (1000, 1024), (4096, 1024), (16384, 1024)])
@pytest.mark.parametrize("norm", FUSED)
def test_one_launch_of_one_work_group_a_row(norm, n, work_group):
    xpu_host.clear_launch_log()
    FUSED[norm][0](torch.randn(5, n, dtype=torch.float16, device=XPU), (n,), None, None, 1e-5)
    [launch] = xpu_host.launch_log()
    assert (launch["file"], launch["function"], launch["name"]) == ("add_norm_fusion", "fused_norm_kernel1",
                                                                    "dpcpp_kernel")
    assert launch["global_range"] == [5 * work_group] and launch["local_range"] == [work_group]
    assert launch["sub_group_size"] == 32 and not launch["waited"]


WEIGHT_CHECKS = [
    ("fused: weight of another length", lambda: morvex.fused_rms_norm(
        torch.ones(2, 64, device=XPU), (64,), torch.ones(63, device=XPU), None, 1e-5),
     "weight must hold the 64 elements of a row, got 63"),
    ("fused: bias of another length", lambda: morvex.fused_layer_norm(
        torch.ones(2, 64, device=XPU), (64,), None, torch.ones(128, device=XPU), 1e-5),
     "bias must hold the 64 elements of a row, got 128"),
    ("fused: host input", lambda: morvex.fused_rms_norm(torch.ones(2, 64), (64,), None, None, 1e-5),
     "input must be a XPU tensor"),
    ("fused: host weight", lambda: morvex.fused_layer_norm(
        torch.ones(2, 64, device=XPU), (64,), torch.ones(64), None, 1e-5),
     "input and weight must be on the same XPU device, got xpu:0 and cpu"),
    ("fused: weight of another type", lambda: morvex.fused_layer_norm(
        torch.ones(2, 64, device=XPU), (64,), torch.ones(64, dtype=torch.float16, device=XPU), None, 1e-5),
     "expected scalar type Float but found Half"),
    ("fused: normalized_shape beyond the input", lambda: morvex.fused_rms_norm(
        torch.ones(2, 64, device=XPU), (2, 64, 1), None, None, 1e-5),
     "normalized_shape of 3 dimensions is longer than the input's 2"),
]


def test_over_long_rows_decline_before_weights_are_read():
    result = morvex.fused_layer_norm(torch.ones(1, 16385, dtype=torch.float16, device=XPU), (16385,),
                                     torch.ones(3, device=XPU), None, 1e-5)
    assert declined(result)


def fused(n, norm):
    """The fused norm ("layer" or "rms") of three random rows of n: its largest error and its work-group, or
    "declined"."""
    norm = getattr(morvex, f"fused_{norm}_norm")
    x = torch.randn(3, n, generator=torch.Generator().manual_seed(n))
    xpu_host.clear_launch_log()
    result = norm(x.to("xpu"), (n,), None, None, 1e-5).cpu()
    if result.shape == (0,):
        return "declined"
    x = x.double()
    mean = x.mean(-1, keepdim=True)
    expected = (x - mean) / torch.sqrt(((x - mean) ** 2).mean(-1, keepdim=True) + 1e-5)
    if norm is morvex.fused_rms_norm:
        expected = x / torch.sqrt((x * x).mean(-1, keepdim=True) + 1e-5)
    [launch] = xpu_host.launch_log()
    return [float((result.double() - expected).abs().max()), launch["local_range"][0]]


# Device maxima that are not 1024: 768 is used as 512, so every work-group stays whole sub-groups.
WORKER_CASES = {
    "256": {"2048": (1e-5, 256), "2052": "declined", "100": (1e-5, 128)},
    "768": {"4096": (1e-5, 512), "4100": "declined", "40": (1e-5, 64), "100": (1e-5, 128), "1000": (1e-5, 512)},
}


@pytest.mark.parametrize("maximum", WORKER_CASES)
def test_device_work_group_maximum(gpu_kind_worker, maximum):
    worker = gpu_kind_worker({"XPU_HOST_MAX_WORK_GROUP_SIZE": maximum})
    assert worker.startup == {"imported": True}
    cases = {f"{norm} {n}": Call(fused, int(n), norm)
             for n in WORKER_CASES[maximum] for norm in ("layer", "rms")}
    outcomes = worker.run(cases)
    for name, outcome in outcomes.items():
        expected = WORKER_CASES[maximum][name.split()[1]]
        assert "result" in outcome, (name, outcome)
        if expected == "declined":
            assert outcome["result"] == "declined", name
        else:
            error, work_group = outcome["result"]
            assert error < expected[0] and work_group == expected[1], (name, outcome)


def rms_norm_reference(x, weight, eps, dtype):
    """x·w / sqrt(mean(x²) + eps), eps in float32, rounded once to dtype."""
    x64, w64 = x.double().numpy(), weight.double().numpy()
    eps32 = float(round_to(eps, torch.float32))
    return x64 * w64 / np.sqrt((x64 * x64).mean(-1, keepdims=True) + eps32)


@pytest.mark.parametrize("hidden_size", [32, 1056, 8192])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16], ids=str)
def test_rms_norm(dtype, hidden_size):
    generator = torch.Generator().manual_seed(hidden_size)
    x = torch.randn(3, hidden_size, generator=generator).to(dtype)
    weight = torch.randn(hidden_size, generator=generator).to(dtype)
    xpu_host.clear_launch_log()
    result = morvex.rms_norm(weight.to(XPU), x.to(XPU), 1e-6)
    assert result.dtype == dtype and result.shape == (3, hidden_size)
    [launch] = [entry for entry in xpu_host.launch_log() if entry["name"] == "rms norm"]
    assert (launch["file"], launch["function"]) == ("norm", "rms_norm_kernel")
    assert launch["global_range"] == [3, 32] and launch["local_range"] == [1, 32]
    assert launch["local_memory_bytes"] == 32896
    expected = rms_norm_reference(x, weight, 1e-6, dtype)
    # float products and sums, then one rounding to dtype (2^-24 is the spacing of half's subnormals).
    rounding = 0 if dtype == torch.float32 else RESULT_ROUNDING[dtype]
    tolerance = (2.0 ** -20 + rounding) * np.abs(expected) + (2.0 ** -24 if dtype == torch.float16 else 1e-30)
    assert np.all(np.abs(result.cpu().double().numpy() - expected) <= tolerance)


def test_rms_norm_bfloat16_beyond_the_half_range():
    x = torch.full((2, 64), 1e5, dtype=torch.bfloat16)
    x[1] = -1e18
    result = morvex.rms_norm(torch.ones(64, dtype=torch.bfloat16, device=XPU), x.to(XPU), 1e-6).cpu()
    assert torch.isfinite(result).all()
    np.testing.assert_allclose(result.double().numpy(), np.sign(x.double().numpy()), rtol=2 ** -8)


def test_rms_norm_copies_strided_and_misaligned_tensors():
    x = torch.randn(64, 4)
    weight = torch.randn(64)
    storage = torch.zeros(64 * 4 + 64 + 1, device=XPU)
    misaligned_weight = storage[1:65]
    misaligned_weight.copy_(weight.to(XPU))
    misaligned_input = storage[65:65 + 256].view(4, 64)
    misaligned_input.copy_(x.t().to(XPU))
    expected = rms_norm_reference(x.t(), weight, 1e-6, torch.float32)
    for result in (morvex.rms_norm(misaligned_weight, x.to(XPU).t(), 1e-6),
                   morvex.rms_norm(weight.to(XPU), misaligned_input, 1e-6)):
        np.testing.assert_allclose(result.cpu().double().numpy(), expected, rtol=1e-6, atol=1e-7)


def ones(*shape, dtype=torch.float32, device=XPU):
    return torch.ones(*shape, dtype=dtype, device=device)


RMS_NORM_CHECKS = [
    ("rms_norm: mixed types", lambda: morvex.rms_norm(ones(64), ones(2, 64, dtype=torch.bfloat16), 1e-6),
     "input.scalar_type() == weight.scalar_type()"),
    ("rms_norm: 2-D weight", lambda: morvex.rms_norm(ones(1, 64), ones(2, 64), 1e-6), "weight.dim() == 1"),
    ("rms_norm: 3-D input", lambda: morvex.rms_norm(ones(64), ones(2, 1, 64), 1e-6), "input.dim() == 2"),
    ("rms_norm: weight of another length", lambda: morvex.rms_norm(ones(32), ones(2, 64), 1e-6),
     "weight.size(0) == input.size(1)"),
    ("rms_norm: host weight", lambda: morvex.rms_norm(ones(64, device="cpu"), ones(2, 64), 1e-6),
     "input and weight must be on the same XPU device, got xpu:0 and cpu"),
    ("rms_norm: float64", lambda: morvex.rms_norm(ones(64, dtype=torch.float64), ones(2, 64, dtype=torch.float64),
                                                  1e-6),
     "unsupported dtype, only fp32 and fp16 are supported"),
    ("rms_norm: 8200", lambda: morvex.rms_norm(ones(8200), ones(2, 8200), 1e-6), "hidden_size % BS == 0"),
    ("rms_norm: 8224", lambda: morvex.rms_norm(ones(8224, dtype=torch.float16), ones(2, 8224, dtype=torch.float16),
                                               1e-6),
     "hidden_size * sizeof(float) <= 32 * 1024"),
]


REFUSALS = WEIGHT_CHECKS + RMS_NORM_CHECKS


@pytest.mark.parametrize("call, message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refusals_launch_nothing(call, message):
    xpu_host.clear_launch_log()
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value).splitlines()[0] == message
    assert xpu_host.launch_log() == []
