/*
 * Keeps a grow-only, lock-free list of hazard records. A thread's first ThreadRecord call either
 * claims a free record or pushes a new one at the head. When the thread exits, its slots are
 * cleared and its record is marked free for reuse. IsProtected walks every record ever created, in
 * use or not.
 */
#include "atomicmap/hazard.h"

namespace quarrow::atomicmap::detail {
namespace {

std::atomic<HazardRecord*> g_head{nullptr};

HazardRecord* acquireRecord() {
  for (HazardRecord* r = g_head.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->in_use.load(std::memory_order_relaxed) &&
        r->in_use.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      return r;
    }
  }
  auto* r = new HazardRecord();  // lives for the process: other threads may still scan it
  r->in_use.store(true, std::memory_order_relaxed);
  HazardRecord* head = g_head.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads head, so next is set again on every retry and matches the head
    // that the successful exchange replaced.
    r->next = head;
  } while (
      !g_head.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
  return r;
}

struct ThreadOwner {
  HazardRecord* record = acquireRecord();
  ~ThreadOwner() {
    for (auto& slot : record->slots) slot.store(nullptr, std::memory_order_release);
    record->depth = 0;
    record->in_use.store(false, std::memory_order_release);
  }
};

}  // namespace

HazardRecord& ThreadRecord() {
  thread_local ThreadOwner owner;
  return *owner.record;
}

HazardRecord* FirstRecord() { return g_head.load(std::memory_order_acquire); }

bool IsProtected(const void* p) {
  for (HazardRecord* r = FirstRecord(); r != nullptr; r = r->next) {
    for (const auto& slot : r->slots) {
      if (slot.load(std::memory_order_seq_cst) == p) return true;
    }
  }
  return false;
}

}  // namespace quarrow::atomicmap::detail
