// Every ATen operator without an XPU kernel runs its CPU kernel on the XPU memory itself: XPU
// tensors are aliased as CPU tensors (no copy), and the results are mapped back to XPU. What the CPU
// kernel allocates is XPU memory, which its results keep: running out of it is the device's, and comes
// before the kernel writes a tensor it was given.

#include "cpu_fallback.hpp"

#include "cpu_alias.hpp"
#include "device_guard.hpp"
#include "load_registrations.hpp"

#include <ATen/core/LegacyTypeDispatch.h>
#include <torch/library.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace xpu {
namespace {

// The XPU device the results go to: that of the XPU tensors, or of an XPU device argument.
class result_device {
 public:
  void note(c10::Device device) {
    const c10::DeviceIndex index = resolve_device_index(device.index());
    if (!index_) {
      index_ = index;
      return;
    }
    TORCH_CHECK(*index_ == index,
                "Expected all tensors to be on the same device, but found at least two devices, ",
                c10::Device(c10::DeviceType::XPU, *index_), " and ",
                c10::Device(c10::DeviceType::XPU, index), "!");
  }
  c10::DeviceIndex index() const { return index_.value_or(current_device()); }

 private:
  std::optional<c10::DeviceIndex> index_;
};

bool holds_tensors(const c10::List<c10::IValue>& list) {
  return std::any_of(list.begin(), list.end(),
                     [](const c10::IValue& element) { return element.isTensor(); });
}

// Replaces the XPU tensors in an argument by their CPU aliases, and XPU devices by the CPU.
c10::IValue to_cpu_argument(const c10::IValue& value, cpu_alias_set& aliases,
                            result_device& device) {
  const auto alias = [&](const at::Tensor& tensor) {
    if (tensor.defined() && tensor.is_xpu()) device.note(tensor.device());
    return aliases.alias(tensor);
  };
  if (value.isTensor()) return alias(value.toTensor());
  if (value.isTensorList()) {
    c10::List<at::Tensor> mapped;
    for (const at::Tensor& tensor : value.toTensorList()) mapped.push_back(alias(tensor));
    return mapped;
  }
  if (value.isList() && holds_tensors(value.toList())) {  // e.g. Tensor?[] indices
    const c10::List<c10::IValue> list = value.toList();
    c10::impl::GenericList mapped(list.elementType());
    for (const c10::IValue& element : list) {
      mapped.push_back(element.isTensor() ? c10::IValue(alias(element.toTensor())) : element);
    }
    return mapped;
  }
  if (value.isDevice() && value.toDevice().is_xpu()) {
    device.note(value.toDevice());
    return c10::Device(c10::DeviceType::CPU);
  }
  return value;
}

// A CPU result that is to become an XPU tensor must be one an XPU tensor can be: strided, not quantized
// or nested (the CPU kernel of to_sparse makes a sparse tensor, for one).
void check_result_can_be_xpu_tensor(const at::Tensor& result, const cpu_alias_set& aliases,
                                    const c10::OperatorHandle& op) {
  if (!result.defined() || !result.is_cpu() || aliases.was_given(result)) return;
  TORCH_CHECK(result.layout() == c10::kStrided && !result.is_quantized() && !result.is_nested(),
              op.operator_name(), ": XPU tensors must be strided tensors of plain elements, but the CPU kernel ",
              "returns ", result.is_quantized() ? "a quantized tensor"
                          : result.is_nested() ? "a nested tensor"
                                               : c10::str("a tensor of layout ", result.layout()));
}

c10::IValue to_xpu_result(const c10::IValue& value, cpu_alias_set& aliases, c10::DeviceIndex device,
                          const c10::OperatorHandle& op) {
  const auto to_xpu = [&](const at::Tensor& tensor) {
    check_result_can_be_xpu_tensor(tensor, aliases, op);
    return aliases.to_xpu(tensor, device);
  };
  if (value.isTensor()) return to_xpu(value.toTensor());
  if (value.isTensorList()) {
    c10::List<at::Tensor> mapped;
    for (const at::Tensor& tensor : value.toTensorList()) mapped.push_back(to_xpu(tensor));
    return mapped;
  }
  if (value.isList() && holds_tensors(value.toList())) {
    const c10::List<c10::IValue> list = value.toList();
    c10::impl::GenericList mapped(list.elementType());
    for (const c10::IValue& element : list) {
      mapped.push_back(element.isTensor() ? c10::IValue(to_xpu(element.toTensor())) : element);
    }
    return mapped;
  }
  return value;
}

// The CPU kernels that write a tensor they were given before they allocate: native_batch_norm moves its running
// statistics (which its schema does not mark as written) before it makes its output, index_reduce writes its result
// before it makes the counts of "mean". The values of what they write are copied before they run (in the kernel's
// memory, so that a refusal comes first) and go back into it where they raise, so that a refused call leaves it as it
// was. Below autograd: neither copy moves a version. The other kernels allocate their results and resize their out=
// tensors before they write.
struct writes_before_allocating {
  const char* name;
  const char* overload;
  size_t written[2];  // the arguments' positions, `count` of them
  size_t count;
  int only_if;  // the position of a bool argument without which the kernel writes none of them, or -1
};

constexpr writes_before_allocating writing_first[] = {
    {"aten::native_batch_norm", "", {3, 4}, 2, 5},  // running_mean and running_var, in training
    {"aten::index_reduce_", "", {0}, 1, -1},
    {"aten::index_reduce", "out", {6}, 1, -1},
};
constexpr size_t writing_first_count = sizeof(writing_first) / sizeof(writing_first[0]);

class kept_values {
 public:
  kept_values(const c10::OperatorHandle& op, const torch::jit::Stack& stack, size_t arguments_begin) {
    // One operator entry, one name: the names' addresses tell the operators apart without comparing text.
    static const std::array<const c10::OperatorName*, writing_first_count> names = [] {
      std::array<const c10::OperatorName*, writing_first_count> found{};
      for (size_t i = 0; i < writing_first_count; ++i) {
        const auto op = c10::Dispatcher::singleton().findSchema({writing_first[i].name, writing_first[i].overload});
        found[i] = op ? &op->operator_name() : nullptr;
      }
      return found;
    }();
    const auto row = std::find(names.begin(), names.end(), &op.operator_name());
    if (row == names.end()) return;
    const writes_before_allocating& writes = writing_first[row - names.begin()];
    if (writes.only_if >= 0 && !stack[arguments_begin + writes.only_if].toBool()) return;
    const at::AutoDispatchBelowADInplaceOrView below_autograd;
    for (size_t i = 0; i < writes.count; ++i) {
      const c10::IValue& argument = stack[arguments_begin + writes.written[i]];
      if (argument.isTensor() && argument.toTensor().defined()) {
        kept_.push_back({argument.toTensor(), argument.toTensor().clone()});
      }
    }
  }

