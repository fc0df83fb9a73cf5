"""XPU tensors behave as CPU tensors do: every case runs the same code on CPU and on XPU tensors
and expects bit-for-bit the same results, on the XPU device."""
import pytest

import dispatch_table

torch = pytest.importorskip("torch")
xpu_host = pytest.importorskip("xpu_host")

XPU = torch.device("xpu", 0)
INTEGER_VIEW = {1: torch.uint8, 2: torch.int16, 4: torch.int32, 8: torch.int64}


def bits(tensor):
    """The tensor's elements as integers of the same width, so NaNs and signed zeros compare."""
    tensor = tensor.detach().cpu().contiguous().reshape(-1)
    if tensor.is_complex():
        tensor = torch.view_as_real(tensor).reshape(-1)
    if tensor.dtype == torch.bool:
        return tensor
    return tensor.view(INTEGER_VIEW[tensor.element_size()])


def assert_same(xpu_result, cpu_result):
    if isinstance(cpu_result, (tuple, list)):
        assert type(xpu_result) == type(cpu_result) and len(xpu_result) == len(cpu_result)
        for xpu_item, cpu_item in zip(xpu_result, cpu_result):
            assert_same(xpu_item, cpu_item)
        return
    if not isinstance(cpu_result, torch.Tensor):
        assert xpu_result == cpu_result
        return
    assert xpu_result.device == XPU
    assert xpu_result.dtype == cpu_result.dtype
    assert xpu_result.shape == cpu_result.shape
    assert xpu_result.stride() == cpu_result.stride()
    assert torch.equal(bits(xpu_result), bits(cpu_result))


def sample(*shape, dtype=torch.float32, seed=0):
    generator = torch.Generator().manual_seed(seed)
    if dtype.is_floating_point or dtype.is_complex:
        return torch.randn(*shape, generator=generator, dtype=dtype)
    if dtype == torch.bool:
        return torch.randint(0, 2, shape, generator=generator).bool()
    return torch.randint(0, 100, shape, generator=generator, dtype=dtype)


def run_on_both(operation, *cpu_inputs):
    """Runs `operation` on CPU tensors and on XPU copies of them; returns (xpu, cpu) results."""
    xpu_inputs = [tensor.to(XPU) for tensor in cpu_inputs]
    return operation(*xpu_inputs), operation(*cpu_inputs)


# Creation: each case is called with a device and seeds the default generator first.
CREATION = {
    "zeros": lambda d: torch.zeros(3, 4, device=d),
    "ones_int": lambda d: torch.ones(2, 5, dtype=torch.int64, device=d),
    "full_half": lambda d: torch.full((2, 3), 7.5, dtype=torch.float16, device=d),
    "empty_filled": lambda d: torch.empty(4, 2, device=d).fill_(-1.25),
    "arange": lambda d: torch.arange(10, device=d),
    "linspace": lambda d: torch.linspace(0, 1, 7, device=d),
    "eye": lambda d: torch.eye(4, dtype=torch.float64, device=d),
    "tensor": lambda d: torch.tensor([[1.5, 2.0], [3.0, -4.0]], device=d),
    "randn": lambda d: torch.randn(4, 64, device=d),
    "rand_bfloat16": lambda d: torch.rand(8, 3, dtype=torch.bfloat16, device=d),
    "randint": lambda d: torch.randint(0, 10, (5, 5), device=d),
    "randperm": lambda d: torch.randperm(12, device=d),
    "zeros_like": lambda d: torch.zeros_like(torch.ones(2, 3, device=d)),
    "empty_strided_zeroed": lambda d: torch.empty_strided((2, 3), (1, 2), device=d).zero_(),
    "channels_last": lambda d: torch.ones(2, 3, 4, 5, device=d).contiguous(
        memory_format=torch.channels_last),
    "bool": lambda d: torch.ones(3, dtype=torch.bool, device=d),
    "complex": lambda d: torch.full((2,), 1 + 2j, dtype=torch.complex64, device=d),
    "zero_elements": lambda d: torch.empty(0, 3, device=d),
}


