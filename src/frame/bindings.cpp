// How a bound function's arguments are placed, how its refusals read, and its docstring (bindings.h).

#include "includes/frame/bindings.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <c10/util/StringUtil.h>
#include <torch/csrc/autograd/python_variable.h>

#include "includes/frame/line_formers.h"

namespace bindings {

namespace {

// "input: torch.Tensor, ..., /" or, for a function that takes keywords, "..., rope_base: float = 10000.0".
std::string parameter_list(const signature& called, bool typed) {
  std::string listed;
  for (size_t index = 0; index < called.parameters.size(); ++index) {
    const parameter& p = called.parameters[index];
    listed += index == 0 ? "" : ", ";
    listed += p.name;
    if (typed) listed += ": " + p.shown;
    const bool last = index + 1 == called.parameters.size();
    if (last && called.form.default_text != nullptr) listed += c10::str(typed ? " = " : "=", called.form.default_text);
  }
  if (!called.form.keywords) listed += ", /";
  return listed;
}

std::string typed_signature(const signature& called) {
  return c10::str(called.function, "(", parameter_list(called, true), ") -> ", called.result);
}

// "'mask' (position 4)".
std::string named(const signature& called, size_t index) {
  return c10::str("'", called.parameters[index].name, "' (position ", index + 1, ")");
}

[[noreturn]] void refuse(const signature& called, const std::string& fault) {
  throw py::type_error(c10::str(fault, "\n", typed_signature(called)));
}

// The parameter a keyword names, or the parameter count when it names none.
size_t parameter_named(const signature& called, const std::string& keyword) {
  const auto found = std::find_if(called.parameters.begin(), called.parameters.end(),
                                  [&](const parameter& p) { return keyword == p.name; });
  return static_cast<size_t>(found - called.parameters.begin());
}

// What a refusal says it got: the type's name ("int", "torch.Tensor", "numpy.ndarray"), "None" for None.
std::string type_name(py::handle got) {
  if (got.is_none()) return "None";
  const py::handle type = py::type::handle_of(got);
  const std::string module = py::str(type.attr("__module__"));
  const std::string name = py::str(type.attr("__qualname__"));
  return module == "builtins" ? name : module + "." + name;
}

}  // namespace

std::string docstring(const signature& called, const char* text) {
  return c10::str(called.function, "(", parameter_list(called, false), ")\n--\n\n", typed_signature(called), "\n\n",
                  text, "\n");
}

void place_arguments(const signature& called, PyObject* const* args, size_t given, PyObject* kwnames,
                     py::handle* placed, py::object& defaulted) {
  const size_t count = called.parameters.size();
  if (given > count) refuse(called, c10::str(called.function, "() takes ", count, " arguments, got ", given));
  for (size_t index = 0; index < given; ++index) placed[index] = args[index];
  const size_t keywords = kwnames == nullptr ? 0 : static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
  for (size_t keyword = 0; keyword < keywords; ++keyword) {
    const std::string name = py::str(PyTuple_GET_ITEM(kwnames, keyword));
    const size_t index = parameter_named(called, name);
    if (!called.form.keywords) {
      refuse(called, c10::str(called.function, "() takes its arguments by position only, got ",
                              index < count ? named(called, index) + " by keyword" : "the keyword '" + name + "'"));
    }
    if (index == count) refuse(called, c10::str(called.function, "() got an unexpected keyword argument '", name, "'"));
    if (index < given) refuse(called, c10::str(called.function, "() got multiple values for ", named(called, index)));
    placed[index] = args[given + keyword];
  }
  std::vector<std::string> missing;
  for (size_t index = given; index < count; ++index) {
    if (placed[index]) continue;
    if (index + 1 == count && called.form.default_text != nullptr) {
      defaulted = py::float_(called.form.default_value);
      placed[index] = defaulted;
    } else {
      missing.push_back(named(called, index));
    }
  }
  if (!missing.empty()) {
    refuse(called, c10::str(called.function, "() missing the argument", missing.size() == 1 ? " " : "s ",
                            lines::listing(missing)));
  }
}

void refuse_argument(const signature& called, size_t index, py::handle got) {
  const parameter& p = called.parameters[index];
  std::string takes = p.takes;
  std::string what = type_name(got);
  const bool python_int = PyLong_Check(got.ptr()) && !PyBool_Check(got.ptr());
  if (p.integer && python_int) {
    // An int its parameter's range does not hold.
    takes = c10::str("an int from ", p.lowest, " to ", p.highest);
    what = py::str(got);
  } else if (p.floating && python_int) {
    what = "an int beyond a float's range";
  } else if (p.shown == python_type<at::IntArrayRef>::shown() &&
             (PyTuple_Check(got.ptr()) || PyList_Check(got.ptr()))) {
    // The first item that is neither an int nor a tensor.
    const py::sequence items = py::reinterpret_borrow<py::sequence>(got);
    for (size_t item = 0; item < items.size(); ++item) {
      const py::object element = items[item];
      if (!PyLong_Check(element.ptr()) && !THPVariable_Check(element.ptr())) {
        what = c10::str("a ", what, " whose item ", item, " is ", type_name(element));
        break;
      }
    }
  }
  refuse(called, c10::str(called.function, "(): argument ", named(called, index), " must be ", takes, ", got ", what));
}

namespace {

// A bound function's own data, which its `self` capsule owns: the signature, the docstring and the method
// definition CPython reads them through.
struct bound_function {
  signature called;
  std::string doc;
  PyMethodDef definition;
};

}  // namespace

const signature& signature_of(PyObject* self) {
  return static_cast<const bound_function*>(PyCapsule_GetPointer(self, nullptr))->called;
}

void translate_exception() {
  if (py::detail::apply_exception_translators(py::detail::get_local_internals().registered_exception_translators)) {
    return;
  }
  if (py::detail::apply_exception_translators(py::detail::get_internals().registered_exception_translators)) return;
  PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
}

void add_function(py::module_& module, signature called, const char* text, vectorcall call) {
  auto* bound = new bound_function{std::move(called), "", {}};
  bound->doc = docstring(bound->called, text);
  bound->definition = {bound->called.function, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call)),
                       METH_FASTCALL | METH_KEYWORDS, bound->doc.c_str()};
  const py::capsule self(bound, [](void* data) { delete static_cast<bound_function*>(data); });
  const py::object function = py::reinterpret_steal<py::object>(
      PyCFunction_NewEx(&bound->definition, self.ptr(), py::str(module.attr("__name__")).ptr()));
  if (!function) throw py::error_already_set();
  module.add_object(bound->called.function, function);
}

}  // namespace bindings
