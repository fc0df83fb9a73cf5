// The argument lines of the RWKV operators.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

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
    if (!tensor.tensor.is_contiguous()) return lines::contiguous(tensor);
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

// Whether `tensor` has the sizes of `like` and its strides wherever a size exceeds 1 (as the v5 entry reads
// receptance and value by key's strides).
bool addressed_like(const at::Tensor& tensor, const at::Tensor& like) {
  if (tensor.sizes() != like.sizes()) return false;
  for (int64_t d = 0; like.numel() > 0 && d < like.dim(); ++d) {
    if (like.size(d) > 1 && tensor.stride(d) != like.stride(d)) return false;
  }
  return true;
}

// "num_state.size(0)", "den_state.size(0) and max_state.size(0)": the named size of each tensor.
std::string sizes_named(std::initializer_list<labelled_tensor> tensors, int64_t dim) {
  std::vector<std::string> names;
  for (const labelled_tensor& tensor : tensors) names.push_back(c10::str(tensor.label, ".size(", dim, ")"));
  return listing(names);
}

// ---- rwkv_linear_attention_v4 ----

// The time vectors' element type against key's: key is the one apart where they share value's type, one v4 takes.
std::string v4_types(const labelled_tensor& decay, const labelled_tensor& first, const labelled_tensor& k,
                     const labelled_tensor& v) {
  return first_of({type_apart(k, {decay, first, v}, element_types::float32_or_float16), same_type(decay, k),
                   same_type(first, k)});
}

// Whether a [B, T, C] sequence has the C of both time vectors and the [B, C] of every state.
bool fits_vectors_and_states(const at::Tensor& sequence, const at::Tensor& time_decay, const at::Tensor& time_first,
                             std::initializer_list<at::Tensor> states) {
  const int64_t B = sequence.size(0), C = sequence.size(2);
  bool fits = time_decay.size(0) == C && time_first.size(0) == C;
  for (const at::Tensor& state : states) fits = fits && state.sizes() == at::IntArrayRef{B, C};
  return fits;
}

