// The argument lines of the RWKV operators.

#include "includes/frame/line_formers.h"

using namespace lines;

namespace argument_lines {

std::string rwkv_linear_attention_v4(const at::Tensor& time_decay, const at::Tensor& time_first, const at::Tensor& key,
                                     const at::Tensor& value, const at::Tensor& num_state, const at::Tensor& den_state,
                                     const at::Tensor& max_state) {
  constexpr const char* vector = "a one-dimensional tensor [C]";
  constexpr const char* sequence = "a three-dimensional tensor [B, T, C]";
  constexpr const char* state = "a two-dimensional float32 tensor [B, C]";
  const labelled_tensor k{key, "key"}, num{num_state, "num_state"}, den{den_state, "den_state"},
      max{max_state, "max_state"};
  return first_of({rank({time_decay, "time_decay"}, 1, 1, vector), rank({time_first, "time_first"}, 1, 1, vector),
                   rank(k, 3, 3, sequence), rank({value, "value"}, 3, 3, sequence), rank(num, 2, 2, state),
                   rank(den, 2, 2, state), rank(max, 2, 2, state),
                   typed(k, element_types::float32_or_float16, float32_or_float16),
                   same_type({time_decay, "time_decay"}, k), same_type({time_first, "time_first"}, k),
                   same_type({value, "value"}, k), typed(num, element_types::float32, state),
                   typed(den, element_types::float32, state), typed(max, element_types::float32, state),
                   size_multiple(k, 2, 32, "a three-dimensional tensor [B, T, C] whose C is a multiple of 32")});
}

std::string rwkv_linear_attention_v5(const at::Tensor& time_decay, const at::Tensor& time_first,
                                     const at::Tensor& receptance, const at::Tensor& key, const at::Tensor& value,
                                     const at::Tensor& state) {
  constexpr const char* vectors = "a two-dimensional float32 tensor [H, 64]";
  constexpr const char* sequence = "a four-dimensional float32 tensor [B, H, T, 64]";
  constexpr const char* states = "a four-dimensional float32 tensor [B, H, 64, 64]";
  const labelled_tensor decay{time_decay, "time_decay"}, first{time_first, "time_first"}, r{receptance, "receptance"},
      k{key, "key"}, v{value, "value"}, s{state, "state"};
  // The output takes key's element type: its typed access is the first to meet a key that is not float32.
  return first_of({rank(decay, 2, 2, vectors), rank(first, 2, 2, vectors), rank(r, 4, 4, sequence),
                   rank(k, 4, 4, sequence), rank(v, 4, 4, sequence), rank(s, 4, 4, states),
                   typed(k, element_types::float32, sequence), typed(s, element_types::float32, states),
                   typed(v, element_types::float32, sequence), typed(r, element_types::float32, sequence),
                   typed(first, element_types::float32, vectors), typed(decay, element_types::float32, vectors)});
}

std::string rwkv_time_shift(const at::Tensor& hidden, const at::Tensor& shifted, const at::Tensor& mix) {
  constexpr const char* sequence = "a three-dimensional tensor [B, T, C]";
  const labelled_tensor h{hidden, "hidden"}, s{shifted, "shifted"}, m{mix, "mix"};
  return first_of({rank(h, 3, 3, sequence), rank(s, 3, 3, sequence),
                   rank(m, 3, 3, "a three-dimensional tensor [n, 1, C]"),
                   typed(h, element_types::float32_or_float16, float32_or_float16), same_type(s, h), same_type(m, h),
                   size_multiple(h, 2, 64, "a three-dimensional tensor [B, T, C] whose C is a multiple of 64")});
}

}  // namespace argument_lines
