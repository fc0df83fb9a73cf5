#pragma once

// A launch's table of the sines and cosines of each position row, shared by the head vectors of every head at
// that position: a worker of the work-group form forms a row once for all of them, where a work-item forms its
// own.

#include <atomic>
#include <cstdint>
#include <memory>

// The most host memory a launch's table takes.
constexpr uint64_t max_position_table_bytes = uint64_t(16) << 20;

// Row r lies at values + row_length·r. The worker that moves its state from 0 to 1 writes it, and it may be
// read once its state is 2.
struct position_rows {
  float* values = nullptr;
  std::atomic<uint8_t>* states = nullptr;
  uint64_t row_length = 0;

  // Row r: formed by fill(row) where this worker claims it, null while another worker forms it.
  template <class Fill>
  const float* row(uint64_t r, const Fill& fill) const {
    float* const entry = values + row_length * r;
    uint8_t state = states[r].load(std::memory_order_acquire);
    if (state == 0 && states[r].compare_exchange_strong(state, 1, std::memory_order_acquire)) {
      fill(entry);
      states[r].store(2, std::memory_order_release);
      return entry;
    }
    return state == 2 ? entry : nullptr;
  }
};

// The memory of a table of `rows` rows of `row_length` values, none formed yet. The launcher keeps it until the
// kernel has run (the host runtime runs it before its submission returns).
class position_table {
 public:
  position_table(uint64_t rows, uint64_t row_length)
      : values_(new float[rows * row_length]), states_(new std::atomic<uint8_t>[rows]()) {
    rows_ = {values_.get(), states_.get(), row_length};
  }
  const position_rows& rows() const { return rows_; }

 private:
  std::unique_ptr<float[]> values_;
  std::unique_ptr<std::atomic<uint8_t>[]> states_;
  position_rows rows_;
};