// The shapes v4 checks against key's [B, T, C], in its order: value, time_decay, time_first, the states. The
// argument named is the one apart from the others: a key that value, the vectors and the states agree against
// (laid out [T, B, C] or [B, C, T] where its sizes say so), or the checked argument; where only key and it hold
// a size (T, or B against states that all share another), both.
std::string v4_shapes(const labelled_tensor& decay, const labelled_tensor& first, const labelled_tensor& k,
                      const labelled_tensor& v, const labelled_tensor& num, const labelled_tensor& den,
                      const labelled_tensor& max) {
  const at::Tensor &key = k.tensor, &value = v.tensor, &time_decay = decay.tensor, &time_first = first.tensor;
  const int64_t B = key.size(0), C = key.size(2);
  if (value.sizes() != key.sizes()) {
    const bool key_fits = fits_vectors_and_states(key, time_decay, time_first, {num.tensor, den.tensor, max.tensor});
    const bool value_fits =
        fits_vectors_and_states(value, time_decay, time_first, {num.tensor, den.tensor, max.tensor});
    if (value_fits && !key_fits) {
      const bool time_major =
          key.size(0) == value.size(1) && key.size(1) == value.size(0) && key.size(2) == value.size(2);
      return c10::str("key must be [B, T, C] with the B (", value.size(0), ") and C (", value.size(2),
                      ") of the states, time_decay and time_first, as value ", value.sizes(), " is, got ", key.sizes(),
                      time_major ? ": key is laid out [T, B, C] (pass key.transpose(0, 1).contiguous())" : "");
    }
    if (key_fits && !value_fits) return "";  // the refusal names value and key's shape
    if (key.size(0) == value.size(0) && key.size(2) == value.size(2)) return one_size({k, v}, 1, "number of steps T");
    return c10::str("key and value must have one shape [B, T, C], got ", key.sizes(), " and ", value.sizes());
  }
  const labelled_tensor states[] = {num, den, max};
  if (time_decay.size(0) != C) {
    const int64_t channels = time_decay.size(0);
    bool others = time_first.size(0) == channels;
    for (const labelled_tensor& state : states) others = others && state.tensor.size(1) == channels;
    if (others) {
      const char* channels_first = ": they hold it in size(1), as [B, C, T] does (pass "
                                   "key.transpose(1, 2).contiguous() and value.transpose(1, 2).contiguous())";
      return c10::str("key and value must have the number of channels C of time_decay, time_first and the states (",
                      channels, ") in size(2), got ", key.sizes(), " for both",
                      key.size(1) == channels ? channels_first : "");
    }
    return c10::str("time_decay.size(0) must be key's number of channels C (key.size(2) = ", C, ")",
                    time_first.size(0) == C ? ", as time_first.size(0) is" : "", ", got ", channels);
  }
  if (time_first.size(0) != C) {
    return c10::str("time_first.size(0) must be key's number of channels C (key.size(2) = ", C,
                    "), as time_decay.size(0) is, got ", time_first.size(0));
  }
  for (size_t i = 0; i < 3; ++i) {
    const at::Tensor& state = states[i].tensor;
    if (state.sizes() == at::IntArrayRef{B, C}) continue;
    if (state.size(1) != C) {
      return c10::str(states[i].label, ".size(1) must be key's number of channels C (key.size(2) = ", C,
                      "), as time_decay.size(0) and time_first.size(0) are, got ", state.size(1));
    }
    const labelled_tensor& one = states[(i + 1) % 3];
    const labelled_tensor& other = states[(i + 2) % 3];
    if (one.tensor.size(0) == B && other.tensor.size(0) == B) {
      const labelled_tensor& earlier = i == 1 ? other : one;  // in the order of the parameters
      const labelled_tensor& later = i == 1 ? one : other;
      return c10::str(states[i].label, ".size(0) must be key's batch size B (key.size(0) = ", B, "), as ",
                      sizes_named({earlier, later}, 0), " are, got ", state.size(0));
    }
    // Only key and the states hold B: both named; states that share key's size(1) suggest a key laid out
    // [T, B, C].
    const bool time_major = one.tensor.size(0) == state.size(0) && other.tensor.size(0) == state.size(0) &&
                            key.size(1) == state.size(0);
    return one_size({k, num, den, max}, 0, "batch size B") +
           (time_major ? ": key and value have the states' B in size(1), as [T, B, C] does (if so, pass "
                         "key.transpose(0, 1).contiguous() and value.transpose(0, 1).contiguous())"
                       : "");
  }
  return "";
}

// ---- rwkv_linear_attention_v5 ----

// Whether receptance, key and value may be laid out [B, T, H, 64] (the layout [B, H, T, 64] transposed): their
// size(2), not their size(1), is the number of heads that time_decay and time_first share.
bool heads_in_size_2(const at::Tensor& key, const at::Tensor& time_decay, const at::Tensor& time_first) {
  const int64_t heads = time_decay.size(0);
  return time_first.size(0) == heads && key.size(2) == heads && key.size(1) != heads;
}

constexpr const char* transpose_sequences =
    "pass receptance.transpose(1, 2), key.transpose(1, 2) and value.transpose(1, 2)";

// receptance against key's addressing: key is the one apart where value is addressed as receptance is (laid
// out [B, T, H, 64] where its sizes say so); otherwise the refusal names the argument.
std::string v5_addressing(const at::Tensor& receptance, const at::Tensor& key, const at::Tensor& value) {
  if (addressed_like(receptance, key) || !addressed_like(value, receptance)) return "";
  const at::Tensor swapped = key.transpose(1, 2);
  const char* hint = addressed_like(swapped, receptance) ? ": key is laid out [B, T, H, 64] (pass key.transpose(1, 2))"
                     : swapped.sizes() == receptance.sizes() && receptance.is_contiguous()
                         ? ": key is laid out [B, T, H, 64] (pass key.transpose(1, 2).contiguous())"
                         : "";
  return c10::str("key must be addressed as receptance and value are, with sizes ", receptance.sizes(),
                  " and strides ", receptance.strides(), ", got sizes ", key.sizes(), " and strides ", key.strides(),
                  hint);
}

