"""GRU on XPU tensors does what it does on CPU tensors: nn.GRU and nn.GRUCell, made on the CPU and copied to xpu,
give the CPU's outputs, final hidden states and gradients bit for bit, and refuse what the CPU refuses; so they do
under a dispatch mode, with a tensor subclass, traced by make_fx and under functorch's transforms, where the calls
seen below autograd are the CPU's too, and on fake tensors they give fake results of the CPU's shapes. The fused
cell operator, which PyTorch's modules no longer reach on xpu, follows its definition for GPUs."""
import contextlib
import copy
import re

import pytest

from operator_database import bits
from pass_through import PassThrough, Wrapped, unwrapped

torch = pytest.importorskip("torch")
pytest.importorskip("xpu_host")

import functorch  # noqa: E402
from torch._subclasses.fake_tensor import FakeTensorMode  # noqa: E402
from torch.fx.experimental.proxy_tensor import make_fx  # noqa: E402
from torch.nn.utils.rnn import PackedSequence, pack_sequence  # noqa: E402
from torch.utils._pytree import tree_map  # noqa: E402

INPUT_SIZE, HIDDEN_SIZE, STEPS, BATCH = 3, 4, 5, 2

# float32 results come from torch's float32 products, whose bits depend on the kernels OpenBLAS picks.
DTYPES = [pytest.param(torch.float32, marks=pytest.mark.blas, id="float32"),
          pytest.param(torch.float64, id="float64")]


def sample(*shape, dtype, seed):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed), dtype=torch.float64).to(dtype)


def state(result):
    """Tensors (a packed sequence's data) with their type, shape, bits and autograd node (with the dimension it
    saved, if any), for comparison."""
    if isinstance(result, (tuple, list)):
        return [state(item) for item in result]
    if hasattr(result, "batch_sizes"):
        return [state(result.data), result.batch_sizes.tolist()]
    if result is None:
        return None
    node = type(result.grad_fn).__name__ if result.grad_fn is not None else None
    saved_dim = getattr(result.grad_fn, "_saved_dim", None)
    return (type(result).__name__, result.dtype, tuple(result.shape), bits(unwrapped(result)).tolist(), node,
            saved_dim)


def argument_seen(value):
    """A call's argument as a mode records it: a tensor as its element type and shape, a device left out."""
    if isinstance(value, torch.Tensor):
        return (value.dtype, tuple(value.shape))
    return "a device" if isinstance(value, torch.device) else value


class SeeingArguments(PassThrough):
    """A mode that passes every call through and records it with its arguments."""

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.seen.append(f"{func}{tree_map(argument_seen, (args, kwargs or {}))}")
        return func(*args, **(kwargs or {}))


# What may sit between autograd and the kernels: a dispatch mode that passes every call through, or a subclass
# wrapping each input tensor.
BETWEEN = ["a dispatch mode", "a tensor subclass"]


def run(module, inputs, device, grad, between=None):
    """The module (a copy on `device`) applied to copies of `inputs` on `device` (each a tensor or a list of
    sequences to pack, with its pack's enforce_sorted), then, with `grad`, backward from a weighted sum of every
    output: the results, then the gradients of each input and parameter. Seeded before the call, for dropout.
    `between` one of BETWEEN: under the mode, the calls it saw (with their arguments) come last; with the subclass,
    each input is wrapped (a packed sequence's data once packed)."""
    module = copy.deepcopy(module).to(device)
    wrapped = between == "a tensor subclass"
    leaves, args = [], []
    for item in inputs:
        if isinstance(item, tuple):
            sequences, enforce_sorted = item
            if wrapped:
                packed = pack_sequence([s.to(device) for s in sequences], enforce_sorted=enforce_sorted)
                leaves.append(Wrapped(packed.data).requires_grad_(grad))
                args.append(PackedSequence(leaves[-1], *packed[1:]))
                continue
            sequences = [s.to(device).requires_grad_(grad) for s in sequences]
            leaves += sequences
            args.append(pack_sequence(sequences, enforce_sorted=enforce_sorted))
        else:
            args.append((Wrapped(item.to(device)) if wrapped else item.to(device)).requires_grad_(grad))
            leaves.append(args[-1])
    mode = SeeingArguments() if between == "a dispatch mode" else contextlib.nullcontext()
    torch.manual_seed(7)
    with mode, torch.set_grad_enabled(grad):
        result = module(*args)
    if grad:
        outputs = [r.data if hasattr(r, "batch_sizes") else r
                   for r in (result if isinstance(result, tuple) else [result])]
        weights = [sample(*output.shape, dtype=output.dtype, seed=i).to(device) for i, output in enumerate(outputs)]
        with mode:
            sum((output * weight).sum() for output, weight in zip(outputs, weights)).backward()
    outcome = state(result) if not grad else (state(result),
                                              state([leaf.grad for leaf in leaves + list(module.parameters())]))
    return (outcome, mode.seen) if isinstance(mode, PassThrough) else outcome