@pytest.mark.parametrize("create", CREATION.values(), ids=CREATION.keys())
def test_creation_matches_cpu(create):
    torch.manual_seed(7)
    on_xpu = create("xpu")
    torch.manual_seed(7)
    on_cpu = create("cpu")
    assert_same(on_xpu, on_cpu)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.uint8, torch.float64])
def test_allocations_are_64_byte_aligned(dtype):
    for elements in (1, 3, 17, 1000):
        assert torch.empty(elements, dtype=dtype, device="xpu").data_ptr() % 64 == 0


def test_copy_round_trip_keeps_every_bit():
    values = torch.tensor([0.0, -0.0, float("inf"), -float("inf"), float("nan"), 1e-45, 3.4e38])
    back = values.to("xpu").cpu()
    assert back.device.type == "cpu"
    assert torch.equal(bits(back), bits(values))


# (source values, destination dtype): conversions round, saturate and truncate as on CPU.
FLOATS = [-3.75, -0.5, -0.0, 0.0, 0.5, 1.5, 2.5, 65504.0, 65520.0, 70000.0, 1e-8, 3.14159265,
          float("inf"), float("nan")]
CONVERSIONS = [
    (torch.tensor(FLOATS, dtype=torch.float64), torch.float32),
    (torch.tensor(FLOATS, dtype=torch.float64), torch.float16),
    (torch.tensor(FLOATS, dtype=torch.float32), torch.bfloat16),
    (torch.tensor(FLOATS, dtype=torch.float32), torch.complex64),
    (torch.tensor(FLOATS, dtype=torch.float16), torch.float64),
    (torch.tensor([0.0, 0.5, 1.99, 200.7, 255.0]), torch.uint8),
    (torch.tensor([-7.9, -0.5, 0.0, 3.5, 1e9]), torch.int32),
    (torch.tensor([0.0, 2.0, float("nan"), -0.0]), torch.bool),
    (torch.tensor([-5, 0, 7, 300], dtype=torch.int64), torch.int8),
    (torch.tensor([-5, 0, 7, 2**24 + 1], dtype=torch.int64), torch.float32),
    (torch.tensor([True, False]), torch.float16),
]


@pytest.mark.parametrize("source, dtype", CONVERSIONS,
                         ids=[f"{s.dtype}-{d}".replace("torch.", "") for s, d in CONVERSIONS])
def test_dtype_conversions_match_cpu(source, dtype):
    expected = source.to(dtype)
    # CPU -> XPU with conversion, XPU -> XPU conversion, XPU -> CPU with conversion.
    assert_same(source.to("xpu", dtype), expected)
    assert_same(source.to("xpu").to(dtype), expected)
    converted_to_cpu = source.to("xpu").to("cpu", dtype)
    assert converted_to_cpu.device.type == "cpu"
    assert torch.equal(bits(converted_to_cpu), bits(expected))


COPIES = {
    "into_transposed": lambda dst, src: dst.t().copy_(src),
    "broadcast_row": lambda dst, src: dst.copy_(src[0]),
    "from_strided": lambda dst, src: dst[:, :3].copy_(src[:, ::2]),
    "converting": lambda dst, src: dst.copy_(src.double()),
    "within_one_storage": lambda dst, src: dst[3:].copy_(dst[:3]),
}


@pytest.mark.parametrize("copy", COPIES.values(), ids=COPIES.keys())
def test_copy_into_xpu_tensors_matches_cpu(copy):
    def run(dst, src):
        copy(dst, src)
        return dst

    assert_same(*run_on_both(run, sample(6, 6), sample(6, 6, seed=1)))


def test_copy_between_cpu_and_xpu_targets_the_destination():
    source = sample(4, 5)
    xpu = torch.zeros(4, 5, device="xpu")
    xpu.copy_(source)
    cpu = torch.zeros(4, 5)
    cpu.copy_(xpu)
    assert_same(xpu, source)
    assert torch.equal(cpu, source)