// The shapes v5 checks against key's B and H, in its order: the state, time_decay, time_first. Sequences laid
// out [B, T, H, 64] are said first; then the argument apart from the others (the checked one, or receptance,
// key and value against a state and vectors that agree); B, which only key and the state hold, names both.
std::string v5_shapes(const labelled_tensor& decay, const labelled_tensor& first, const labelled_tensor& k,
                      const labelled_tensor& s) {
  const at::Tensor &key = k.tensor, &state = s.tensor, &time_decay = decay.tensor, &time_first = first.tensor;
  const int64_t B = key.size(0), H = key.size(1);
  const bool state_fits = state.sizes() == at::IntArrayRef{B, H, 64, 64};
  const bool decay_fits = time_decay.sizes() == at::IntArrayRef{H, 64};
  if (state_fits && decay_fits && time_first.sizes() == at::IntArrayRef{H, 64}) return "";
  const bool vectors_agree = time_decay.size(0) == time_first.size(0);
  if (!state_fits) {
    // A state that does not take key's H either: the vectors' H in the sequences' size(2) says their layout.
    if (state.size(1) != H && heads_in_size_2(key, time_decay, time_first)) {
      const int64_t heads = time_decay.size(0);
      const bool shaped = state.size(1) == heads;
      return c10::str("receptance, key and value must be [B, H, T, 64] with the number of heads H of ",
                      shaped ? "state, time_decay and time_first" : "time_decay and time_first", " (", heads,
                      ") in size(1), got ", key.sizes(), " for each: they hold it in size(2), as [B, T, H, 64] does (",
                      transpose_sequences, ")",
                      shaped ? "" : c10::str(", and state must then be ", at::IntArrayRef{B, heads, 64, 64}));
    }
    if (state.size(1) != H) {
      if (vectors_agree && time_decay.size(0) == H) {
        return c10::str("state.size(1) must be key's number of heads H (key.size(1) = ", H,
                        "), as time_decay.size(0) and time_first.size(0) are, got ", state.size(1));
      }
      if (vectors_agree && time_decay.size(0) == state.size(1)) {
        return c10::str("receptance, key and value must have the number of heads H of state, time_decay and "
                        "time_first (", state.size(1), ") in size(1), got ", key.sizes(), " for each");
      }
      return one_size({k, s, decay, first}, {1, 1, 0, 0}, "number of heads H");
    }
    return one_size({k, s}, 0, "batch size B");  // "" for a head of other than 64 × 64, which the refusal says
  }
  if (!decay_fits) {
    if (time_decay.size(0) == H) return "";  // a row of other than 64, which the refusal says
    // Key and the state against the vectors: where the vectors' H is the sequences' size(2), either may be wrong.
    if (vectors_agree) {
      const int64_t heads = time_decay.size(0);
      return c10::str("time_decay and time_first must have the number of heads H of key and state (key.size(1) = ",
                      H, "), got ", heads, " and ", heads,
                      heads_in_size_2(key, time_decay, time_first)
                          ? c10::str("; unless receptance, key and value are laid out [B, T, H, 64], with the "
                                     "vectors' H in size(2): then ", transpose_sequences, ", and state must be ",
                                     at::IntArrayRef{B, heads, 64, 64})
                          : "");
    }
    return c10::str("time_decay.size(0) must be key's number of heads H (key.size(1) = ", H,
                    "), as state.size(1)", time_first.size(0) == H ? " and time_first.size(0) are" : " is", ", got ",
                    time_decay.size(0));
  }
  if (time_first.size(0) == H) return "";
  return c10::str("time_first.size(0) must be key's number of heads H (key.size(1) = ", H,
                  "), as state.size(1) and time_decay.size(0) are, got ", time_first.size(0));
}

// ---- rwkv_time_shift ----

