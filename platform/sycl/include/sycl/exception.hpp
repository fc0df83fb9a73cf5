// SYCL error codes and the exception type every refusal and kernel failure is reported with.
#pragma once

#include <exception>
#include <string>
#include <system_error>

namespace sycl {

// Ties the error enumeration to std::error_code, so that a thrown exception carries a number with
// its category as well as a text. Each constructor declared here delegates until it reaches the
// one that stores code and message, and an errc passes through make_error_code on the way.
enum class errc : int {
  success = 0,
  runtime = 1,
  kernel = 2,
  accessor = 3,
  nd_range = 4,
  event = 5,
  kernel_argument = 6,
  build = 7,
  invalid = 8,
  memory_allocation = 9,
  platform = 10,
  profiling = 11,
  feature_not_supported = 12,
  kernel_not_supported = 13,
  backend_mismatch = 14,
};

const std::error_category& sycl_category() noexcept;

inline std::error_code make_error_code(errc code) noexcept {
  return {static_cast<int>(code), sycl_category()};
}

// The virtual base leaves one std::exception subobject when a derived class also inherits it
// virtually elsewhere, so catching std::exception stays unambiguous.
class exception : public virtual std::exception {
 public:
  exception(std::error_code code, const std::string& message)
      : code_(code), message_(message) {}
  exception(std::error_code code, const char* message) : exception(code, std::string(message)) {}
  explicit exception(std::error_code code) : exception(code, code.message()) {}
  exception(errc code, const std::string& message) : exception(make_error_code(code), message) {}
  exception(errc code, const char* message) : exception(make_error_code(code), std::string(message)) {}

  const std::error_code& code() const noexcept { return code_; }
  const std::error_category& category() const noexcept { return code_.category(); }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::error_code code_;
  std::string message_;
};

}  // namespace sycl

namespace std {
// Enables the implicit conversion from errc to std::error_code, which finds make_error_code by
// argument-dependent lookup.
template <>
struct is_error_code_enum<sycl::errc> : true_type {};
}  // namespace std