def test_copy_from_and_resize_resizes_the_destination():
    source = sample(3, 5)
    for destination in (torch.empty(0, device="xpu"), torch.empty(2, device="xpu")):
        torch.ops.aten._copy_from_and_resize(source, destination)
        assert_same(destination, source)
    back = torch.empty(0)
    torch.ops.aten._copy_from_and_resize(source.to("xpu"), back)
    assert torch.equal(back, source)


# View operations (name: base dtype, view): results share the XPU storage, so writes through
# them reach the base.
VIEWS = {
    "slice": (torch.float32, lambda x: x[1:3, ::2]),
    "transpose": (torch.float32, lambda x: x.transpose(0, 1)),
    "t": (torch.float32, lambda x: x.t()),
    "permute": (torch.float32, lambda x: x.reshape(2, 3, 8).permute(2, 0, 1)),
    "narrow": (torch.float32, lambda x: x.narrow(1, 2, 3)),
    "select": (torch.float32, lambda x: x[2]),
    "view": (torch.float32, lambda x: x.view(4, 12)),
    "reshape_contiguous": (torch.float32, lambda x: x.reshape(-1)),
    "unsqueeze": (torch.float32, lambda x: x.unsqueeze(1)),
    "diagonal": (torch.float32, lambda x: x.diagonal()),
    "unfold": (torch.float32, lambda x: x.unfold(1, 3, 2)),
    "as_strided": (torch.float32, lambda x: x.as_strided((3, 3), (5, 1), 2)),
    "view_dtype": (torch.float32, lambda x: x.view(torch.int32)),
    "view_as_real": (torch.complex64, torch.view_as_real),
    "real": (torch.complex64, lambda x: x.real),
}


@pytest.mark.parametrize("dtype, view", VIEWS.values(), ids=VIEWS.keys())
def test_views_share_storage_and_write_through(dtype, view):
    cpu_base = sample(6, 8, dtype=dtype)
    xpu_base = cpu_base.to("xpu")
    xpu_view, cpu_view = view(xpu_base), view(cpu_base)
    assert_same(xpu_view, cpu_view)
    assert xpu_view.storage_offset() == cpu_view.storage_offset()
    assert xpu_view.storage().data_ptr() == xpu_base.storage().data_ptr()
    xpu_view.mul_(3).add_(1)
    cpu_view.mul_(3).add_(1)
    assert_same(xpu_base, cpu_base)


def test_split_and_unbind_return_views():
    cpu = sample(6, 4)
    xpu = cpu.to("xpu")
    for operation in (lambda x: x.split(2), lambda x: x.chunk(3, 1), lambda x: x.unbind(1)):
        xpu_parts, cpu_parts = operation(xpu), operation(cpu)
        assert_same(xpu_parts, cpu_parts)
        assert all(part.storage().data_ptr() == xpu.storage().data_ptr() for part in xpu_parts)


# Shape operations that may or may not copy: expand, contiguous, reshape, flatten.
SHAPES = {
    "expand": lambda x: x[:, :1].expand(6, 5),
    "expand_contiguous": lambda x: x[:1].expand(3, 6, 8).contiguous(),
    "contiguous_of_transpose": lambda x: x.t().contiguous(),
    "reshape_of_transpose": lambda x: x.t().reshape(4, 12),
    "flatten_of_slice": lambda x: x[:, 1::3].flatten(),
    "clone_preserves_strides": lambda x: x.t().clone(),
    "repeat": lambda x: x[:2, :2].repeat(2, 3),
}


@pytest.mark.parametrize("reshape", SHAPES.values(), ids=SHAPES.keys())
def test_shape_operations_match_cpu(reshape):
    assert_same(*run_on_both(reshape, sample(6, 8)))


# Assignments through indexing, with slices, index tensors and masks.
def put_slice(x, v):
    x[1:3] = v[0, :8]
    return x


