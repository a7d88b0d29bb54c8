// A table from text keys to values that any number of threads read without a lock, while writers
// publish whole new snapshots. Read-mostly tables on the request path (zones, certificates, cache
// key tables, protocol memory) are built on it.
//
// Reads: a load of the snapshot pointer (announced in a per-thread hazard slot and checked once
// more, see hazard.h) plus one hash lookup; no lock, no allocation, no shared counter touched. A
// reader never waits for a writer, except a read nested more than four deep on one thread, which
// takes a counted snapshot under the writers' lock instead. Writes copy the whole table, so they
// suit tables that change rarely; writers queue on a mutex of their own, which readers never see.
//
// A published snapshot is never changed. Values are stored as they are: a map of shared pointers
// shares the pointed-to objects between snapshots.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "atomicmap/hazard.h"

namespace quarrow::atomicmap {

// Lets lookups take a string_view without building a std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

template <class V>
class Map {
 public:
  using Table = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

  // An empty map: the first write creates its table.
  Map() = default;
  // A map whose first snapshot is a copy of `initial`.
  explicit Map(const Table& initial) { publishLocked(copyOf(initial)); }
  ~Map() { deleteSnapshots(); }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // `initial` may be null: the map then starts empty.
  static std::unique_ptr<Map> New(const Table* initial = nullptr) {
    return initial ? std::make_unique<Map>(*initial) : std::make_unique<Map>();
  }

  // The value under `key`, or nothing.
  std::optional<V> Get(std::string_view key) const {
    std::optional<V> out;
    Visit(key, [&](const V& v) { out.emplace(v); });
    return out;
  }

  // Calls `fn(value)` when `key` is present, while the snapshot is held; returns whether it was.
  // `fn` must not keep references into the value past its return.
  template <class F>
  bool Visit(std::string_view key, F&& fn) const {
    detail::SlotGuard guard;
    if (!guard.ok()) return visitCounted(key, fn);
    const Snapshot* s = guard.Protect(head_);
    if (s == nullptr) return false;
    auto it = s->table.find(key);
    if (it == s->table.end()) return false;
    fn(it->second);
    return true;
  }

  // Calls `fn(table)` with the current snapshot (null for a map never written) held for the
  // duration of the call, and returns its result: several lookups against one consistent state.
  // `fn` must not keep references into the table past its return.
  template <class F>
  decltype(auto) Read(F&& fn) const {
    detail::SlotGuard guard;
    if (!guard.ok()) {
      auto s = Load();
      return fn(s.get());
    }
    const Snapshot* s = guard.Protect(head_);
    return fn(s ? &s->table : static_cast<const Table*>(nullptr));
  }

  std::size_t Len() const {
    detail::SlotGuard guard;
    if (!guard.ok()) {
      auto s = Load();
      return s ? s->size() : 0;
    }
    const Snapshot* s = guard.Protect(head_);
    return s ? s->table.size() : 0;
  }

  // The current snapshot itself (null for a map never written). Read it; never change it.
  std::shared_ptr<const Table> Load() const {
    detail::SlotGuard guard;
    if (!guard.ok()) {
      std::lock_guard lock(write_mu_);
      return current_ ? std::shared_ptr<const Table>(current_, &current_->table) : nullptr;
    }
    const Snapshot* s = guard.Protect(head_);
    if (s == nullptr) return nullptr;
    // The protected snapshot is still owned by the map or its retired list, so its count is live.
    auto owner = s->shared_from_this();
    return std::shared_ptr<const Table>(owner, &owner->table);
  }

  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    if (auto s = Load()) {
      out.reserve(s->size());
      for (const auto& [k, v] : *s) out.push_back(k);
    }
    return out;
  }

  std::vector<V> Values() const {
    std::vector<V> out;
    if (auto s = Load()) {
      out.reserve(s->size());
      for (const auto& [k, v] : *s) out.push_back(v);
    }
    return out;
  }

  // Calls `fn(key, value)` for each entry of the snapshot current at the start; stops when `fn`
  // returns false. Writes during the walk are not seen by it.
  template <class F>
  void Range(F&& fn) const {
    auto s = Load();
    if (!s) return;
    for (const auto& [k, v] : *s) {
      if (!fn(k, v)) return;
    }
  }

  // The general write: `fn(table)` edits a private copy of the current table (which it may
  // replace wholesale) and the result is published.
  template <class F>
  void Update(F&& fn) {
    std::lock_guard lock(write_mu_);
    auto next = std::make_shared<Snapshot>();
    if (current_) {
      next->table.reserve(current_->table.size() + 1);
      next->table.insert(current_->table.begin(), current_->table.end());
    }
    fn(next->table);
    publishLocked(std::move(next));
  }

  void Set(std::string_view key, V value) {
    Update([&](Table& t) { t.insert_or_assign(std::string(key), std::move(value)); });
  }

  void Delete(std::string_view key) {
    Update([&](Table& t) {
      if (auto it = t.find(key); it != t.end()) t.erase(it);
    });
  }

  // Publishes a copy of `table` and returns the snapshot it replaced (null when there was none).
  std::shared_ptr<const Table> Swap(const Table& table) {
    auto next = copyOf(table);
    std::lock_guard lock(write_mu_);
    std::shared_ptr<const Table> old =
        current_ ? std::shared_ptr<const Table>(current_, &current_->table) : nullptr;
    publishLocked(std::move(next));
    return old;
  }

  // The same, taking the table itself: nobody else can change it afterwards.
  std::shared_ptr<const Table> Swap(Table&& table) {
    auto next = std::make_shared<Snapshot>();
    next->table = std::move(table);
    std::lock_guard lock(write_mu_);
    std::shared_ptr<const Table> old =
        current_ ? std::shared_ptr<const Table>(current_, &current_->table) : nullptr;
    publishLocked(std::move(next));
    return old;
  }

  // A new, independent map holding the current entries.
  std::unique_ptr<Map> Clone() const {
    auto s = Load();
    return New(s.get());
  }

 private:
  struct Snapshot : std::enable_shared_from_this<Snapshot> {
    Table table;
  };

  static std::shared_ptr<Snapshot> copyOf(const Table& source) {
    auto s = std::make_shared<Snapshot>();
    s->table.reserve(source.size());
    s->table.insert(source.begin(), source.end());
    return s;
  }

  template <class F>
  bool visitCounted(std::string_view key, F& fn) const {
    auto s = Load();
    if (!s) return false;
    auto it = s->find(key);
    if (it == s->end()) return false;
    fn(it->second);
    return true;
  }

  // Caller holds write_mu_ (or is the constructor).
  void publishLocked(std::shared_ptr<Snapshot> next) {
    head_.store(next.get(), std::memory_order_seq_cst);
    if (current_) retired_.push_back(std::move(current_));
    current_ = std::move(next);
    reclaimLocked();
  }

  // Drops retired snapshots that no reader announces any more.
  void reclaimLocked() {
    std::erase_if(retired_,
                  [](const std::shared_ptr<Snapshot>& s) { return !detail::IsProtected(s.get()); });
  }

  void deleteSnapshots() {
    head_.store(nullptr, std::memory_order_relaxed);
    retired_.clear();
    current_.reset();
  }

  std::atomic<Snapshot*> head_{nullptr};
  mutable std::mutex write_mu_;
  std::shared_ptr<Snapshot> current_;               // what head_ points at; guarded by write_mu_
  std::vector<std::shared_ptr<Snapshot>> retired_;  // replaced, maybe still read; write_mu_
};

}  // namespace quarrow::atomicmap
