// RWKV operators: the v4 and v5 linear-attention recurrences and the time shift, their entries, launchers
// and kernels.

#include "includes/attention/rwkv.h"

#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <sycl/ext/host/lanes.hpp>
#include <sycl/ext/host/work_groups.hpp>
#include <sycl/sycl.hpp>

#include "includes/frame/entries.h"
#include "includes/elements/float_elements.h"
#include "includes/frame/tensor_checks.h"
#include "utils.h"

namespace {

const char* const unsupported_dtype = "unsupported dtype, only fp32 and fp16 are supported";

// Work-item (b, c) runs the v4 recurrence of channel c of batch row b over every step, its three state
// values in registers: each exponential's argument is at most 0, the running maximum keeps them finite.
// Loads widen T to float and each output is rounded to T; the states are float for every T.
template <typename T>
struct rwkv_v4_kernel {
  static constexpr bool barrier_free = true;
  const void* time_decay;
  const void* time_first;
  uint64_t hidden_size;
  float* num_state;
  float* den_state;
  float* max_state;
  uint64_t seq_len;
  const void* key;
  const void* value;
  void* output;

  // exp(x − p) and exp(y − p) for p = max(x, y). One of the two is exp(0) = 1 and the other exp(−|x − y|),
  // so one exponential gives both, with the very values of the two.
  static std::pair<float, float> scales(float x, float y) {
    const float difference = x - y;
    const float smaller = sycl::native::exp(-sycl::fabs(difference));
    return difference >= 0.0f ? std::pair<float, float>{1.0f, smaller} : std::pair<float, float>{smaller, 1.0f};
  }

  void operator()(sycl::nd_item<2> item) const {
    const uint64_t b = item.get_global_id(0);
    const uint64_t c = item.get_global_id(1);
    const T* keys = static_cast<const T*>(key);
    const T* values = static_cast<const T*>(value);
    T* out = static_cast<T*>(output);
    const float w = static_cast<float>(static_cast<const T*>(time_decay)[c]);
    const float u = static_cast<float>(static_cast<const T*>(time_first)[c]);
    const uint64_t s = b * hidden_size + c;
    float aa = num_state[s];
    float bb = den_state[s];
    float pp = max_state[s];
    const uint64_t base = b * seq_len * hidden_size + c;
    for (uint64_t t = 0; t < seq_len; ++t) {
      const uint64_t i = base + t * hidden_size;
      const float k = static_cast<float>(keys[i]);
      const float v = static_cast<float>(values[i]);
      const float ww = u + k;
      const auto [e1, e2] = scales(pp, ww);
      out[i] = static_cast<T>((e1 * aa + e2 * v) / (e1 * bb + e2));
      const float decayed = pp + w;
      const auto [f1, f2] = scales(decayed, k);
      aa = f1 * aa + f2 * v;
      bb = f1 * bb + f2;
      pp = sycl::fmax(decayed, k);
    }
    num_state[s] = aa;
    den_state[s] = bb;
    max_state[s] = pp;
  }
};

// Work-item (b, h, l) keeps column l of the HEAD x HEAD state of head h in private memory over every step.
// Each step's output sums r[i]·(u[i]·k[i]·v + S[i]) in LANES partial sums (the fast floating-point rules
// allow the regrouping), then S[i] becomes k[i]·v + w[i]·S[i].
template <int HEAD>
struct rwkv_v5_kernel {
  static constexpr bool barrier_free = true;
  static constexpr int LANES = 8;
  static_assert(HEAD % LANES == 0, "the head size is a whole number of lanes");

  const float* time_decay;
  const float* time_first;
  uint64_t rkv_batch_stride;
  uint64_t rkv_head_stride;
  const float* key;
  const float* value;
  const float* receptance;
  uint64_t out_batch_stride;
  float* output;
  uint64_t state_batch_stride;
  float* state;
  uint64_t seq_len;
  uint64_t rkv_time_stride;
  uint64_t out_time_stride;

