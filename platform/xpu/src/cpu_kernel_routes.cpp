// ATen operators that XPU tensors would take to a composite kernel run the CPU's kernel through the
// CPU fallback instead, so that they do on XPU tensors what they do on CPU tensors. The dispatcher
// gives the class, among the operators without an XPU kernel of the platform's own:
//  - every operator with a CPU kernel and also a composite kernel (CompositeExplicitAutograd, its
//    NonFunctional form or CompositeImplicitAutograd), which XPU would take, unless the composite is
//    the structured form of that kernel: the meta function and the out= form, whose CPU kernel XPU
//    takes through the fallback. Other composites round and alias differently (pixel_shuffle's is a
//    view where the CPU kernel copies). With a CompositeImplicitAutograd kernel too, the structured
//    form is not kept: autograd would take that composite for XPU tensors where the CPU kernel gives
//    CPU tensors the autograd kernel (silu_backward);
//  - the in-place and out= forms of CompositeExplicitAutograd operators without a CPU kernel, whose
//    composite the CPU takes too: on XPU tensors it may see the XPU device (mode's out= form refuses
//    it) or lose an argument's identity through the boxed fallback (addr_ passes self as its own
//    out=); on CPU aliases it runs as on the CPU, writing into the tensors it was given.
// Not those that name a storage, which the fallback does not alias, nor the copies, which the platform
// serves itself. CompositeImplicitAutograd operators without a CPU kernel keep their composite, for
// autograd as for XPU, as CPU tensors do: they are compositions of operators that take their own XPU
// kernels, and record autograd's graph, versions and refusals through them. The functional
// CompositeExplicitAutograd composites without a CPU kernel stay compositions too: on CPU aliases each
// result would be made in host memory and then copied, twice the memory and the time. The exceptions are
// named: composites that call a device's kernel directly, for the device of the tensors they make, which
// finds none for XPU. The fallback runs them as the CPU's composite, and the results are copied.

#include "aten_kernels.hpp"
#include "cpu_fallback.hpp"

#include <ATen/core/dispatch/Dispatcher.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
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

// The copies between devices keep their composite: copy_ hands them to _copy_from, which the platform
// serves itself.
bool keeps_composite(const c10::OperatorName& name) {
  static const std::set<std::string> names = {"aten::copy_", "aten::_copy_from.out",
                                              "aten::_copy_from_and_resize.out"};
  return names.count(c10::toString(name)) != 0;
}

// The composites that call a device's kernel past the dispatcher, by the device type of the tensors they
// make: kaiser_window's, each form's (their out= forms take the fallback as out= forms).
bool calls_device_kernel(const c10::OperatorName& name) {
  static const std::set<std::string> names = {"aten::kaiser_window", "aten::kaiser_window.periodic",
                                              "aten::kaiser_window.beta"};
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

// Whether XPU takes the CPU kernel through the fallback in place of a composite.
bool takes_cpu_kernel(const c10::OperatorHandle& op, const overloads_by_name& overloads) {
  const c10::OperatorName& name = op.operator_name();
  if (name.name.rfind("aten::", 0) != 0 || has_kernel(op, DispatchKey::XPU)) return false;
  if (calls_device_kernel(name)) return true;
  const bool implicit = has_kernel(op, DispatchKey::CompositeImplicitAutograd);
  if (has_kernel(op, DispatchKey::CPU)) {
    return implicit || (has_explicit_composite(op) && !composes_cpu_out_form(op, overloads));
  }
  const c10::FunctionSchema& schema = op.schema();
  return has_explicit_composite(op) && !implicit && writes_an_argument(schema) && !names_storage(schema) &&
         !keeps_composite(name);
}

}  // namespace

void register_cpu_kernel_routes(torch::Library& m) {
  c10::Dispatcher& dispatcher = c10::Dispatcher::singleton();
  std::vector<c10::OperatorHandle> operators;
  overloads_by_name overloads;
  for (const c10::OperatorName& name : dispatcher.getAllOpNames()) {
    if (const c10::optional<c10::OperatorHandle> op = dispatcher.findSchema(name)) {
      operators.push_back(*op);
      overloads[name.name].push_back(*op);
    }
  }
  std::vector<std::string> routed;  // all decided before the first registration
  for (const c10::OperatorHandle& op : operators) {
    if (takes_cpu_kernel(op, overloads)) routed.push_back(c10::toString(op.operator_name()));
  }
  for (const std::string& name : routed) {
    m.impl(name.c_str(), torch::CppFunction::makeFromBoxedFunction<&cpu_fallback>());
  }
}

}  // namespace xpu
