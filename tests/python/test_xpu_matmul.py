"""Matrix products on XPU tensors: float64 and float32 equal the CPU's to the bit; float16 and
bfloat16 equal the product computed in float on the CPU and rounded once."""
import pytest

torch = pytest.importorskip("torch")
xpu_host = pytest.importorskip("xpu_host")

import torch.nn.functional as F  # noqa: E402

EXACT = [torch.float64, torch.float32]
ROUNDED_ONCE = [torch.float16, torch.bfloat16]
INTEGER_VIEW = {2: torch.int16, 4: torch.int32, 8: torch.int64}


def sample(*shape, dtype, seed=0):
    generator = torch.Generator().manual_seed(seed)
    return torch.randn(*shape, generator=generator, dtype=torch.float64).to(dtype)


def reference(operation, dtype, *cpu_inputs):
    """The CPU result: in float and rounded once for 16-bit types, directly otherwise."""
    if dtype in ROUNDED_ONCE:
        return operation(*[t.float() for t in cpu_inputs]).to(dtype)
    return operation(*cpu_inputs)


def assert_bits_equal(xpu_result, expected):
    assert xpu_result.device.type == "xpu"
    assert xpu_result.dtype == expected.dtype and xpu_result.shape == expected.shape
    width = INTEGER_VIEW.get(expected.element_size(), None)
    got, want = xpu_result.cpu().contiguous(), expected.contiguous()
    if expected.is_floating_point():
        got, want = got.view(width), want.view(width)
    assert torch.equal(got, want)


# (input shape, weight shape, with bias): 2-D and 3-D inputs, one row and several.
LINEAR_SHAPES = [((1, 64), (32, 64), False), ((1, 64), (32, 64), True), ((5, 48), (24, 48), True),
                 ((2, 3, 40), (16, 40), True), ((2, 3, 40), (16, 40), False)]


@pytest.mark.blas
@pytest.mark.parametrize("dtype", EXACT + ROUNDED_ONCE, ids=str)
@pytest.mark.parametrize("input_shape, weight_shape, with_bias", LINEAR_SHAPES)
def test_linear_matches_cpu(dtype, input_shape, weight_shape, with_bias):
    x = sample(*input_shape, dtype=dtype)
    weight = sample(*weight_shape, dtype=dtype, seed=1)
    bias = sample(weight_shape[0], dtype=dtype, seed=2) if with_bias else None
    inputs = [x, weight] + ([bias] if with_bias else [])
    got = F.linear(*[t.to("xpu") for t in inputs])
    assert_bits_equal(got, reference(F.linear, dtype, *inputs))


# Products with their operands' shapes; alpha and beta scale as in their definitions.
PRODUCTS = {
    "mm": (torch.mm, [(7, 5), (5, 3)]),
    "mm_transposed": (lambda a, b: torch.mm(a.t(), b.t()), [(5, 7), (3, 5)]),
    "addmm": (lambda c, a, b: torch.addmm(c, a, b, beta=0.5, alpha=-2.0), [(7, 3), (7, 5), (5, 3)]),
    "addmm_broadcast_bias": (torch.addmm, [(3,), (7, 5), (5, 3)]),
    "addmm_beta_zero_ignores_nan": (
        lambda c, a, b: torch.addmm(c.fill_(float("nan")), a, b, beta=0), [(7, 3), (7, 5), (5, 3)]),
    "bmm": (torch.bmm, [(4, 6, 5), (4, 5, 2)]),
    "bmm_transposed": (lambda a, b: torch.bmm(a.transpose(1, 2), b), [(4, 5, 6), (4, 5, 2)]),
    "baddbmm": (lambda c, a, b: torch.baddbmm(c, a, b, beta=2.0, alpha=0.25),
                [(4, 6, 2), (4, 6, 5), (4, 5, 2)]),
    "empty_inner_dimension": (torch.addmm, [(4, 3), (4, 0), (0, 3)]),
    "matmul_batched_broadcast": (torch.matmul, [(2, 3, 4, 5), (5, 6)]),
    # Operands with gaps or overlap: their float copies are laid out as the CPU lays out a widened copy.
    "mm_sliced": (lambda a, b: torch.mm(a[:, ::2], b[1::2]), [(7, 10), (10, 3)]),
    "mm_sliced_transposed": (lambda a, b: torch.mm(a.t()[::2], b.t()[:, 1:6]), [(5, 8), (7, 5)]),
    "mm_expanded": (lambda a, b: torch.mm(a[:1].expand(6, 5), b[:, :1].expand(5, 4)), [(2, 5), (5, 3)]),
    "addmm_expanded_self": (lambda c, a, b: torch.addmm(c[:, :1].expand(7, 3), a, b, beta=3.0),
                            [(7, 2), (7, 5), (5, 3)]),
    "bmm_sliced": (lambda a, b: torch.bmm(a[::2, :, 1:], b[1::2, ::3]), [(6, 4, 6), (6, 15, 3)]),
}


@pytest.mark.blas
@pytest.mark.parametrize("dtype", EXACT + ROUNDED_ONCE, ids=str)
@pytest.mark.parametrize("operation, shapes", PRODUCTS.values(), ids=PRODUCTS.keys())
def test_matrix_products_match_cpu(dtype, operation, shapes):
    inputs = [sample(*shape, dtype=dtype, seed=i) for i, shape in enumerate(shapes)]
    xpu_inputs = [t.to("xpu") for t in inputs]
    assert_bits_equal(operation(*xpu_inputs), reference(operation, dtype, *inputs))