  void operator()(sycl::nd_item<3> item) const {
    const uint64_t b = item.get_global_id(0);
    const uint64_t h = item.get_global_id(1);
    const uint64_t l = item.get_global_id(2);
    const float* u = time_first + h * HEAD;
    const float* w = time_decay + h * HEAD;
    float* column = state + b * state_batch_stride + h * HEAD * HEAD + l;
    float S[HEAD];
    for (int i = 0; i < HEAD; ++i) S[i] = column[i * HEAD];
    const uint64_t input_base = b * rkv_batch_stride + h * rkv_head_stride;
    float* out = output + b * out_batch_stride + h * HEAD + l;
    for (uint64_t t = 0; t < seq_len; ++t) {
      const uint64_t x = input_base + t * rkv_time_stride;
      const float* k = key + x;
      const float* r = receptance + x;
      const float v = value[x + l];
      float partial[LANES] = {};
      for (int i0 = 0; i0 < HEAD; i0 += LANES) {
        for (int j = 0; j < LANES; ++j) {
          const int i = i0 + j;
          const float kv = k[i] * v;
          partial[j] += r[i] * (u[i] * kv + S[i]);
          S[i] = kv + w[i] * S[i];
        }
      }
      float sum = 0.0f;
      for (int j = 0; j < LANES; ++j) sum += partial[j];
      out[t * out_time_stride] = sum;
    }
    for (int i = 0; i < HEAD; ++i) column[i * HEAD] = S[i];
  }
};

// Work-item (b, t, c) forms hidden − shifted once and writes one blend per mix row, every operation in T
// (binary16 for sycl::half, each result rounded).
template <typename T>
struct rwkv_time_shift_body {
  static constexpr bool barrier_free = true;
  uint64_t batch_stride;
  uint64_t hidden_size;
  const T* hidden;
  const T* shifted;
  uint64_t num_mix;
  const T* mix;
  T* out;
  uint64_t plane_size;

  void operator()(sycl::nd_item<3> item) const {
    const uint64_t d = item.get_global_id(0) * batch_stride + item.get_global_id(1) * hidden_size +
                       item.get_global_id(2);
    const uint64_t c = item.get_global_id(2);
    const T s = shifted[d];
    const T diff = hidden[d] - s;
    for (uint64_t m = 0; m < num_mix; ++m) out[m * plane_size + d] = s + mix[m * hidden_size + c] * diff;
  }

  // The work-group form: work-group (b, t, g) holds channels [g·L, g·L + L) of position (b, t), L a multiple of
  // the lanes; W channels at a time, hidden − shifted formed once and blended for every mix row, each
  // operation T's own. Where two NaNs meet, the work-items keep for sycl::half the first operand's (its
  // operators), for float the difference's and then the product's (the order of their compiled operations).
  void run_work_groups(const sycl::ext::host::work_groups<3>& groups) const {
    using representation = typename row_kernels::lane_representation<T>::type;
    using lanes = sycl::ext::host::lanes<representation>;
    using sycl::ext::host::first_nan_product;
    using sycl::ext::host::first_nan_sum;
    constexpr int W = lanes::width;
    constexpr bool half = !std::is_same_v<T, float>;
    const uint64_t L = groups.get_local_range()[2];
    for (size_t linear = groups.first(); linear < groups.last(); ++linear) {
      const sycl::id<3> group = groups.get_group_id(linear);
      const uint64_t first = group[2] * L;
      const uint64_t base = group[0] * batch_stride + group[1] * hidden_size + first;
      for (uint64_t e = 0; e < L; e += W) {
        const lanes s = lanes::load(shifted + base + e);
        const lanes diff{representation::round(lanes::load(hidden + base + e).v - s.v)};
        for (uint64_t m = 0; m < num_mix; ++m) {
          const auto coefficient = lanes::load(mix + m * hidden_size + first + e).v;
          const lanes product{representation::round(half ? first_nan_product(coefficient, diff.v)
                                                         : first_nan_product(diff.v, coefficient))};
          const lanes blend{
              representation::round(half ? first_nan_sum(s.v, product.v) : first_nan_sum(product.v, s.v))};
          blend.store(out + m * plane_size + base + e);
        }
      }
    }
  }
};

// Whether `tensor` has the sizes of `like` and its strides wherever a size exceeds 1, so that the strides of
// `like` address every element of it (any strides do where there is none).
bool addressed_like(const at::Tensor& tensor, const at::Tensor& like) {
  if (tensor.sizes() != like.sizes()) return false;
  if (like.numel() == 0) return true;
  for (int64_t d = 0; d < like.dim(); ++d) {
    if (like.size(d) > 1 && tensor.stride(d) != like.stride(d)) return false;
  }
  return true;
}

}  // namespace

