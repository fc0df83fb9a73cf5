#pragma once

// The lines a refusal gains, saying which argument it concerns (for a relation, each argument in it), what that
// must be and what it got, and for each operator the function that finds them: the first condition, in the order
// the operator checks them, that its arguments break, or "" when they break none. The module frame runs each
// operator under with_argument_line with its function, so that a refusal from PyTorch's internals, from a bare
// condition or from a fixed text names its argument after the operator's own checks ran in their own order.
// Built with the module: the library that holds the kernels does not change with these lines. The functions are
// in frame/argument_lines/, a file a family, made of the formers of line_formers.h.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <c10/core/TensorImpl.h>
#include <c10/util/Exception.h>
#include <c10/util/Optional.h>
#include <sycl/exception.hpp>

#include "includes/frame/tensor_checks.h"

// How a refusal describes the tensor it got: "a 2-D Byte tensor of shape [128, 136]" ("a 1-D Byte
// non-contiguous tensor of shape [34]" for one that is not contiguous).
std::string tensor_description(const at::Tensor& tensor);

// The same with the tensor's strides, for a refusal of its layout: "a 3-D Float non-contiguous tensor of shape
// [2, 5, 128] and strides [640, 1, 5]".
std::string strided_description(const at::Tensor& tensor);

// "weight_v must be a contiguous one-dimensional uint8 tensor, got a 2-D Byte tensor of shape [128, 136]".
std::string argument_line(const labelled_tensor& argument, const std::string& requirement);

// The same for an integer argument: "state_size must be a multiple of 64, got 96".
std::string argument_line(const char* label, const std::string& requirement, int64_t value);

// Raises the refusal being handled again, of its own type (the IndexError of a missing dimension stays an
// IndexError), with `line` as its message's next line. An empty line, and a refusal whose message already
// begins as the line does ("<argument> must ..."), leave the refusal as it is. Called only from a handler of the
// refusal.
[[noreturn]] void raise_with_line(const c10::Error& refusal, const std::string& line);
[[noreturn]] void raise_with_line(const std::runtime_error& refusal, const std::string& line);
[[noreturn]] void raise_with_line(const std::length_error& refusal, const std::string& line);
[[noreturn]] void raise_with_line(const std::invalid_argument& refusal, const std::string& line);
[[noreturn]] void raise_with_line(const std::out_of_range& refusal, const std::string& line);
[[noreturn]] void raise_with_line(const sycl::exception& refusal, const std::string& line);

// ---- memory running out ----------------------------------------------------------------------------------

// Memory running out, wherever in a call, is one exception: a std::bad_alloc (Python's MemoryError) whose message
// is the failure's own text ("XPU out of memory: cannot allocate 268435456 bytes on xpu:0", "std::bad_alloc", the
// CPU allocator's) and, on the next line, what the allocation was for and the arguments its size comes from.
// These are memory running out: the XPU allocator's c10::OutOfMemoryError, the CPU allocator's refusal (a plain
// c10::Error), the host runtime's sycl::exception of errc::memory_allocation (a fiber stack it could not map, local
// memory beyond the device's) and any std::bad_alloc.
bool ran_out_of_memory(const c10::Error& error);
bool ran_out_of_memory(const sycl::exception& error);

// A memory failure as its line reads it: its message, and whether it is the host runtime's own memory for a launch
// (the sycl::exception) rather than an allocation of the call's.
struct memory_failure {
  const char* message;
  bool launch;
};

// One allocation a call makes, as its line names it: what it is for ("output", "contiguous copy of key"), its size
// as the arguments give it ("weight's 16384 rows by input.size(1) (4096) Float values") and its bytes (0 where no
// fixed figure says them).
struct allocation {
  std::string what;
  std::string size;
  uint64_t bytes;
};

// The line of memory running out in `function`'s call, whose arguments make the allocations `made` in this
// order: the first whose bytes are those of the request the failure names ("cannot allocate 268435456 bytes",
// "you tried to allocate 268435456 bytes"), "dequant's output, weight's 16384 rows by input.size(1) (4096) Float
// values (268435456 bytes), is more than xpu:0 can hold"; where none is, or the failure names no bytes, the
// largest: "dequant ran out of memory on the host; its largest allocation is its output, ...". A launch's own
// memory, a fiber stack, is named as the runtime's.
std::string memory_line(const char* function, const memory_failure& failure, const std::vector<allocation>& made);