// One number of channels in hidden, shifted and mix: the one apart from the other two named (hidden and shifted
// laid out [B, C, T] where their sizes say so); all three where they all differ.
std::string shift_channels(const labelled_tensor& h, const labelled_tensor& s, const labelled_tensor& m) {
  const int64_t hidden = h.tensor.size(2), shifted = s.tensor.size(2), mix = m.tensor.size(2);
  if (hidden == shifted && shifted == mix) return "";
  if (hidden == shifted) {
    if (h.tensor.size(1) == mix && s.tensor.size(1) == mix) {
      return c10::str("hidden and shifted must be [B, T, C] with mix's number of channels C (mix.size(2) = ", mix,
                      ") in size(2), got ", h.tensor.sizes(), " and ", s.tensor.sizes(),
                      ": they hold it in size(1), as [B, C, T] does (pass hidden.transpose(1, 2).contiguous() and "
                      "shifted.transpose(1, 2).contiguous())");
    }
    return c10::str("mix.size(2) must be the number of channels C of hidden and shifted (their size(2), ", hidden,
                    "), got ", mix);
  }
  if (hidden == mix) {
    return c10::str("shifted.size(2) must be the number of channels C of hidden and mix (their size(2), ", hidden,
                    "), got ", shifted);
  }
  if (shifted == mix) {
    return c10::str("hidden.size(2) must be the number of channels C of shifted and mix (their size(2), ", shifted,
                    "), got ", hidden);
  }
  return one_size({h, s, m}, 2, "number of channels");
}

// shifted's and mix's element types against hidden's: hidden is the one apart where the other two share a type
// the time shift takes.
std::string shift_types(const labelled_tensor& h, const labelled_tensor& s, const labelled_tensor& m) {
  return first_of({type_apart(h, {s, m}, element_types::float32_or_float16), same_type(s, h), same_type(m, h)});
}

}  // namespace

namespace allocations_of {

// The output [B, T, C] in key's element type, allocated before any other check.
made rwkv_linear_attention_v4(const at::Tensor&, const at::Tensor&, const at::Tensor& key, const at::Tensor&,
                              const at::Tensor&, const at::Tensor&, const at::Tensor&) {
  if (key.dim() != 3) return {};
  return {shaped_like("output", {key, "key"}, key.scalar_type())};
}

// The output [B, T, H, head_dim] of key [B, H, T, head_dim], in key's element type.
made rwkv_linear_attention_v5(const at::Tensor&, const at::Tensor&, const at::Tensor&, const at::Tensor& key,
                              const at::Tensor&, const at::Tensor&) {
  if (key.dim() != 4) return {};
  return {values_of("output",
                    {{"key.size(0)", key.size(0)}, {"key.size(2)", key.size(2)}, {"key.size(1)", key.size(1)},
                     {"key.size(3)", key.size(3)}},
                    key.scalar_type())};
}

// The output [n, B, T, C]: n of mix's rows of hidden's shape, in hidden's element type.
made rwkv_time_shift(const at::Tensor& hidden, const at::Tensor&, const at::Tensor& mix) {
  if (hidden.dim() != 3 || mix.dim() < 1) return {};
  return {values_of("output", c10::str(extent("mix.size(0)", mix.size(0)), " by hidden's shape ", hidden.sizes()),
                    {mix.size(0), hidden.numel()}, hidden.scalar_type())};
}

}  // namespace allocations_of

