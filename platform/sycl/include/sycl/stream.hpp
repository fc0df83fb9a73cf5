// stream: text a kernel writes with operator<<, kept in a buffer of the command group and written
// to standard output when the kernel has ended.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <type_traits>

namespace sycl {
class handler;

enum class stream_manipulator { flush, endl };
inline constexpr stream_manipulator flush = stream_manipulator::flush;
inline constexpr stream_manipulator endl = stream_manipulator::endl;

namespace detail {
class stream_buffer;
}

// Copies share one buffer of `total_size` bytes. What a work-item writes up to sycl::endl or
// sycl::flush is one statement, cut to `statement_size` bytes, that enters the buffer whole or,
// when it does not fit, not at all. The buffer goes to standard output when its last copy goes:
// the kernel's copy goes with the launch, after the kernel has run (statements still open end
// then); a stream no kernel received writes what the command group wrote into it, if anything,
// when the command group returns.
class stream {
 public:
  stream(size_t total_size, size_t statement_size, handler& cgh);

  size_t size() const noexcept { return total_size_; }
  size_t get_work_item_buffer_size() const noexcept { return statement_size_; }

  // Appends `length` bytes of `text` to the calling work-item's statement; ends that statement.
  void ext_host_write(const char* text, size_t length) const;
  void ext_host_end_statement() const;

  friend bool operator==(const stream& a, const stream& b) { return a.buffer_ == b.buffer_; }
  friend bool operator!=(const stream& a, const stream& b) { return !(a == b); }

 private:
  std::shared_ptr<detail::stream_buffer> buffer_;
  size_t total_size_;
  size_t statement_size_;
};

const stream& operator<<(const stream& out, const char* text);
const stream& operator<<(const stream& out, char character);
const stream& operator<<(const stream& out, bool value);
const stream& operator<<(const stream& out, const void* pointer);
const stream& operator<<(const stream& out, stream_manipulator manipulator);

template <class T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool> &&
                                        !std::is_same_v<T, char>,
                                    int> = 0>
const stream& operator<<(const stream& out, T value) {
  char text[64];
  int length;
  if constexpr (std::is_floating_point_v<T>)
    length = std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  else if constexpr (std::is_signed_v<T>)
    length = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  else
    length = std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  out.ext_host_write(text, static_cast<size_t>(length));
  return out;
}

}  // namespace sycl
