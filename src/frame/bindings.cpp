// How a bound function's arguments are placed, how its refusals read, and its docstring (bindings.h).

#include "includes/frame/bindings.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <c10/core/SafePyObject.h>
#include <c10/core/impl/TorchDispatchModeTLS.h>
#include <c10/util/StringUtil.h>
#include <torch/csrc/autograd/python_variable.h>

#include <sycl/ext/host/held_memory.hpp>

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

// A str as UTF-8, read from the object itself; a lone surrogate, which UTF-8 cannot hold, as its escape.
std::string utf8(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* bytes = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(bytes, static_cast<size_t>(size));
  PyErr_Clear();
  const py::object escaped = made(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  return std::string(PyBytes_AS_STRING(escaped.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(escaped.ptr())));
}

// A keyword as str's own repr shows it ("'rope_theta'", "'\\udcff'"), whatever subclass of str it is.
std::string keyword_shown(PyObject* keyword) { return utf8(made(PyUnicode_Type.tp_repr(keyword)).ptr()); }

// The parameter a keyword names, or the parameter count when it names none: its characters against the name's,
// with no conversion of the keyword and no comparison of the caller's.
size_t parameter_named(const signature& called, PyObject* keyword) {
  const auto found = std::find_if(called.parameters.begin(), called.parameters.end(), [&](const parameter& p) {
    return PyUnicode_CompareWithASCIIString(keyword, p.name) == 0;
  });
  return static_cast<size_t>(found - called.parameters.begin());
}

// What a refusal says it got: the type's name ("int", "torch.Tensor", "numpy.ndarray", "__main__.Shape"), "None"
// for None. Read from the type object as type.__module__ and type.__qualname__ find them, with no attribute
// lookup that a metaclass could take over.
std::string type_name(py::handle got) {
  if (got.is_none()) return "None";
  PyTypeObject* type = Py_TYPE(got.ptr());
  std::string module = "builtins";
  std::string name = type->tp_name;
  if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
    name = utf8(reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname);
    PyObject* held = PyDict_GetItemString(type->tp_dict, "__module__");
    module = held != nullptr && PyUnicode_Check(held) ? utf8(held) : "";
  } else if (const size_t dot = name.rfind('.'); dot != std::string::npos) {
    module = name.substr(0, dot);
    name = name.substr(dot + 1);
  }
  return module == "builtins" || module.empty() ? name : module + "." + name;
}

// An int's decimal digits, by int's own conversion; one beyond the interpreter's limit on digits, by its size.
std::string int_shown(PyObject* value) {
  if (PyObject* digits = PyLong_Type.tp_repr(value)) return utf8(py::reinterpret_steal<py::object>(digits).ptr());
  PyErr_Clear();
  return c10::str("an int of ", _PyLong_NumBits(value), " bits");
}

// A one-element integer tensor's value, read from its memory below any dispatch mode or __torch_dispatch__.
int64_t int64_value(const at::Tensor& tensor) {
  const below_python_dispatch below;
  return tensor.item<int64_t>();
}

}  // namespace

std::string docstring(const signature& called, const char* text) {
  return c10::str(called.function, "(", parameter_list(called, false), ")\n--\n\n", typed_signature(called), "\n\n",
                  text, "\n");
}

void place_arguments(const signature& called, PyObject* const* args, size_t given, PyObject* kwnames,
                     py::handle* placed) {
  const size_t count = called.parameters.size();
  if (given > count) {
    const bool defaulted = called.default_argument.ptr() != nullptr;
    const std::string takes = defaulted ? c10::str(count - 1, " to ", count) : c10::str(count);
    refuse(called, c10::str(called.function, "() takes ", takes, " arguments, got ", given));
  }
  for (size_t index = 0; index < given; ++index) placed[index] = args[index];
  const size_t keywords = kwnames == nullptr ? 0 : static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
  for (size_t keyword = 0; keyword < keywords; ++keyword) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, keyword);
    const size_t index = parameter_named(called, name);
    if (!called.form.keywords) {
      refuse(called, c10::str(called.function, "() takes its arguments by position only, got ",
                              index < count ? named(called, index) + " by keyword"
                                            : "the keyword " + keyword_shown(name)));
    }
    if (index == count) {
      refuse(called, c10::str(called.function, "() got an unexpected keyword argument ", keyword_shown(name)));
    }
    if (index < given) refuse(called, c10::str(called.function, "() got multiple values for ", named(called, index)));
    placed[index] = args[given + keyword];
  }
  std::vector<std::string> missing;
  for (size_t index = given; index < count; ++index) {
    if (placed[index]) continue;
    if (index + 1 == count && called.default_argument) {
      placed[index] = called.default_argument;
    } else {
      missing.push_back(named(called, index));
    }
  }
  if (!missing.empty()) {
    refuse(called, c10::str(called.function, "() missing the argument", missing.size() == 1 ? " " : "s ",
                            lines::listing(missing)));
  }
}

