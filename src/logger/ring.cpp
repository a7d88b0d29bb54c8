#include "logger/ring.h"

namespace quarrow::logger::detail {

RecordRing::RecordRing(size_t capacity)
    : capacity_(capacity), slots_(std::make_unique<Slot[]>(capacity)) {}

void RecordRing::Push(std::string_view record) {
  uint64_t seq = next_.fetch_add(1, std::memory_order_acq_rel);
  Slot& slot = slots_[seq % capacity_];
  std::lock_guard lock(slot.mu);
  // A writer that lost the race to a newer lap finds its slot already reused: its record counts
  // as overwritten.
  if (slot.seq < seq + 1) {
    slot.data.assign(record);
    slot.seq = seq + 1;
  }
}

uint64_t RecordRing::Drain(std::string& out) {
  uint64_t end = next_.load(std::memory_order_acquire);
  uint64_t dropped = 0;
  if (end - read_ > capacity_) {
    dropped += end - capacity_ - read_;
    read_ = end - capacity_;
  }
  while (read_ < end) {
    Slot& slot = slots_[read_ % capacity_];
    std::lock_guard lock(slot.mu);
    if (slot.seq == read_ + 1) {
      out.append(slot.data);
      ++read_;
    } else if (slot.seq > read_ + 1) {
      // Overwritten by a later lap: everything older than that lap's oldest record is gone.
      uint64_t lap_seq = slot.seq - 1;
      uint64_t resume = lap_seq + 1 > capacity_ ? lap_seq + 1 - capacity_ : 0;
      if (resume < read_ + 1) resume = read_ + 1;
      dropped += resume - read_;
      read_ = resume;
    } else {
      break;  // claimed but not yet written: picked up on the next call
    }
  }
  return dropped;
}

}  // namespace quarrow::logger::detail
