"""PyTorch's factories on XPU: every operator without a tensor argument (out= aside) that PyTorch serves with a
composite and no CPU kernel makes on XPU what it makes on the CPU, bit for bit, or refuses what the CPU refuses,
plainly and under functorch's functionalize, in each element type it takes. The dispatcher's list of such operators
is held to the two tables below, so that one PyTorch adds shows here."""
import re

import pytest

import dispatch_table
from operator_database import bits

torch = pytest.importorskip("torch")
xpu_host = pytest.importorskip("xpu_host")
functorch = pytest.importorskip("functorch")

XPU = torch.device("xpu", 0)
COMPOSITES = ("CompositeImplicitAutograd", "CompositeExplicitAutograd", "CompositeExplicitAutogradNonFunctional")

# The operators the test runs on both devices, their arguments built from the values below by name.
FACTORIES = (
    "aten::arange", "aten::arange.out", "aten::arange.start", "aten::arange.start_step",
    "aten::range", "aten::range.step", "aten::range.out_",
    "aten::linspace", "aten::logspace", "aten::eye", "aten::eye.m", "aten::scalar_tensor", "aten::scalar_tensor.out",
    "aten::full", "aten::full.out", "aten::full.names", "aten::full.names_out",
    "aten::zeros", "aten::zeros.out", "aten::zeros.names", "aten::zeros.names_out",
    "aten::ones", "aten::ones.out", "aten::ones.names", "aten::ones.names_out",
    "aten::empty.out", "aten::empty.names", "aten::empty.names_out", "aten::empty_strided.out",
    "aten::_efficientzerotensor.out", "aten::tril_indices.out", "aten::triu_indices.out",
    "aten::fft_fftfreq", "aten::fft_fftfreq.out", "aten::fft_rfftfreq", "aten::fft_rfftfreq.out",
    "aten::bartlett_window", "aten::bartlett_window.out", "aten::bartlett_window.periodic",
    "aten::bartlett_window.periodic_out",
    "aten::blackman_window", "aten::blackman_window.out", "aten::blackman_window.periodic",
    "aten::blackman_window.periodic_out",
    "aten::hamming_window", "aten::hamming_window.out", "aten::hamming_window.periodic",
    "aten::hamming_window.periodic_out", "aten::hamming_window.periodic_alpha",
    "aten::hamming_window.periodic_alpha_out", "aten::hamming_window.periodic_alpha_beta",
    "aten::hamming_window.periodic_alpha_beta_out",
    "aten::hann_window", "aten::hann_window.out", "aten::hann_window.periodic", "aten::hann_window.periodic_out",
    "aten::kaiser_window", "aten::kaiser_window.out", "aten::kaiser_window.periodic",
    "aten::kaiser_window.periodic_out", "aten::kaiser_window.beta", "aten::kaiser_window.beta_out",
    "aten::rand", "aten::rand.out", "aten::rand.generator", "aten::rand.generator_out", "aten::rand.names",
    "aten::rand.names_out", "aten::rand.generator_with_names", "aten::rand.generator_with_names_out",
    "aten::randn", "aten::randn.out", "aten::randn.generator", "aten::randn.generator_out", "aten::randn.names",
    "aten::randn.names_out", "aten::randn.generator_with_names", "aten::randn.generator_with_names_out",
    "aten::randint", "aten::randint.out", "aten::randint.generator", "aten::randint.generator_out",
    "aten::randint.low", "aten::randint.low_out", "aten::randint.low_generator", "aten::randint.low_generator_out",
    "aten::randperm", "aten::randperm.out", "aten::randperm.generator",
    "aten::normal.float_float", "aten::normal.float_float_out",
    "aten::_cudnn_init_dropout_state.out",
)

UNREACHABLE = "no tensor or device argument: no call of it reaches XPU"
# The operators the test does not run, and why.
NOT_BUILT = {
    "aten::_cufft_clear_plan_cache": UNREACHABLE,
    "aten::_cufft_get_plan_cache_max_size": UNREACHABLE,
    "aten::_cufft_get_plan_cache_size": UNREACHABLE,
    "aten::_cufft_set_plan_cache_max_size": UNREACHABLE,
    "aten::_nnpack_available": UNREACHABLE,
    "aten::_use_cudnn_rnn_flatten_weight": UNREACHABLE,
    "aten::can_cast": UNREACHABLE,
    "aten::promote_types": UNREACHABLE,
    "aten::result_type.Scalar_Scalar": UNREACHABLE,
    "aten::is_vulkan_available": UNREACHABLE,
    "aten::get_gradients": UNREACHABLE,
    "aten::sparse_coo_tensor.size": "makes a sparse tensor, which no XPU tensor can be",
    "aten::sparse_coo_tensor.size_out": "makes a sparse tensor, which no XPU tensor can be",
    "aten::_sparse_coo_tensor_with_dims.out": "makes a sparse tensor, which no XPU tensor can be",
    "aten::_empty_affine_quantized.out": "makes a quantized tensor, which no XPU tensor can be",
    "aten::from_file.out": "reads the file it names",
}

# The results whose elements are not set: only their element type, shape and strides compare.
UNINITIALISED = {"aten::empty.out", "aten::empty.names", "aten::empty.names_out", "aten::empty_strided.out"}