// Raises the MemoryError of `message`, with `line` as its next line where it is not empty.
[[noreturn]] void raise_out_of_memory(const char* message, const std::string& line);

// line(failure) when it forms its line; "" when forming it fails, so that the refusal passes as it is.
template <class Line, class Failure>
std::string formed_line(Line& line, const Failure& failure) noexcept {
  try {
    return line(failure);
  } catch (...) {
    return "";
  }
}

// Runs step() and returns what it returns; a refusal it raises (a c10::Error, a std::runtime_error such as
// "unsupported dtype, ...", the std::length_error of a vector's size, the std::invalid_argument and
// std::out_of_range of a decimal conversion, "invalid stoll argument", the sycl::exception of a launch range
// beyond the runtime's limits) gains the line that line(the refusal's message) forms (raise_with_line); memory
// running out is the MemoryError whose line memory_line(the memory_failure) forms. Each line is formed only then.
template <class Step, class Line, class MemoryLine>
decltype(auto) with_argument_line(Step&& step, Line&& line, MemoryLine&& memory_line) {
  try {
    return step();
  } catch (const c10::Error& refusal) {
    if (ran_out_of_memory(refusal)) {
      const memory_failure failure{refusal.msg().c_str(), false};
      raise_out_of_memory(failure.message, formed_line(memory_line, failure));
    }
    raise_with_line(refusal, formed_line(line, refusal.msg()));
  } catch (const std::runtime_error& refusal) {
    raise_with_line(refusal, formed_line(line, refusal.what()));
  } catch (const std::length_error& refusal) {
    raise_with_line(refusal, formed_line(line, refusal.what()));
  } catch (const std::invalid_argument& refusal) {
    raise_with_line(refusal, formed_line(line, refusal.what()));
  } catch (const std::out_of_range& refusal) {
    raise_with_line(refusal, formed_line(line, refusal.what()));
  } catch (const sycl::exception& refusal) {
    if (ran_out_of_memory(refusal)) {
      const memory_failure failure{refusal.what(), true};
      raise_out_of_memory(failure.message, formed_line(memory_line, failure));
    }
    raise_with_line(refusal, formed_line(line, refusal.what()));
  } catch (const std::bad_alloc& refusal) {
    const memory_failure failure{refusal.what(), false};
    raise_out_of_memory(failure.message, formed_line(memory_line, failure));
  }
}

// A tensor argument by the name a refusal gives it; `tensor` is null for an argument that is no tensor (or an
// optional one not given).
struct named_argument {
  const char* name;
  const at::Tensor* tensor;
};

// What a device, contiguity, layout or emptiness refusal whose text is fixed ("<name> must be a XPU tensor",
// "<name> must be contiguous", "<name> must have a contiguous last dimension" and the other layout faults,
// "<name> must hold at least one element", "<name> must start on a 16-byte boundary", "<name> and <other> must
// not share memory") got: its first line again, then ", got " and the argument it names, with its device, and
// its strides where the refusal is about its layout ("input must be a XPU tensor, got a 2-D Float tensor of
// shape [1, 64] on cpu"). "" when the first line is none of these or names no tensor argument.
std::string placement_line(const std::string& refusal, const named_argument* arguments, size_t count);

// A tensor whose negative bit is set (a lazily negated view) holds the negations of its values, and the kernels
// read and write its memory as it stands: refused, with its parameter's name on the next line. The check runs on
// every tensor of every call, so only the refusal is out of line.
[[noreturn]] void refuse_negated(const at::Tensor& tensor, const char* name);

// A tensor that has elements but no data (what a wrapper subclass makes: sizes and an element type over a storage
// of no memory) has nothing a kernel could read or write: refused, with its parameter's name on the next line.
[[noreturn]] void refuse_without_data(const at::Tensor& tensor, const char* name);

// A subclass (a tensor of the Python dispatch key) may answer its layout, sizes and element count from its Python
// code each time they are read: one without data is refused, of no elements too, without any of them asked.
inline bool has_no_data(const at::Tensor& tensor) {
  const c10::TensorImpl* impl = tensor.unsafeGetTensorImpl();
  const auto without_data = [impl] { return !impl->has_storage() || impl->unsafe_storage().data() == nullptr; };
  if (impl->is_python_dispatch()) return without_data();
  return tensor.layout() == at::kStrided && impl->numel() > 0 && without_data();
}

