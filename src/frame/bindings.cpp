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
#include <torch/csrc/jit/frontend/tracer.h>
#include <torch/csrc/jit/ir/ir.h>
#include <torch/csrc/jit/python/python_ir.h>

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

// Whether a heap type is make_fx's mode type, torch.fx.experimental.proxy_tensor.ProxyTorchDispatchMode: told by
// its qualified name and its module's, read from the type itself, so that the type of a module reloaded since, and
// one of the module before the reload, are both found, and no code of the caller's runs.
bool is_proxy_mode_type(PyTypeObject* type) {
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
  PyObject* const qualified = reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname;
  if (qualified == nullptr || !PyUnicode_Check(qualified) ||
      PyUnicode_CompareWithASCIIString(qualified, "ProxyTorchDispatchMode") != 0) {
    return false;
  }
  PyObject* const module = PyDict_GetItemString(type->tp_dict, "__module__");
  return module != nullptr && PyUnicode_Check(module) &&
         PyUnicode_CompareWithASCIIString(module, "torch.fx.experimental.proxy_tensor") == 0;
}

// Whether a mode traces: its type or one in its method resolution order is make_fx's, and its tracing is on. The
// mode's enable_tracing, which disable_proxy_modes_tracing() turns off, is read as an instance attribute alone
// (the generic lookup, which asks no __getattribute__ of the caller's); a mode whose type defines that name, or
// which lacks it, is taken as tracing.
bool traces(PyObject* mode) {
  PyObject* const order = Py_TYPE(mode)->tp_mro;
  bool proxy = false;
  for (Py_ssize_t index = 0; !proxy && order != nullptr && index < PyTuple_GET_SIZE(order); ++index) {
    proxy = is_proxy_mode_type(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(order, index)));
  }
  if (!proxy) return false;
  static PyObject* const enable_tracing = PyUnicode_InternFromString("enable_tracing");
  if (enable_tracing == nullptr) {
    PyErr_Clear();
    return true;
  }
  if (_PyType_Lookup(Py_TYPE(mode), enable_tracing) != nullptr) return true;
  PyObject* const enabled = PyObject_GenericGetAttr(mode, enable_tracing);
  if (enabled == nullptr) {
    PyErr_Clear();
    return true;
  }
  Py_DECREF(enabled);
  return enabled != Py_False;
}

// Whether a mode of make_fx's on the thread's dispatch mode stack traces.
bool proxy_mode_tracing() {
  const int64_t modes = c10::impl::TorchDispatchModeTLS::stack_len();
  for (int64_t index = 0; index < modes; ++index) {
    const c10::SafePyObject& mode = *c10::impl::TorchDispatchModeTLS::get_stack_at(index);
    if (traces(mode.ptr(&mode.pyinterpreter()))) return true;
  }
  return false;
}

// Whether torch.onnx.export is exporting (torch.onnx._globals.GLOBALS._in_onnx_export), read from the module table
// and the attribute as it is held, so that no code runs.
bool exporting_to_onnx() {
  PyObject* const module = PyDict_GetItemString(PyImport_GetModuleDict(), "torch.onnx._globals");
  PyObject* const globals = module != nullptr && PyModule_Check(module)
                                ? PyDict_GetItemString(PyModule_GetDict(module), "GLOBALS")
                                : nullptr;
  static PyObject* const held = PyUnicode_InternFromString("_in_onnx_export");
  if (held == nullptr) PyErr_Clear();
  if (globals == nullptr || held == nullptr) return false;
  PyObject* const exporting = PyObject_GenericGetAttr(globals, held);
  if (exporting == nullptr) PyErr_Clear();
  Py_XDECREF(exporting);
  return exporting == Py_True;
}

// Whether the operations recorded in the forward of an autograd.Function, whose node `node` is, make the trace's
// result: only where torch.onnx.export writes them, for a Function without a `symbolic` of its own. The node holds
// the Function's apply, bound to its class, whose `symbolic` is looked up in the class's method resolution order.
bool in_function_recorded(const torch::jit::Node* node) {
  PyObject* const apply = const_cast<PyObject*>(static_cast<const torch::jit::ConcretePythonOp*>(node)->pyobj.get());
  PyObject* const function = apply == nullptr           ? nullptr
                             : PyCFunction_Check(apply) ? PyCFunction_GET_SELF(apply)
                             : PyMethod_Check(apply)    ? PyMethod_GET_SELF(apply)
                                                        : nullptr;
  static PyObject* const symbolic = PyUnicode_InternFromString("symbolic");
  if (symbolic == nullptr) PyErr_Clear();
  const bool written_by_symbolic = symbolic != nullptr && function != nullptr && PyType_Check(function) &&
                                   _PyType_Lookup(reinterpret_cast<PyTypeObject*>(function), symbolic) != nullptr;
  return !written_by_symbolic && exporting_to_onnx();
}

// Whether torch.jit.trace records the call's operations for the trace's outputs. Inside the forward of an
// autograd.Function it does not: it records the Function first as a node without outputs (prim::PythonOp) and,
// once the forward returns, gives the forward's results to that node, which calls the Function again when the
// trace runs. torch.onnx.export writes that node as the Function's `symbolic` makes it, and for a Function without
// one, the operations its forward recorded.
bool jit_tracer_records() {
  const std::shared_ptr<torch::jit::tracer::TracingState>& state = torch::jit::tracer::getTracingState();
  if (!state) return false;
  // The nodes recorded before the point the tracer inserts at, in its block and in each block around it (a traced
  // module's forward records into a block of its own).
  for (const torch::jit::Node* at = state->graph->insertPoint(); at != nullptr;) {
    const torch::jit::Block* const block = at->owningBlock();
    for (const torch::jit::Node* node = at->prev(); node != block->return_node(); node = node->prev()) {
      if (node->kind() == torch::jit::prim::PythonOp && node->outputs().empty()) return in_function_recorded(node);
    }
    at = block->owningNode();
  }
  return true;
}

// Whether the thread's dispatch keys include `key` and do not exclude it.
bool key_active(c10::DispatchKey key) {
  const c10::impl::PODLocalDispatchKeySet& keys = thread_dispatch_keys();
  return keys.included().has(key) && !keys.excluded().has(key);
}

}  // namespace

void refuse_traced(const char* function) {
  TORCH_CHECK(!key_active(c10::DispatchKey::Tracer) || !jit_tracer_records(), function,
              " cannot be traced: torch.jit.trace would record its tensor operations but not its kernels");
  TORCH_CHECK(!key_active(c10::DispatchKey::Python) || !proxy_mode_tracing(), function,
              " cannot be traced: make_fx would record none of its work and take its results as constants");
}

void refuse_transform_wrapped(const at::Tensor& tensor, const char* name) {
  const c10::DispatchKeySet keys = tensor.unsafeGetTensorImpl()->key_set();
  const char* const transform = keys.has(c10::DispatchKey::FuncTorchGradWrapper) ? "grad, vjp or jvp"
                                : keys.has(c10::DispatchKey::Functionalize)       ? "functionalize"
                                                                                  : "vmap";
  TORCH_CHECK(false, "a tensor that a functorch transform wrapped is not taken", "\n", name,
              " must be a tensor no transform wrapped, got ", tensor_description(tensor), " on ", tensor.device(),
              " wrapped by ", transform);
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
