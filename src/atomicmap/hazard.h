// Per-thread hazard slots: how a reader keeps a snapshot alive without touching a shared counter.
//
// A reader announces the pointer it is about to read in a slot that only its own thread writes; a
// writer that retired a snapshot frees it only once no slot announces it. A read therefore costs a
// store to a thread-local cache line instead of a reference-count bump on a line every worker
// fights over, and it never waits for a writer.
#pragma once

#include <atomic>
#include <cstddef>

namespace quarrow::atomicmap::detail {

// Nested reads (a lookup inside a visitor of another lookup) each take their own slot.
inline constexpr std::size_t kSlotsPerThread = 4;

struct alignas(64) HazardRecord {
  std::atomic<const void*> slots[kSlotsPerThread] = {};
  std::atomic<bool> in_use{false};
  HazardRecord* next = nullptr;  // set once before the record is published, never changed
  std::size_t depth = 0;         // slots taken by the owning thread; only that thread reads it
};

// The calling thread's record, acquired on first use and handed back when the thread ends.
HazardRecord& ThreadRecord();

// The head of the list of every record ever created; records are reused, never freed.
HazardRecord* FirstRecord();

// True when some thread's slot currently announces `p`.
bool IsProtected(const void* p);

// Holds one slot of the calling thread for a read. `ok()` is false when the thread's slots are
// all taken by enclosing reads; the caller then takes a counted reference instead.
class SlotGuard {
 public:
  SlotGuard() : record_(ThreadRecord()) {
    if (record_.depth < kSlotsPerThread) slot_ = &record_.slots[record_.depth++];
  }
  ~SlotGuard() {
    if (slot_ == nullptr) return;
    slot_->store(nullptr, std::memory_order_release);
    --record_.depth;
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

  bool ok() const { return slot_ != nullptr; }

  // Loads `source` and announces it, retrying while a writer replaces it between the two steps.
  // After this returns, the pointer stays valid until the guard ends.
  template <class T>
  T* Protect(const std::atomic<T*>& source) {
    T* p = source.load(std::memory_order_acquire);
    for (;;) {
      slot_->store(p, std::memory_order_seq_cst);
      T* again = source.load(std::memory_order_seq_cst);
      if (again == p) return p;
      p = again;
    }
  }

 private:
  HazardRecord& record_;
  std::atomic<const void*>* slot_ = nullptr;
};

}  // namespace quarrow::atomicmap::detail