// What a subclass's Python code answers of a tensor each time it is read, in place of the fields the tensor
// holds: its sizes (with its strides, rank and element count: dispatch_sizes_strides_policy "sizes"), its
// strides alone ("strides"), its device (dispatch_device), its layout (dispatch_layout).
struct python_answers {
  bool sizes = false;
  bool strides = false;
  bool device = false;
  bool layout = false;

  bool any() const { return sizes || strides || device || layout; }
};

// Reads those policies from the tensor's flags alone, so that no Python code runs. TensorImpl keeps the
// queries protected: a class derived from it names them, and is never made. The sizes policy is read through a
// pointer to TensorImpl's own member; the device and layout flags are bit-fields, which no member pointer
// reaches: they are read in the tensor's bytes, at the bits that their public setters change in a TensorImpl made
// for it once. A tensor of the Python key is a plain TensorImpl, whose device and layout policies only Python sets.
class python_policies : public c10::TensorImpl {
 public:
  python_policies() = delete;

  static python_answers of(const c10::TensorImpl* impl) {
    python_answers answers;
    if (!impl->is_python_dispatch()) return answers;  // only a subclass of the Python key has its answers
    constexpr auto python_custom = &python_policies::matches_python_custom;
    answers.sizes = (impl->*python_custom)(SizesStridesPolicy::CustomSizes);
    answers.strides = !answers.sizes && (impl->*python_custom)(SizesStridesPolicy::CustomStrides);
    static const flag_bits device = bits_set_by([](c10::TensorImpl& probe) { probe.set_python_custom_device(true); });
    static const flag_bits layout = bits_set_by([](c10::TensorImpl& probe) { probe.set_python_custom_layout(true); });
    answers.device = device.any_set_in(impl);
    answers.layout = layout.any_set_in(impl);
    return answers;
  }

 private:
  // The bits of a TensorImpl's bytes that a flag's setter changes (the flag and the policy combining it).
  struct flag_bits {
    unsigned char mask[sizeof(c10::TensorImpl)] = {};

    bool any_set_in(const c10::TensorImpl* impl) const {
      const auto* bytes = reinterpret_cast<const unsigned char*>(impl);
      for (size_t i = 0; i < sizeof mask; ++i) {
        if (bytes[i] & mask[i]) return true;
      }
      return false;
    }
  };

  // A TensorImpl made in zeroed storage (no allocation), its bytes compared before and after `set`.
  template <class Set>
  static flag_bits bits_set_by(const Set& set) {
    alignas(c10::TensorImpl) unsigned char storage[sizeof(c10::TensorImpl)] = {};
    auto* probe = new (storage) c10::TensorImpl(c10::DispatchKeySet(c10::DispatchKey::CPU),
                                                caffe2::TypeMeta::Make<float>(), c10::Device(c10::kCPU));
    const auto* bytes = reinterpret_cast<const unsigned char*>(probe);
    unsigned char before[sizeof(c10::TensorImpl)];
    std::memcpy(before, bytes, sizeof before);
    set(*probe);
    flag_bits bits;
    for (size_t i = 0; i < sizeof before; ++i) bits.mask[i] = before[i] ^ bytes[i];
    probe->~TensorImpl();
    return bits;
  }
};
static_assert(sizeof(python_policies) == sizeof(c10::TensorImpl), "python_policies adds nothing to TensorImpl");

// A tensor whose sizes, strides, device or layout its Python code answers could answer a check one thing and
// the kernel another, and its code would run inside the call: refused, with its parameter's name on the next
// line, read from its element type and flags alone. Called for a subclass of the Python key only, out of line.
void check_not_answered_by_python(const at::Tensor& tensor, const char* name);

// The checks of the memory a tensor argument stands for, run on every tensor of every call before any of its
// sizes is read. One without data is refused as such, whatever its Python code answers.
inline void check_memory_as_it_stands(const at::Tensor& tensor, const char* name) {
  if (!tensor.defined()) return;
  if (has_no_data(tensor)) refuse_without_data(tensor, name);
  if (C10_UNLIKELY(tensor.unsafeGetTensorImpl()->is_python_dispatch())) check_not_answered_by_python(tensor, name);
  if (tensor.is_neg()) refuse_negated(tensor, name);
}