template <typename T, int GS, int SG>
void rwkv_linear_attention_kernel_v4(const void* time_decay, const void* time_first, const void* key,
                                     const void* value, void* output, float* num_state, float* den_state,
                                     float* max_state, uint64_t batch_size, uint64_t seq_len, uint64_t hidden_size,
                                     c10::Device device) {
  CHECK_AS_WRITTEN(hidden_size % GS == 0);
  const sycl::range<2> global_range{batch_size, hidden_size};
  const sycl::range<2> local_range{1, GS};
  const rwkv_v4_kernel<T> kernel{time_decay, time_first, hidden_size, num_state, den_state,
                                 max_state,  seq_len,    key,         value,     output};
  launch_kernel(
      [&](sycl::handler& handler) {
        handler.parallel_for(sycl::nd_range<2>(global_range, local_range), required_sub_group_size<SG>(), kernel);
      },
      device, "dpcpp_kernel", sycl::code_location("rwkv", "rwkv_linear_attention_kernel_v4", __LINE__));
}

template <int HEAD, int WG, int SG>
void rwkv_linear_attention_kernel_v5(const float* time_decay, const float* time_first, const float* receptance,
                                     const float* key, const float* value, float* state, float* output,
                                     uint64_t batch_size, uint64_t heads, uint64_t seq_len, uint64_t key_batch_stride,
                                     uint64_t key_head_stride, uint64_t key_time_stride, c10::Device device) {
  const sycl::range<3> global_range{batch_size, heads, HEAD};
  const sycl::range<3> local_range{1, 1, WG};
  const uint64_t out_batch_stride = seq_len * HEAD * heads;
  const uint64_t state_batch_stride = heads * HEAD * HEAD;
  const uint64_t out_time_stride = heads * HEAD;
  const rwkv_v5_kernel<HEAD> kernel{time_decay,      time_first,       key_batch_stride,   key_head_stride,
                                    key,             value,            receptance,         out_batch_stride,
                                    output,          state_batch_stride, state,            seq_len,
                                    key_time_stride, out_time_stride};
  launch_kernel(
      [&](sycl::handler& handler) {
        handler.parallel_for(sycl::nd_range<3>(global_range, local_range), required_sub_group_size<SG>(), kernel);
      },
      device, "dpcpp_kernel", sycl::code_location("rwkv", "rwkv_linear_attention_kernel_v5", __LINE__));
}

template <typename T, int GS, int SG>
void rwkv_time_shift_kernel(const void* hidden, const void* shifted, const void* mix, void* out, uint64_t num_mix,
                            uint64_t batch_size, uint64_t seq_len, uint64_t hidden_size, c10::Device device) {
  CHECK_AS_WRITTEN(hidden_size % GS == 0);
  const uint64_t batch_stride = seq_len * hidden_size;
  const uint64_t plane_size = batch_size * batch_stride;
  const sycl::range<3> global_range{batch_size, seq_len, hidden_size};
  const sycl::range<3> local_range{1, 1, GS};
  const rwkv_time_shift_body<T> kernel{batch_stride,
                                       hidden_size,
                                       static_cast<const T*>(hidden),
                                       static_cast<const T*>(shifted),
                                       num_mix,
                                       static_cast<const T*>(mix),
                                       static_cast<T*>(out),
                                       plane_size};
  launch_kernel(
      [&](sycl::handler& handler) {
        handler.parallel_for(sycl::nd_range<3>(global_range, local_range), required_sub_group_size<SG>(), kernel);
      },
      device, "dpcpp_kernel", sycl::code_location("rwkv", "rwkv_time_shift_kernel", __LINE__));
}

