// The source position a command group was submitted from.
#pragma once

namespace sycl {

class code_location {
 public:
  constexpr code_location(const char* file, const char* function, unsigned long line = 0,
                          unsigned long column = 0) noexcept
      : file_(file), function_(function), line_(line), column_(column) {}
  constexpr code_location() noexcept : code_location(nullptr, nullptr) {}

  // Used as a default argument, this names the caller's position (the compiler gives no
  // column, so it is 0).
  static constexpr code_location current(const char* file = __builtin_FILE(),
                                         const char* function = __builtin_FUNCTION(),
                                         unsigned long line = __builtin_LINE()) noexcept {
    return code_location(file, function, line, 0);
  }

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned long line_number() const noexcept { return line_; }
  constexpr unsigned long column_number() const noexcept { return column_; }

 private:
  const char* file_;
  const char* function_;
  unsigned long line_;
  unsigned long column_;
};

}  // namespace sycl
