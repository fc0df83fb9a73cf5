// ATen operators that XPU tensors would take to a composite kernel run the CPU's kernel through the
// CPU fallback instead, so that they do on XPU tensors what they do on CPU tensors. The dispatcher
// gives the class, among the operators without an XPU kernel of the platform's own:
//  - every operator with a CPU kernel and also a composite kernel (CompositeExplicitAutograd, its
//    NonFunctional form or CompositeImplicitAutograd), which XPU would take, unless the composite is
//    the structured form of that kernel: the meta function and the out= form, whose CPU kernel XPU
//    takes through the fallback. Other composites round and alias differently (pixel_shuffle's is a
//    view where the CPU kernel copies);
//  - the in-place and out= forms of CompositeExplicitAutograd operators without a CPU kernel, whose
//    composite the CPU takes too: on XPU tensors it may see the XPU device (mode's out= form refuses
//    it) or lose an argument's identity through the boxed fallback (addr_ passes self as its own
//    out=); on CPU aliases it runs as on the CPU, writing into the tensors it was given;
//  - the out= forms of CompositeImplicitAutograd operators without a CPU kernel (nanmean's runs a
//    kernel for the device it sees): they record no autograd graph, and PyTorch's refusal of out=
//    arguments where an argument requires grad is kept (refuse_out_under_autograd).
// Not those that name a storage, which the fallback does not alias, or the few that keep their
// composite by name (keeps_composite). The functional composites without a CPU kernel stay
// compositions of operators that take their own XPU kernels: on CPU aliases each result would be
// made in host memory and then copied, twice the memory and the time, and the CompositeImplicitAutograd
// ones would lose the autograd graph their composition records.

#include "aten_kernels.hpp"
#include "cpu_fallback.hpp"

