// The weight formats' lane decodes, which each build forms from the lane vocabulary its instruction set has
// (byte lookups of 16 or 128 entries, byte planes, binary16 conversions): the readers of the 64-weight formats
// decoding W lanes' chunks of consecutive blocks in the 32- and 16-bit arithmetic types, and fp8's byte tables. The table that
// every build of tests/cpp/lane_forms compiles for its instruction set.
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <type_traits>
#include <vector>

#include "includes/formats/fp8.h"
#include "includes/linear/byte_linear.h"
#include "includes/linear/q4_kernels.h"
#include "includes/linear/quarter_linear.h"
#include "lane_forms.hpp"

namespace {

namespace host = sycl::ext::host;
template <class T, int W>
using vec = host::vector_of<T, W>;

// Four blocks of a weight row's codes, of any values, where each reader reads them (the fp6 planes one after the
// other); the decodes read no scale.
constexpr int blocks = 4;
struct weight_bytes {
  uint8_t bytes[blocks * 68 + 64];
};

// The lanes' held values of every chunk of C codes of the blocks, W chunks a decode: each run of W chunks from
// the block and chunk it starts at, or, for a reader whose lane decodes start at a block's first chunk, the runs
// that do.
template <int W, int C>
struct decoded {
  vec<float, W> values[blocks * 64 / C / W][C];
};
template <class L, class Reader, int C>
void decode_runs(const Reader& reader, vec<float, L::width> (*out)[C]) {
  constexpr int W = L::width;
  constexpr int chunks_per_block = 64 / C;
  int run = 0;
  for (int first_chunk = 0; first_chunk + W <= blocks * chunks_per_block; first_chunk += W, ++run) {
    L value[C];
    if constexpr (Reader::provides[row_kernels::capability::part_lane_decode]) {
      reader.decode_lanes(first_chunk / chunks_per_block, first_chunk % chunks_per_block, value);
    } else {
      if (first_chunk % chunks_per_block != 0) continue;
      reader.decode_lanes(first_chunk / chunks_per_block, value);
    }
    for (int j = 0; j < C; ++j) out[run][j] = value[j].v;
  }
}

// The byte formats' readers (q8_0, fp8_e4m3 with two subnormal bases, fp8_e5m2 as the linear path and as the
// fused projections read it), the 4-bit formats' (q4_0, q4_1, nf4, fp4) and nf3's and fp6's: run<A, W> decodes
// the blocks' runs of W lanes in the arithmetic type A (float, half or bfloat16; double lanes take the floats).
template <class Codes, uint16_t SUBNORMAL_BASE = 0x4000>
struct byte_decode {
  template <class A, int W>
  static void run(const weight_bytes& in, decoded<W, 8>& out) {
    Codes codes{};
    if constexpr (std::is_same_v<Codes, byte_linear::fp8_e4m3_codes>) codes = Codes{SUBNORMAL_BASE};
    const byte_linear::reader<Codes> reader{in.bytes, blocks * 64, codes};
    decode_runs<row_kernels::lanes<A, W>, byte_linear::reader<Codes>, 8>(reader, out.values);
  }
};
template <class Reader>
struct nibble_decode {
  template <class A, int W>
  static void run(const weight_bytes& in, decoded<W, 16>& out) {
    Reader reader{};
    reader.weight = in.bytes;
    reader.scale_offset = blocks * 32;
    decode_runs<row_kernels::lanes<A, W>, Reader, 16>(reader, out.values);
  }
};
struct fp6_decode {
  template <class A, int W>
  static void run(const weight_bytes& in, decoded<W, 16>& out) {
    const quarter_linear::fp6_reader reader{in.bytes, in.bytes + blocks * formats::fp6::hi2_bytes_per_block,
                                         reinterpret_cast<const c10::Half*>(in.bytes + blocks * 48)};
    decode_runs<row_kernels::lanes<A, W>, quarter_linear::fp6_reader, 16>(reader, out.values);
  }
};

// fp8_e4m3's fp16 bytes of code bytes from the tables of two subnormal bases, and fp8_e5m2's magnitude bytes
// with the codes' signs.
template <int N>
struct fp8_bytes {
  vec<uint8_t, N> high[2], low[2], signed_high, signed_low;
};
template <int W>
void fp8_half_bytes(const vec<uint8_t, 4 * W>& in, fp8_bytes<4 * W>& out) {
  const formats::fp8_e4m3_pattern_tables& tables = formats::fp8_e4m3_tables_of(0x4000);
  const formats::fp8_e4m3_pattern_tables& finer = formats::fp8_e4m3_tables_of(0x3C01);
  formats::fp8_e4m3_half_bytes(in, tables, out.high[0], out.low[0]);
  formats::fp8_e4m3_half_bytes(in, finer, out.high[1], out.low[1]);
  formats::signed_magnitude_bytes(in, formats::fp8_e5m2_floats.high_bytes, formats::fp8_e5m2_floats.low_bytes,
                                  out.signed_high, out.signed_low);
}

// The table, formed when the test first asks for it (its names built from the formats' and types' names).
struct table {
  std::vector<lane_forms::form> forms;
  std::deque<std::string> names;

  template <auto F>
  void add(const std::string& name) {
    names.push_back(name);
    forms.push_back(lane_forms::form_of<F>(names.back().c_str()));
  }
  template <class Decode, class A>
  void add_widths(const std::string& name) {
    add<&Decode::template run<A, 4>>(name + "/4");
    add<&Decode::template run<A, 8>>(name + "/8");
    add<&Decode::template run<A, 16>>(name + "/16");
  }
  template <class Decode>
  void add_decodes(const std::string& name) {
    add_widths<Decode, float>(name + " in float");
    add_widths<Decode, sycl::half>(name + " in half");
    add_widths<Decode, c10::BFloat16>(name + " in bfloat16");
  }

  table() {
    add_decodes<byte_decode<byte_linear::q8_0_codes>>("q8_0 lanes");
    add_decodes<byte_decode<byte_linear::fp8_e4m3_codes>>("fp8_e4m3 lanes");
    add_decodes<byte_decode<byte_linear::fp8_e4m3_codes, 0x3C01>>("fp8_e4m3 lanes of a finer subnormal base");
    add_decodes<byte_decode<byte_linear::fp8_e5m2_codes>>("fp8_e5m2 lanes");
    add_decodes<byte_decode<byte_linear::fp8_e5m2_scaled_codes>>("fp8_e5m2 lanes of the fused projections");
    add_decodes<nibble_decode<q4_0_kernels::reader>>("q4_0 lanes");
    add_decodes<nibble_decode<q4_1_kernels::reader<false>>>("q4_1 lanes");
    add_decodes<nibble_decode<quarter_linear::nf4_reader>>("nf4 lanes");
    add_decodes<nibble_decode<quarter_linear::fp4_reader>>("fp4 lanes");
    add_decodes<nibble_decode<quarter_linear::nf3_reader>>("nf3 lanes");
    add_decodes<fp6_decode>("fp6 lanes");
    add<&fp8_half_bytes<4>>("fp8_e4m3_half_bytes and signed_magnitude_bytes/4");
    add<&fp8_half_bytes<8>>("fp8_e4m3_half_bytes and signed_magnitude_bytes/8");
    add<&fp8_half_bytes<16>>("fp8_e4m3_half_bytes and signed_magnitude_bytes/16");
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const lane_forms::form* lane_form_table(int* count) {
  static const table forms;
  *count = static_cast<int>(forms.forms.size());
  return forms.forms.data();
}