def put_strided_slice(x, v):
    x[:, ::2] = v[:6, :4]
    return x


def put_index(x, v):
    x[torch.tensor([0, 4, 5])] = v[:3, :8]
    return x


def put_slice_and_index(x, v):
    x[1:4, torch.tensor([0, 7, 2])] = v[:3, :3]
    return x


def put_mask(x, v):
    x[x > 0.5] = 0.0
    return x


def put_accumulate(x, v):
    return x.index_put_((torch.tensor([0, 0, 3]), torch.tensor([1, 1, 2])), v[0, :3],
                        accumulate=True)


def put_scalar_ellipsis(x, v):
    x[..., 2] = 9.0
    return x


INDEX_PUTS = [put_slice, put_strided_slice, put_index, put_slice_and_index, put_mask,
              put_accumulate, put_scalar_ellipsis]


@pytest.mark.parametrize("assign", INDEX_PUTS, ids=[f.__name__ for f in INDEX_PUTS])
def test_index_assignment_matches_cpu(assign):
    assert_same(*run_on_both(assign, sample(6, 8), sample(6, 8, seed=1)))


INDEXING = {
    "index_tensor": lambda x: x[torch.tensor([3, 0, 3])],
    "index_two_dims": lambda x: x[torch.tensor([1, 2]), torch.tensor([0, 5])],
    "mask": lambda x: x[x > 0],
    "index_select": lambda x: x.index_select(1, torch.tensor([7, 1], device=x.device)),
    "gather": lambda x: x.gather(1, torch.tensor([[0, 1]] * 6, device=x.device)),
    "nonzero": lambda x: (x > 0).nonzero(),
    "where": lambda x: torch.where(x > 0, x, -x),
}


@pytest.mark.parametrize("index", INDEXING.values(), ids=INDEXING.keys())
def test_indexing_matches_cpu(index):
    assert_same(*run_on_both(index, sample(6, 8)))


# In-place operations, including those that change the tensor's sizes, strides or storage.
def zero_rows(x):
    return x[2:].zero_()


def resize_grow(x):
    # The grown part is uninitialised: set it, and keep the old elements as they were.
    x.resize_(10, 10).view(-1)[48:].fill_(2.0)
    return x


IN_PLACE = {
    "add_": lambda x: x.add_(x.flip(0), alpha=0.5),
    "mul_scalar": lambda x: x.mul_(-2.5),
    "clamp_": lambda x: x.clamp_(-0.5, 0.25),
    "sigmoid_": lambda x: x.sigmoid_(),
    "masked_fill_": lambda x: x.masked_fill_(x < 0, float("nan")),
    "fill_tensor": lambda x: x.fill_(torch.tensor(3.5)),
    "zero_rows": zero_rows,
    "exp_on_transpose": lambda x: x.t().exp_(),
    "t_": lambda x: x.t_(),
    "transpose_": lambda x: x.transpose_(0, 1),
    "unsqueeze_": lambda x: x.unsqueeze_(0),
    "squeeze_view": lambda x: x[:1].squeeze_(),
    "as_strided_": lambda x: x.as_strided_((2, 2), (3, 1), 1),
    "resize_grow": resize_grow,
    "resize_shrink": lambda x: x.resize_(2, 3),
    "set_from_view": lambda x: x.set_(x[1:].t()),
    "set_storage_offset": lambda x: x.set_(x.storage(), 4, (3, 2), (1, 3)),
    "set_whole_storage": lambda x: x.set_(x[2:].clone().storage()),
    "set_empty": lambda x: x.set_(),
}


@pytest.mark.parametrize("in_place", IN_PLACE.values(), ids=IN_PLACE.keys())
def test_in_place_operations_match_cpu(in_place):
    cpu = sample(6, 8)
    xpu = cpu.to("xpu")
    xpu_result, cpu_result = in_place(xpu), in_place(cpu)
    assert (xpu_result is xpu) == (cpu_result is cpu)
    assert_same(xpu_result, cpu_result)
    assert_same(xpu, cpu)
    assert xpu.storage_offset() == cpu.storage_offset()


