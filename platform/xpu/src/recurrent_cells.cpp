// XPU kernels for the GRU cell and layers, and for the fused GRU cell operator.
//
// PyTorch's GRU cell branches on the device: on CPU tensors it takes linear products and element-wise steps
// (and the layers compute the input products of all steps in one product first), on any other device it
// hands matrix products without biases to the fused cell operator, which has no CPU kernel. Here gru_cell,
// gru.input and gru.data take the CPU's steps on the XPU tensors, through the dispatcher, so that they give
// the CPU's bits. The composites are CompositeImplicitAutograd, which CPU tensors take at the autograd key: XPU
// tensors take these steps there too (and at the XPU key, below autograd, as in inference mode), so that each
// step records the CPU's graph and reaches dispatch modes and tensor subclasses as on CPU tensors. XPU tensors
// that carry no XPU key (functorch's wrappers) take them where they would meet the composite.
//
// The fused operator itself (_thnn_fused_gru_cell and its backward) is served for direct calls, with the
// gates' semantics PyTorch gives it for GPUs, computed with element-wise operators (in float for 16-bit
// elements, rounded once); its autograd formula is PyTorch's own.

#include "aten_kernels.hpp"
#include "load_registrations.hpp"

#include <ATen/TensorOperators.h>
#include <ATen/TensorUtils.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/empty_like.h>
#include <ATen/ops/gru_cell_native.h>
#include <ATen/ops/gru_native.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/stack.h>
#include <ATen/ops/zeros.h>
#include <c10/util/Exception.h>
#include <torch/library.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace xpu {
namespace {

// One direction of one layer: the input and hidden products, each with its bias (either may be undefined).
struct cell_params {
  at::Tensor w_ih, w_hh, b_ih, b_hh;

