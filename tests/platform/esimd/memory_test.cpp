// Global memory access: block loads and stores of the sizes kernels use, gathers and scatters
// with masks and data sizes, prefetches, and the alignment error of block accesses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <sycl/ext/common/esimd.hpp>
#include <vector>

#include "reference.hpp"

namespace {

using namespace esimd_test;
using namespace sycl::ext::common::esimd;
namespace lsc = sycl::ext::common::experimental::esimd;

// Moves data between vectors and a buffer whose bytes are a known function of their index, then
// checks by byte what was read, written and left alone. Block accesses go through one round-trip
// helper that takes the load and the store as callables, and a table of offsets checks which
// alignments are refused. The gather and scatter tests work out lane addresses by hand from byte
// offsets. Guard bytes behind the data reveal writes past the end, but only where a test calls
// guard_intact().
constexpr std::uint8_t guard_byte = 0xa5;

// A buffer of numbered bytes (byte i holds i * 7 + 1 modulo 256) starting 64-byte aligned, with
// guard bytes after `size` bytes that no access may change.
class guarded_buffer {
 public:
  // Of the 128 extra bytes, up to 63 are used up by moving the start to a 64-byte boundary and 64
  // form the guard band, so both fit wherever the vector's memory lies.
  explicit guarded_buffer(std::size_t size) : size_(size), storage_(size + 64 + 64, guard_byte) {
    // 7 is odd, so 256 consecutive bytes are all different and an access that lands a few bytes
    // off shows up.
    for (std::size_t i = 0; i < size; ++i) data()[i] = std::uint8_t(i * 7 + 1);
  }
  std::uint8_t* data() {
    auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
    // An address 16 past a boundary is moved on by 48. The outer modulo turns the 64 of an already
    // aligned address into 0. The start is computed from the storage address on each call, so pass
    // the buffer by reference: a copy's storage may need a different shift.
    return storage_.data() + ((64 - address % 64) % 64);
  }
  std::uint8_t expected_byte(std::size_t i) const { return std::uint8_t(i * 7 + 1); }
  bool guard_intact() {
    for (std::size_t i = size_; i < size_ + 64; ++i)
      if (data()[i] != guard_byte) return false;
    return true;
  }