def into_conjugate(z):
    target = torch.zeros_like(z)
    target.conj().copy_(z)
    return target


def complex_gradient(z):
    z = z.clone().requires_grad_()
    (z * z).abs().sum().backward()
    return z.grad


# Conjugated and negated views (their bits set, their memory as it was): resolved, copied to and from, written
# through and differentiated as on CPU. A copy of one went through the resolving clone without end.
CONJUGATE_AND_NEGATIVE = {
    "conj to the host": lambda z: z.conj().cpu().resolve_conj().to(z.device),
    "conj resolved": lambda z: z.conj().resolve_conj(),
    "conj plus one": lambda z: z.conj() + 1,
    "conj cast": lambda z: z.conj().to(torch.complex128),
    "copy from conj": lambda z: torch.empty_like(z).copy_(z.conj()),
    "copy into conj": into_conjugate,
    "negated imaginary part": lambda z: z.conj().imag * 2,
    "fill through the negated view": lambda z: (z.conj().imag.fill_(5.0), z)[1],
    "neg view resolved": lambda z: torch._neg_view(z.real).resolve_neg(),
    "adjoint product": lambda z: z.view(2, 2).mH @ z.view(2, 2),
    "complex gradient": complex_gradient,
}


@pytest.mark.parametrize("operation", CONJUGATE_AND_NEGATIVE.values(), ids=CONJUGATE_AND_NEGATIVE.keys())
def test_conjugate_and_negative_views_match_cpu(operation):
    xpu_result, cpu_result = run_on_both(operation, sample(4, dtype=torch.complex64))
    assert (xpu_result.is_conj(), xpu_result.is_neg()) == (cpu_result.is_conj(), cpu_result.is_neg())
    assert_same(xpu_result.resolve_conj().resolve_neg(), cpu_result.resolve_conj().resolve_neg())


def test_resize_keeps_contents_and_stays_on_the_device():
    cpu = sample(3, 4)
    xpu = cpu.to("xpu")
    xpu.resize_(100, 50)
    assert xpu.device == XPU and xpu.shape == (100, 50)
    assert torch.equal(xpu.reshape(-1)[:12].cpu(), cpu.reshape(-1))


# out= arguments are resized as XPU tensors and receive the results.
OUT_ARGUMENTS = {
    "add": lambda x, out: torch.add(x, x[0], out=out),
    "cat": lambda x, out: torch.cat([x, x[:2]], out=out),
    "sum_dim": lambda x, out: torch.sum(x, 1, out=out),
    "matmul": lambda x, out: torch.matmul(x, x.t(), out=out),
    "exp_into_wrong_shape": lambda x, out: torch.exp(x, out=out.resize_(2, 2)),
}


@pytest.mark.filterwarnings("ignore:An output with one or more elements was resized")
@pytest.mark.parametrize("operation", OUT_ARGUMENTS.values(), ids=OUT_ARGUMENTS.keys())
def test_out_arguments_are_resized_on_the_device(operation):
    cpu = sample(6, 8)
    xpu_out, cpu_out = torch.empty(0, device="xpu"), torch.empty(0)
    xpu_result = operation(cpu.to("xpu"), xpu_out)
    operation(cpu, cpu_out)
    assert xpu_result is xpu_out
    assert_same(xpu_out, cpu_out)


@pytest.mark.filterwarnings("ignore:An output with one or more elements was resized")
def test_resized_out_argument_moves_every_view_of_its_storage():
    def run(device):
        out = torch.zeros(2, device=device)
        other_view = out[:]
        torch.add(torch.arange(5.0, device=device), 1, out=out)
        # As on CPU, the grown storage is shared by every tensor on it.
        other_view.fill_(-1.0)
        return out, other_view

    assert_same(run("xpu"), run("cpu"))