// The instance table: v4 and the time shift for each element type, v5 for heads of 64.
#define RWKV_ELEMENT_TYPE_INSTANCES(T)                                                                           \
  template void rwkv_linear_attention_kernel_v4<T, 32, 16>(const void*, const void*, const void*, const void*,  \
                                                           void*, float*, float*, float*, uint64_t, uint64_t,    \
                                                           uint64_t, c10::Device);                               \
  template void rwkv_time_shift_kernel<T, 64, 32>(const void*, const void*, const void*, void*, uint64_t,        \
                                                  uint64_t, uint64_t, uint64_t, c10::Device);
RWKV_ELEMENT_TYPE_INSTANCES(float)
RWKV_ELEMENT_TYPE_INSTANCES(sycl::half)
#undef RWKV_ELEMENT_TYPE_INSTANCES
template void rwkv_linear_attention_kernel_v5<64, 32, 16>(const float*, const float*, const float*, const float*,
                                                          const float*, float*, float*, uint64_t, uint64_t,
                                                          uint64_t, uint64_t, uint64_t, uint64_t, c10::Device);

rwkv_v4_launcher rwkv_v4_launcher_for_dtype(c10::ScalarType type) {
  if (type == c10::ScalarType::Float) return rwkv_linear_attention_kernel_v4<float, 32, 16>;
  if (type == c10::ScalarType::Half) return rwkv_linear_attention_kernel_v4<sycl::half, 32, 16>;
  throw std::runtime_error(unsupported_dtype);
}

rwkv_time_shift_launcher rwkv_time_shift_launcher_for_dtype(c10::ScalarType type) {
  if (type == c10::ScalarType::Float) return rwkv_time_shift_kernel<float, 64, 32>;
  if (type == c10::ScalarType::Half) return rwkv_time_shift_kernel<sycl::half, 64, 32>;
  throw std::runtime_error(unsupported_dtype);
}