  // Gives the arguments back their values.
  void restore() {
    const at::AutoDispatchBelowADInplaceOrView below_autograd;
    for (auto& [argument, values] : kept_) argument.copy_(values);
  }

 private:
  std::vector<std::pair<at::Tensor, at::Tensor>> kept_;  // the argument (a CPU alias) and its values
};

}  // namespace

void cpu_fallback(const c10::OperatorHandle& op, torch::jit::Stack* stack) {
  const size_t argument_count = op.schema().arguments().size();
  const size_t arguments_begin = stack->size() - argument_count;
  cpu_alias_set aliases;
  result_device device;
  for (size_t i = arguments_begin; i < stack->size(); ++i) {
    (*stack)[i] = to_cpu_argument((*stack)[i], aliases, device);
  }
  aliases.run(device.index(), [&] {
    kept_values written(op, *stack, arguments_begin);
    try {
      op.redispatchBoxed(c10::DispatchKeySet(c10::DispatchKey::CPU), stack);
    } catch (...) {
      written.restore();
      throw;
    }
  });
  const size_t result_count = op.schema().returns().size();
  for (size_t i = stack->size() - result_count; i < stack->size(); ++i) {
    (*stack)[i] = to_xpu_result((*stack)[i], aliases, device.index(), op);
  }
}

}  // namespace xpu

XPU_LIBRARY_IMPL(_, XPU, m) {
  m.fallback(torch::CppFunction::makeFromBoxedFunction<&xpu::cpu_fallback>());
}
