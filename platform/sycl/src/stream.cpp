#include <sycl/stream.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace sycl {
namespace detail {

// What work-items write between flushes is one statement, kept per thread until it ends; work-items on
// one thread switch only at barriers and group functions, so a statement is one work-item's.
class stream_buffer {
 public:
  stream_buffer(size_t total_size, size_t statement_size)
      : total_size_(total_size), statement_size_(statement_size) {}

  // Statements still open end with the kernel.
  ~stream_buffer() {
    for (auto& [thread, statement] : open_) keep(statement);
    if (text_.empty()) return;
    std::fwrite(text_.data(), 1, text_.size(), stdout);
    std::fflush(stdout);
  }

  void append(const char* text, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string& statement = open_[std::this_thread::get_id()];
    const size_t room = statement_size_ - std::min(statement.size(), statement_size_);
    statement.append(text, std::min(length, room));
  }

  void end_statement() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto open = open_.find(std::this_thread::get_id());
    if (open == open_.end()) return;
    keep(open->second);
    open_.erase(open);
  }

 private:
  // A statement enters the buffer whole, or not at all when it does not fit.
  void keep(const std::string& statement) {
    if (text_.size() + statement.size() <= total_size_) text_ += statement;
  }

  const size_t total_size_;
  const size_t statement_size_;
  std::mutex mutex_;
  std::map<std::thread::id, std::string> open_;
  std::string text_;
};

}  // namespace detail

stream::stream(size_t total_size, size_t statement_size, handler&)
    : buffer_(std::make_shared<detail::stream_buffer>(total_size, statement_size)),
      total_size_(total_size),
      statement_size_(statement_size) {}

void stream::ext_host_write(const char* text, size_t length) const { buffer_->append(text, length); }

void stream::ext_host_end_statement() const { buffer_->end_statement(); }

const stream& operator<<(const stream& out, const char* text) {
  out.ext_host_write(text, std::strlen(text));
  return out;
}

const stream& operator<<(const stream& out, char character) {
  out.ext_host_write(&character, 1);
  return out;
}

const stream& operator<<(const stream& out, bool value) {
  return out << (value ? "true" : "false");
}

const stream& operator<<(const stream& out, const void* pointer) {
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%p", pointer);
  out.ext_host_write(text, static_cast<size_t>(length));
  return out;
}

const stream& operator<<(const stream& out, stream_manipulator manipulator) {
  if (manipulator == stream_manipulator::endl) out.ext_host_write("\n", 1);
  out.ext_host_end_statement();
  return out;
}

}  // namespace sycl