  at::Tensor linear_ih(const at::Tensor& input) const { return at::linear(input, w_ih, b_ih); }
  at::Tensor linear_hh(const at::Tensor& hidden) const { return at::linear(hidden, w_hh, b_hh); }
};

// One step of the cell, as on CPU tensors; `input` holds the input products already when `pre_computed`.
at::Tensor gru_step(const at::Tensor& input, const at::Tensor& hidden, const cell_params& params,
                    bool pre_computed) {
  const std::vector<at::Tensor> input_gates =
      pre_computed ? input.unsafe_chunk(3, 1) : params.linear_ih(input).unsafe_chunk(3, 1);
  const std::vector<at::Tensor> hidden_gates = params.linear_hh(hidden).unsafe_chunk(3, 1);
  const at::Tensor reset_gate = hidden_gates[0].add_(input_gates[0]).sigmoid_();
  const at::Tensor update_gate = hidden_gates[1].add_(input_gates[1]).sigmoid_();
  const at::Tensor new_gate = input_gates[2].add(hidden_gates[2].mul_(reset_gate)).tanh_();
  return (hidden - new_gate).mul_(update_gate).add_(new_gate);
}

at::Tensor gru_cell(const at::Tensor& input, const at::Tensor& hx, const at::Tensor& w_ih, const at::Tensor& w_hh,
                    const c10::optional<at::Tensor>& b_ih, const c10::optional<at::Tensor>& b_hh) {
  TORCH_CHECK(input.size(1) == w_ih.size(1), "input has inconsistent input_size: got ", input.size(1),
              " expected ", w_ih.size(1));
  TORCH_CHECK(input.size(0) == hx.size(0), "Input batch size ", input.size(0), " doesn't match hidden0 batch size ",
              hx.size(0));
  TORCH_CHECK(hx.size(1) == w_hh.size(1), "hidden0 has inconsistent hidden_size: got ", hx.size(1), ", expected ",
              w_hh.size(1));
  const cell_params params{w_ih, w_hh, b_ih.value_or(at::Tensor()), b_hh.value_or(at::Tensor())};
  return gru_step(input, hx, params, /*pre_computed=*/false);
}

// The layers' parameters, four tensors (two without biases) for each layer and direction.
std::vector<cell_params> gather_params(at::TensorList params, bool has_biases) {
  const size_t per_cell = has_biases ? 4 : 2;
  TORCH_CHECK(params.size() % per_cell == 0, "got an incorrect number of RNN parameters");
  std::vector<cell_params> cells;
  for (size_t i = 0; i < params.size(); i += per_cell) {
    cells.push_back(has_biases ? cell_params{params[i], params[i + 1], params[i + 2], params[i + 3]}
                               : cell_params{params[i], params[i + 1], at::Tensor(), at::Tensor()});
  }
  return cells;
}

// The devices of the hidden state and the parameters against the input's.
void check_attributes(const at::Tensor& input, at::TensorList params, const at::Tensor& hx) {
  const auto check = [&](const char* name, const at::Tensor& tensor) {
    if (!tensor.defined()) return;
    TORCH_CHECK(input.device() == tensor.device(), "Input and ", name,
                " tensors are not at the same device, found input tensor at ", input.device(), " and ", name,
                " tensor at ", tensor.device());
  };
  check("hidden", hx);
  for (const at::Tensor& param : params) check("parameter", param);
}

// The dropout between layers that at::dropout takes for CPU tensors (XPU tensors would take native_dropout).
at::Tensor dropout(const at::Tensor& input, double p) {
  TORCH_CHECK(p >= 0 && p <= 1, "dropout probability has to be between 0 and 1, but got ", p);
  if (p == 0 || input.numel() == 0) return input;
  if (p == 1) return input * at::zeros({}, input.options());
  at::Tensor noise = at::empty_like(input, at::MemoryFormat::Contiguous);
  noise.bernoulli_(1 - p);
  noise.div_(1 - p);
  return input * noise;
}

struct direction_output {
  at::Tensor outputs;
  at::Tensor final_hidden;
};

// One direction of a layer over a whole sequence [steps, batch, features]: the input products of all steps
// first, then the cell step by step (from the last step for the reversed direction); outputs in step order.
direction_output full_direction(const at::Tensor& input, const at::Tensor& input_hidden, const cell_params& params,
                                bool reversed) {
  std::vector<at::Tensor> steps = params.linear_ih(input).unbind(0);
  if (reversed) std::reverse(steps.begin(), steps.end());
  std::vector<at::Tensor> outputs;
  at::Tensor hidden = input_hidden;
  for (const at::Tensor& step : steps) {
    hidden = gru_step(step, hidden, params, /*pre_computed=*/true);
    outputs.push_back(hidden);
  }
  TORCH_CHECK(!outputs.empty(), "Expected sequence length to be larger than 0 in RNN");
  if (reversed) std::reverse(outputs.begin(), outputs.end());
  return {at::stack(outputs, 0), hidden};
}

// A packed sequence: its data (the steps' rows one after the other) and each step's batch size, decreasing.
struct packed_sequence {
  at::Tensor data;
  std::vector<int64_t> batch_sizes;
};

// The forward direction over a packed sequence: as sequences end, the hidden state loses their rows, which are
// kept; the final hidden state is those rows in batch order.
direction_output packed_forward(const packed_sequence& input, const at::Tensor& input_hidden,
                                const cell_params& params) {
  const at::Tensor input_gates = params.linear_ih(input.data);
  std::vector<at::Tensor> outputs, ended;
  at::Tensor hidden = input_hidden;
  int64_t offset = 0;
  int64_t last_batch_size = input.batch_sizes.front();
  for (const int64_t batch_size : input.batch_sizes) {
    const at::Tensor step = input_gates.narrow(0, offset, batch_size);
    offset += batch_size;
    if (batch_size < last_batch_size) {
      ended.push_back(hidden.narrow(0, batch_size, last_batch_size - batch_size));
      hidden = hidden.narrow(0, 0, batch_size);
    }
    last_batch_size = batch_size;
    hidden = gru_step(step, hidden, params, /*pre_computed=*/true);
    outputs.push_back(hidden);
  }
  ended.push_back(hidden);
  std::reverse(ended.begin(), ended.end());
  return {at::cat(outputs, 0), at::cat(ended, 0)};
}

// The reversed direction over a packed sequence: from the last step, the hidden state grows by the input hidden
// state's rows of the sequences that start taking part.
direction_output packed_reversed(const packed_sequence& input, const at::Tensor& input_hidden,
                                 const cell_params& params) {
  const at::Tensor input_gates = params.linear_ih(input.data);
  std::vector<at::Tensor> outputs;
  int64_t offset = input.data.size(0);
  int64_t last_batch_size = input.batch_sizes.back();
  at::Tensor hidden = input_hidden.narrow(0, 0, last_batch_size);
  for (auto batch_size = input.batch_sizes.rbegin(); batch_size != input.batch_sizes.rend(); ++batch_size) {
    if (*batch_size > last_batch_size) {
      hidden = at::cat({hidden, input_hidden.narrow(0, last_batch_size, *batch_size - last_batch_size)}, 0);
    }
    const at::Tensor step = input_gates.narrow(0, offset - *batch_size, *batch_size);
    offset -= *batch_size;
    last_batch_size = *batch_size;
    hidden = gru_step(step, hidden, params, /*pre_computed=*/true);
    outputs.push_back(hidden);
  }
  std::reverse(outputs.begin(), outputs.end());
  return {at::cat(outputs, 0), hidden};
}

struct stack_options {
  int64_t num_layers;
  double dropout;
  bool train;
  bool bidirectional;
  // The outputs' last dimension, along which the directions are concatenated, named as the CPU's layers name it:
  // by its index for a sequence, as -1 for packed data.
  int64_t features_dim;
};

// The stack of layers: each layer's output is the next one's input (after dropout when training), the forward
// direction of a bidirectional layer runs before the reversed one and their outputs are concatenated along
// the features; the final hidden states are stacked in layer order, forward before reversed.
// `direction(input, hidden, params, reversed)` runs one direction of a layer over `input`, the sequence or its
// data.
template <class Direction>
std::tuple<at::Tensor, at::Tensor> layer_stack(const at::Tensor& input, const std::vector<at::Tensor>& hiddens,
                                               const std::vector<cell_params>& params,
                                               const stack_options& options, Direction direction) {
  const size_t directions = options.bidirectional ? 2 : 1;
  TORCH_CHECK(hiddens.size() % directions == 0 && params.size() % directions == 0,
              "Odd number of params or hiddens given to a bidirectional RNN");
  TORCH_CHECK(options.num_layers == static_cast<int64_t>(hiddens.size() / directions),
              "Expected more hidden states in stacked_rnn");
  TORCH_CHECK(options.num_layers == static_cast<int64_t>(params.size() / directions),
              "Expected more weights in stacked_rnn");
  at::Tensor layer_input = input;
  std::vector<at::Tensor> final_hiddens;
  for (int64_t layer = 0; layer < options.num_layers; ++layer) {
    const size_t first = layer * directions;
    direction_output forward = direction(layer_input, hiddens[first], params[first], false);
    final_hiddens.push_back(forward.final_hidden);
    if (options.bidirectional) {
      direction_output reversed = direction(layer_input, hiddens[first + 1], params[first + 1], true);
      final_hiddens.push_back(reversed.final_hidden);
      layer_input = at::cat({forward.outputs, reversed.outputs}, options.features_dim);
    } else {
      layer_input = forward.outputs;
    }
    if (options.dropout != 0 && options.train && layer < options.num_layers - 1) {
      layer_input = dropout(layer_input, options.dropout);
    }
  }
  return {layer_input, at::stack(final_hiddens, 0)};
}

std::tuple<at::Tensor, at::Tensor> gru_input(const at::Tensor& input, const at::Tensor& hx, at::TensorList params,
                                             bool has_biases, int64_t num_layers, double dropout_p, bool train,
                                             bool bidirectional, bool batch_first) {
  check_attributes(input, params, hx);
  const at::Tensor sequence = batch_first ? input.transpose(0, 1) : input;
  const std::vector<cell_params> cells = gather_params(params, has_biases);
  auto result = layer_stack(sequence, hx.unbind(0), cells,
                            {num_layers, dropout_p, train, bidirectional, sequence.dim() - 1}, &full_direction);
  if (batch_first) std::get<0>(result).transpose_(0, 1);
  return result;
}

// The batch size of each step of a packed sequence, as the CPU's layers read them.
std::vector<int64_t> step_batch_sizes(const at::Tensor& batch_sizes) {
  const at::Tensor sizes = batch_sizes.to(at::kCPU);
  const int64_t* first = sizes.data_ptr<int64_t>();
  TORCH_CHECK(sizes.size(0) > 0, "Expected sequence length to be larger than 0 in RNN");
  return std::vector<int64_t>(first, first + sizes.size(0));
}

std::tuple<at::Tensor, at::Tensor> gru_data(const at::Tensor& data, const at::Tensor& batch_sizes,
                                            const at::Tensor& hx, at::TensorList params, bool has_biases,
                                            int64_t num_layers, double dropout_p, bool train, bool bidirectional) {
  const std::vector<cell_params> cells = gather_params(params, has_biases);
  const auto direction = [&batch_sizes](const at::Tensor& layer_data, const at::Tensor& hidden,
                                        const cell_params& cell, bool reversed) {
    const packed_sequence input{layer_data, step_batch_sizes(batch_sizes)};
    return reversed ? packed_reversed(input, hidden, cell) : packed_forward(input, hidden, cell);
  };
  return layer_stack(data, hx.unbind(0), cells, {num_layers, dropout_p, train, bidirectional, -1}, direction);
}

// The fused cell operator: gates [batch, 3 * hidden] in the order reset, update, new; biases [3 * hidden].

constexpr int64_t workspace_parts = 5;  // reset, update and new gates, hx, the hidden products of the new gate
constexpr const char* fused_cell_name = "_thnn_fused_gru_cell";
constexpr const char* fused_backward_name = "_thnn_fused_gru_cell_backward";

bool is_16_bit(c10::ScalarType type) { return type == at::kHalf || type == at::kBFloat16; }

// The type the fused operator computes in for elements of `type`.
c10::ScalarType computed_in(c10::ScalarType type) { return is_16_bit(type) ? at::kFloat : type; }

void check_fused_element_type(const char* name, const at::Tensor& tensor) {
  TORCH_CHECK(at::isFloatingType(tensor.scalar_type()), "\"", name, "\" not implemented for '",
              tensor.scalar_type(), "'");
}

// A result of the computed type rounded to `type`, contiguous.
at::Tensor rounded(const at::Tensor& result, c10::ScalarType type) {
  return result.to(type, /*non_blocking=*/false, /*copy=*/false, at::MemoryFormat::Contiguous);
}

std::tuple<at::Tensor, at::Tensor> fused_gru_cell(const at::Tensor& input_gates, const at::Tensor& hidden_gates,
                                                  const at::Tensor& hx,
                                                  const c10::optional<at::Tensor>& input_bias_given,
                                                  const c10::optional<at::Tensor>& hidden_bias_given) {
  const at::Tensor input_bias = input_bias_given.value_or(at::Tensor());
  const at::Tensor hidden_bias = hidden_bias_given.value_or(at::Tensor());
  const at::TensorArg input_gates_arg{input_gates, "input_gates", 1}, hidden_gates_arg{hidden_gates, "hidden_gates", 2},
      hx_arg{hx, "hx", 3}, input_bias_arg{input_bias, "input_bias", 4}, hidden_bias_arg{hidden_bias, "hidden_bias", 5};
  at::checkDim(fused_cell_name, input_gates_arg, 2);
  at::checkSameSize(fused_cell_name, input_gates_arg, hidden_gates_arg);
  const int64_t gates_size = input_gates.size(1);
  TORCH_CHECK(gates_size % 3 == 0, fused_cell_name, ": the gates' size ", gates_size,
              " is not three times a hidden size");
  TORCH_CHECK(input_bias.defined() == hidden_bias.defined(), fused_cell_name,
              ": input_bias and hidden_bias are given together or not at all");
  if (input_bias.defined()) {
    at::checkDim(fused_cell_name, input_bias_arg, 1);
    at::checkNumel(fused_cell_name, input_bias_arg, gates_size);
    at::checkSameSize(fused_cell_name, input_bias_arg, hidden_bias_arg);
  }
  at::checkDim(fused_cell_name, hx_arg, 2);
  at::checkSize(fused_cell_name, hx_arg, {input_gates.size(0), gates_size / 3});
  at::checkAllSameGPU(fused_cell_name, {input_gates_arg, hidden_gates_arg, hx_arg, input_bias_arg, hidden_bias_arg});
  at::checkAllSameType(fused_cell_name, {input_gates_arg, hidden_gates_arg, hx_arg, input_bias_arg, hidden_bias_arg});
  check_fused_element_type(fused_cell_name, input_gates);

  const c10::ScalarType type = input_gates.scalar_type();
  const auto widened = [&](const at::Tensor& tensor) { return tensor.to(computed_in(type)); };
  std::vector<at::Tensor> input_parts = widened(input_gates).chunk(3, 1);
  const std::vector<at::Tensor> hidden_parts = widened(hidden_gates).chunk(3, 1);
  std::vector<at::Tensor> hidden_new_parts = {hidden_parts[0], hidden_parts[1], hidden_parts[2]};
  if (input_bias.defined()) {
    const std::vector<at::Tensor> input_bias_parts = widened(input_bias).chunk(3, 0);
    const std::vector<at::Tensor> hidden_bias_parts = widened(hidden_bias).chunk(3, 0);
    for (size_t gate = 0; gate < 3; ++gate) {
      input_parts[gate] = input_parts[gate] + input_bias_parts[gate];
      hidden_new_parts[gate] = hidden_parts[gate] + hidden_bias_parts[gate];
    }
  }
  const at::Tensor hidden = widened(hx);
  const at::Tensor reset_gate = (input_parts[0] + hidden_new_parts[0]).sigmoid();
  const at::Tensor update_gate = (input_parts[1] + hidden_new_parts[1]).sigmoid();
  const at::Tensor& hidden_new = hidden_new_parts[2];
  const at::Tensor new_gate = (input_parts[2] + reset_gate * hidden_new).tanh();
  const at::Tensor hy = new_gate + update_gate * (hidden - new_gate);
  const at::Tensor workspace = at::cat({reset_gate, update_gate, new_gate, hidden, hidden_new}, 1);
  return {rounded(hy, type), rounded(workspace, type)};
}

std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor> fused_gru_cell_backward(
    const at::Tensor& grad_hy, const at::Tensor& workspace, bool has_bias) {
  const at::TensorArg grad_hy_arg{grad_hy, "grad_hy", 1}, workspace_arg{workspace, "workspace", 2};
  at::checkDim(fused_backward_name, grad_hy_arg, 2);
  at::checkSize(fused_backward_name, workspace_arg, {grad_hy.size(0), grad_hy.size(1) * workspace_parts});
  at::checkAllSameGPU(fused_backward_name, {grad_hy_arg, workspace_arg});
  at::checkAllSameType(fused_backward_name, {grad_hy_arg, workspace_arg});
  check_fused_element_type(fused_backward_name, grad_hy);

  const c10::ScalarType type = grad_hy.scalar_type();
  const std::vector<at::Tensor> saved = workspace.to(computed_in(type)).chunk(workspace_parts, 1);
  const at::Tensor &reset_gate = saved[0], &update_gate = saved[1], &new_gate = saved[2], &hidden = saved[3],
                   &hidden_new = saved[4];
  const at::Tensor grad = grad_hy.to(computed_in(type));
  const at::Tensor grad_hx = grad * update_gate;
  const at::Tensor grad_update = grad * (hidden - new_gate) * (1 - update_gate) * update_gate;
  const at::Tensor grad_new = grad * (1 - update_gate) * (1 - new_gate * new_gate);
  const at::Tensor grad_hidden_new = grad_new * reset_gate;
  const at::Tensor grad_reset = grad_new * hidden_new * (1 - reset_gate) * reset_gate;
  const at::Tensor grad_input_gates = at::cat({grad_reset, grad_update, grad_new}, 1);
  const at::Tensor grad_hidden_gates = at::cat({grad_reset, grad_update, grad_hidden_new}, 1);
  at::Tensor grad_input_bias, grad_hidden_bias;
  if (has_bias) {
    grad_input_bias = rounded(grad_input_gates.sum(0), type);
    grad_hidden_bias = rounded(grad_hidden_gates.sum(0), type);
  }
  return {rounded(grad_input_gates, type), rounded(grad_hidden_gates, type), rounded(grad_hx, type),
          grad_input_bias, grad_hidden_bias};
}

// The CPU's steps, for the XPU key and the autograd key alike.
void register_cpu_steps(torch::Library& m) {
  m.impl("gru_cell", &gru_cell);
  m.impl("gru.input", &gru_input);
  m.impl("gru.data", &gru_data);
}

}  // namespace