# Argument values by name. Names are left out (None): PyTorch names CPU and CUDA tensors only.
VALUES = {
    "window_length": 9, "periodic": False, "alpha": 0.6, "beta": 5.0,
    "n": 9, "m": 5, "d": 0.25, "steps": 7, "base": 2.0,
    "start": -1.5, "end": 10, "step": 1.3, "fill_value": 2.5, "s": -2.5,
    "size": [3, 4], "stride": [1, 3], "row": 4, "col": 5, "offset": 1,
    "high": 10, "low": -3, "mean": 0.5, "std": 2.0,
    "dropout": 0.5, "train": True, "dropout_seed": 3,
    "names": None, "layout": None, "pin_memory": None, "memory_format": None,
}
DTYPES = [None, torch.float32, torch.float64, torch.float16, torch.bfloat16, torch.int64]
SEED = 7


def schema_of(name):
    operator, _, overload = name.partition(".")
    return torch._C._get_schema(operator, overload)


def is_out(argument):
    return argument.kwarg_only and argument.alias_info is not None and argument.alias_info.is_write


def tensor_less_composites():
    """The operators without a tensor argument (out= aside) that PyTorch serves with a composite and no CPU kernel:
    XPU takes that composite, or through the CPU fallback the composite the CPU takes."""
    found = set()
    for name in dispatch_table.aten_operators():
        if any("Tensor" in str(argument.type) and not is_out(argument) for argument in schema_of(name).arguments):
            continue
        has = [torch._C._dispatch_has_kernel_for_dispatch_key(name, key) for key in COMPOSITES]
        if any(has) and not torch._C._dispatch_has_kernel_for_dispatch_key(name, "CPU"):
            found.add(name)
    return found


def test_every_tensor_less_composite_is_run_or_named_with_a_reason():
    found = tensor_less_composites()
    assert "aten::arange" in found, "the dispatcher gives no factory a composite kernel at all"
    assert not set(FACTORIES) & set(NOT_BUILT)
    assert sorted(found - set(FACTORIES) - set(NOT_BUILT)) == [], "operators in neither table"
    assert sorted((set(FACTORIES) | set(NOT_BUILT)) - found) == [], "operators no longer of this kind"


def dtypes_of(name):
    """The element types a case runs in: each of DTYPES where the operator takes a dtype or an out tensor."""
    arguments = schema_of(name).arguments
    return DTYPES if any(argument.name == "dtype" or is_out(argument) for argument in arguments) else [None]


def call(name, device, dtype, outs):
    """The operator on `device` with the arguments VALUES gives, `dtype` and the out tensors `outs`."""
    positional, keywords, outs = [], {}, list(outs)
    for argument in schema_of(name).arguments:
        if is_out(argument):
            value = outs.pop(0)
        elif argument.name == "device":
            value = device
        elif argument.name == "dtype":
            value = dtype
        elif argument.name == "generator":
            value = torch.Generator().manual_seed(SEED)
        else:
            value = VALUES[argument.name]
        if argument.kwarg_only:
            keywords[argument.name] = value
        else:
            positional.append(value)
    operator, _, overload = name.partition(".")
    torch.manual_seed(SEED)
    return getattr(getattr(torch.ops.aten, operator[len("aten::"):]), overload or "default")(*positional, **keywords)


def out_tensors(name, device, dtype):
    return [torch.empty(0, dtype=dtype or torch.get_default_dtype(), device=device)
            for argument in schema_of(name).arguments if is_out(argument)]


def plainly(name, device, dtype):
    outs = out_tensors(name, device, dtype)
    result = call(name, device, dtype, outs)
    return [result, outs, [result is out for out in outs]]


def functionalized(name, device, dtype):
    outs = out_tensors(name, device, dtype)
    result = functorch.functionalize(lambda *given: call(name, device, dtype, given))(*outs)
    return [result, outs]


def outcome(run, name, device, dtype):
    """What the run gives on `device`: its results, or the first line of its error."""
    try:
        return run(name, device, dtype)
    except (RuntimeError, TypeError) as error:
        return f"{type(error).__name__}: {str(error).splitlines()[0]}"


def assert_same(on_xpu, on_cpu, values=True):
    if isinstance(on_cpu, (list, tuple)):
        assert type(on_xpu) == type(on_cpu) and len(on_xpu) == len(on_cpu)
        for xpu_item, cpu_item in zip(on_xpu, on_cpu):
            assert_same(xpu_item, cpu_item, values)
    elif isinstance(on_cpu, torch.Tensor):
        assert isinstance(on_xpu, torch.Tensor) and on_xpu.device == XPU
        assert (on_xpu.dtype, on_xpu.shape, on_xpu.stride()) == (on_cpu.dtype, on_cpu.shape, on_cpu.stride())
        assert not values or torch.equal(bits(on_xpu), bits(on_cpu))
    else:
        assert on_xpu == on_cpu


CASES = [(run, name, dtype) for run in (plainly, functionalized) for name in FACTORIES for dtype in dtypes_of(name)]


@pytest.mark.parametrize("run, name, dtype", CASES,
                         ids=[f"{run.__name__}-{name[len('aten::'):]}-{str(dtype).replace('torch.', '')}"
                              for run, name, dtype in CASES])
def test_factories_make_on_xpu_what_they_make_on_the_cpu(run, name, dtype):
    on_cpu = outcome(run, name, "cpu", dtype)
    on_xpu = outcome(run, name, "xpu", dtype)
    if isinstance(on_cpu, str):
        # A refusal that prints the options it was given names their device.
        assert re.sub(r"device=xpu(:0)?,", "device=cpu,", on_xpu) == on_cpu
    else:
        assert_same(on_xpu, on_cpu, values=name not in UNINITIALISED)
