// Tables of lane forms: small functions of the lane vocabulary, each from a buffer of input bytes to a buffer of
// output bytes. A table is compiled once for each instruction set (a library a build); the test loads every
// build the CPU runs and holds each form's output bytes to the baseline build's, so that each CPU-specific form
// and its fallback give the same bits.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace lane_forms {

// One form: `run` reads input_bytes bytes (of any values: a form makes of them the inputs its function takes,
// masking indices, say) and writes output_bytes bytes.
struct form {
  const char* name;
  int input_bytes;
  int output_bytes;
  void (*run)(const unsigned char* input, unsigned char* output);
};

// A build's library exports its table under this name: the forms, and their count in *count.
using table_function = const form* (*)(int* count);
inline constexpr const char* table_symbol = "lane_form_table";

template <class>
struct signature;
template <class In, class Out>
struct signature<void (*)(const In&, Out&)> {
  using in = In;
  using out = Out;
};

// The form of F, a function (const In&, Out&) of trivially copyable types: In read from the input bytes, Out
// (zeroed first) written to the output bytes.
template <auto F>
void run_form(const unsigned char* input, unsigned char* output) {
  using In = typename signature<decltype(F)>::in;
  using Out = typename signature<decltype(F)>::out;
  static_assert(std::is_trivially_copyable_v<In> && std::is_trivially_copyable_v<Out>, "bytes in, bytes out");
  In in;
  std::memcpy(&in, input, sizeof in);
  Out out;
  std::memset(&out, 0, sizeof out);
  F(in, out);
  std::memcpy(output, &out, sizeof out);
}
template <auto F>
constexpr form form_of(const char* name) {
  return {name, int(sizeof(typename signature<decltype(F)>::in)), int(sizeof(typename signature<decltype(F)>::out)),
          &run_form<F>};
}

}  // namespace lane_forms

// The forms of a template over a lane count, at 4, 8 and 16 lanes (the registers of SSE, AVX and AVX-512, each
// also wider and narrower than some build's).
#define LANE_FORMS_OF_WIDTHS(name, function)                                                              \
  ::lane_forms::form_of<&function<4>>(name "/4"), ::lane_forms::form_of<&function<8>>(name "/8"),         \
      ::lane_forms::form_of<&function<16>>(name "/16")

// Defines the build's exported table from a braced list of forms.
#define LANE_FORM_TABLE(...)                                                                              \
  extern "C" __attribute__((visibility("default"))) const ::lane_forms::form* lane_form_table(int* count) { \
    static constexpr ::lane_forms::form forms[] = {__VA_ARGS__};                                          \
    *count = int(sizeof forms / sizeof forms[0]);                                                         \
    return forms;                                                                                         \
  }