# Reductions and other operations that the CPU kernels compute, with tuples and lists.
REDUCTIONS = {
    "sum": lambda x: x.sum(),
    "sum_dim_keepdim": lambda x: x.sum(0, keepdim=True),
    "sum_half": lambda x: x.half().sum(1),
    "mean": lambda x: x.mean(1),
    "prod": lambda x: x.prod(0),
    "amax": lambda x: x.amax(1),
    "max_dim": lambda x: x.max(1),
    "min": lambda x: x.min(),
    "argmax": lambda x: x.argmax(0),
    "std": lambda x: x.std(1),
    "var_mean": lambda x: torch.var_mean(x, 0),
    "norm": lambda x: x.norm(dim=1),
    "cumsum": lambda x: x.cumsum(1),
    "logsumexp": lambda x: x.logsumexp(1),
    "softmax": lambda x: x.softmax(-1),
    "layer_norm": lambda x: torch.nn.functional.layer_norm(x, (8,), x[0], x[1]),
    "group_norm": lambda x: torch.nn.functional.group_norm(x.reshape(2, 4, 6), 2),
    "addr": lambda x: torch.addr(x, x[:, 0], x[0], beta=0.5),
    "any_all": lambda x: ((x > 0).any(1), (x > 3).all()),
    "sort": lambda x: x.sort(1),
    "topk": lambda x: x.topk(3, 1),
    "unique": lambda x: torch.unique((x * 2).round(), return_inverse=True, return_counts=True),
    "stack": lambda x: torch.stack([x, x * 2], 1),
    "equal": lambda x: torch.equal(x, x.clone()),
    "item": lambda x: x[1, 2].item(),
    "tolist": lambda x: x[0].tolist(),
}


@pytest.mark.parametrize("reduce", REDUCTIONS.values(), ids=REDUCTIONS.keys())
def test_reductions_match_cpu(reduce):
    assert_same(*run_on_both(reduce, sample(6, 8)))


@pytest.mark.parametrize("tensor", [
    torch.arange(6.0).reshape(2, 3),
    torch.randn(3, 4, generator=torch.Generator().manual_seed(3), dtype=torch.float16),
    torch.arange(2000),
    torch.tensor(3.25, dtype=torch.float64),
    torch.tensor([True, False]),
    torch.empty(0, 2),
], ids=["float", "half", "summarized", "scalar", "bool", "empty"])
def test_printing_matches_cpu_with_the_device_named(tensor):
    # The device suffix may move line breaks: compare without white space.
    printed = "".join(repr(tensor.to("xpu")).split())
    assert ",device='xpu:0'" in printed
    assert printed.replace(",device='xpu:0'", "") == "".join(repr(tensor).split())


# Errors the CPU kernels raise reach the caller unchanged.
ERRORS = {
    "overlapping_copy": lambda x: x[1:].copy_(x[:-1]),
    "shape_mismatch": lambda x: x + x[:, :3],
    "in_place_broadcast": lambda x: x[:1].add_(x),
    "bad_view": lambda x: x.t().view(-1),
    "index_out_of_range": lambda x: x[torch.tensor([6])],
}


@pytest.mark.parametrize("operation", ERRORS.values(), ids=ERRORS.keys())
def test_errors_match_cpu(operation):
    cpu = sample(6, 8)
    with pytest.raises((RuntimeError, IndexError)) as cpu_error:
        operation(cpu)
    with pytest.raises(cpu_error.type) as xpu_error:
        operation(cpu.to("xpu"))
    assert str(xpu_error.value).split("\n")[0] == str(cpu_error.value).split("\n")[0]


def schema_of(name):
    operator, _, overload = name.partition(".")
    return torch._C._get_schema(operator, overload)


def has_kernel(name, key):
    return torch._C._dispatch_has_kernel_for_dispatch_key(name, key)


