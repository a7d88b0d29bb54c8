// Stored objects in the order eviction considers them: oldest access time first. One item per
// store, never de-duplicated; the caller guards it with the cache's evictionMu.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarrow::cache {

struct evictionItem {
  std::string hash;
  int64_t accessTime = 0;  // Unix seconds
};

class evictionQueue {
 public:
  void Push(std::string hash, int64_t access_time);
  // Adds many items at once (start-up import); cheaper than pushing them one by one.
  void PushAll(std::vector<evictionItem> items);
  // Removes and returns the oldest item; nothing when the queue is empty.
  std::optional<evictionItem> Pop();
  size_t Len() const { return heap_.size(); }

 private:
  std::vector<evictionItem> heap_;  // a binary min-heap on accessTime
};

}  // namespace quarrow::cache
