// Fused layer norm and RMS norm: fused_layer_norm and fused_rms_norm normalise the rows of the trailing
// dimensions with one kernel launch, one work-group a row, each work-item holding 32 bytes of its row in private
// memory between the pass that gathers the statistics and the pass that writes the output. A call the kernel
// cannot serve is declined: it returns a tensor of sizes {0} on the CPU, and the caller normalises otherwise.

#include <cstdint>
#include <type_traits>

#include <ATen/ATen.h>
#include <ATen/Dispatch.h>
#include <c10/core/Device.h>
#include <c10/util/Exception.h>
#include <c10/util/MaybeOwned.h>
#include <sycl/ext/common/aligned_vector.hpp>
#include <sycl/sycl.hpp>

#include "includes/entries.h"
#include "includes/gpu_kind.h"
#include "includes/tensor_checks.h"
#include "utils.h"

namespace {

int get_max_work_group_size() {
  const sycl::queue& queue = current_queue(c10::Device(c10::DeviceType::XPU, -1));
  return static_cast<int>(queue.get_device().get_info<sycl::info::device::max_work_group_size>());
}

// The device maximum as the work-group sizes are derived from it: the largest power of two not above it, so
// that halving it keeps every work-group a whole number of 32-item sub-groups.
int init_max_work_group_size() {
  const int device_maximum = run_load_time_query(&get_max_work_group_size, 1024);
  int power = 1;
  while (power <= device_maximum / 2) power *= 2;
  return device_maximum >= 1 ? power : device_maximum;
}

// Stored once at load, before the gpu_kind copies of the other sources (this file is linked first).
const int max_wg = init_max_work_group_size();

// Work-group size for rows of N elements moved Vec at a time: the largest max_wg / 2^k whose half would not
// cover the row.
uint64_t work_group_size(int64_t vec, int64_t N) {
  uint64_t L = static_cast<uint64_t>(max_wg);
  while ((L / 2) * static_cast<uint64_t>(vec) >= static_cast<uint64_t>(N)) L >>= 1;
  return L;
}

template <typename T>
using accumulate_t = std::conditional_t<std::is_same_v<T, double>, double, float>;

// The two layer-norm sums of a work-item, reduced together.
template <typename A>
struct row_sums {
  A sum;
  A squares;
};

// The sums of a sub-group's lanes, on every lane: the shuffle-down tree as one sub-group reduction (the same
// sums, in an order of additions of the runtime's).
template <typename A>
row_sums<A> sub_group_total(const sycl::sub_group& sg, const row_sums<A>& sums) {
  return sycl::reduce_over_group(sg, sums, [](const row_sums<A>& a, const row_sums<A>& b) {
    return row_sums<A>{a.sum + b.sum, a.squares + b.squares};
  });
}

// The launch of one instance: M work-groups of L items, work-group r normalising row r. Residuals are added to
// the input row first when given (the operators pass none).
template <typename T, typename I, int Vec, bool RMS>
void fused_norm_kernel1(const T* input, const T* residual1, const T* residual2, T* output, const T* weight,
                        const T* bias, float eps, int32_t N, int64_t M, c10::Device device) {
  using A = accumulate_t<T>;
  using vector = sycl::ext::common::aligned_vector<T, Vec>;
  constexpr int chunks = 32 / (sizeof(T) * Vec);  // each work-item keeps 32 bytes of its row
  const uint64_t L = work_group_size(Vec, N);
  const uint64_t sub_groups = L / 32;
  const sycl::nd_range<1> range{sycl::range<1>(static_cast<uint64_t>(M) * L), sycl::range<1>(L)};
  launch_kernel(
      [&](sycl::handler& handler) {
        sycl::local_accessor<A, 1> sums(sycl::range<1>(sub_groups), handler);
        sycl::local_accessor<A, 1> squares(sycl::range<1>(sub_groups), handler);
        handler.parallel_for(range, required_sub_group_size<32>(), [=](sycl::nd_item<1> item) {
          const I n = static_cast<I>(N);
          const I base = static_cast<I>(item.get_group(0)) * n;
          const uint64_t lid = item.get_local_id(0);
          const auto column = [&](int i) { return static_cast<I>(static_cast<I>(i * L + lid) * Vec); };

          vector x[chunks];
          A s1 = 0;
          A s2 = 0;
          for (int i = 0; i < chunks; ++i) {
            const I col = column(i);
            if (col >= n) continue;
            x[i] = vector::load(input + base + col);
            if (residual1 != nullptr) {
              const vector r1 = vector::load(residual1 + base + col);
              if (residual2 != nullptr) {
                const vector r2 = vector::load(residual2 + base + col);
                for (int j = 0; j < Vec; ++j) {
                  const T pair = static_cast<T>(static_cast<A>(r1[j]) + static_cast<A>(r2[j]));
                  x[i][j] = static_cast<T>(static_cast<A>(x[i][j]) + static_cast<A>(pair));
                }
              } else {
                for (int j = 0; j < Vec; ++j) x[i][j] = static_cast<T>(static_cast<A>(x[i][j]) + static_cast<A>(r1[j]));
              }
            }
            for (int j = 0; j < Vec; ++j) {
              const A a = static_cast<A>(x[i][j]);
              if constexpr (!RMS) s1 += a;
              s2 += a * a;
            }
          }

          if constexpr (!RMS) {
            // Sub-group totals, then the totals of the sub-groups through local memory.
            const sycl::sub_group sg = item.get_sub_group();
            row_sums<A> totals = sub_group_total(sg, row_sums<A>{s1, s2});
            if (sub_groups > 1) {
              const uint32_t lane = sg.get_local_linear_id();
              if (lane == 0) {
                sums[sg.get_group_linear_id()] = totals.sum;
                squares[sg.get_group_linear_id()] = totals.squares;
              }
              item.barrier(sycl::access::fence_space::local_space);
              if (sg.get_group_linear_id() == 0) {
                row_sums<A> group{lane < sub_groups ? sums[lane] : A(0), lane < sub_groups ? squares[lane] : A(0)};
                for (uint64_t k = lane + 32; k < sub_groups; k += 32) {
                  group.sum += sums[k];
                  group.squares += squares[k];
                }
                group = sub_group_total(sg, group);
                if (lane == 0) {
                  sums[0] = group.sum;
                  squares[0] = group.squares;
                }
              }
              item.barrier(sycl::access::fence_space::local_space);
              if (lid == 0) totals = {sums[0], squares[0]};
            }
            s1 = totals.sum;
            s2 = totals.squares;
          } else {
            s2 = sycl::reduce_over_group(item.get_group(), s2, sycl::plus<A>());
          }

          if (lid == 0) {
            const A count = static_cast<A>(N);
            const auto reciprocal_root = [](A value) {
              if constexpr (std::is_same_v<A, double>) {
                return sycl::rsqrt(value);
              } else {
                return sycl::native::rsqrt(value);
              }
            };
            if constexpr (RMS) {
              squares[0] = reciprocal_root(s2 / count + static_cast<A>(eps));
            } else {
              const A mean = s1 / count;
              const A variance = (s2 - s1 * s1 / count) / count;
              sums[0] = mean;
              squares[0] = reciprocal_root(sycl::fmax(variance, A(0)) + static_cast<A>(eps));
            }
          }
          item.barrier(sycl::access::fence_space::global_and_local);
          const A mean = RMS ? A(0) : sums[0];
          const A rstd = squares[0];

          for (int i = 0; i < chunks; ++i) {
            const I col = column(i);
            if (col >= n) continue;
            vector w, b, y;
            if (weight != nullptr) w = vector::load(weight + col);
            if (bias != nullptr) b = vector::load(bias + col);
            for (int j = 0; j < Vec; ++j) {
              const A a = static_cast<A>(x[i][j]);
              A z = RMS ? rstd * a : rstd * (a - mean);
              if (weight != nullptr) z = z * static_cast<A>(w[j]);
              if (bias != nullptr) z = z + static_cast<A>(b[j]);
              y[j] = static_cast<T>(z);
            }
            y.store(output + base + col);
          }
        });
      },
      device, "dpcpp_kernel", sycl::code_location("add_norm_fusion", "fused_norm_kernel1", 302, 23));
}

template <typename T>
using fused_norm_launcher = void (*)(const T* input, const T* residual1, const T* residual2, T* output,
                                     const T* weight, const T* bias, float eps, int32_t N, int64_t M,
                                     c10::Device device);

// The element types and vector widths of the kernel's instances; each row is built for both index types and
// both norms (52 instances).
#define FOR_EACH_FUSED_NORM_WIDTH(ROW)                                        \
  ROW(double, 2) ROW(double, 1)                                               \
  ROW(float, 4) ROW(float, 2) ROW(float, 1)                                   \
  ROW(c10::Half, 8) ROW(c10::Half, 4) ROW(c10::Half, 2) ROW(c10::Half, 1)     \
  ROW(c10::BFloat16, 8) ROW(c10::BFloat16, 4) ROW(c10::BFloat16, 2) ROW(c10::BFloat16, 1)

template <typename T, bool RMS>
fused_norm_launcher<T> fused_norm_instance(int vec, bool index32) {
#define FUSED_NORM_ROW(TYPE, VEC)                                                                \
  if constexpr (std::is_same_v<T, TYPE>) {                                                       \
    if (vec == VEC) {                                                                            \
      return index32 ? &fused_norm_kernel1<TYPE, unsigned int, VEC, RMS>                         \
                     : &fused_norm_kernel1<TYPE, unsigned long long, VEC, RMS>;                  \
    }                                                                                            \
  }
  FOR_EACH_FUSED_NORM_WIDTH(FUSED_NORM_ROW)
#undef FUSED_NORM_ROW
  TORCH_INTERNAL_ASSERT(false, "no fused norm instance of vector width ", vec);
}

// eps as the kernel receives it: float, then rounded to a 16-bit T and widened back (1e-8 is 0 in half).
template <typename T>
float kernel_eps(double eps) {
  const float narrowed = static_cast<float>(eps);
  if constexpr (std::is_same_v<T, c10::Half> || std::is_same_v<T, c10::BFloat16>) {
    return static_cast<float>(static_cast<T>(narrowed));
  } else {
    return narrowed;
  }
}

bool aligned_to(const void* address, uint64_t bytes) {
  return reinterpret_cast<uintptr_t>(address) % bytes == 0;
}

// A weight or bias is read as N elements of T on the input's device.
void check_row_parameter(const at::Tensor& parameter, const char* label, const at::Tensor& input, int64_t N) {
  TORCH_CHECK(parameter.numel() == N, label, " must hold the ", N, " elements of a row, got ", parameter.numel());
  check_same_device({input, "input"}, {{parameter, label}});
}

// Declines (returns false) or launches the instance for this call.
template <typename T, bool RMS>
bool launch_fused_norm(const at::Tensor& X, const at::Tensor& gamma, const at::Tensor& beta, int64_t M, int64_t N,
                       double eps, at::Tensor& Y) {
  const float eps_used = kernel_eps<T>(eps);
  constexpr int64_t S = 16 / sizeof(T);  // elements in 16 bytes
  if (N > 2 * S * max_wg) return false;
  int64_t vec = S;
  while ((vec / 2) * max_wg >= N) vec /= 2;

  const T* input = X.data_ptr<T>();
  T* output = Y.data_ptr<T>();
  const T* weight = gamma.defined() ? gamma.data_ptr<T>() : nullptr;
  const T* bias = beta.defined() ? beta.data_ptr<T>() : nullptr;
  if (gamma.defined()) check_row_parameter(gamma, "weight", X, N);
  if (beta.defined()) check_row_parameter(beta, "bias", X, N);
  const bool index32 = can_use_32bit_index_math(X);
  const c10::Device device = X.device();

  // Vector accesses of Vec elements need whole vectors and addresses on their size, weight and bias included.
  const uint64_t vector_bytes = vec * sizeof(T);
  if (vec > 1 && (N % vec != 0 || !aligned_to(input, vector_bytes) || !aligned_to(output, vector_bytes) ||
                  !aligned_to(weight, vector_bytes) || !aligned_to(bias, vector_bytes))) {
    return false;
  }
  if (work_group_size(vec, N) < 32) return false;
  fused_norm_instance<T, RMS>(static_cast<int>(vec), index32)(input, nullptr, nullptr, output, weight, bias,
                                                              eps_used, static_cast<int32_t>(N), M, device);
  return true;
}

// The dispatch of both norms over the element type; `handled` tells whether the kernel was enqueued.
template <bool RMS>
void LayerNormKernelImpl(const at::Tensor& X, bool& handled, const at::Tensor& gamma, const at::Tensor& beta,
                         int64_t M, int64_t N, double eps, at::Tensor& Y) {
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, X.scalar_type(), "LayerNormKernelImpl", [&] {
    handled = launch_fused_norm<scalar_t, RMS>(X, gamma, beta, M, N, eps, Y);
  });
}

