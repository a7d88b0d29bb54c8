// The access log's buffer between request threads and the file: a fixed ring of records that
// writers never wait on. When writers outrun the reader, the oldest unread records are overwritten
// and the reader learns how many it lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quarrow::logger::detail {

class RecordRing {
 public:
  explicit RecordRing(size_t capacity);

  // Any thread. Copies the record into its slot; the slot's lock is held only for that copy.
  void Push(std::string_view record);

  // One reader at a time. Appends every record published since the last call, oldest first, to
  // `out` and returns how many records were overwritten before they could be read.
  uint64_t Drain(std::string& out);

 private:
  struct Slot {
    std::mutex mu;
    uint64_t seq = 0;  // 1 + the sequence number of the record held; 0 when never written
    std::string data;
  };
  const size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<uint64_t> next_{0};  // sequence number of the next record pushed
  uint64_t read_ = 0;              // sequence number of the next record to read
};

}  // namespace quarrow::logger::detail