// Beyond the ranks and the element types of the vectors, the entry refuses what would make the kernel read
// or write outside the tensors: a value of another type or shape than key, vectors of other than C
// elements, states other than [B, C], tensors not contiguous or not on key's XPU device; and states that
// share memory with each other or with an input, which a work-item would read after another wrote them.
at::Tensor rwkv_linear_attention_v4(at::Tensor time_decay, at::Tensor time_first, at::Tensor key, at::Tensor value,
                                    at::Tensor num_state, at::Tensor den_state, at::Tensor max_state) {
  CHECK_AS_WRITTEN(time_decay.dim() == 1 && time_first.dim() == 1);
  CHECK_AS_WRITTEN(key.dim() == 3 && value.dim() == 3);
  CHECK_AS_WRITTEN(num_state.dim() == 2 && den_state.dim() == 2 && max_state.dim() == 2);
  CHECK_AS_WRITTEN(time_decay.scalar_type() == key.scalar_type() && time_first.scalar_type() == key.scalar_type());
  const int32_t B = int32_size({key, "key"}, 0);
  const int32_t T = int32_size({key, "key"}, 1);
  const int32_t C = int32_size({key, "key"}, 2);
  at::Tensor output = at::empty({B, T, C}, at::TensorOptions().device(key.device()).dtype(key.scalar_type()));
  const rwkv_v4_launcher launcher = rwkv_v4_launcher_for_dtype(key.scalar_type());

  TORCH_CHECK(value.scalar_type() == key.scalar_type(), "value must have key's element type ",
              key.scalar_type(), ", got ", value.scalar_type());
  check_sizes({value, "value"}, key.sizes(), "key's shape");
  check_sizes({time_decay, "time_decay"}, {C}, "[C]");
  check_sizes({time_first, "time_first"}, {C}, "[C]");
  for (const labelled_tensor state : {labelled_tensor{num_state, "num_state"}, labelled_tensor{den_state, "den_state"},
                                      labelled_tensor{max_state, "max_state"}}) {
    check_sizes(state, {B, C}, "[B, C]");
  }
  CHECK_XPU_CONTIGUOUS({key, "key"}, {value, "value"}, {time_decay, "time_decay"}, {time_first, "time_first"},
                       {num_state, "num_state"}, {den_state, "den_state"}, {max_state, "max_state"});
  check_same_device({key, "key"}, {{value, "value"}, {time_decay, "time_decay"}, {time_first, "time_first"},
                                   {num_state, "num_state"}, {den_state, "den_state"}, {max_state, "max_state"}});
  const labelled_tensor states[] = {{num_state, "num_state"}, {den_state, "den_state"}, {max_state, "max_state"}};
  const labelled_tensor inputs[] = {{key, "key"}, {value, "value"}, {time_decay, "time_decay"},
                                    {time_first, "time_first"}};
  for (size_t i = 0; i < 3; ++i) {
    for (size_t j = i + 1; j < 3; ++j) check_disjoint(states[i], states[j]);
    for (const labelled_tensor& input : inputs) check_disjoint(states[i], input);
  }

  float* num = num_state.data_ptr<float>();
  float* den = den_state.data_ptr<float>();
  float* max = max_state.data_ptr<float>();
  launcher(time_decay.data_ptr(), time_first.data_ptr(), key.data_ptr(), value.data_ptr(), output.data_ptr(), num,
           den, max, B, T, C, key.device());
  return output;
}

// Beyond its checks of ranks, types and head size, the entry refuses a receptance or value laid out otherwise
// than key, a key whose channels are not adjacent, a state other than [B, H, 64, 64], vectors other than [H, 64],
// a key off the XPU devices and tensors apart from key's device, and a state that shares memory with an input.
// Views that share key's layout are read in place.
at::Tensor rwkv_linear_attention_v5(at::Tensor time_decay, at::Tensor time_first, at::Tensor receptance,
                                    at::Tensor key, at::Tensor value, at::Tensor state) {
  CHECK_AS_WRITTEN(time_decay.dim() == 2 && time_first.dim() == 2);
  CHECK_AS_WRITTEN(receptance.dim() == 4 && key.dim() == 4 && value.dim() == 4 && state.dim() == 4);
  CHECK_AS_WRITTEN(time_decay.is_contiguous() && time_first.is_contiguous() && state.is_contiguous());
  const int32_t B = int32_size({key, "key"}, 0);
  const int32_t H = int32_size({key, "key"}, 1);
  const int32_t T = int32_size({key, "key"}, 2);
  const int32_t head_dim = int32_size({key, "key"}, 3);
  at::Tensor output =
      at::empty({B, T, H, head_dim}, at::TensorOptions().device(key.device()).dtype(key.scalar_type()));
  CHECK_AS_WRITTEN(head_dim == 64);
  const c10::Device device = key.device();
  const uint64_t key_batch_stride = key.stride(0);
  const uint64_t key_head_stride = key.stride(1);
  const uint64_t key_time_stride = key.stride(2);

  for (const labelled_tensor read : {labelled_tensor{receptance, "receptance"}, labelled_tensor{value, "value"}}) {
    TORCH_CHECK(addressed_like(read.tensor, key), read.label, " must have key's sizes ", key.sizes(),
                " and strides ", key.strides(), ", got sizes ", read.tensor.sizes(), " and strides ",
                read.tensor.strides());
  }
  TORCH_CHECK(key.numel() == 0 || key.stride(3) == 1, "key must have a contiguous last dimension, got stride ",
              key.stride(3));
  check_sizes({state, "state"}, {B, H, 64, 64}, "[B, H, 64, 64]");
  check_sizes({time_decay, "time_decay"}, {H, 64}, "[H, 64]");
  check_sizes({time_first, "time_first"}, {H, 64}, "[H, 64]");
  check_xpu_tensor({key, "key"});
  check_same_device({key, "key"}, {{receptance, "receptance"}, {value, "value"}, {state, "state"},
                                   {time_decay, "time_decay"}, {time_first, "time_first"}});
  for (const labelled_tensor input :
       {labelled_tensor{time_decay, "time_decay"}, labelled_tensor{time_first, "time_first"},
        labelled_tensor{receptance, "receptance"}, labelled_tensor{key, "key"}, labelled_tensor{value, "value"}}) {
    check_disjoint({state, "state"}, input);
  }

  float* out = output.data_ptr<float>();
  float* state_data = state.data_ptr<float>();
  const float* value_data = value.data_ptr<float>();
  const float* key_data = key.data_ptr<float>();
  const float* receptance_data = receptance.data_ptr<float>();
  const float* time_first_data = time_first.data_ptr<float>();
  const float* time_decay_data = time_decay.data_ptr<float>();
  rwkv_linear_attention_kernel_v5<64, 32, 16>(time_decay_data, time_first_data, receptance_data, key_data,
                                              value_data, state_data, out, B, H, T, key_batch_stride,
                                              key_head_stride, key_time_stride, device);
  return output;
}