void register_recurrent_cells(torch::Library& m) {
  register_cpu_steps(m);
  m.impl("_thnn_fused_gru_cell", &fused_gru_cell);
  m.impl("_thnn_fused_gru_cell_backward", &fused_gru_cell_backward);
}

namespace {

// `steps` for a first tensor of the XPU device, `composite` (PyTorch's) for any other.
template <class Signature, Signature* steps, Signature* composite>
struct by_device;

template <class Result, class First, class... Rest, Result (*steps)(First, Rest...),
          Result (*composite)(First, Rest...)>
struct by_device<Result(First, Rest...), steps, composite> {
  static Result call(First first, Rest... rest) {
    return first.is_xpu() ? steps(first, rest...) : composite(first, rest...);
  }
};

void register_by_device(torch::Library& m) {
  m.impl("gru_cell", &by_device<decltype(gru_cell), &gru_cell, &at::native::gru_cell>::call);
  m.impl("gru.input", &by_device<decltype(gru_input), &gru_input, &at::native::gru>::call);
  m.impl("gru.data", &by_device<decltype(gru_data), &gru_data, &at::native::gru>::call);
}

// Drops the dispatcher's warnings of a kernel replaced, and passes every other warning on.
class replacing_kernels final : public c10::WarningHandler {
 public:
  replacing_kernels() : previous_(c10::Warning::get_warning_handler()), guard_(this) {}

  void process(const c10::SourceLocation& location, const std::string& message, bool verbatim) override {
    if (message.rfind("Overriding a previously registered kernel", 0) != 0) {
      previous_->process(location, message, verbatim);
    }
  }

 private:
  c10::WarningHandler* previous_;
  c10::Warning::WarningHandlerGuard guard_;
};

}  // namespace

}  // namespace xpu

// Autograd takes the CPU's steps for XPU tensors where it takes the composite for CPU tensors, above the
// Python key, so that dispatch modes, tensor subclasses and tracing see each step and autograd records it.
XPU_LIBRARY_IMPL(aten, AutogradXPU, m) { xpu::register_cpu_steps(m); }

// XPU tensors that carry no XPU dispatch key reach the composite at two other keys: functorch's gradient
// wrappers at AutogradOther, and functionalization at Functionalize, where PyTorch registered the composite
// itself (replacing it warns, as expected here).
XPU_LIBRARY_IMPL(aten, AutogradOther, m) { xpu::register_by_device(m); }

XPU_LIBRARY_IMPL(aten, Functionalize, m) {
  const xpu::replacing_kernels expected;
  xpu::register_by_device(m);
}
