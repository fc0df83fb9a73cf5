#pragma once

// The module's functions as Python calls them. Each entry is bound under its parameters' names
// (parameter_names, argument_lines.h) as a built-in function of the vectorcall protocol that places its
// arguments and converts them itself, so that a call that does not fit (a wrong type, a missing argument, a
// keyword to a function that takes none) is a TypeError of two lines: which parameter, by name and position,
// what it takes and what it got, then the signature; pybind11's own refusal prints the value of every argument
// passed. The conversions are pybind11's and PyTorch's casters, run as pybind11 runs them for a function of one
// signature (implicit conversions allowed), and exceptions are translated by pybind11's translators, so a call
// that fits converts, runs and fails as it would there. Built with the module.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cxxabi.h>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <c10/core/GradMode.h>
#include <c10/core/impl/LocalDispatchKeySet.h>
#include <c10/util/Optional.h>
#include <sycl/ext/host/allocation_failures.hpp>
#include <torch/python.h>

#include "includes/frame/argument_lines.h"
#include "includes/frame/transform_layers.h"
#include "includes/frame/written_versions.h"

namespace bindings {

namespace py = pybind11;

// How a signature shows a parameter's or result's type, and what a refusal says the parameter takes.
template <class T>
struct python_type;

template <>
struct python_type<at::Tensor> {
  static std::string shown() { return "torch.Tensor"; }
  static constexpr const char* takes = "a torch.Tensor";
};

template <>
struct python_type<c10::optional<at::Tensor>> {
  static std::string shown() { return "Optional[torch.Tensor]"; }
  static constexpr const char* takes = "a torch.Tensor or None";
};

template <>
struct python_type<at::IntArrayRef> {
  static std::string shown() { return "Tuple[int, ...]"; }
  static constexpr const char* takes = "a tuple or list of ints";
};

template <>
struct python_type<bool> {
  static std::string shown() { return "bool"; }
  static constexpr const char* takes = "a bool";
};

struct python_floating {
  static std::string shown() { return "float"; }
  static constexpr const char* takes = "a float";
};
template <>
struct python_type<float> : python_floating {};
template <>
struct python_type<double> : python_floating {};

struct python_integer {
  static std::string shown() { return "int"; }
  static constexpr const char* takes = "an int";
};
template <>
struct python_type<int> : python_integer {};
template <>
struct python_type<int64_t> : python_integer {};

template <>
struct python_type<void> {
  static std::string shown() { return "None"; }
};

template <class T>
struct python_type<std::vector<T>> {
  static std::string shown() { return "List[" + python_type<T>::shown() + "]"; }
};

// One parameter as the signature and the refusals show it. An integer parameter's range is what a Python int
// beyond it is told.
struct parameter {
  const char* name;
  std::string shown;
  const char* takes;
  bool integer = false;
  bool floating = false;
  int64_t lowest = 0;
  int64_t highest = 0;
};

// How a function takes its arguments: by position only, or also by keyword (forward_qkv), and the default of its
// last parameter where it has one.
struct call_form {
  bool keywords = false;
  const char* default_text = nullptr;  // as the signature shows it: "10000.0"
  double default_value = 0;            // a float, passed through the parameter's caster as any argument is
};

struct signature {
  const char* function;
  std::vector<parameter> parameters;
  std::string result;
  call_form form;
  py::object default_argument;  // the default's float, made once when the function is added
};

// "sdp(query, key, value, mask, /)\n--\n\n" (Python's text signature, which inspect.signature reads), then the
// signature with its types, "sdp(query: torch.Tensor, ..., /) -> torch.Tensor", a blank line and the text.
std::string docstring(const signature& called, const char* text);

// The call's argument for each parameter, in order: the positional ones (`args[0 .. given)`), then those given
// by keyword where the function takes keywords (`kwnames`, their values after the positional ones), then the
// default. Refuses (TypeError) too many arguments, a keyword to a function that takes none, an unknown or
// repeated keyword and missing arguments. Keywords are compared as the strings they hold and named as str's own
// repr shows them, so that no code of the caller's runs.
void place_arguments(const signature& called, PyObject* const* args, size_t given, PyObject* kwnames,
                     py::handle* placed);

// The TypeError of an argument its parameter's caster does not take; `item_fault` says which item of an int list
// it could not take and why ("item 0 is float"), or is empty. The line reads the argument's type and, for an int,
// its value, without running the caller's code.
[[noreturn]] void refuse_argument(const signature& called, size_t index, py::handle got,
                                  const std::string& item_fault);

// The caster of an int-list parameter (normalized_shape): a tuple or a list, of a subclass too, read as the items it
// holds. An item is taken as an int parameter takes it (an int, an object with __index__ such as numpy's ints), and
// an integer tensor of one element by its value, as PyTorch's caster takes it. `fault` says which item it could not
// take.
struct int_list_caster {
  at::IntArrayRef value;
  std::vector<int64_t> items;
  std::string fault;

