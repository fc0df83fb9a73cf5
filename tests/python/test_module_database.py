"""PyTorch's module database on the xpu device against the CPU: every module of module_db (and the self-attention
inputs of module_database.EXTRA_ENTRIES), its inputs in float32 and float64, in training and in eval mode, forward
and backward compared with the CPU's (module_database.py has the checks and EXCEPTIONS, the table of documented
differences with their reasons). The modules run in worker processes, one at a time (database_workers.py): a module
that ends its worker or runs past its time is a failure, reported with the input it was in."""
import copy

import pytest

import database_workers
import module_database
from operator_database import bits

torch = pytest.importorskip("torch")
pytest.importorskip("xpu_host")

SHARDS = 4
SECONDS_PER_MODULE = 300


@pytest.mark.blas
@pytest.mark.parametrize("shard", range(SHARDS))
def test_module_database_on_xpu_does_what_it_does_on_the_cpu(shard):
    found = database_workers.shard_failures(module_database, SECONDS_PER_MODULE, shard, SHARDS)
    assert not found, f"{len(found)} failures:\n" + "\n".join(found[:200])


def rnn_steps(layer, sequence, state):
    """A one-layer RNN (tanh) or LSTM over `sequence` (steps, batch, features) as PyTorch computes it for tensors off
    the CPU: each step's cell with its own input projection."""
    weights = (layer.weight_ih_l0, layer.weight_hh_l0, layer.bias_ih_l0, layer.bias_hh_l0)
    outputs = []
    for step in sequence:
        if isinstance(layer, torch.nn.LSTM):
            state = torch.lstm_cell(step, state, *weights)
            outputs.append(state[0])
        else:
            state = torch.rnn_tanh_cell(step, state, *weights)
            outputs.append(state)
    return torch.stack(outputs)


@pytest.mark.blas
@pytest.mark.parametrize("layer_type", [torch.nn.RNN, torch.nn.LSTM])
def test_rnn_on_xpu_takes_one_input_projection_a_step_as_the_cells_do(layer_type):
    """The difference "the input projection of every step in one product" documents, shown: xpu's layer over ten
    steps gives, bit for bit, the CPU's cells step by step (output, and the gradients of input and weights)."""
    torch.manual_seed(0)
    cpu_layer = layer_type(16, 32)
    xpu_layer = copy.deepcopy(cpu_layer).to("xpu")
    cpu_sequence = torch.randn(10, 3, 16, requires_grad=True)
    xpu_sequence = cpu_sequence.detach().to("xpu").requires_grad_()
    cpu_state = tuple(torch.randn(3, 32) for _ in range(2 if layer_type is torch.nn.LSTM else 1))
    xpu_state = tuple(part[None].to("xpu") for part in cpu_state)
    cpu_output = rnn_steps(cpu_layer, cpu_sequence, cpu_state if len(cpu_state) == 2 else cpu_state[0])
    xpu_output = xpu_layer(xpu_sequence, xpu_state if len(xpu_state) == 2 else xpu_state[0])[0]
    cpu_output.sum().backward()
    xpu_output.sum().backward()
    for what, cpu, xpu in [("output", cpu_output, xpu_output), ("input", cpu_sequence.grad, xpu_sequence.grad)] + [
            (name, parameter.grad, dict(xpu_layer.named_parameters())[name].grad)
            for name, parameter in cpu_layer.named_parameters()]:
        assert torch.equal(bits(xpu), bits(cpu)), what