def assert_same_on_xpu(module, inputs, grad=True, between=None):
    assert run(module, inputs, "xpu", grad, between) == run(module, inputs, "cpu", grad, between)


def made(factory, dtype, training):
    torch.manual_seed(0)
    module = factory().to(dtype)
    return module.train(training)


def gru(**options):
    return lambda: torch.nn.GRU(INPUT_SIZE, HIDDEN_SIZE, **options)


def cell(**options):
    return lambda: torch.nn.GRUCell(INPUT_SIZE, HIDDEN_SIZE, **options)


SEQUENCE = (STEPS, BATCH, INPUT_SIZE)


def hidden(rows):
    return (rows, BATCH, HIDDEN_SIZE)


# Modules with the shapes of their inputs (for the layers a sequence [steps, batch, features] and their initial
# hidden state, if given): layers, directions, batch_first, biases, dropout between layers (with probabilities
# whose float32 scale 1 / (1 - p) rounds otherwise than the float32 quotient the CPU's dropout takes), empty
# batches, unbatched inputs.
MODULE_CASES = {
    "GRU, one layer": (gru(), [SEQUENCE]),
    "GRU, one layer from a given hidden state": (gru(), [SEQUENCE, hidden(1)]),
    "GRU, two layers": (gru(num_layers=2), [SEQUENCE, hidden(2)]),
    "GRU, two layers, bidirectional": (gru(num_layers=2, bidirectional=True), [SEQUENCE, hidden(4)]),
    "GRU, batch first, bidirectional": (gru(batch_first=True, bidirectional=True),
                                        [(BATCH, STEPS, INPUT_SIZE), hidden(2)]),
    "GRU without biases, two bidirectional layers": (gru(num_layers=2, bias=False, bidirectional=True),
                                                     [SEQUENCE, hidden(4)]),
    "GRU, dropout between three layers": (gru(num_layers=3, dropout=0.45), [SEQUENCE, hidden(3)]),
    "GRU, dropout between bidirectional layers": (gru(num_layers=2, dropout=0.52, bidirectional=True), [SEQUENCE]),
    "GRU, dropout of every element between layers": (gru(num_layers=2, dropout=1.0), [SEQUENCE]),
    "GRU, a batch of no sequences": (gru(num_layers=2, bidirectional=True),
                                     [(STEPS, 0, INPUT_SIZE), (4, 0, HIDDEN_SIZE)]),
    "GRU, an unbatched sequence": (gru(num_layers=2, bidirectional=True), [(STEPS, INPUT_SIZE)]),
    "GRU, an unbatched sequence and hidden state": (gru(num_layers=2), [(STEPS, INPUT_SIZE), (2, HIDDEN_SIZE)]),
    "GRUCell, a batch": (cell(), [(BATCH, INPUT_SIZE), (BATCH, HIDDEN_SIZE)]),
    "GRUCell, a batch from a zero hidden state": (cell(), [(BATCH, INPUT_SIZE)]),
    "GRUCell, a batch of no rows": (cell(), [(0, INPUT_SIZE), (0, HIDDEN_SIZE)]),
    "GRUCell without biases": (cell(bias=False), [(BATCH, INPUT_SIZE), (BATCH, HIDDEN_SIZE)]),
    "GRUCell, unbatched": (cell(), [(INPUT_SIZE,), (HIDDEN_SIZE,)]),
}

