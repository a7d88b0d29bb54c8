// Fixed-size byte buffers reused per thread. A request holds one for a whole copy (others on the
// thread run while it waits) and gives it back at the end, so a copy of any length allocates
// nothing once the thread is warm.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace quarrow {

template <size_t N>
class PooledBuffer {
 public:
  PooledBuffer() {
    if (free_.empty()) {
      buf_ = std::make_unique_for_overwrite<char[]>(N);
    } else {
      buf_ = std::move(free_.back());
      free_.pop_back();
    }
  }
  ~PooledBuffer() {
    if (free_.size() < kMaxPooled) free_.push_back(std::move(buf_));
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::span<char> span() { return {buf_.get(), N}; }

 private:
  static constexpr size_t kMaxPooled = 64;
  static thread_local std::vector<std::unique_ptr<char[]>> free_;
  std::unique_ptr<char[]> buf_;
};

template <size_t N>
thread_local std::vector<std::unique_ptr<char[]>> PooledBuffer<N>::free_;

}  // namespace quarrow