 private:
  // Count of numbered bytes; the guard band starts at this index of data().
  std::size_t size_;
  std::vector<std::uint8_t> storage_;
};

// Compares raw bytes rather than lane values, so float lanes whose bits form a NaN still compare
// correctly. A failed ASSERT leaves only this helper; the calling test goes on.
template <class T, int N>
void expect_lanes_hold_bytes(const simd<T, N>& lanes, guarded_buffer& buffer, std::size_t first_byte) {
  std::uint8_t bytes[sizeof(T) * N];
  for (int i = 0; i < N; ++i) {
    const T lane = lanes[i];
    std::memcpy(bytes + sizeof(T) * i, &lane, sizeof(T));
  }
  for (std::size_t i = 0; i < sizeof bytes; ++i)
    ASSERT_EQ(bytes[i], buffer.expected_byte(first_byte + i)) << "byte " << i << " of " << sizeof bytes;
}

// Loads N lanes of T from byte 16 of a buffer, then stores them back one row further and checks
// the stored bytes, the untouched bytes around them and the guard band.
template <class T, int N, class Load, class Store>
void round_trip(Load load, Store store) {
  constexpr std::size_t bytes = sizeof(T) * N;
  // The destination row ends exactly where the guard band begins. For 64 floats the buffer has 528
  // bytes: 16 leading, the source at 16 to 271 and the destination at 272 to 527. Starting at 16
  // keeps both rows 16-byte aligned when the row size is a multiple of 16.
  guarded_buffer buffer(16 + 2 * bytes);
  const simd<T, N> loaded = load(reinterpret_cast<const T*>(buffer.data() + 16));
  expect_lanes_hold_bytes(loaded, buffer, 16);
  store(reinterpret_cast<T*>(buffer.data() + 16 + bytes), loaded);
  for (std::size_t i = 0; i < bytes; ++i) {
    ASSERT_EQ(buffer.data()[16 + bytes + i], buffer.expected_byte(16 + i)) << "stored byte " << i;
    ASSERT_EQ(buffer.data()[16 + i], buffer.expected_byte(16 + i)) << "source byte " << i;
  }
  for (std::size_t i = 0; i < 16; ++i) ASSERT_EQ(buffer.data()[i], buffer.expected_byte(i));
  EXPECT_TRUE(buffer.guard_intact());
}

template <class T, int N>
void vector_round_trip() {
  round_trip<T, N>([](const T* p) { return block_load<T, N>(p); },
                   [](T* p, const simd<T, N>& v) { block_store(p, v); });
}

template <class T, int N>
void lsc_round_trip() {
  constexpr auto cached = lsc::cache_hint::cached, uncached = lsc::cache_hint::uncached;
  constexpr auto write_back = lsc::cache_hint::write_back;
  // The cache hints are the only extra here; they must not change which bytes arrive.
  round_trip<T, N>(
      [](const T* p) { return lsc::lsc_block_load<T, N, lsc::lsc_data_size::default_size, uncached, cached>(p); },
      [](T* p, const simd<T, N>& v) {
        lsc::lsc_block_store<T, N, lsc::lsc_data_size::default_size, write_back, write_back>(p, v);
      });
}

TEST(block_access, dword_blocks_of_two_to_sixty_four) {
  lsc_round_trip<std::uint32_t, 2>();
  lsc_round_trip<std::uint32_t, 4>();
  lsc_round_trip<std::uint32_t, 8>();
  lsc_round_trip<std::uint32_t, 16>();
  lsc_round_trip<std::uint32_t, 32>();
  lsc_round_trip<std::uint32_t, 64>();
  lsc_round_trip<float, 64>();     // a 64-float row
  lsc_round_trip<half, 64>();      // 64 half values moved as 32 dwords
  lsc_round_trip<std::uint8_t, 128>();  // 128 code bytes
}

TEST(block_access, vector_rows_of_128_to_512_bytes) {
  vector_round_trip<float, 64>();          // 256-byte row
  vector_round_trip<std::uint8_t, 256>();  // 256 code bytes
  vector_round_trip<half, 64>();           // 128 bytes
  vector_round_trip<half, 96>();           // 192 bytes
  vector_round_trip<half, 128>();          // 256 bytes
  vector_round_trip<float, 96>();          // 384 bytes
  vector_round_trip<float, 128>();         // 512 bytes
  vector_round_trip<half, 256>();          // 512 bytes
  vector_round_trip<std::uint8_t, 16>();   // 16 fp16 scales
}

struct alignment_case {
  const char* name;
  // Bytes past a 64-byte boundary, so the offset alone fixes the alignment: 16 is aligned to 16
  // but not to 32.
  std::size_t offset;
  std::function<void(std::uint8_t*)> access;
  bool refused;
};

class block_alignment : public ::testing::TestWithParam<alignment_case> {};

// A refused access must raise exactly this message and leave all 1024 bytes as numbered. For an
// accepted one only the absence of an exception is checked, not the data moved.
TEST_P(block_alignment, misaligned_block_access_raises_before_moving_bytes) {
  const alignment_case& c = GetParam();
  guarded_buffer buffer(1024);
  std::uint8_t* address = buffer.data() + c.offset;
  if (c.refused) {
    try {
      c.access(address);
      FAIL() << c.name << " was not refused";
    } catch (const sycl::exception& error) {
      EXPECT_STREQ(error.what(), "Address Alignment Error!!") << c.name;
    }
    for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(buffer.data()[i], buffer.expected_byte(i)) << c.name;
  } else {
    EXPECT_NO_THROW(c.access(address)) << c.name;
  }
}

// These four helpers hide the element type, lane count and flags behind a function of a byte
// pointer, so that differently typed accesses fit one table. Stores write zeros, which would show
// against the numbered bytes if some were moved before the error.
template <class T, int N, class Flags = vector_aligned_tag>
std::function<void(std::uint8_t*)> vector_store(Flags flags = {}) {
  return [flags](std::uint8_t* p) { block_store<T, N>(reinterpret_cast<T*>(p), simd<T, N>(T(0)), flags); };
}
template <class T, int N, class Flags = vector_aligned_tag>
std::function<void(std::uint8_t*)> vector_load(Flags flags = {}) {
  return [flags](std::uint8_t* p) { block_load<T, N>(reinterpret_cast<const T*>(p), flags); };
}
// Takes no alignment flag, so the cases built from it test the default requirement of the lsc
// calls.
template <class T, int N>
std::function<void(std::uint8_t*)> dword_load() {
  return [](std::uint8_t* p) { lsc::lsc_block_load<T, N>(reinterpret_cast<const T*>(p)); };
}
template <class T, int N>
std::function<void(std::uint8_t*)> dword_store() {
  return [](std::uint8_t* p) { lsc::lsc_block_store<T, N>(reinterpret_cast<T*>(p), simd<T, N>(T(0))); };
}

// The plain vector cases are refused at 2, 4 and 8 and accepted at 16 and 32, while
// element_aligned lowers the need to 4 for float and overaligned<32> raises it past 16. The lsc
// cases need a multiple of 4 even for bytes and halves: offset 6 is refused, 12 accepted.
INSTANTIATE_TEST_SUITE_P(
    declared_alignment, block_alignment,
    ::testing::Values(alignment_case{"row_load_off_by_4", 4, vector_load<float, 64>(), true},
                      alignment_case{"row_load_off_by_8", 8, vector_load<half, 64>(), true},
                      alignment_case{"row_load_at_16", 16, vector_load<float, 64>(), false},
                      alignment_case{"row_store_off_by_2", 2, vector_store<half, 128>(), true},
                      alignment_case{"row_store_at_32", 32, vector_store<half, 128>(), false},
                      alignment_case{"element_aligned_row_at_4", 4, vector_load<float, 16>(element_aligned), false},
                      alignment_case{"element_aligned_row_at_2", 2, vector_load<float, 16>(element_aligned), true},
                      alignment_case{"overaligned_32_at_16", 16, vector_load<float, 16>(overaligned<32>), true},
                      alignment_case{"dword_load_off_by_2", 2, dword_load<std::uint32_t, 32>(), true},
                      alignment_case{"dword_load_off_by_1", 1, dword_load<std::uint8_t, 128>(), true},
                      alignment_case{"dword_load_at_4", 4, dword_load<std::uint32_t, 32>(), false},
                      alignment_case{"half_dwords_off_by_2", 2, dword_load<half, 64>(), true},
                      alignment_case{"dword_store_off_by_2", 6, dword_store<float, 8>(), true},
                      alignment_case{"dword_store_at_12", 12, dword_store<float, 8>(), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(gather_scatter, gather_reads_each_lane_at_its_byte_offset_under_the_mask) {
  guarded_buffer buffer(512);
  const auto* base = reinterpret_cast<const std::uint32_t*>(buffer.data());
  // Offsets count bytes, not elements. The last lane read is 14, at 492 to 495; lane 15 would
  // start at 520, beyond the 512 numbered bytes, but the mask turns it off.
  const simd<std::uint32_t, 16> offsets(100, 28);  // unaligned for dwords: bytes are copied
  const simd_mask<16> even = (simd<int, 16>(0, 1) & 1) == 0;
  const simd<std::uint32_t, 16> values = gather<std::uint32_t>(base, offsets, even);
  for (int lane = 0; lane < 16; ++lane) {
    // Masked-off lanes are expected to be zero. In the others the lowest address supplies the
    // lowest eight bits.
    std::uint32_t expected = 0;
    if (lane % 2 == 0)
      for (int b = 0; b < 4; ++b) expected |= std::uint32_t(buffer.expected_byte(100 + 28 * lane + b)) << (8 * b);
    EXPECT_EQ(values[lane], expected) << lane;
  }
}

TEST(gather_scatter, scatter_writes_masked_lanes_in_lane_order) {
  guarded_buffer buffer(64);
  auto* base = reinterpret_cast<half*>(buffer.data());
  const simd<std::uint32_t, 5> offsets(40, 2);  // five 16-bit values from byte 40 on
  simd<half, 5> values;
  for (int i = 0; i < 5; ++i) values[i] = half(float(i + 1));
  // Turns off lane 2 only, so bytes 44 and 45 must keep their numbers, 0x35 and 0x3c, read back as
  // 0x3c35.
  simd_mask<5> skip_third = simd<int, 5>(0, 1) != 2;
  scatter<half, 5>(base, offsets, values, skip_third);
  for (int i = 0; i < 5; ++i) {
    std::uint16_t stored;
    std::memcpy(&stored, buffer.data() + 40 + 2 * i, 2);
    const std::uint16_t untouched = std::uint16_t(buffer.expected_byte(40 + 2 * i) | (buffer.expected_byte(41 + 2 * i) << 8));
    EXPECT_EQ(stored, i == 2 ? untouched : bits_of(values[i])) << i;
  }
  // Lanes with one address: the highest lane's value remains.
  scatter<half, 5>(base, simd<std::uint32_t, 5>(0), values);
  half first;
  std::memcpy(&first, buffer.data(), 2);
  EXPECT_EQ(float(first), 5.0f);
  EXPECT_TRUE(buffer.guard_intact());
}

TEST(gather_scatter, sixteen_bit_values_travel_in_32_bit_lanes) {
  // Scale gathers: one 16-bit (or 8-bit) value per address, zero-extended into its lane.
  guarded_buffer buffer(256);
  const auto* base = reinterpret_cast<const std::uint32_t*>(buffer.data());
  constexpr auto cached = lsc::cache_hint::cached;
  // Lane 0 reads at byte 6, where the bytes are 0x2b and 0x32: u16u32 gives 0x0000322b, u16u32h
  // gives 0x322b0000 and u8u32 gives 0x2b. The last lane starts at 244, so its full dword still
  // fits.
  const simd<std::uint32_t, 8> offsets(6, 34);
  const auto wide = lsc::lsc_gather<std::uint32_t, 1, lsc::lsc_data_size::u16u32, cached, cached>(base, offsets);
  const auto high = lsc::lsc_gather<std::uint32_t, 1, lsc::lsc_data_size::u16u32h, cached, cached>(base, offsets);
  const auto bytes = lsc::lsc_gather<std::uint32_t, 1, lsc::lsc_data_size::u8u32, cached, cached>(base, offsets);
  const auto dwords = lsc::lsc_gather<float, 1, lsc::lsc_data_size::default_size, cached, cached>(
      reinterpret_cast<const float*>(base), offsets, simd_mask<8>(1));
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t at = 6 + 34 * i;
    const std::uint32_t low16 = buffer.expected_byte(at) | (std::uint32_t(buffer.expected_byte(at + 1)) << 8);
    EXPECT_EQ(wide[i], low16) << i;
    EXPECT_EQ(high[i], low16 << 16) << i;
    EXPECT_EQ(bytes[i], buffer.expected_byte(at)) << i;
    expect_lanes_hold_bytes(simd<float, 1>(dwords[i]), buffer, at);
  }

  // Results stored as 16-bit values from 32-bit lanes, write-back hints, 3 lanes.
  guarded_buffer out(32);
  constexpr auto write_back = lsc::cache_hint::write_back;
  // The lanes are 0xffff1234, 0x00001235 (the sum wraps) and 0x00011236. Their upper halves
  // differ, and none of them may reach memory.
  const simd<std::uint32_t, 3> lanes(0xffff1234u, 0x00010001u);
  lsc::lsc_scatter<std::uint32_t, 1, lsc::lsc_data_size::u16u32, write_back, write_back>(
      reinterpret_cast<std::uint32_t*>(out.data()), simd<std::uint32_t, 3>(2, 10), lanes);
  for (int i = 0; i < 3; ++i) {
    std::uint16_t stored;
    std::memcpy(&stored, out.data() + 2 + 10 * i, 2);
    EXPECT_EQ(stored, std::uint16_t(0x1234 + i)) << i;
    // The byte right after the two stored ones, where a full dword store would have put part of
    // the upper half.
    EXPECT_EQ(out.data()[4 + 10 * i], out.expected_byte(4 + 10 * i)) << "only two bytes per lane";
  }
}

TEST(gather_scatter, sixty_four_bit_offsets_reach_beyond_four_gib) {
  // The base lies 4 GiB below the buffer: every lane's offset needs its upper 32 bits.
  guarded_buffer out(64);
  constexpr std::uint64_t four_gib = std::uint64_t(1) << 32;
  constexpr auto write_back = lsc::cache_hint::write_back;
  // Serves only as a base for the offsets and does not point into the buffer. Base plus 2^32 + 12
  // * i is byte 12 * i of the buffer; an offset cut to 32 bits would land 4 GiB too low.
  auto* base = reinterpret_cast<float*>(reinterpret_cast<std::uintptr_t>(out.data()) - four_gib);
  simd<std::uint64_t, 5> offsets;
  for (int i = 0; i < 5; ++i) offsets[i] = four_gib + 12 * i;
  const simd<float, 5> values(1.5f, 2.0f);
  lsc::lsc_scatter<float, 1, lsc::lsc_data_size::default_size, write_back, write_back>(base, offsets, values,
                                                                                     simd_mask<5>(1));
  for (int i = 0; i < 5; ++i) {
    float stored;
    std::memcpy(&stored, out.data() + 12 * i, 4);
    EXPECT_EQ(stored, 1.5f + 2.0f * i) << i;
  }
  const auto gathered = lsc::lsc_gather<float, 1, lsc::lsc_data_size::default_size, lsc::cache_hint::cached,
                                        lsc::cache_hint::cached>(base, offsets);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gathered[i], 1.5f + 2.0f * i) << i;
  EXPECT_TRUE(out.guard_intact());
}

// The start is two bytes off a dword boundary, where an active block load or store is refused.
// Passing therefore also shows that prefetches and accesses with a cleared predicate raise no
// alignment error. A skipped load is expected to return zeros.
TEST(gather_scatter, prefetches_and_cleared_predicates_touch_nothing) {
  guarded_buffer buffer(128);
  constexpr auto cached = lsc::cache_hint::cached;
  const auto* base = reinterpret_cast<const std::uint32_t*>(buffer.data() + 2);  // misaligned on purpose
  lsc::lsc_prefetch<std::uint32_t, 16, lsc::lsc_data_size::default_size, cached, cached>(base);
  lsc::lsc_prefetch<std::uint32_t, 1, lsc::lsc_data_size::default_size, cached, cached, 8>(base,
                                                                                           simd<std::uint32_t, 8>(0, 4));
  const auto skipped = lsc::lsc_block_load<std::uint32_t, 8>(base, simd_mask<1>(0));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(skipped[i], 0u);
  // The cast only drops the const added by base; the buffer itself is writable. The zeros must not
  // arrive, which the loop over all 128 bytes confirms.
  lsc::lsc_block_store<std::uint32_t, 8>(const_cast<std::uint32_t*>(base), simd<std::uint32_t, 8>(0), simd_mask<1>(0));
  for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(buffer.data()[i], buffer.expected_byte(i));
}

}  // namespace
