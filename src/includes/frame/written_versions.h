#pragma once

// The version counters of the tensors a call writes of those its caller gave. PyTorch's in-place and out=
// operators move the counter of each tensor they write, and autograd refuses a backward whose saved tensor's
// counter has moved since it was saved; the kernels write memory as it stands, so the binding (bindings.h) moves
// the counters of the parameters its operator declares (written_parameters, argument_lines.h) once the call's
// work has returned. Built with the module.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <tuple>
#include <type_traits>
#include <utility>

#include <ATen/ATen.h>
#include <c10/core/TensorImpl.h>

#include "includes/frame/written_autograd.h"

namespace bindings {

// The declaration of an operator that writes none of the tensors it is given.
inline constexpr std::array<const char*, 0> writes_none{};

constexpr bool same_name(const char* name, const char* other) {
  while (*name != '\0' && *name == *other) {
    ++name;
    ++other;
  }
  return *name == *other;
}

// The position among `names` of each parameter that `written` names, in its order; the count of names for a name
// that is none of them.
template <const auto& names, const auto& written>
constexpr std::array<size_t, std::size(written)> positions_of() {
  std::array<size_t, std::size(written)> positions{};
  for (size_t w = 0; w < std::size(written); ++w) {
    positions[w] = std::size(names);
    for (size_t p = 0; p < std::size(names); ++p) {
      if (same_name(names[p], written[w])) positions[w] = p;
    }
  }
  return positions;
}

// Moves the version counter of each tensor written once. Tensors that share a counter (views of one buffer, a
// tensor and its detached alias) move it once: a counter that has moved since all were read was moved for an
// earlier one of them. An inference tensor has no counter and moves nothing: no backward can have saved it, and
// it is written inside inference mode and outside as before. Runs none of the caller's code and cannot fail: the
// kernels have written.
template <size_t count>
void move_versions(const at::Tensor* const (&written)[count]) noexcept {
  uint32_t found[count];
  for (size_t i = 0; i < count; ++i) {
    const c10::VariableVersion& counter = written[i]->unsafeGetTensorImpl()->version_counter();
    found[i] = counter.enabled() ? counter.current_version() : 0;
  }
  for (size_t i = 0; i < count; ++i) {
    c10::TensorImpl* const impl = written[i]->unsafeGetTensorImpl();
    const c10::VariableVersion& counter = impl->version_counter();
    if (counter.enabled() && counter.current_version() == found[i]) impl->bump_version();
  }
}

// The tensors among a call's arguments that the parameters `written` names, for the function of those `names` and
// parameters; the compiler holds each name to a tensor parameter.
template <const auto& names, const auto& written, class... Parameters>
struct written_tensors {
  static constexpr size_t count = sizeof...(Parameters);
  static constexpr std::array<size_t, std::size(written)> positions = positions_of<names, written>();
  static constexpr bool tensor_parameter[] = {std::is_same_v<Parameters, at::Tensor>...};
  static constexpr bool names_tensor_parameters() {
    for (const size_t position : positions) {
      if (position >= count || !tensor_parameter[position]) return false;
    }
    return true;
  }

  // Once the call's work has returned, their version counters moved (move_versions).
  static void move(const Parameters&... arguments) noexcept {
    static_assert(names_tensor_parameters(), "each written name is a tensor parameter's");
    move(std::make_index_sequence<std::size(written)>{}, arguments...);
  }

  template <size_t... w>
  static void move(std::index_sequence<w...>, const Parameters&... arguments) noexcept {
    if constexpr (sizeof...(w) > 0) {
      const auto given = std::forward_as_tuple(arguments...);
      const at::Tensor* const tensors[] = {&std::get<positions[w]>(given)...};
      move_versions(tensors);
    }
  }

  // Before the call writes anything, each refused where autograd tracks it (check_written_untracked).
  static void check_untracked(const char* function, const Parameters&... arguments) {
    check_untracked(function, std::make_index_sequence<std::size(written)>{}, arguments...);
  }

  template <size_t... w>
  static void check_untracked(const char* function, std::index_sequence<w...>, const Parameters&... arguments) {
    if constexpr (sizeof...(w) > 0) {
      const auto given = std::forward_as_tuple(arguments...);
      const at::Tensor* const tensors[] = {&std::get<positions[w]>(given)...};
      check_written_untracked(function, tensors, written, sizeof...(w));
    }
  }
};

}  // namespace bindings