namespace argument_lines {

std::string forward_new(const at::Tensor& input, const at::Tensor& weights, int qtype, int64_t tiling_hint);
std::string forward_qkv(const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k,
                        const at::Tensor& weight_v, const at::Tensor& position_ids, const at::Tensor& cache_k,
                        const at::Tensor& cache_v, int src_0_qtype, int src_0_vtype, int64_t kv_seq_len,
                        int64_t head_size, float rope_base);
std::string forward_qkv_bias(const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k,
                             const at::Tensor& weight_v, const at::Tensor& bias_q, const at::Tensor& bias_k,
                             const at::Tensor& bias_v, const at::Tensor& position_ids, const at::Tensor& cache_k,
                             const at::Tensor& cache_v, int src_0_qtype, int src_0_vtype, int64_t kv_seq_len,
                             int64_t head_size, float rope_base);
std::string forward_qk(const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k,
                       const at::Tensor& position_ids, const at::Tensor& cache_k, int qtype, int64_t kv_seq_len,
                       int64_t head_size, float rope_base);
std::string dequant(const at::Tensor& input, const at::Tensor& weight, int qtype);
std::string dequantize_rows(const at::Tensor& input, const at::Tensor& weight, int qtype, int64_t state_size);
std::string batch_forward(const at::Tensor& x, const at::Tensor& weight, int64_t batch, int64_t state_size,
                          int64_t output_size, int qtype, int gpu_kind);
std::string mlp_forward_xpu(const at::Tensor& x, const at::Tensor& w_gate, const at::Tensor& w_up, int64_t batch_size,
                            int64_t state_size, int64_t output_size, int act, int qtype);

std::string apply_rotary_embedding_half_q_and_k(const at::Tensor& query, const at::Tensor& key,
                                                const at::Tensor& position_ids, const at::Tensor& query_out,
                                                const at::Tensor& key_out, float rope_base);
std::string apply_rotary_embedding_half_q_or_k(const at::Tensor& x, const at::Tensor& position_ids,
                                               const at::Tensor& out, bool backward);
std::string apply_rotary_embedding_half_q_and_k_cache_freq(const at::Tensor& query, const at::Tensor& key,
                                                           const at::Tensor& sin_cache, const at::Tensor& cos_cache,
                                                           const at::Tensor& query_out, const at::Tensor& key_out);
std::string rotary_inplaced(const at::Tensor& inv_freq, const at::Tensor& position_ids, const at::Tensor& query,
                            const at::Tensor& key);

std::string bmm(const at::Tensor& A, const at::Tensor& B, const at::Tensor& C);
std::string fused_norm(const at::Tensor& input, at::IntArrayRef normalized_shape,
                       const c10::optional<at::Tensor>& weight, const c10::optional<at::Tensor>& bias, double eps);
std::string rms_norm(const at::Tensor& weight, const at::Tensor& input, float eps);

std::string quantize_key_value(const at::Tensor& key, const at::Tensor& value, const at::Tensor& key_output,
                               const at::Tensor& value_output);
std::string dequantize_key_value(const at::Tensor& key, const at::Tensor& value, const at::Tensor& key_output,
                                 const at::Tensor& value_output);
std::string query_key_fp8_matmul(const at::Tensor& query, const at::Tensor& key);
std::string attn_value_fp8_matmul(const at::Tensor& attn, const at::Tensor& value);
std::string sdp(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                const c10::optional<at::Tensor>& mask);
std::string sdp_fp8(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                    const c10::optional<at::Tensor>& mask);
std::string sdp_causal(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value);
std::string sdp_fp8_causal(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value);

std::string rwkv_linear_attention_v4(const at::Tensor& time_decay, const at::Tensor& time_first, const at::Tensor& key,
                                     const at::Tensor& value, const at::Tensor& num_state, const at::Tensor& den_state,
                                     const at::Tensor& max_state);
std::string rwkv_linear_attention_v5(const at::Tensor& time_decay, const at::Tensor& time_first,
                                     const at::Tensor& receptance, const at::Tensor& key, const at::Tensor& value,
                                     const at::Tensor& state);
std::string rwkv_time_shift(const at::Tensor& hidden, const at::Tensor& shifted, const at::Tensor& mix);

std::string get_moe_indexes(const at::Tensor& selected_experts, int n);

}  // namespace argument_lines