@pytest.mark.blas
@pytest.mark.parametrize("dtype", ROUNDED_ONCE, ids=str)
def test_products_of_growing_and_shrinking_sizes_in_one_thread(dtype):
    # The float copies of one thread's 16-bit products share memory: each product still sees only its own.
    shapes = [(3, 4, 2), (40, 300, 50), (2, 1, 3), (64, 512, 96), (5, 7, 1), (40, 300, 50)]
    for seed, (m, k, n) in enumerate(shapes):
        a, b = sample(m, k, dtype=dtype, seed=2 * seed), sample(n, k, dtype=dtype, seed=2 * seed + 1).t()
        assert_bits_equal(torch.mm(a.to("xpu"), b.to("xpu")), reference(torch.mm, dtype, a, b))
        c = sample(m, n, dtype=dtype, seed=seed + 50)
        got = c.to("xpu").addmm_(a.to("xpu"), b.to("xpu"), beta=0.5)
        assert_bits_equal(got, reference(lambda c, a, b: c.addmm_(a, b, beta=0.5), dtype, c, a, b))


# out= and in-place forms write into the given tensor, which stays on the XPU device.
def mm_out(c, a, b):
    out = torch.empty(0, dtype=a.dtype, device=a.device)
    assert torch.mm(a, b, out=out) is out
    return out


def addmm_in_place(c, a, b):
    assert c.addmm_(a, b, alpha=0.5) is c
    return c


def addmm_in_place_on_transpose(c, a, b):
    c.t().addmm_(b.t(), a.t())
    return c


def bmm_out_strided(c, a, b):
    out = torch.zeros(3, 2, 7, dtype=a.dtype, device=a.device).transpose(1, 2)
    torch.bmm(a, b, out=out)
    return out


def baddbmm_in_place(c, a, b):
    return c.baddbmm_(a, b, beta=-1.0)


OUT_FORMS = {
    "mm_out": (mm_out, [(7, 2), (7, 5), (5, 2)]),
    "addmm_": (addmm_in_place, [(7, 2), (7, 5), (5, 2)]),
    "addmm_on_transpose": (addmm_in_place_on_transpose, [(7, 2), (7, 5), (5, 2)]),
    "bmm_out_strided": (bmm_out_strided, [(3, 7, 2), (3, 7, 5), (3, 5, 2)]),
    "baddbmm_": (baddbmm_in_place, [(3, 7, 2), (3, 7, 5), (3, 5, 2)]),
}


@pytest.mark.blas
@pytest.mark.parametrize("dtype", EXACT + ROUNDED_ONCE, ids=str)
@pytest.mark.parametrize("operation, shapes", OUT_FORMS.values(), ids=OUT_FORMS.keys())
def test_out_and_in_place_products_match_cpu(dtype, operation, shapes):
    inputs = [sample(*shape, dtype=dtype, seed=i) for i, shape in enumerate(shapes)]
    got = operation(*[t.to("xpu") for t in inputs])
    assert_bits_equal(got, reference(operation, dtype, *inputs))


@pytest.mark.blas
@pytest.mark.parametrize("dtype", [torch.int64, torch.complex64], ids=str)
def test_other_types_run_the_cpu_kernel(dtype):
    a = torch.arange(12).reshape(3, 4).to(dtype)
    b = torch.arange(8).reshape(4, 2).to(dtype)
    got = torch.mm(a.to("xpu"), b.to("xpu"))
    assert got.device.type == "xpu" and torch.equal(got.cpu(), torch.mm(a, b))


def xpu(*shape, dtype=torch.float32):
    return torch.ones(*shape, dtype=dtype, device="xpu")


ARGUMENT_ERRORS = [
    (lambda: torch.mm(xpu(2, 3), xpu(4, 2)), "shapes cannot be multiplied \\(2x3 and 4x2\\)"),
    (lambda: torch.mm(xpu(2, 3, 1), xpu(3, 2)), "mat1 must be a matrix"),
    (lambda: torch.mm(xpu(2, 3), xpu(3)), "mat2 must be a matrix"),
    (lambda: torch.mm(xpu(2, 3), xpu(3, 2, dtype=torch.float16)), "same dtype"),
    (lambda: torch.mm(xpu(2, 3), torch.ones(3, 2)), "same device"),
    (lambda: torch.addmm(xpu(2, dtype=torch.float64), xpu(2, 3), xpu(3, 2)), "same dtype"),
    (lambda: torch.addmm(xpu(5), xpu(2, 3), xpu(3, 2)), "expand|size"),
    (lambda: xpu(2, 1).addmm_(xpu(2, 3), xpu(3, 2)), "bad in-place call"),
    (lambda: torch.mm(xpu(2, 3), xpu(3, 2), out=xpu(2, 2, dtype=torch.float64)), "out tensor"),
    (lambda: torch.bmm(xpu(2, 3, 4), xpu(3, 4, 5)), "same number of batches"),
    (lambda: torch.bmm(xpu(2, 3, 4), xpu(2, 5, 5)), "Incompatible matrix sizes"),
    (lambda: torch.bmm(xpu(3, 4), xpu(2, 4, 5)), "batch1 must be a 3D tensor"),
    (lambda: torch.baddbmm(xpu(2, 3, 5), xpu(2, 3, 4), xpu(2, 4, 5).half()), "same dtype"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS)
def test_argument_errors(call, message):
    with pytest.raises(RuntimeError, match=message):
        call()
