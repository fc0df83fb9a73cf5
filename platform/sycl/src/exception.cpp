/*
 * Turns the runtime's error codes into text through a standard error category that all its errors
 * share.
 */
#include <sycl/exception.hpp>

namespace sycl {
namespace {

class sycl_error_category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sycl"; }
  std::string message(int code) const override {
    // The switch has no default; a value cast from an int that matches no enumerator leaves it and
    // gets the fallback text below.
    switch (static_cast<errc>(code)) {
      case errc::success: return "success";
      case errc::runtime: return "runtime error";
      case errc::kernel: return "kernel error";
      case errc::accessor: return "accessor error";
      case errc::nd_range: return "nd_range error";
      case errc::event: return "event error";
      case errc::kernel_argument: return "kernel argument error";
      case errc::build: return "build error";
      case errc::invalid: return "invalid";
      case errc::memory_allocation: return "memory allocation error";
      case errc::platform: return "platform error";
      case errc::profiling: return "profiling error";
      case errc::feature_not_supported: return "feature not supported";
      case errc::kernel_not_supported: return "kernel not supported";
      case errc::backend_mismatch: return "backend mismatch";
    }
    return "unknown error";
  }
};

}  // namespace

const std::error_category& sycl_category() noexcept {
  // Error categories compare by address, so callers must all get this one object; the
  // function-local static is built on first use, even when threads race to it.
  static const sycl_error_category category;
  return category;
}

}  // namespace sycl
