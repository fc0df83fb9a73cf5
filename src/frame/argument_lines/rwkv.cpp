// The argument lines of the RWKV operators.

#include <cstdint>
#include <initializer_list>
#include <limits>

#include "includes/frame/line_formers.h"

using namespace lines;

namespace {

// Whether one of the tensor's sizes in `dims` is beyond the 32-bit sizes the operators take (int32_size, whose
// text says it all).
bool beyond_int32(const at::Tensor& tensor, std::initializer_list<int64_t> dims) {
  for (const int64_t d : dims) {
    if (size_or(tensor, d, 0) > std::numeric_limits<int32_t>::max()) return true;
  }
  return false;
}

// The first of the tensors that is not contiguous, as a line ("" when all are).
std::string contiguous(std::initializer_list<labelled_tensor> tensors) {
  for (const labelled_tensor& tensor : tensors) {
    if (!tensor.tensor.is_contiguous()) return argument_line(tensor, "contiguous");
  }
  return "";
}

// Whether every tensor is a contiguous XPU tensor on the first one's device (CHECK_XPU_CONTIGUOUS and
// check_same_device, whose texts say it all).
bool contiguous_on_one_device(std::initializer_list<at::Tensor> tensors) {
  for (const at::Tensor& tensor : tensors) {
    if (!tensor.device().is_xpu() || !tensor.is_contiguous() || tensor.device() != tensors.begin()->device()) {
      return false;
    }
  }
  return true;
}

bool disjoint(const at::Tensor& first, const at::Tensor& second) {
  return shared_memory(first, second) == memory_sharing::none;
}

}  // namespace