// Beyond its checks of ranks, channels and types, the entry refuses a shifted of another shape than hidden, a
// mix of fewer than n·C elements or of other than one row of C per output ([n, k, C] with k > 1 would be read as
// its first n·C elements, rows interleaved), a hidden off the XPU devices and tensors apart from hidden's device.
at::Tensor rwkv_time_shift(at::Tensor hidden, at::Tensor shifted, at::Tensor mix) {
  CHECK_AS_WRITTEN(hidden.dim() == 3 && shifted.dim() == 3 && mix.dim() == 3);
  CHECK_AS_WRITTEN(hidden.size(2) == shifted.size(2) && hidden.size(2) == mix.size(2));
  CHECK_AS_WRITTEN(hidden.is_contiguous() && shifted.is_contiguous() && mix.is_contiguous());
  CHECK_AS_WRITTEN(hidden.scalar_type() == shifted.scalar_type() && hidden.scalar_type() == mix.scalar_type());
  const int32_t B = int32_size({hidden, "hidden"}, 0);
  const int32_t T = int32_size({hidden, "hidden"}, 1);
  const int32_t C = int32_size({hidden, "hidden"}, 2);
  const int32_t n = int32_size({mix, "mix"}, 0);
  at::Tensor output = at::empty({n, B, T, C}, at::TensorOptions().device(hidden.device()).dtype(hidden.scalar_type()));
  const rwkv_time_shift_launcher launcher = rwkv_time_shift_launcher_for_dtype(hidden.scalar_type());

  check_sizes({shifted, "shifted"}, hidden.sizes(), "hidden's shape");
  const int64_t mix_needed = static_cast<int64_t>(n) * C;
  TORCH_CHECK(mix.numel() >= mix_needed, "mix must hold at least n·C = ", mix_needed, " elements, got ",
              mix.numel());
  check_sizes({mix, "mix"}, {n, 1, C}, "[n, 1, C]");
  check_xpu_tensor({hidden, "hidden"});
  check_same_device({hidden, "hidden"}, {{shifted, "shifted"}, {mix, "mix"}});

  launcher(hidden.data_ptr(), shifted.data_ptr(), mix.data_ptr(), output.data_ptr(), n, B, T, C, hidden.device());
  return output;
}