#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/core/grad_mode.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace xpu {
namespace {

using c10::DispatchKey;

bool has_kernel(const c10::OperatorHandle& op, DispatchKey key) {
  return op.hasKernelForDispatchKey(key);
}

bool has_explicit_composite(const c10::OperatorHandle& op) {
  return has_kernel(op, DispatchKey::CompositeExplicitAutograd) ||
         has_kernel(op, DispatchKey::CompositeExplicitAutogradNonFunctional);
}

// Whether the argument is of type `kind`, or optionally so.
bool is_of_kind(const c10::Argument& argument, c10::TypeKind kind) {
  c10::TypePtr type = argument.type();
  if (const auto optional = type->cast<c10::OptionalType>()) type = optional->getElementType();
  return type->kind() == kind;
}

bool names_storage(const c10::FunctionSchema& schema) {
  return std::any_of(schema.arguments().begin(), schema.arguments().end(), [](const c10::Argument& argument) {
    return is_of_kind(argument, c10::TypeKind::StorageType);
  });
}

// In-place and out= forms.
bool writes_an_argument(const c10::FunctionSchema& schema) {
  return std::any_of(schema.arguments().begin(), schema.arguments().end(), [](const c10::Argument& argument) {
    return argument.alias_info() != nullptr && argument.alias_info()->isWrite();
  });
}

bool is_out_form(const c10::FunctionSchema& schema) {
  return std::any_of(schema.arguments().begin(), schema.arguments().end(),
                     [](const c10::Argument& argument) { return argument.is_out(); });
}

// Operators that keep their composite, by name: the copies between devices (copy_ hands them to
// _copy_from, which the platform serves itself), and the out= forms whose C++ signatures take and return
// const references, for which PyTorch's wrapper around a boxed kernel returns the first argument instead
// of out (so no boxed kernel, the CPU fallback's included, can serve them).
bool keeps_composite(const c10::OperatorName& name) {
  static const std::set<std::string> names = {
      "aten::copy_",          "aten::_copy_from.out", "aten::_copy_from_and_resize.out",
      "aten::fft_hfft2.out",  "aten::fft_hfftn.out",  "aten::fft_ihfft2.out",
      "aten::fft_ihfftn.out"};
  return names.count(c10::toString(name)) != 0;
}

std::vector<std::string> argument_names(const c10::FunctionSchema& schema) {
  std::vector<std::string> names;
  for (const c10::Argument& argument : schema.arguments()) {
    if (!argument.is_out()) names.push_back(argument.name());
  }
  return names;
}

// The operators of each name, whatever their overload ("aten::add": add.Tensor, add.out, ...).
using overloads_by_name = std::map<std::string, std::vector<c10::OperatorHandle>>;

// Whether `op` is a structured operator's functional or in-place form (add.Tensor, add_.Tensor) whose
// composite is its meta function and a call of its out= form (add.out, the same arguments and out),
// which has a CPU kernel.
bool composes_cpu_out_form(const c10::OperatorHandle& op, const overloads_by_name& overloads) {
  if (!has_kernel(op, DispatchKey::CompositeExplicitAutogradNonFunctional)) return false;
  std::string name = op.operator_name().name;
  if (name.size() > 2 && name.back() == '_' && name[name.size() - 2] != '_') name.pop_back();
  const auto found = overloads.find(name);
  if (found == overloads.end()) return false;
  const std::vector<std::string> arguments = argument_names(op.schema());
  return std::any_of(found->second.begin(), found->second.end(), [&](const c10::OperatorHandle& form) {
    return is_out_form(form.schema()) && has_kernel(form, DispatchKey::CPU) &&
           argument_names(form.schema()) == arguments;
  });
}

enum class route { as_it_is, cpu_kernel, cpu_kernel_out_form };

route route_of(const c10::OperatorHandle& op, const overloads_by_name& overloads) {
  const c10::OperatorName& name = op.operator_name();
  if (name.name.rfind("aten::", 0) != 0 || has_kernel(op, DispatchKey::XPU)) return route::as_it_is;
  const bool implicit = has_kernel(op, DispatchKey::CompositeImplicitAutograd);
  if (!has_explicit_composite(op) && !implicit) return route::as_it_is;  // the fallback serves it
  if (has_kernel(op, DispatchKey::CPU)) {
    return composes_cpu_out_form(op, overloads) ? route::as_it_is : route::cpu_kernel;
  }
  const c10::FunctionSchema& schema = op.schema();
  if (names_storage(schema) || keeps_composite(name)) return route::as_it_is;
  if (implicit) return is_out_form(schema) ? route::cpu_kernel_out_form : route::as_it_is;
  return writes_an_argument(schema) ? route::cpu_kernel : route::as_it_is;
}

bool requires_grad(const c10::IValue& value) {
  if (value.isTensor()) return value.toTensor().defined() && value.toTensor().requires_grad();
  if (value.isTensorList()) {
    for (const at::Tensor& tensor : value.toTensorList()) {
      if (tensor.defined() && tensor.requires_grad()) return true;
    }
  }
  if (value.isList()) {
    for (const c10::IValue& element : value.toList()) {
      if (requires_grad(element)) return true;
    }
  }
  return false;
}

// The autograd kernel of the out= forms that take the CPU kernel: out= arguments do not support
// automatic differentiation, as PyTorch says where an argument requires grad; otherwise the XPU
// kernel, which is the CPU fallback.
void refuse_out_under_autograd(const c10::OperatorHandle& op, c10::DispatchKeySet keys,
                               torch::jit::Stack* stack) {
  const std::vector<c10::Argument>& arguments = op.schema().arguments();
  const size_t begin = stack->size() - arguments.size();
  if (at::GradMode::is_enabled()) {
    const std::string& name = op.operator_name().name;
    for (size_t i = 0; i < arguments.size(); ++i) {
      TORCH_CHECK(arguments[i].is_out() || !requires_grad((*stack)[begin + i]), name.substr(name.find("::") + 2),
                  "(): functions with out=... arguments don't support automatic differentiation, "
                  "but one of the arguments requires grad.");
    }
  }
  op.redispatchBoxed(keys & c10::after_autograd_keyset, stack);
}

}  // namespace

void register_cpu_kernel_routes(torch::Library& m) {
  static torch::Library autograd(torch::Library::IMPL, "aten", DispatchKey::AutogradXPU, __FILE__, __LINE__);
  c10::Dispatcher& dispatcher = c10::Dispatcher::singleton();
  std::vector<c10::OperatorHandle> operators;
  overloads_by_name overloads;
  for (const c10::OperatorName& name : dispatcher.getAllOpNames()) {
    if (const c10::optional<c10::OperatorHandle> op = dispatcher.findSchema(name)) {
      operators.push_back(*op);
      overloads[name.name].push_back(*op);
    }
  }
  std::vector<std::pair<std::string, route>> routes;  // all decided before the first registration
  for (const c10::OperatorHandle& op : operators) {
    const route taken = route_of(op, overloads);
    if (taken != route::as_it_is) routes.emplace_back(c10::toString(op.operator_name()), taken);
  }
  for (const auto& [name, taken] : routes) {
    m.impl(name.c_str(), torch::CppFunction::makeFromBoxedFunction<&cpu_fallback>());
    if (taken == route::cpu_kernel_out_form) {
      autograd.impl(name.c_str(), torch::CppFunction::makeFromBoxedFunction<&refuse_out_under_autograd>());
    }
  }
}

}  // namespace xpu
