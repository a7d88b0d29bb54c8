#include "cache/eviction_queue.h"

#include <algorithm>

namespace quarrow::cache {
namespace {

// std heap functions build a max-heap; ordering by "later is smaller" puts the oldest on top.
bool later(const evictionItem& a, const evictionItem& b) { return a.accessTime > b.accessTime; }

}  // namespace

void evictionQueue::Push(std::string hash, int64_t access_time) {
  heap_.push_back(evictionItem{std::move(hash), access_time});
  std::push_heap(heap_.begin(), heap_.end(), later);
}

void evictionQueue::PushAll(std::vector<evictionItem> items) {
  heap_.insert(heap_.end(), std::make_move_iterator(items.begin()),
               std::make_move_iterator(items.end()));
  std::make_heap(heap_.begin(), heap_.end(), later);
}

std::optional<evictionItem> evictionQueue::Pop() {
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), later);
  evictionItem item = std::move(heap_.back());
  heap_.pop_back();
  return item;
}

}  // namespace quarrow::cache