MODES = {"training": (True, True), "evaluation": (False, True), "training under no_grad": (True, False)}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", MODULE_CASES)
def test_gru_matches_cpu(case, mode, dtype):
    factory, shapes = MODULE_CASES[case]
    training, grad = MODES[mode]
    inputs = [sample(*shape, dtype=dtype, seed=i + 1) for i, shape in enumerate(shapes)]
    assert_same_on_xpu(made(factory, dtype, training), inputs, grad)


# Packed sequences of lengths 5, 2 and 4: sorted by the pack (enforce_sorted=False) or given sorted.
PACKED_CASES = {
    "one layer": gru(),
    "two bidirectional layers": gru(num_layers=2, bidirectional=True),
    "without biases, bidirectional": gru(bias=False, bidirectional=True),
    "dropout between bidirectional layers": gru(num_layers=2, dropout=0.45, bidirectional=True),
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("enforce_sorted", [True, False], ids=["sorted", "unsorted"])
@pytest.mark.parametrize("with_hidden", [False, True], ids=["", "hidden"])
@pytest.mark.parametrize("case", PACKED_CASES)
def test_gru_on_packed_sequences_matches_cpu(case, with_hidden, enforce_sorted, dtype):
    module = made(PACKED_CASES[case], dtype, training=True)
    lengths = (5, 4, 2) if enforce_sorted else (5, 2, 4)
    sequences = [sample(n, INPUT_SIZE, dtype=dtype, seed=n) for n in lengths]
    inputs = [(sequences, enforce_sorted)]
    if with_hidden:
        hidden_rows = module.num_layers * (2 if module.bidirectional else 1)
        inputs.append(sample(hidden_rows, len(lengths), HIDDEN_SIZE, dtype=dtype, seed=9))
    assert_same_on_xpu(module, inputs)


def packed_inputs(module, dtype, lengths=(5, 2, 4)):
    """Sequences of `lengths` to pack unsorted, and the module's initial hidden state for them."""
    hidden_rows = module.num_layers * (2 if module.bidirectional else 1)
    return [([sample(n, INPUT_SIZE, dtype=dtype, seed=n) for n in lengths], False),
            sample(hidden_rows, len(lengths), HIDDEN_SIZE, dtype=dtype, seed=9)]


# Modules and their inputs made of an element type: layers and cells, directions, dropout, packed sequences.
LAYERED_CASES = {
    **{case: (MODULE_CASES[case][0], lambda dtype, shapes=MODULE_CASES[case][1]: [
        sample(*shape, dtype=dtype, seed=i + 1) for i, shape in enumerate(shapes)])
       for case in ["GRU, two layers, bidirectional", "GRU, batch first, bidirectional",
                    "GRU, dropout between bidirectional layers", "GRUCell, a batch", "GRUCell without biases"]},
    "GRU, packed, one bidirectional layer": (gru(bidirectional=True), None),
    "GRU, packed, two bidirectional layers": (gru(num_layers=2, bidirectional=True), None),
}


def layered_case(case, dtype):
    factory, inputs = LAYERED_CASES[case]
    module = made(factory, dtype, training=True)
    return module, inputs(dtype) if inputs else packed_inputs(module, dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("between", BETWEEN)
@pytest.mark.parametrize("case", LAYERED_CASES)
def test_gru_between_autograd_and_the_kernels_matches_cpu(case, between, dtype):
    """Under a mode or with a subclass, the CPU's outputs, nodes and gradients; the mode sees the CPU's calls."""
    if "batch first" in case and between == "a tensor subclass":
        pytest.skip("batch_first transposes the output in place, which changes the held tensor alone")
    assert_same_on_xpu(*layered_case(case, dtype), between=between)


def as_function(module, inputs):
    """The module (on its device) as a function of tensors, and those tensors (on the CPU): its inputs, or for a
    packed sequence and its hidden state the call of the layers nn.GRU makes over the packed data (make_fx and fake
    tensors fail at the module's reading of the largest batch size, on the CPU as well)."""
    if not isinstance(inputs[0], tuple):
        return module, inputs
    sequences, enforce_sorted = inputs[0]
    packed = pack_sequence(sequences, enforce_sorted=enforce_sorted)

    def layers(data, hidden):
        return torch.gru(data, packed.batch_sizes, hidden, module._flat_weights, module.bias, module.num_layers,
                         module.dropout, module.training, module.bidirectional)
    return layers, [packed.data, inputs[1]]


def traced(module, inputs, device):
    """make_fx of the module's forward and autograd.grad of its outputs' sum (by every input and parameter) on
    `device`: the graph's code, devices left out, and the state of its results on the inputs."""
    module = copy.deepcopy(module).to(device)
    parameters = list(module.parameters())
    function, tensors = as_function(module, inputs)

    def forward_and_grad(*tensors):
        outputs = function(*tensors)
        outputs = list(outputs) if isinstance(outputs, tuple) else [outputs]
        return outputs + list(torch.autograd.grad(sum(output.sum() for output in outputs), [*tensors, *parameters]))
    tensors = [tensor.to(device).requires_grad_() for tensor in tensors]
    torch.manual_seed(7)
    graph = make_fx(forward_and_grad)(*tensors)
    code = re.sub(r"device\(type='\w+'(, index=\d+)?\)", "device", graph.code).splitlines()
    torch.manual_seed(7)
    return code, state(graph(*tensors))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("case", LAYERED_CASES)
def test_gru_traced_by_make_fx_matches_cpu(case, dtype):
    module, inputs = layered_case(case, dtype)
    assert traced(module, inputs, "xpu") == traced(module, inputs, "cpu")


def faked(module, inputs, device):
    """The module on `device` with fake parameters, over fake inputs, under FakeTensorMode, then backward from its
    outputs' sum: each output's and gradient's type, element type, shape, device type and autograd node."""
    mode = FakeTensorMode()
    module = copy.deepcopy(module).to(device)
    for name, parameter in list(module.named_parameters()):
        setattr(module, name, torch.nn.Parameter(mode.from_tensor(parameter.detach())))
    function, tensors = as_function(module, inputs)
    tensors = [mode.from_tensor(tensor.to(device)).requires_grad_() for tensor in tensors]
    with mode:
        outputs = function(*tensors)
        outputs = list(outputs) if isinstance(outputs, tuple) else [outputs]
        sum(output.sum() for output in outputs).backward()
    return [(type(t).__name__, t.dtype, tuple(t.shape), t.device.type,
             type(t.grad_fn).__name__ if t.grad_fn is not None else None)
            for t in outputs + [t.grad for t in tensors + list(module.parameters())]]


@pytest.mark.parametrize("case", LAYERED_CASES)
def test_gru_on_fake_tensors_matches_cpu(case):
    """Fake tensors carry the Python key and have no memory: the steps give fake results of the CPU's shapes."""
    module, inputs = layered_case(case, torch.float32)
    xpu, cpu = faked(module, inputs, "xpu"), faked(module, inputs, "cpu")
    assert [t[3] for t in xpu] == ["xpu"] * len(cpu)
    assert [(*t[:3], t[4]) for t in xpu] == [(*t[:3], t[4]) for t in cpu]


# functorch's transforms over a functional module `model(parameters, x)`, given a seeded tensor like x and one like
# the model's (first) output: (the call, whether functorch batches GRU layers too).
TRANSFORMS = {
    "grad": (lambda model, parameters, x, along, back: functorch.grad(
        lambda p: first_output(model(p, x)).sum())(parameters), True),
    "vjp": (lambda model, parameters, x, along, back: functorch.vjp(
        lambda a: first_output(model(parameters, a)), x)[1](back), True),
    "jvp": (lambda model, parameters, x, along, back: functorch.jvp(
        lambda a: model(parameters, a), (x,), (along,)), True),
    "jacrev": (lambda model, parameters, x, along, back: functorch.jacrev(
        lambda a: first_output(model(parameters, a)))(x), True),
    "functionalize": (lambda model, parameters, x, along, back: functorch.functionalize(
        lambda a: model(parameters, a))(x), True),
    "vmap": (lambda model, parameters, x, along, back: functorch.vmap(
        lambda a: model(parameters, a[None]))(x), False),
}


def first_output(outputs):
    return outputs[0] if isinstance(outputs, tuple) else outputs


def transformed(transform, module, x, device):
    """The transform over the module on `device`, under a mode: the state of its results and the calls seen."""
    model, parameters = functorch.make_functional(copy.deepcopy(module).to(device))
    x = x.to(device)
    output = first_output(model(parameters, x))
    along, back = (sample(*t.shape, dtype=t.dtype, seed=seed).to(device) for t, seed in ((x, 11), (output, 12)))
    mode = PassThrough()
    with mode:
        result = TRANSFORMS[transform][0](model, parameters, x, along, back)
    return state(result), mode.seen


@pytest.mark.filterwarnings("ignore:There is a performance drop because we have not yet implemented the batching rule")
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("transform", TRANSFORMS)
@pytest.mark.parametrize("case", ["GRU, two layers, bidirectional", "GRUCell, a batch"])
def test_gru_under_functorch_matches_cpu(case, transform, dtype):
    """functorch's wrappers of XPU tensors carry no XPU dispatch key, so that PyTorch's GRU cell, which takes the fused
    cell on any tensors but the CPU's, would take it here too: the CPU's calls and bits show the CPU's steps taken."""
    module, inputs = layered_case(case, dtype)
    if "GRUCell" not in case and not TRANSFORMS[transform][1]:
        pytest.skip("functorch cannot batch GRU layers")
    xpu = transformed(transform, module, inputs[0], "xpu")
    assert "aten._thnn_fused_gru_cell.default" not in xpu[1]
    assert xpu == transformed(transform, module, inputs[0], "cpu")


@pytest.mark.blas
def test_gru_cell_of_the_report():
    torch.manual_seed(0)
    module = torch.nn.GRUCell(3, 2)
    x = torch.randn(1, 3)
    assert state(module.to("xpu")(x.to("xpu"))) == state(module.to("cpu")(x))


def gru_weights(layers, directions, dtype, device, seed=20):
    """The flat parameters of torch.gru: per layer and direction w_ih, w_hh, b_ih, b_hh."""
    weights = []
    for layer in range(layers * directions):
        inputs = INPUT_SIZE if layer < directions else HIDDEN_SIZE * directions
        for shape in [(3 * HIDDEN_SIZE, inputs), (3 * HIDDEN_SIZE, HIDDEN_SIZE), (3 * HIDDEN_SIZE,),
                      (3 * HIDDEN_SIZE,)]:
            seed += 1
            weights.append(sample(*shape, dtype=dtype, seed=seed).to(device).requires_grad_())
    return weights


def test_gru_gradients_check_on_xpu():
    x = sample(3, BATCH, INPUT_SIZE, dtype=torch.float64, seed=1).to("xpu").requires_grad_()
    h = sample(4, BATCH, HIDDEN_SIZE, dtype=torch.float64, seed=2).to("xpu").requires_grad_()
    weights = gru_weights(2, 2, torch.float64, "xpu")

    def layers(x, h, *weights):
        return torch.gru(x, h, weights, True, 2, 0.0, True, True, False)

    assert torch.autograd.gradcheck(layers, (x, h, *weights))
    assert torch.autograd.gradgradcheck(layers, (x, h, *weights))


def test_gru_on_packed_data_gradients_check_on_xpu():
    data = sample(5, INPUT_SIZE, dtype=torch.float64, seed=1).to("xpu").requires_grad_()
    batch_sizes = torch.tensor([2, 2, 1])
    h = sample(2, 2, HIDDEN_SIZE, dtype=torch.float64, seed=2).to("xpu").requires_grad_()
    weights = gru_weights(1, 2, torch.float64, "xpu")

    def layers(data, h, *weights):
        return torch.gru(data, batch_sizes, h, weights, True, 1, 0.0, True, True)

    assert torch.autograd.gradcheck(layers, (data, h, *weights))
    assert torch.autograd.gradgradcheck(layers, (data, h, *weights))


def test_gru_cell_gradients_check_on_xpu():
    x = sample(BATCH, INPUT_SIZE, dtype=torch.float64, seed=1).to("xpu").requires_grad_()
    h = sample(BATCH, HIDDEN_SIZE, dtype=torch.float64, seed=2).to("xpu").requires_grad_()
    weights = gru_weights(1, 1, torch.float64, "xpu")
    assert torch.autograd.gradcheck(torch.gru_cell, (x, h, *weights))
    assert torch.autograd.gradgradcheck(torch.gru_cell, (x, h, *weights))


def steps_input(dtype=torch.float32):
    return sample(STEPS, BATCH, INPUT_SIZE, dtype=dtype, seed=1)


def cell_weights(device):
    return [w.detach() for w in gru_weights(1, 1, torch.float32, device)]


# Calls the CPU refuses, each made on `device`.
REFUSED_CALLS = {
    "gru_cell: input of another input size": lambda d: torch.gru_cell(
        torch.zeros(BATCH, 5, device=d), torch.zeros(BATCH, HIDDEN_SIZE, device=d), *cell_weights(d)),
    "gru_cell: hidden state of another batch": lambda d: torch.gru_cell(
        torch.zeros(BATCH, INPUT_SIZE, device=d), torch.zeros(3, HIDDEN_SIZE, device=d), *cell_weights(d)),
    "gru_cell: hidden state of another hidden size": lambda d: torch.gru_cell(
        torch.zeros(BATCH, INPUT_SIZE, device=d), torch.zeros(BATCH, 5, device=d), *cell_weights(d)),
    "gru_cell: a one-dimensional input": lambda d: torch.gru_cell(
        torch.zeros(INPUT_SIZE, device=d), torch.zeros(BATCH, HIDDEN_SIZE, device=d), *cell_weights(d)),
    "gru: three parameters with biases": lambda d: torch.gru(
        steps_input().to(d), torch.zeros(1, BATCH, HIDDEN_SIZE, device=d), cell_weights(d)[:3], True, 1, 0.0, True,
        False, False),
    "gru: fewer hidden states than layers": lambda d: torch.gru(
        steps_input().to(d), torch.zeros(1, BATCH, HIDDEN_SIZE, device=d), cell_weights(d) * 2, True, 2, 0.0, True,
        False, False),
    "gru: fewer weights than layers": lambda d: torch.gru(
        steps_input().to(d), torch.zeros(2, BATCH, HIDDEN_SIZE, device=d), cell_weights(d), True, 2, 0.0, True, False,
        False),
    "gru: bidirectional with one direction's weights": lambda d: torch.gru(
        steps_input().to(d), torch.zeros(2, BATCH, HIDDEN_SIZE, device=d), cell_weights(d), True, 1, 0.0, True, True,
        False),
    "gru: a sequence of no steps": lambda d: torch.gru(
        steps_input().to(d)[:0], torch.zeros(1, BATCH, HIDDEN_SIZE, device=d), cell_weights(d), True, 1, 0.0, True,
        False, False),
    "gru: dropout probability above one": lambda d: torch.gru(
        steps_input().to(d), torch.zeros(2, BATCH, HIDDEN_SIZE, device=d), cell_weights(d) * 2, True, 2, 1.5, True,
        False, False),
    "gru: packed batch sizes of int32": lambda d: torch.gru(
        steps_input().to(d)[0], torch.tensor([1, 1], dtype=torch.int32), torch.zeros(1, 1, HIDDEN_SIZE, device=d),
        cell_weights(d), True, 1, 0.0, True, False),
    "gru: packed data with fewer weights than layers": lambda d: torch.gru(
        steps_input().to(d)[0], torch.tensor([1, 1]), torch.zeros(2, 1, HIDDEN_SIZE, device=d), cell_weights(d), True,
        2, 0.0, True, False),
}


@pytest.mark.parametrize("case", REFUSED_CALLS)
def test_gru_refuses_what_the_cpu_refuses(case):
    refusals = []
    for device in ("cpu", "xpu"):
        with pytest.raises((RuntimeError, IndexError)) as caught:
            REFUSED_CALLS[case](device)
        refusals.append((caught.type, str(caught.value).splitlines()[0]))
    assert refusals[1] == refusals[0]


@pytest.mark.parametrize("where, message", [
    ("hidden", "Input and hidden tensors are not at the same device, found input tensor at xpu:0 and hidden tensor "
               "at cpu"),
    ("parameter", "Input and parameter tensors are not at the same device, found input tensor at cpu and parameter "
                  "tensor at xpu:0"),
])
def test_gru_refuses_tensors_on_other_devices(where, message):
    x, h, weights = steps_input(), torch.zeros(1, BATCH, HIDDEN_SIZE), cell_weights("cpu")
    if where == "hidden":
        x, weights = x.to("xpu"), [w.to("xpu") for w in weights]
    else:
        weights[1] = weights[1].to("xpu")
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        torch.gru(x, h, weights, True, 1, 0.0, True, False, False)


# The fused cell operator.
fused_cell = torch.ops.aten._thnn_fused_gru_cell
fused_cell_backward = torch.ops.aten._thnn_fused_gru_cell_backward


def fused_reference(input_gates, hidden_gates, hx, input_bias, hidden_bias, grad_hy):
    """The fused cell's results from its definition, in float64: hy, the workspace (r, z, n, hx, hn), the gates'
    gradients, hx's and the biases' (none without biases)."""
    ig, hg, h, g = (t.double() for t in (input_gates, hidden_gates, hx, grad_hy))
    if input_bias is not None:
        ig, hg = ig + input_bias.double(), hg + hidden_bias.double()
    (ig_r, ig_z, ig_n), (hg_r, hg_z, hn) = ig.chunk(3, 1), hg.chunk(3, 1)
    r, z = torch.sigmoid(ig_r + hg_r), torch.sigmoid(ig_z + hg_z)
    n = torch.tanh(ig_n + r * hn)
    hy = n + z * (h - n)
    g_n = g * (1 - z) * (1 - n * n)
    g_r, g_z = g_n * hn * (1 - r) * r, g * (h - n) * (1 - z) * z
    grad_input_gates, grad_hidden_gates = torch.cat([g_r, g_z, g_n], 1), torch.cat([g_r, g_z, g_n * r], 1)
    biases = [grad_input_gates.sum(0), grad_hidden_gates.sum(0)] if input_bias is not None else [None, None]
    return [hy, torch.cat([r, z, n, h, hn], 1)], [grad_input_gates, grad_hidden_gates, g * z] + biases


# Tolerances against the float64 reference: float16 and bfloat16 compute in float32 and round once.
FUSED_DTYPES = {torch.float64: 1e-12, torch.float32: 1e-6, torch.float16: 1e-3, torch.bfloat16: 8e-3}


def fused_operands(dtype, with_bias, batch=3, hidden=HIDDEN_SIZE):
    gates = [sample(batch, 3 * hidden, dtype=dtype, seed=s) for s in (1, 2)]
    biases = [sample(3 * hidden, dtype=dtype, seed=s) for s in (3, 4)] if with_bias else [None, None]
    return gates + [sample(batch, hidden, dtype=dtype, seed=5)] + biases


def assert_close_to(got, want, dtype):
    assert len(got) == len(want)
    for result, expected in zip(got, want):
        if expected is None:
            assert result is None
            continue
        assert result.device.type == "xpu" and result.dtype == dtype and result.is_contiguous()
        tolerance = FUSED_DTYPES[dtype]
        torch.testing.assert_close(result.cpu().double(), expected, rtol=tolerance, atol=tolerance)


def on_xpu(tensors):
    return [t.to("xpu") if t is not None else None for t in tensors]


@pytest.mark.parametrize("dtype", FUSED_DTYPES, ids=str)
@pytest.mark.parametrize("with_bias", [True, False], ids=["biases", "no biases"])
def test_fused_gru_cell_and_backward_follow_their_definition(with_bias, dtype):
    operands = fused_operands(dtype, with_bias)
    grad_hy = sample(3, HIDDEN_SIZE, dtype=dtype, seed=6)
    forward, backward = fused_reference(*operands, grad_hy)
    hy, workspace = fused_cell(*on_xpu(operands))
    assert_close_to([hy, workspace], forward, dtype)
    assert_close_to(fused_cell_backward(grad_hy.to("xpu"), workspace, with_bias), backward, dtype)


@pytest.mark.parametrize("with_bias", [True, False], ids=["biases", "no biases"])
def test_fused_gru_cell_gradients_through_autograd(with_bias):
    """PyTorch's derivative of the fused cell reads the workspace as the forward writes it."""
    operands = fused_operands(torch.float64, with_bias)
    grad_hy = sample(3, HIDDEN_SIZE, dtype=torch.float64, seed=6)
    _, backward = fused_reference(*operands, grad_hy)
    leaves = [t.requires_grad_() if t is not None else None for t in on_xpu(operands)]
    hy, _ = fused_cell(*leaves)
    given = [t for t in leaves if t is not None]
    grads = torch.autograd.grad(hy, given, grad_hy.to("xpu"))
    # Autograd's order is the operands' (gates, hx, biases); the reference gives the gates', hx's and biases'.
    assert_close_to(list(grads), [b for b in backward if b is not None], torch.float64)
    assert torch.autograd.gradcheck(lambda *t: fused_cell(*t)[0], tuple(given))
    assert torch.autograd.gradgradcheck(lambda *t: fused_cell(*t)[0], tuple(given))


def fused_call(**changes):
    """A fused cell call with its operands on xpu, one of them replaced."""
    names = ["input_gates", "hidden_gates", "hx", "input_bias", "hidden_bias"]
    operands = dict(zip(names, on_xpu(fused_operands(torch.float32, True, batch=2, hidden=2))))
    operands.update(changes)
    return lambda: fused_cell(*operands.values())


def xpu_zeros(*shape, dtype=torch.float32, device="xpu"):
    return torch.zeros(*shape, dtype=dtype, device=device)


FUSED_REFUSALS = {
    "one-dimensional gates": (fused_call(input_gates=xpu_zeros(6), hidden_gates=xpu_zeros(6)),
                              "Expected 2-dimensional tensor, but got 1-dimensional tensor for argument #1 "
                              "'input_gates'"),
    "gates of two sizes": (fused_call(hidden_gates=xpu_zeros(2, 9)), "Expected tensor for argument #1 "
                           "'input_gates' to have same size as tensor for argument #2 'hidden_gates'"),
    "gates not three hidden sizes wide": (fused_call(input_gates=xpu_zeros(2, 7), hidden_gates=xpu_zeros(2, 7)),
                                          "the gates' size 7 is not three times a hidden size"),
    "one bias only": (fused_call(hidden_bias=None), "input_bias and hidden_bias are given together or not at all"),
    "a bias of another size": (fused_call(input_bias=xpu_zeros(5)), "Expected tensor for argument #4 'input_bias' "
                               "to have 6 elements"),
    "a two-dimensional bias": (fused_call(input_bias=xpu_zeros(1, 6)), "Expected 1-dimensional tensor, but got "
                               "2-dimensional tensor for argument #4 'input_bias'"),
    "hx of another shape": (fused_call(hx=xpu_zeros(4, 1)), "Expected tensor of size [2, 2], but got tensor of size "
                            "[4, 1] for argument #3 'hx'"),
    "hx on the CPU": (fused_call(hx=xpu_zeros(2, 2, device="cpu")), "Tensor for argument #3 'hx' is on CPU"),
    "a float64 hx": (fused_call(hx=xpu_zeros(2, 2, dtype=torch.float64)), "Expected tensor for argument #1 "
                     "'input_gates' to have the same type as tensor for argument #3 'hx'"),
    "integer gates": (fused_call(input_gates=xpu_zeros(2, 6, dtype=torch.int64),
                                 hidden_gates=xpu_zeros(2, 6, dtype=torch.int64), hx=xpu_zeros(2, 2, dtype=torch.int64),
                                 input_bias=None, hidden_bias=None),
                      "\"_thnn_fused_gru_cell\" not implemented for 'Long'"),
    "backward: one-dimensional grad_hy": (lambda: fused_cell_backward(xpu_zeros(2), xpu_zeros(2, 10), True),
                                          "Expected 2-dimensional tensor, but got 1-dimensional tensor for argument "
                                          "#1 'grad_hy'"),
    "backward: a workspace of another width": (lambda: fused_cell_backward(xpu_zeros(2, 2), xpu_zeros(2, 8), True),
                                               "Expected tensor of size [2, 10], but got tensor of size "
                                               "[2, 8] for argument #2 'workspace'"),
    "backward: grad_hy on the CPU": (lambda: fused_cell_backward(xpu_zeros(2, 2, device="cpu"), xpu_zeros(2, 10),
                                                                 True), "Tensor for argument #1 'grad_hy' is on CPU"),
}


@pytest.mark.parametrize("case", FUSED_REFUSALS)
def test_fused_gru_cell_refusals(case):
    call, message = FUSED_REFUSALS[case]
    with pytest.raises(RuntimeError) as caught:
        call()
    assert message in str(caught.value)