namespace argument_lines {

// The ranks, the vectors' element types against key's, key's sizes, key's element type at the launcher's
// choice; then value's type, the shapes, devices, contiguity and shared memory, with texts that say it all;
// the states' element types at their typed access, and the channels the launcher steps through.
std::string rwkv_linear_attention_v4(const at::Tensor& time_decay, const at::Tensor& time_first, const at::Tensor& key,
                                     const at::Tensor& value, const at::Tensor& num_state, const at::Tensor& den_state,
                                     const at::Tensor& max_state) {
  constexpr const char* vector = "a one-dimensional tensor [C]";
  constexpr const char* sequence = "a three-dimensional tensor [B, T, C]";
  constexpr const char* state = "a two-dimensional float32 tensor [B, C]";
  const labelled_tensor k{key, "key"}, num{num_state, "num_state"}, den{den_state, "den_state"},
      max{max_state, "max_state"};
  const std::string ranks_and_types = first_of(
      {rank({time_decay, "time_decay"}, 1, 1, vector), rank({time_first, "time_first"}, 1, 1, vector),
       rank(k, 3, 3, sequence), rank({value, "value"}, 3, 3, sequence), rank(num, 2, 2, state), rank(den, 2, 2, state),
       rank(max, 2, 2, state), same_type({time_decay, "time_decay"}, k), same_type({time_first, "time_first"}, k)});
  if (!ranks_and_types.empty() || beyond_int32(key, {0, 1, 2})) return ranks_and_types;
  const std::string key_type = typed(k, element_types::float32_or_float16, float32_or_float16);
  if (!key_type.empty()) return key_type;

  const int64_t B = key.size(0), C = key.size(2);
  const bool shapes = value.scalar_type() == key.scalar_type() && value.sizes() == key.sizes() &&
                      time_decay.sizes() == at::IntArrayRef{C} && time_first.sizes() == at::IntArrayRef{C} &&
                      num_state.sizes() == at::IntArrayRef{B, C} && den_state.sizes() == at::IntArrayRef{B, C} &&
                      max_state.sizes() == at::IntArrayRef{B, C};
  if (!shapes || !contiguous_on_one_device({key, value, time_decay, time_first, num_state, den_state, max_state})) {
    return "";
  }
  const at::Tensor* states[] = {&num_state, &den_state, &max_state};
  for (size_t i = 0; i < 3; ++i) {
    for (size_t j = i + 1; j < 3; ++j) {
      if (!disjoint(*states[i], *states[j])) return "";
    }
    for (const at::Tensor* input : {&key, &value, &time_decay, &time_first}) {
      if (!disjoint(*states[i], *input)) return "";
    }
  }
  return first_of({typed(num, element_types::float32, state), typed(den, element_types::float32, state),
                   typed(max, element_types::float32, state),
                   size_multiple(k, 2, 32, "a three-dimensional tensor [B, T, C] whose C is a multiple of 32")});
}

// The ranks, the contiguity of the vectors and the state, key's sizes and head size; then the layouts, shapes,
// devices and shared memory, with texts that say it all; the element types at their typed access, the output's
// (of key's type) first.
std::string rwkv_linear_attention_v5(const at::Tensor& time_decay, const at::Tensor& time_first,
                                     const at::Tensor& receptance, const at::Tensor& key, const at::Tensor& value,
                                     const at::Tensor& state) {
  constexpr const char* vectors = "a two-dimensional float32 tensor [H, 64]";
  constexpr const char* sequence = "a four-dimensional float32 tensor [B, H, T, 64]";
  constexpr const char* states = "a four-dimensional float32 tensor [B, H, 64, 64]";
  constexpr int64_t head_size = 64;
  const labelled_tensor decay{time_decay, "time_decay"}, first{time_first, "time_first"}, r{receptance, "receptance"},
      k{key, "key"}, v{value, "value"}, s{state, "state"};
  const std::string ranks =
      first_of({rank(decay, 2, 2, vectors), rank(first, 2, 2, vectors), rank(r, 4, 4, sequence),
                rank(k, 4, 4, sequence), rank(v, 4, 4, sequence), rank(s, 4, 4, states),
                contiguous({decay, first, s})});
  if (!ranks.empty() || beyond_int32(key, {0, 1, 2, 3})) return ranks;
  if (key.size(3) != head_size) {
    return c10::str("key must have a head size (size(3)) of ", head_size, ", got ", key.size(3));
  }

  // receptance and value addressed as key is, key's channels adjacent, the shapes, the devices, no input sharing
  // the state's memory.
  const int64_t B = key.size(0), H = key.size(1);
  bool laid_out = key.numel() == 0 || key.stride(3) == 1;
  for (const at::Tensor* read : {&receptance, &value}) {
    laid_out = laid_out && read->sizes() == key.sizes();
    for (int64_t d = 0; laid_out && key.numel() > 0 && d < 4; ++d) {
      laid_out = key.size(d) == 1 || read->stride(d) == key.stride(d);
    }
  }
  laid_out = laid_out && state.sizes() == at::IntArrayRef{B, H, head_size, head_size} &&
             time_decay.sizes() == at::IntArrayRef{H, head_size} && time_first.sizes() == at::IntArrayRef{H, head_size};
  laid_out = laid_out && key.device().is_xpu();
  for (const at::Tensor* other : {&receptance, &value, &state, &time_decay, &time_first}) {
    laid_out = laid_out && other->device() == key.device();
  }
  for (const at::Tensor* input : {&time_decay, &time_first, &receptance, &key, &value}) {
    laid_out = laid_out && disjoint(state, *input);
  }
  if (!laid_out) return "";
  return first_of({typed(k, element_types::float32, sequence), typed(s, element_types::float32, states),
                   typed(v, element_types::float32, sequence), typed(r, element_types::float32, sequence),
                   typed(first, element_types::float32, vectors), typed(decay, element_types::float32, vectors)});
}

// The ranks, one number of channels, contiguity, element types against hidden's, the sizes; hidden's element type
// at the launcher's choice; then the shapes and devices, with texts that say it all; the channels the launcher
// steps through.
std::string rwkv_time_shift(const at::Tensor& hidden, const at::Tensor& shifted, const at::Tensor& mix) {
  constexpr const char* sequence = "a three-dimensional tensor [B, T, C]";
  const labelled_tensor h{hidden, "hidden"}, s{shifted, "shifted"}, m{mix, "mix"};
  const std::string checked =
      first_of({rank(h, 3, 3, sequence), rank(s, 3, 3, sequence), rank(m, 3, 3, "a three-dimensional tensor [n, 1, C]"),
                one_size({h, s, m}, 2, "number of channels"), contiguous({h, s, m}), same_type(s, h), same_type(m, h)});
  if (!checked.empty() || beyond_int32(hidden, {0, 1, 2}) || beyond_int32(mix, {0})) return checked;
  const std::string hidden_type = typed(h, element_types::float32_or_float16, float32_or_float16);
  if (!hidden_type.empty()) return hidden_type;

  const int64_t n = mix.size(0), C = hidden.size(2);
  const bool shapes = shifted.sizes() == hidden.sizes() && mix.sizes() == at::IntArrayRef{n, 1, C};
  if (!shapes || !hidden.device().is_xpu() || shifted.device() != hidden.device() || mix.device() != hidden.device()) {
    return "";
  }
  return size_multiple(h, 2, 64, "a three-dimensional tensor [B, T, C] whose C is a multiple of 64");
}

}  // namespace argument_lines