// What each operator allocates for its arguments, in the order it makes the allocations, as memory_line names them
// when memory runs out in its call: its outputs, copies of its inputs in the layout or alignment its kernels read,
// what the routes that expand a weight allocate. A function takes the operator's parameters as its line function
// does, and leaves out what the route these arguments take does not allocate. Formed only for the failure.
namespace allocations_of {

using made = std::vector<allocation>;

made forward_new(const at::Tensor& input, const at::Tensor& weights, int qtype, int64_t tiling_hint);
made forward_qkv(const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k,
                 const at::Tensor& weight_v, const at::Tensor& position_ids, const at::Tensor& cache_k,
                 const at::Tensor& cache_v, int src_0_qtype, int src_0_vtype, int64_t kv_seq_len, int64_t head_size,
                 float rope_base);
made forward_qkv_bias(const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k,
                      const at::Tensor& weight_v, const at::Tensor& bias_q, const at::Tensor& bias_k,
                      const at::Tensor& bias_v, const at::Tensor& position_ids, const at::Tensor& cache_k,
                      const at::Tensor& cache_v, int src_0_qtype, int src_0_vtype, int64_t kv_seq_len,
                      int64_t head_size, float rope_base);
made forward_qk(const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k,
                const at::Tensor& position_ids, const at::Tensor& cache_k, int qtype, int64_t kv_seq_len,
                int64_t head_size, float rope_base);
made dequant(const at::Tensor& input, const at::Tensor& weight, int qtype);
made dequantize_rows(const at::Tensor& input, const at::Tensor& weight, int qtype, int64_t state_size);
made batch_forward(const at::Tensor& x, const at::Tensor& weight, int64_t batch, int64_t state_size,
                   int64_t output_size, int qtype, int gpu_kind);
made mlp_forward_xpu(const at::Tensor& x, const at::Tensor& w_gate, const at::Tensor& w_up, int64_t batch_size,
                     int64_t state_size, int64_t output_size, int act, int qtype);

made apply_rotary_embedding_half_q_and_k(const at::Tensor& query, const at::Tensor& key,
                                         const at::Tensor& position_ids, const at::Tensor& query_out,
                                         const at::Tensor& key_out, float rope_base);
made apply_rotary_embedding_half_q_or_k(const at::Tensor& x, const at::Tensor& position_ids, const at::Tensor& out,
                                        bool backward);
made apply_rotary_embedding_half_q_and_k_cache_freq(const at::Tensor& query, const at::Tensor& key,
                                                    const at::Tensor& sin_cache, const at::Tensor& cos_cache,
                                                    const at::Tensor& query_out, const at::Tensor& key_out);
made rotary_inplaced(const at::Tensor& inv_freq, const at::Tensor& position_ids, const at::Tensor& query,
                     const at::Tensor& key);

made bmm(const at::Tensor& A, const at::Tensor& B, const at::Tensor& C);
made fused_norm(const at::Tensor& input, at::IntArrayRef normalized_shape, const c10::optional<at::Tensor>& weight,
                const c10::optional<at::Tensor>& bias, double eps);
made rms_norm(const at::Tensor& weight, const at::Tensor& input, float eps);

made key_value(const at::Tensor& key, const at::Tensor& value, const at::Tensor& key_output,
               const at::Tensor& value_output);
made query_key_fp8_matmul(const at::Tensor& query, const at::Tensor& key);
made attn_value_fp8_matmul(const at::Tensor& attn, const at::Tensor& value);
made sdp(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
         const c10::optional<at::Tensor>& mask);
made sdp_causal(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value);

made rwkv_linear_attention_v4(const at::Tensor& time_decay, const at::Tensor& time_first, const at::Tensor& key,
                              const at::Tensor& value, const at::Tensor& num_state, const at::Tensor& den_state,
                              const at::Tensor& max_state);
made rwkv_linear_attention_v5(const at::Tensor& time_decay, const at::Tensor& time_first, const at::Tensor& receptance,
                              const at::Tensor& key, const at::Tensor& value, const at::Tensor& state);
made rwkv_time_shift(const at::Tensor& hidden, const at::Tensor& shifted, const at::Tensor& mix);

made get_moe_indexes(const at::Tensor& selected_experts, int n);

}  // namespace allocations_of