  bool load(py::handle source, bool convert);
  operator at::IntArrayRef&() { return value; }
};

// The caster of an int parameter: what Python takes as an index (operator.index) is taken, an int or bool and any
// object with __index__ (numpy's ints, a one-element integer tensor); a float of any kind (numpy's floats, a
// floating-point tensor) is refused, where pybind11's converting caster would truncate it through __int__.
template <class T>
struct index_caster {
  T value{};

  bool load(py::handle source, bool) {
    PyObject* const object = source.ptr();
    if (PyLong_CheckExact(object)) {  // an int, read at once: one of a single digit from that digit, as CPython does
      const Py_ssize_t digits = Py_SIZE(object);
      long long held = 0;
      if (digits == 1 || digits == -1) {
        held = digits * static_cast<long long>(reinterpret_cast<PyLongObject*>(object)->ob_digit[0]);
      } else if (digits != 0) {
        int overflow = 0;
        held = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow != 0) return false;
      }
      if (held < std::numeric_limits<T>::min() || held > std::numeric_limits<T>::max()) return false;
      value = static_cast<T>(held);
      return true;
    }
    py::detail::make_caster<T> caster;
    if (!caster.load(source, false)) return false;
    value = static_cast<T&>(caster);
    return true;
  }
  operator T&() { return value; }
};

template <class T>
struct caster_of {
  using type = std::conditional_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, index_caster<T>,
                                  py::detail::make_caster<T>>;
};
template <>
struct caster_of<at::IntArrayRef> {
  using type = int_list_caster;
};

template <class Caster>
std::string item_fault(const Caster&) {
  return "";
}
inline std::string item_fault(const int_list_caster& caster) { return caster.fault; }

// A C++ result as a Python object, as pybind11's casters make it: a tensor, None, a list of tensors, lists of ints.
// Where the host cannot hold it, std::bad_alloc, so that it is the MemoryError that names the operator's argument as
// one raised in C++ would; any other failure, the Python exception (py::error_already_set).
py::object to_python(const at::Tensor& tensor);
inline py::object to_python(int value);
template <class Item>
py::object to_python(const std::vector<Item>& items);

// The exception of an object the interpreter could not make (to_python).
[[noreturn]] void refuse_unmade();

// Memory held back for the Python objects of a call's results: where making them runs out of memory after the
// call's kernels have written the caller's tensors, the reserve goes back to the system and they are made once more,
// so that the call returns what it did rather than raise with its work done. A call with results that finds it given
// back maps it again before it reads its arguments, and where the host cannot map it, is refused (the MemoryError
// that names `function`) before it writes.
extern void* result_reserve;
void take_result_reserve(const char* function);
void give_back_result_reserve() noexcept;

// to_python(result), made once more with the reserve given back where the host had no memory for it.
template <class Result>
py::object made_in_full(const Result& result) {
  try {
    return to_python(result);
  } catch (const std::bad_alloc&) {
    give_back_result_reserve();
  }
  return to_python(result);
}