namespace argument_lines {

// The ranks, the vectors' element types against key's, key's sizes, key's element type at the launcher's
// choice; then value's type (a text that says it all), the shapes against key's; the devices, contiguity and
// shared memory, with texts that say it all; the states' element types at their typed access, and the channels
// the launcher steps through.
std::string rwkv_linear_attention_v4(const at::Tensor& time_decay, const at::Tensor& time_first, const at::Tensor& key,
                                     const at::Tensor& value, const at::Tensor& num_state, const at::Tensor& den_state,
                                     const at::Tensor& max_state) {
  constexpr const char* vector = "a one-dimensional tensor [C]";
  constexpr const char* sequence = "a three-dimensional tensor [B, T, C]";
  constexpr const char* state = "a two-dimensional float32 tensor [B, C]";
  const labelled_tensor decay{time_decay, "time_decay"}, first{time_first, "time_first"}, k{key, "key"},
      v{value, "value"}, num{num_state, "num_state"}, den{den_state, "den_state"}, max{max_state, "max_state"};
  const std::string ranks_and_types =
      first_of({rank(decay, 1, 1, vector), rank(first, 1, 1, vector), rank(k, 3, 3, sequence),
                rank(v, 3, 3, sequence), rank(num, 2, 2, state), rank(den, 2, 2, state), rank(max, 2, 2, state),
                v4_types(decay, first, k, v)});
  if (!ranks_and_types.empty() || beyond_int32(key, {0, 1, 2})) return ranks_and_types;
  const std::string key_type = typed(k, element_types::float32_or_float16, float32_or_float16);
  if (!key_type.empty() || value.scalar_type() != key.scalar_type()) return key_type;
  const std::string shapes = v4_shapes(decay, first, k, v, num, den, max);
  if (!shapes.empty()) return shapes;

  const int64_t B = key.size(0), C = key.size(2);
  const bool shaped = value.sizes() == key.sizes() && time_decay.sizes() == at::IntArrayRef{C} &&
                      time_first.sizes() == at::IntArrayRef{C} && num_state.sizes() == at::IntArrayRef{B, C} &&
                      den_state.sizes() == at::IntArrayRef{B, C} && max_state.sizes() == at::IntArrayRef{B, C};
  if (!shaped || !contiguous_on_one_device({key, value, time_decay, time_first, num_state, den_state, max_state})) {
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

// The ranks, the contiguity of the vectors and the state, key's sizes and head size; then the layouts (texts
// that say it all but for a key apart from receptance and value), the shapes against key's; the devices and
// shared memory, with texts that say it all; the element types at their typed access, the output's (of key's
// type) first.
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
  if (!addressed_like(receptance, key)) return v5_addressing(receptance, key, value);
  if (!addressed_like(value, key) || (key.numel() > 0 && key.stride(3) != 1)) return "";
  const std::string shapes = v5_shapes(decay, first, k, s);
  if (!shapes.empty()) return shapes;
  const int64_t B = key.size(0), H = key.size(1);
  bool laid_out = state.sizes() == at::IntArrayRef{B, H, head_size, head_size} &&
                  time_decay.sizes() == at::IntArrayRef{H, head_size} &&
                  time_first.sizes() == at::IntArrayRef{H, head_size};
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
// at the launcher's choice; then shifted's shape against hidden's; mix's (texts that say it all) and the devices,
// with texts that say it all; the channels the launcher steps through.
std::string rwkv_time_shift(const at::Tensor& hidden, const at::Tensor& shifted, const at::Tensor& mix) {
  constexpr const char* sequence = "a three-dimensional tensor [B, T, C]";
  const labelled_tensor h{hidden, "hidden"}, s{shifted, "shifted"}, m{mix, "mix"};
  const std::string ranks = first_of(
      {rank(h, 3, 3, sequence), rank(s, 3, 3, sequence), rank(m, 3, 3, "a three-dimensional tensor [n, 1, C]")});
  if (!ranks.empty()) return ranks;
  const std::string checked = first_of({shift_channels(h, s, m), contiguous({h, s, m}), shift_types(h, s, m)});
  if (!checked.empty() || beyond_int32(hidden, {0, 1, 2}) || beyond_int32(mix, {0})) return checked;
  const std::string hidden_type = typed(h, element_types::float32_or_float16, float32_or_float16);
  if (!hidden_type.empty()) return hidden_type;

  // Only hidden and shifted hold B and T: where they differ, both are named.
  if (shifted.sizes() != hidden.sizes()) {
    return c10::str("hidden and shifted must have one shape [B, T, C], got ", hidden.sizes(), " and ",
                    shifted.sizes());
  }
  const int64_t n = mix.size(0), C = hidden.size(2);
  if (mix.sizes() != at::IntArrayRef{n, 1, C} || !hidden.device().is_xpu() || shifted.device() != hidden.device() ||
      mix.device() != hidden.device()) {
    return "";
  }
  return size_multiple(h, 2, 64, "a three-dimensional tensor [B, T, C] whose C is a multiple of 64");
}

}  // namespace argument_lines