// The rows are the last normalized_shape.size() dimensions (only the length counts); a declined call returns a
// tensor of sizes {0} with default options.
template <bool RMS>
at::Tensor fused_norm_impl(const at::Tensor& input, at::IntArrayRef normalized_shape,
                           const c10::optional<at::Tensor>& weight_opt, const c10::optional<at::Tensor>& bias_opt,
                           double eps) {
  const int64_t row_dims = static_cast<int64_t>(normalized_shape.size());
  TORCH_CHECK(row_dims <= input.dim(), "normalized_shape of ", row_dims,
              " dimensions is longer than the input's ", input.dim());
  const c10::MaybeOwned<at::Tensor> weight = at::borrow_from_optional_tensor(weight_opt);
  const c10::MaybeOwned<at::Tensor> bias = at::borrow_from_optional_tensor(bias_opt);
  const int64_t axis = input.dim() - row_dims;
  int64_t M = 1;
  int64_t N = 1;
  for (int64_t d = 0; d < input.dim(); ++d) (d < axis ? M : N) *= input.size(d);

  at::Tensor output = at::empty(input.sizes(), input.options());
  if (input.numel() == 0) return output;
  const at::Tensor X = input.contiguous();
  const at::Tensor gamma = weight->defined() ? weight->contiguous() : at::Tensor();
  const at::Tensor beta = bias->defined() ? bias->contiguous() : at::Tensor();
  bool handled = false;
  LayerNormKernelImpl<RMS>(X, handled, gamma, beta, M, N, eps, output);
  if (!handled) return at::empty({0});
  return output.reshape(input.sizes());
}

}  // namespace

at::Tensor fast_layer_norm(const at::Tensor& input, at::IntArrayRef normalized_shape,
                           const c10::optional<at::Tensor>& weight, const c10::optional<at::Tensor>& bias,
                           double eps) {
  OperatorRecord record("fast_layer_norm", input);
  return fused_norm_impl<false>(input, normalized_shape, weight, bias, eps);
}

at::Tensor fused_rms_norm(const at::Tensor& input, at::IntArrayRef normalized_shape,
                          const c10::optional<at::Tensor>& weight, const c10::optional<at::Tensor>& bias,
                          double eps) {
  OperatorRecord record("fused_rms_norm", input);
  return fused_norm_impl<true>(input, normalized_shape, weight, bias, eps);
}