// The object made, or the failure's exception. The host's allocation test hook counts each object made.
inline py::object made(PyObject* object) {
  if (object == nullptr) refuse_unmade();
  py::object owned = py::reinterpret_steal<py::object>(object);
  if (sycl::ext::host::allocation_refused()) throw std::bad_alloc();
  return owned;
}

inline py::object to_python(int value) { return made(PyLong_FromLong(value)); }

template <class Item>
py::object to_python(const std::vector<Item>& items) {
  py::object list = made(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t index = 0; index < items.size(); ++index) {
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(index), to_python(items[index]).release().ptr());
  }
  return list;
}

// The signature a bound function's `self` holds.
const signature& signature_of(PyObject* self);

// Sets the Python exception of the C++ exception being handled, as pybind11's functions do: the module's and
// then the global translators (PyTorch's among them), which end in pybind11's own.
void translate_exception();

// body()'s result as a new reference, or nullptr with the Python exception of what it threw.
template <class Body>
PyObject* translated(Body&& body) {
  try {
    return body().release().ptr();
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread unwinds on
  } catch (...) {
    translate_exception();
  }
  return nullptr;
}

template <class T>
parameter describe_parameter(const char* name) {
  parameter described{name, python_type<T>::shown(), python_type<T>::takes};
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    described.integer = true;
    described.lowest = std::numeric_limits<T>::min();
    described.highest = std::numeric_limits<T>::max();
  }
  described.floating = std::is_floating_point_v<T>;
  return described;
}

// The dispatch keys through which PyTorch runs Python: a dispatch mode or a subclass's __torch_dispatch__ (Python,
// with the snapshot of the modes that is taken on entry) and the Python dispatcher.
constexpr c10::DispatchKeySet python_dispatch_keys =
    c10::python_ks | c10::DispatchKeySet(c10::DispatchKey::PythonDispatcher);

// The thread's dispatch key sets, PyTorch's thread-local, whose address is found once a thread: reading another
// library's thread-local costs a call each time.
inline c10::impl::PODLocalDispatchKeySet& thread_dispatch_keys() {
  static thread_local c10::impl::PODLocalDispatchKeySet* keys __attribute__((tls_model("initial-exec"))) = nullptr;
  if (__builtin_expect(keys == nullptr, 0)) keys = &c10::impl::raw_local_dispatch_key_set;
  return *keys;
}

// A call runs below Python dispatch, as an operator's kernel does: the tensor operations it runs inside (its outputs'
// allocation, views, copies, reductions, item()) reach no dispatch mode and no __torch_dispatch__ of the caller's,
// so that none of the caller's code runs between a check and the kernel that relies on it, and every tensor is
// read as the memory it holds. A mode that is active runs nothing of the call: the call runs as it would without it.
// It runs below functorch's transforms' layers too (transform_layers.h): the outputs it makes are plain tensors,
// not wrappers without data at a transform's level, and a call none of whose tensors a transform wrapped gives under
// grad, vjp, jvp, vmap and functionalize what it gives without them. Nothing inside the scope makes a Python object: one made can run the garbage collector, and a finalizer of the
// caller's would find the Python keys excluded (binding::run makes the results after it). What PyTorch's
// ExcludeDispatchKeyGuard does, inline on the thread's key sets read once (its guard is two calls into the library,
// a tenth of a small call's binding); the calls it runs nest their own guards, so the set it restores is the one it
// found.
class below_python_dispatch {
 public:
  below_python_dispatch() : keys_(thread_dispatch_keys()), found_(keys_.excluded_) {
    keys_.set_excluded(keys_.excluded() | python_dispatch_keys | transform_layer_keys);
  }
  ~below_python_dispatch() { keys_.excluded_ = found_; }
  below_python_dispatch(const below_python_dispatch&) = delete;
  below_python_dispatch& operator=(const below_python_dispatch&) = delete;