// Each operator's parameters by the names its documents give them, in order: the bindings take them under these
// names (bindings.h) and the lines name arguments by them (the fixed texts of a few checks name some otherwise:
// "weights" for forward_new's weight).
namespace parameter_names {

using names = const char* const[];
inline constexpr names forward_new = {"input", "weight", "qtype", "tiling_hint"};
inline constexpr names forward_qkv = {"input",   "weight_q",    "weight_k",    "weight_v",   "position_ids",
                                      "cache_k", "cache_v",     "src_0_qtype", "src_0_vtype", "kv_seq_len",
                                      "head_size", "rope_base"};
inline constexpr names forward_qkv_bias = {"input",       "weight_q",    "weight_k",   "weight_v",  "bias_q",
                                           "bias_k",      "bias_v",      "position_ids", "cache_k", "cache_v",
                                           "src_0_qtype", "src_0_vtype", "kv_seq_len", "head_size", "rope_base"};
inline constexpr names forward_qk = {"input",  "weight_q",   "weight_k",  "position_ids", "cache_k",
                                     "qtype", "kv_seq_len", "head_size", "rope_base"};
inline constexpr names dequant = {"input", "weight", "qtype"};
inline constexpr names dequantize_rows = {"input", "weight", "qtype", "state_size"};
inline constexpr names batch_forward = {"x", "weight", "batch", "state_size", "output_size", "qtype", "gpu_kind"};
inline constexpr names mlp_forward_xpu = {"x",           "w_gate", "w_up", "batch_size", "state_size",
                                          "output_size", "act",    "qtype"};
inline constexpr names apply_rotary_embedding_half_q_and_k = {"query",     "key",     "position_ids",
                                                              "query_out", "key_out", "rope_base"};
inline constexpr names apply_rotary_embedding_half_q_or_k = {"x", "position_ids", "out", "backward"};
inline constexpr names apply_rotary_embedding_half_q_and_k_cache_freq = {"query",     "key",      "sin_cache",
                                                                         "cos_cache", "query_out", "key_out"};
inline constexpr names rotary_inplaced = {"inv_freq", "position_ids", "query", "key"};
inline constexpr names bmm = {"A", "B", "C"};
inline constexpr names fused_norm = {"input", "normalized_shape", "weight", "bias", "eps"};
inline constexpr names rms_norm = {"weight", "input", "eps"};
inline constexpr names key_value = {"key", "value", "key_output", "value_output"};
inline constexpr names query_key_fp8_matmul = {"query", "key"};
inline constexpr names attn_value_fp8_matmul = {"attn", "value"};
inline constexpr names sdp = {"query", "key", "value", "mask"};
inline constexpr names sdp_causal = {"query", "key", "value"};
inline constexpr names rwkv_linear_attention_v4 = {"time_decay", "time_first", "key",      "value",
                                                   "num_state",  "den_state",  "max_state"};
inline constexpr names rwkv_linear_attention_v5 = {"time_decay", "time_first", "receptance",
                                                   "key",        "value",      "state"};
inline constexpr names rwkv_time_shift = {"hidden", "shifted", "mix"};
inline constexpr names get_moe_indexes = {"selected_experts", "n"};

}  // namespace parameter_names

// The tensors each operator writes of those its caller gives, by their parameters' names: the binding moves their
// version counters once the call has written them (written_versions.h). An operator that writes none has no row.
namespace written_parameters {

using parameter_names::names;
inline constexpr names forward_qkv = {"cache_k", "cache_v"};
inline constexpr names forward_qkv_bias = {"cache_k", "cache_v"};
inline constexpr names forward_qk = {"cache_k"};
inline constexpr names apply_rotary_embedding_half_q_and_k = {"query_out", "key_out"};
inline constexpr names apply_rotary_embedding_half_q_or_k = {"out"};
inline constexpr names apply_rotary_embedding_half_q_and_k_cache_freq = {"query_out", "key_out"};
inline constexpr names rotary_inplaced = {"query", "key"};
inline constexpr names bmm = {"C"};
inline constexpr names key_value = {"key_output", "value_output"};
inline constexpr names rwkv_linear_attention_v4 = {"num_state", "den_state", "max_state"};
inline constexpr names rwkv_linear_attention_v5 = {"state"};

}  // namespace written_parameters