void refuse_argument(const signature& called, size_t index, py::handle got, const std::string& item_fault) {
  const parameter& p = called.parameters[index];
  std::string takes = p.takes;
  std::string what = type_name(got);
  const bool python_int = PyLong_Check(got.ptr()) && !PyBool_Check(got.ptr());
  if (p.integer && python_int) {
    // An int its parameter's range does not hold.
    takes = c10::str("an int from ", p.lowest, " to ", p.highest);
    what = int_shown(got.ptr());
  } else if (p.floating && python_int && PyLong_AsDouble(got.ptr()) == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    what = "an int beyond a float's range";
  } else if (p.integer && THPVariable_Check(got.ptr())) {
    // A tensor of another element type or more elements than an int's.
    what = tensor_description(THPVariable_Unpack(got.ptr()));
  } else if (!item_fault.empty()) {
    what = c10::str("a ", what, " whose ", item_fault);
  }
  refuse(called, c10::str(called.function, "(): argument ", named(called, index), " must be ", takes, ", got ", what));
}

bool int_list_caster::load(py::handle source, bool convert) {
  PyObject* list = source.ptr();
  const bool tuple = PyTuple_Check(list);
  if (!tuple && !PyList_Check(list)) return false;
  items.clear();
  // A list's size is read again for every item: an item's __index__ may change it.
  for (Py_ssize_t index = 0; index < (tuple ? PyTuple_GET_SIZE(list) : PyList_GET_SIZE(list)); ++index) {
    const py::object item = py::reinterpret_borrow<py::object>(tuple ? PyTuple_GET_ITEM(list, index)
                                                                       : PyList_GET_ITEM(list, index));
    // Formed only for a refusal.
    const auto item_is = [index] { return c10::str("item ", index, " is "); };
    if (THPVariable_Check(item.ptr())) {
      const at::Tensor& tensor = THPVariable_Unpack(item.ptr());
      if (python_policies::of(tensor.unsafeGetTensorImpl()).any()) {  // refused before its Python code is asked
        fault = c10::str(item_is(), "a torch.Tensor whose sizes, strides, device or layout Python answers");
        return false;
      }
      const bool integral = c10::isIntegralType(tensor.scalar_type(), /*includeBool=*/true);
      if (tensor.numel() != 1 || !integral || has_no_data(tensor)) {
        fault = c10::str(item_is(), tensor.numel() != 1 ? c10::str("a torch.Tensor of ", tensor.numel(), " elements")
                                    : !integral         ? c10::str("a ", tensor.scalar_type(), " torch.Tensor")
                                                        : std::string("a torch.Tensor without data"));
        return false;
      }
      items.push_back(int64_value(tensor));
      continue;
    }
    index_caster<int64_t> integer;
    if (!integer.load(item, convert)) {
      const bool python_int = PyLong_Check(item.ptr()) && !PyBool_Check(item.ptr());
      fault = python_int ? c10::str(item_is(), "the int ", int_shown(item.ptr()), ", beyond int64's range")
                         : c10::str(item_is(), type_name(item));
      return false;
    }
    items.push_back(static_cast<int64_t>(integer));
  }
  value = items;
  return true;
}

void refuse_unmade() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyErr_Clear();
    throw std::bad_alloc();
  }
  throw py::error_already_set();
}

py::object to_python(const at::Tensor& tensor) { return made(THPVariable_Wrap(tensor)); }