 private:
  c10::impl::PODLocalDispatchKeySet& keys_;
  const uint64_t found_;  // the thread's excluded keys as they were, in their stored form
};

// The thread's included keys while a tracer may record its tensor operations: the JIT tracer's key, included while
// torch.jit.trace traces, and the Python key, included while a dispatch mode (make_fx's among them) is on the stack.
constexpr c10::DispatchKeySet tracing_keys =
    c10::DispatchKeySet(c10::DispatchKey::Tracer) | c10::DispatchKeySet(c10::DispatchKey::Python);

// A call made where a trace would record its tensor operations is refused naming `function`, before it reads its
// tensors: while torch.jit.trace traces (its key included and not excluded), outside the forward of an
// autograd.Function it records as one node that calls the Function again when the trace runs (and that
// torch.onnx.export writes as the Function's symbolic, or else as the forward's operations); and while make_fx
// traces (its ProxyTorchDispatchMode, or a subclass's, on the thread's dispatch mode stack with its tracing on, the
// Python key included and not excluded). The JIT tracer would record the tensor operations the call runs (its
// outputs' allocation) but not its kernels, and make_fx's mode, which the call runs below, none of it, so that the
// traced function would return memory no kernel wrote, or this call's results as constants. The stack's modes are
// told by their types' names and their own attributes, so that no code of the caller's runs. Out of line, and
// reached only where the thread's keys say that a tracer or a mode is active.
void refuse_traced(const char* function);

inline void check_not_traced(const char* function) {
  if (__builtin_expect(!(thread_dispatch_keys().included() & tracing_keys).empty(), 0)) refuse_traced(function);
}

// An argument as placement_line finds it by name.
inline named_argument named_tensor(const char* name, const at::Tensor& tensor) { return {name, &tensor}; }
inline named_argument named_tensor(const char* name, const c10::optional<at::Tensor>& tensor) {
  return {name, tensor ? &*tensor : nullptr};
}
template <class T>
named_argument named_tensor(const char* name, const T&) {
  return {name, nullptr};
}

// The kernels read and write every tensor's memory as it stands: a tensor a transform wrapped, one whose elements
// have no data or a lazily negated one is refused by its parameter's name, before the entry runs.
inline void check_memory(const at::Tensor& tensor, const char* name) {
  check_not_transform_wrapped(tensor, name);
  check_memory_as_it_stands(tensor, name);
}
inline void check_memory(const c10::optional<at::Tensor>& tensor, const char* name) {
  if (tensor) check_memory(*tensor, name);
}
template <class T>
void check_memory(const T&, const char*) {}

// An entry bound under `names`; a refusal it raises gains the line that `lines` finds for the same arguments, and
// memory running out in it the line of what `allocations` says those arguments make. The tensors it writes of
// those it is given are the parameters `written` names.
template <auto entry, auto lines, auto allocations, const auto& names, const auto& written = writes_none>
struct binding;

template <class Result, class... Parameters, Result (*entry)(Parameters...), auto lines, auto allocations,
          const auto& names, const auto& written>
struct binding<entry, lines, allocations, names, written> {
  static constexpr size_t count = sizeof...(Parameters);
  static_assert(std::size(names) == count, "one name per parameter");
  using written_arguments = written_tensors<names, written, std::decay_t<Parameters>...>;

  static signature describe(const char* function, call_form form) {
    return describe(function, form, std::index_sequence_for<Parameters...>{});
  }

  template <size_t... index>
  static signature describe(const char* function, call_form form, std::index_sequence<index...>) {
    return {function, {describe_parameter<std::decay_t<Parameters>>(names[index])...},
            python_type<std::decay_t<Result>>::shown(), form};
  }

