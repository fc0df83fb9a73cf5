// The batch forward path: batch_forward, the qtype table of its six formats, the tensor checks every format
// entry shares, and fp4 weights.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

#include "includes/linear/batch_forward.h"
#include "includes/formats/block_decode.h"
#include "includes/frame/entries.h"
#include "includes/frame/size_products.h"
#include "includes/formats/formats.h"
#include "includes/frame/tensor_checks.h"

namespace batch {

namespace esimd = sycl::ext::common::esimd;

// fp4: a step is 128 code bytes (32 per block) and 4 fp16 scales.
struct fp4_format : batch::format_defaults, batch::planar_rows<formats::fp4> {
  static constexpr const char* unit = "fp4";
  static constexpr const char* few_row_family = "vector_forward_kernel_fp4_mtl";
  static constexpr const char* generic_family = "vector_forward_kernel_fp4";
  static constexpr unsigned long few_row_line = 266;
  static constexpr unsigned long generic_line = 159;

  // Block j of a step owns words 8 * j to 8 * j + 7 of codes and entry j of scales, which is how
  // decode picks them apart.
  struct step {
    esimd::simd<uint32_t, 32> codes;
    esimd::simd<sycl::half, 4> scales;
  };
  static step load(const row& weight, uint64_t s) {
    // Both offsets count bytes, because the plane pointers advance by 128 and 8 per step: step 3
    // reads code bytes 384 to 511 and scale bytes 24 to 31, the latter being four 2-byte halves.
    return {batch::load_codes<32>(weight.codes + 128 * s), batch::load_scales<sycl::half, 4>(weight.scales + 8 * s)};
  }
  static esimd::simd<sycl::half, 64> decode(const step& data, uint32_t j) {
    // Eight words are 32 bytes, or 64 nibbles, one for each value returned. For j = 2 the
    // selection is words 16 to 23.
    esimd::simd<uint32_t, 8> words = data.codes.select<8, 1>(8 * j);
    return block_decode::fp4(words.bit_cast_view<uint8_t>(), data.scales[j]);
  }
  static void decode_lanes(const row& weight, uint64_t s, uint32_t j, batch::lanes16 values[4]) {
    // Addresses the same block as load followed by decode, but straight from memory. With s = 3
    // and j = 2 the block is 14, so its codes start at byte 448, which is 128 * 3 + 32 * 2.
    const uint64_t block = 4 * s + j;
    block_decode::lanes::scaled_nibbles<formats::fp4>(
        weight.codes + block * formats::fp4::code_bytes_per_block,
        block_decode::lanes::half_at(weight.scales + block * formats::fp4::scale_bytes), values);
  }
};

// ---- what every format entry shares -------------------------------------------------------------------

// The tensor checks of every format entry (their contract is in includes/linear/batch_forward.h), made before
// anything is allocated.
void check_batch_tensors(const at::Tensor& x, const at::Tensor& weight, int64_t batch, int64_t state_size,
                         int64_t output_size, int64_t block_bytes) {
  CHECK_XPU_CONTIGUOUS({x, "x"}, {weight, "weight"});
  check_same_device({x, "x"}, {{weight, "weight"}});
  // Has to come before the casts to uint64_t below, where a negative size would turn into a huge
  // positive one. Zero sizes pass.
  TORCH_CHECK(batch >= 0 && state_size >= 0 && output_size >= 0,
              "batch, state_size and output_size must not be negative, got ", batch, ", ", state_size, " and ",
              output_size);
  int64_t elements = 0;
  // The && keeps elements from being compared unless shape_product has reported success.
  TORCH_CHECK(size_products::shape_product({batch, state_size}, elements) && x.numel() == elements, "x holds ",
              x.numel(), " elements, not batch × state_size = ", batch, " × ", state_size);
  check_packed_weight({weight, "weight"}, block_bytes);
  const int64_t blocks = weight.numel() / block_bytes;
  // A block holds 64 weights, so a 128 × 256 matrix needs 32768 / 64 = 512 blocks. The product is
  // taken in the wide type before dividing, so that large dimensions are not multiplied in
  // int64_t.
  const size_products::wide needed =
      size_products::product({static_cast<uint64_t>(output_size), static_cast<uint64_t>(state_size)}) / 64;
  TORCH_CHECK(static_cast<size_products::wide>(blocks) >= needed, "weight holds ", blocks, " blocks, fewer than the ",
              size_products::decimal(needed), " of output_size × state_size = ", output_size, " × ", state_size,
              " weights");
  // Too few blocks has already been rejected, so a mismatch here can only mean too many, as the
  // message says. With 512 needed, 511 fails the check above and 513 fails this one.
  TORCH_CHECK(size_products::equals(blocks, needed), "weight holds ", blocks, " blocks, more than the ",
              size_products::decimal(needed), " of output_size × state_size = ", output_size, " × ", state_size,
              " weights");
}

BATCH_INSTANCES_fp4(BATCH_INSTANCE)

// The entry of each qtype, from the rows.
constexpr std::array<forward_signature*, 30> forward_table() {
  // The empty braces set every entry to null, and a qtype without a row stays null. batch_forward
  // relies on that to recognise an unsupported qtype.
  std::array<forward_signature*, 30> table{};
#define ROW(QTYPE, FORMAT) table[QTYPE] = &forward<FORMAT>;
  BATCH_INSTANCES(ROW)
#undef ROW
  return table;
}
// Being constexpr, the table is built during compilation, so a row whose QTYPE fell outside 0 to
// 29 would stop the build rather than write out of bounds.
constexpr std::array<forward_signature*, 30> forwards = forward_table();
static_assert(qtype_table::holds_route(forwards, qtype_table::batch),
              "the batch path holds an entry for exactly the qtypes whose rows name it");

}  // namespace batch

at::Tensor batch_forward(const at::Tensor& x, const at::Tensor& weight, int64_t batch, int64_t state_size,
                         int64_t output_size, int qtype, int gpu_kind) {
  // The range tests come first because || stops at the first true operand, so the table is never
  // indexed with -1 or 30. The parameter named batch does not hide the namespace here, since a
  // name before :: is looked up only among namespaces and types.
  if (qtype < 0 || qtype >= 30 || batch::forwards[qtype] == nullptr) {
    throw std::runtime_error("unsupported qtype: " + std::to_string(qtype));
  }
  return batch::forwards[qtype](x, weight, batch, state_size, output_size, gpu_kind);
}