namespace {

// More than a new block of the interpreter's objects (a mebibyte) and the C++ heap's growth for the objects'
// tensors take. Mapped and never touched: it holds address space and commit charge, the limits a MemoryError
// comes from, and no pages.
constexpr size_t result_reserve_bytes = size_t{4} << 20;

// The reserve's mapping, which the host's allocation test hook counts; nullptr where it gives none. Where the system
// refuses it, the memory held for reuse (the XPU cache) goes back and the mapping is tried again, as long as any
// went back since the refused try began.
void* mapped_reserve() noexcept {
  if (sycl::ext::host::allocation_refused()) return nullptr;
  for (;;) {
    const uint64_t since = sycl::ext::host::held_memory_given_back();
    void* reserve = mmap(nullptr, result_reserve_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserve != MAP_FAILED) return reserve;
    if (!sycl::ext::host::release_held_memory(since)) return nullptr;
  }
}

}  // namespace

void* result_reserve = mapped_reserve();

void take_result_reserve(const char* function) {
  result_reserve = mapped_reserve();
  if (result_reserve != nullptr) return;
  raise_out_of_memory(c10::str("host out of memory: cannot map ", result_reserve_bytes, " bytes").c_str(),
                      c10::str(function, " holds back ", result_reserve_bytes, " bytes for its results' Python ",
                               "objects before it writes any tensor: the host could not map them"));
}

void give_back_result_reserve() noexcept {
  if (result_reserve == nullptr) return;
  munmap(result_reserve, result_reserve_bytes);
  result_reserve = nullptr;
}

namespace {

// An interned str that lives as long as the interpreter.
PyObject* interned(const char* text) { return made(PyUnicode_InternFromString(text)).release().ptr(); }

// make_fx's mode type, torch.fx.experimental.proxy_tensor.ProxyTorchDispatchMode, held once found; nullptr while
// its module has not defined it, when no mode of it can exist. The module is read from the interpreter's own table
// of modules and the type from the module's namespace, by names made once: no code of the caller's runs, and once
// the names are made, nothing is allocated.
PyTypeObject* proxy_mode_type() {
  static PyTypeObject* found = nullptr;
  if (found != nullptr) return found;
  static PyObject* const module_name = interned("torch.fx.experimental.proxy_tensor");
  static PyObject* const type_name = interned("ProxyTorchDispatchMode");
  PyObject* const module = PyDict_GetItem(PyImport_GetModuleDict(), module_name);
  if (module == nullptr || !PyModule_Check(module)) return nullptr;
  PyObject* const type = PyDict_GetItem(PyModule_GetDict(module), type_name);
  if (type == nullptr || !PyType_Check(type)) return nullptr;
  Py_INCREF(type);
  found = reinterpret_cast<PyTypeObject*>(type);
  return found;
}

// Whether a mode of make_fx's type, or of a subclass of it, is on the thread's dispatch mode stack. A mode's type is
// compared through its method resolution order (PyType_IsSubtype), which asks no __instancecheck__,
// __subclasscheck__ or __class__ of the caller's.
bool proxy_mode_on_stack() {
  const int64_t modes = c10::impl::TorchDispatchModeTLS::stack_len();
  PyTypeObject* const proxy = modes == 0 ? nullptr : proxy_mode_type();
  for (int64_t index = 0; proxy != nullptr && index < modes; ++index) {
    const c10::SafePyObject& mode = *c10::impl::TorchDispatchModeTLS::get_stack_at(index);
    if (PyType_IsSubtype(Py_TYPE(mode.ptr(&mode.pyinterpreter())), proxy)) return true;
  }
  return false;
}

}  // namespace

void refuse_traced(const char* function) {
  const c10::DispatchKeySet included = thread_dispatch_keys().included();
  TORCH_CHECK(!included.has(c10::DispatchKey::Tracer), function,
              " cannot be traced: torch.jit.trace would record its tensor operations but not its kernels");
  TORCH_CHECK(!included.has(c10::DispatchKey::Python) || !proxy_mode_on_stack(), function,
              " cannot be traced: make_fx would record none of its work and take its results as constants");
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
  if (bound->called.form.default_text != nullptr) {
    bound->called.default_argument = made(PyFloat_FromDouble(bound->called.form.default_value));
  }
  bound->definition = {bound->called.function, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call)),
                       METH_FASTCALL | METH_KEYWORDS, bound->doc.c_str()};
  const py::capsule self(bound, [](void* data) { delete static_cast<bound_function*>(data); });
  const py::object function = py::reinterpret_steal<py::object>(
      PyCFunction_NewEx(&bound->definition, self.ptr(), py::str(module.attr("__name__")).ptr()));
  if (!function) throw py::error_already_set();
  module.add_object(bound->called.function, function);
}

}  // namespace bindings