  // The function's body, as the vectorcall protocol calls it: `self` holds the signature.
  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return translated([&] {
      const signature& called = signature_of(self);
      if constexpr (!std::is_void_v<Result>) {
        if (__builtin_expect(result_reserve == nullptr, 0)) take_result_reserve(called.function);
      }
      std::array<py::handle, count> placed{};
      place_arguments(called, args, static_cast<size_t>(PyVectorcall_NARGS(nargs)), kwnames, placed.data());
      return load_and_run(called, placed, std::index_sequence_for<Parameters...>{});
    });
  }

  template <size_t... index>
  static py::object load_and_run(const signature& called, const std::array<py::handle, count>& placed,
                                 std::index_sequence<index...>) {
    std::tuple<typename caster_of<std::decay_t<Parameters>>::type...> casters;
    ((std::get<index>(casters).load(placed[index], true)
          ? void()
          : refuse_argument(called, index, placed[index], item_fault(std::get<index>(casters)))),
     ...);
    return run(called.function, std::index_sequence_for<Parameters...>{},
               static_cast<std::decay_t<Parameters>&>(std::get<index>(casters))...);
  }

  // The operator's own work runs below Python dispatch: the checks of the memory its tensors stand for, then the
  // entry. Its result is made into Python objects after that scope, and without the entry's no-grad mode: making
  // them can run the garbage collector, hence any of the caller's code (a finalizer, a weakref callback), which
  // must see the dispatch state and grad mode the caller set. A refusal gains the line of the operator's function,
  // or else, for a fixed text of a device, contiguity or layout check that names an argument, the line of what
  // that argument is (placement_line); memory running out, a result that the host has no memory to make into
  // Python objects too, is the MemoryError whose line names the allocation of these arguments that failed
  // (memory_line). Each line is formed below Python dispatch, wherever the failure arose, so that it reads the
  // arguments as the call did. No operator records an autograd graph or a tangent: the kernels write memory as it
  // stands, so the torch operators some routes call (at::linear over an expanded weight, views of the caches) run
  // without recording either (no_autograd), no result requires grad or has a tangent, and a tensor it writes that
  // autograd tracks is refused (written_autograd.h).
  template <size_t... index>
  static py::object run(const char* function, std::index_sequence<index...>,
                        const std::decay_t<Parameters>&... arguments) {
    check_not_traced(function);  // once converting the arguments has run any code of the caller's, before the call
    const auto line = [&](const std::string& refusal) {
      const below_python_dispatch below;
      std::string said = lines(arguments...);
      if (!said.empty()) return said;
      const named_argument named[] = {named_tensor(names[index], arguments)...};
      return placement_line(refusal, named, count);
    };
    const auto memory = [&](const memory_failure& failure) {
      const below_python_dispatch below;
      return memory_line(function, failure, allocations(arguments...));
    };
    const auto own_work = [&]() -> Result {
      const below_python_dispatch below;
      (check_memory(arguments, names[index]), ...);
      written_arguments::check_untracked(function, arguments...);
      return with_argument_line(
          [&]() -> Result {
            const no_autograd no_graph;
            return entry(arguments...);
          },
          line, memory);
    };
    if constexpr (std::is_void_v<Result>) {
      own_work();
      written_arguments::move(arguments...);
      return py::none();
    } else {
      const Result result = own_work();
      written_arguments::move(arguments...);
      return with_argument_line([&] { return made_in_full(result); }, line, memory);
    }
  }
};

using vectorcall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Adds the function `call` of that signature to the module, with the docstring of `text`.
void add_function(py::module_& module, signature called, const char* text, vectorcall call);

// Binds `entry` as the module's function `function` with the docstring text `text`; `written` names the tensors it
// writes of those it is given.
template <auto entry, auto lines, auto allocations, const auto& names, const auto& written = writes_none>
void bind(py::module_& module, const char* function, const char* text, call_form form = {}) {
  using bound = binding<entry, lines, allocations, names, written>;
  add_function(module, bound::describe(function, form), text, &bound::call);
}

}  // namespace bindings