def is_out_form(schema):
    return any(argument.kwarg_only and argument.alias_info is not None and argument.alias_info.is_write
               for argument in schema.arguments)


def xpu_composite(name):
    """The composite kernel the dispatcher gives XPU tensors of the operator `name`, or None."""
    kind = dispatch_table.table(name)["XPU"].kind
    if kind == "math kernel":
        return "CompositeImplicitAutograd"
    if kind == "default backend kernel":  # the NonFunctional form is taken first
        return ("CompositeExplicitAutogradNonFunctional"
                if has_kernel(name, "CompositeExplicitAutogradNonFunctional") else "CompositeExplicitAutograd")
    return None


def composes_cpu_out_form(name, operators):
    """Whether `name` is a structured operator's functional or in-place form, whose composite is its meta function
    and its out= form (the same arguments and out), which has a CPU kernel: add.Tensor and add_.Tensor by add.out."""
    arguments = [argument.name for argument in schema_of(name).arguments]
    family = name.partition(".")[0]
    family = family[:-1] if family.endswith("_") and not family.endswith("__") else family
    for form in operators.get(family, []):
        schema = schema_of(form)
        if is_out_form(schema) and has_kernel(form, "CPU") and [
                argument.name for argument in schema.arguments if not argument.kwarg_only or
                argument.alias_info is None or not argument.alias_info.is_write] == arguments:
            return True
    return False


# Operators that keep their composite by name: the copies between devices (copy_ hands them to the platform's
# _copy_from).
COMPOSITES_KEPT = {"aten::copy_", "aten::_copy_from.out", "aten::_copy_from_and_resize.out"}


def test_xpu_takes_a_composite_kernel_only_where_it_does_what_the_cpu_does():
    # A composite XPU takes in place of a CPU kernel rounds and aliases differently, and an in-place or out= one the
    # CPU takes too may look at the device: XPU takes the CPU kernel through the fallback instead, except where the
    # composite is the CPU kernel's structured form (and autograd takes no CompositeImplicitAutograd kernel beside
    # it), names a storage or is kept by name. The CompositeImplicitAutograd composites without a CPU kernel stay
    # compositions, for autograd as on the CPU, and so do the functional CompositeExplicitAutograd ones (kaiser_window's
    # aside, which call a device's kernel directly and take the fallback: test_xpu_factories.py).
    names = dispatch_table.aten_operators()
    operators = {}
    for name in names:
        operators.setdefault(name.partition(".")[0], []).append(name)
    unexpected, composites = [], 0
    for name in names:
        composite = xpu_composite(name)
        if composite is None:
            continue
        composites += 1
        schema = schema_of(name)
        if has_kernel(name, "CPU"):
            expected = (composite == "CompositeExplicitAutogradNonFunctional" and composes_cpu_out_form(name, operators)
                        and not has_kernel(name, "CompositeImplicitAutograd"))
        elif composite == "CompositeImplicitAutograd":
            expected = True
        else:
            expected = name in COMPOSITES_KEPT or not any(
                argument.alias_info is not None and argument.alias_info.is_write for argument in schema.arguments) or \
                any("Storage" in str(argument.type) for argument in schema.arguments)
        if not expected:
            unexpected.append(f"{name}: {composite}")
    assert composites > 0, "the dispatcher gives XPU tensors no composite kernel at all"
    assert unexpected == []


def self_of_addr_(shape):
    """addr_ with vectors of 3 and 2 into a self of `shape` filled with 2."""
    def call(device):
        return torch.full(shape, 2.0, device=device).addr_(torch.tensor([1.0, 2.0, 3.0], device=device),
                                                           torch.tensor([1.0, 2.0], device=device))
    return call


def written_result(operation, *shape):
    """operation(x) of x = arange over `shape`, then every element of the result set to -1: (result, x)."""
    def call(device):
        x = torch.arange(float(torch.Size(shape).numel()), device=device).reshape(shape)
        result = operation(x)
        result.fill_(-1.0)
        return result, x
    return call


