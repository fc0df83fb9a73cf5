#pragma once
// The backend's registrations with PyTorch's dispatcher, made as the library loads. An exception out of a static
// initializer ends the process (memory running out in one, say), so a registration that fails is recorded instead,
// and the Python module refuses its import with it (load_failure()).

#include <c10/macros/Macros.h>
#include <c10/util/Optional.h>
#include <torch/library.h>

#include <cstdint>

namespace xpu {

// Makes the library of `kind` for namespace `ns` and `key` and runs `define` on it, as TORCH_LIBRARY_IMPL does; the
// library lives as long as the process. Where either throws, records the first failure and returns false.
bool register_at_load(torch::Library::Kind kind, const char* ns, c10::optional<c10::DispatchKey> key,
                      void (*define)(torch::Library&), const char* file, uint32_t line) noexcept;

// The first failure as the library loaded (a registration's, or the loading thread's thread-local block, which
// nothing may touch then): its text (nullptr where none failed) and whether it was memory running out.
struct load_failure_record {
  const char* text;
  bool out_of_memory;
};
load_failure_record load_failure() noexcept;

}  // namespace xpu

// TORCH_LIBRARY_IMPL(ns, key, m) { ... } of the backend, whose failure register_at_load records.
#define XPU_LIBRARY_IMPL(ns, k, m) XPU_LIBRARY_IMPL_UNIQUE(ns, k, m, C10_UID)
#define XPU_LIBRARY_IMPL_UNIQUE(ns, k, m, uid)                                                             \
  static void C10_CONCATENATE(xpu_library_impl_##ns##_##k##_, uid)(torch::Library&);                     \
  static const bool C10_CONCATENATE(xpu_library_impl_registered_##ns##_##k##_, uid) =                   \
      ::xpu::register_at_load(torch::Library::IMPL, #ns, c10::make_optional(c10::DispatchKey::k),        \
                              &C10_CONCATENATE(xpu_library_impl_##ns##_##k##_, uid), __FILE__, __LINE__); \
  void C10_CONCATENATE(xpu_library_impl_##ns##_##k##_, uid)(torch::Library & m)