def mode_into_out(device):
    x = torch.tensor([[1.0, 2.0, 2.0], [3.0, 3.0, 1.0]], device=device)
    values, indices = torch.empty(0, device=device), torch.empty(0, dtype=torch.int64, device=device)
    returned = torch.mode(x, 1, out=(values, indices))
    return [returned[0] is values, returned[1] is indices, values, indices]


def nanmean_into_out(device):
    x = torch.tensor([[1.0, float("nan"), 2.0], [3.0, 3.0, 1.0]], device=device)
    out = torch.empty(0, device=device)
    return [torch.nanmean(x, 1, out=out) is out, out]


# Operators whose composite kernel XPU took in place of the CPU's behaviour: each refuses, copies or computes as on
# the CPU (each case runs on both devices; an error's first line is its outcome).
CPU_BEHAVIOUR = {
    "addr_ into a 0-D self": self_of_addr_(()),
    "addr_ into a (2,) self": self_of_addr_((2,)),
    "addr_ into a (1, 2) self": self_of_addr_((1, 2)),
    "pixel_shuffle by 1 copies": written_result(lambda x: torch.nn.functional.pixel_shuffle(x, 1), 1, 4, 2, 2),
    "pixel_unshuffle by 1 copies": written_result(lambda x: torch.nn.functional.pixel_unshuffle(x, 1), 1, 4, 2, 2),
    "pixel_unshuffle of one block copies": written_result(lambda x: torch.nn.functional.pixel_unshuffle(x, 2),
                                                          1, 1, 2, 2),
    "mode into out=": mode_into_out,
    "nanmean into out=": nanmean_into_out,
}


def outcome(case, device):
    try:
        return case(device)
    except RuntimeError as error:
        return str(error).splitlines()[0]


@pytest.mark.parametrize("case", CPU_BEHAVIOUR.values(), ids=CPU_BEHAVIOUR.keys())
def test_operators_that_took_a_composite_do_what_they_do_on_the_cpu(case):
    on_cpu = outcome(case, "cpu")
    on_xpu = outcome(case, "xpu")
    if isinstance(on_cpu, str):
        assert on_xpu == on_cpu
    else:
        assert_same(on_xpu, on_cpu)


@torch.inference_mode()
def test_a_host_tensor_given_to_a_boxed_call_is_returned_as_itself():
    # In inference mode no autograd kernel stands between a boxed call (torch.ops, TorchScript) and the fallback,
    # so what the fallback returns is the call's result: an in-place or out= operator on a host tensor returns
    # that tensor, not an XPU copy of it.
    host = torch.zeros(4)
    mask = torch.tensor([True, False, True, False], device="xpu")
    assert torch.ops.aten.masked_fill_.Scalar(host, mask, 1.0) is host
    assert host.tolist() == [1.0, 0.0, 1.0, 0.0]
    out = torch.empty(4)
    assert torch.ops.aten.exp.out(torch.zeros(4, device="xpu"), out=out) is out
    assert out.tolist() == [1.0] * 4


# CPU kernels whose results no XPU tensor can be: refused, naming the operator.
NOT_STRIDED = {
    "sparse": (lambda x: x.to_sparse(),
               "aten::to_sparse: XPU tensors must be strided tensors of plain elements, but the CPU kernel returns a "
               "tensor of layout Sparse"),
    "quantized": (lambda x: torch.quantize_per_tensor(x, 0.1, 0, torch.qint8),
                  "aten::quantize_per_tensor: XPU tensors must be strided tensors of plain elements, but the CPU "
                  "kernel returns a quantized tensor"),
}


@pytest.mark.parametrize("operation, message", NOT_STRIDED.values(), ids=NOT_STRIDED.keys())
def test_results_that_xpu_tensors_cannot_be_are_refused_by_name(operation, message):
    with pytest.raises(RuntimeError) as error:
        operation(torch.randn(3, device="xpu"))
    assert str(error.value).splitlines()[0] == message
