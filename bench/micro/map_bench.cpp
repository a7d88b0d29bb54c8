// Lookup cost of the copy-on-write map under contention, against the obvious alternative: a
// std::atomic<std::shared_ptr> snapshot (libstdc++ guards it with a lock bit and bumps a shared
// reference count on every load, so every reader writes to the same cache line).
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "atomicmap/map.h"

namespace {

using quarrow::atomicmap::Map;
using quarrow::atomicmap::TextHash;
using Table = std::unordered_map<std::string, std::shared_ptr<int>, TextHash, std::equal_to<>>;

// Number of keys in the shared table; every reader index wraps with % kKeys, so it never runs past
// the end.
constexpr int kKeys = 1000;

std::vector<std::string> makeKeys() {
  std::vector<std::string> keys;
  // Keys run from "host0.example.com" to "host999.example.com".
  for (int i = 0; i < kKeys; ++i) keys.push_back("host" + std::to_string(i) + ".example.com");
  return keys;
}

const std::vector<std::string>& keys() {
  // A function-local static is built once, on first call, even when several threads race to it.
  // Because `g_map` and `g_atomic` reach it through this call during static initialisation, the
  // keys exist before either table is filled.
  static const auto k = makeKeys();
  return k;
}

Table makeTable() {
  Table t;
  for (const auto& k : keys()) t.emplace(k, std::make_shared<int>(1));
  return t;
}

struct AtomicSharedPtrMap {
  // The table is built once and published as const, so readers share one snapshot until `Rewrite`
  // swaps in another.
  std::atomic<std::shared_ptr<const Table>> head{std::make_shared<const Table>(makeTable())};
  bool Contains(std::string_view key) const {
    // The loaded pointer holds its own reference until `s` goes out of scope, so a concurrent
    // `Rewrite` cannot free the snapshot while `find` runs.
    auto s = head.load(std::memory_order_acquire);
    return s->find(key) != s->end();
  }
  void Rewrite() {
    // Each rewrite copies all 1000 entries into a fresh table, then publishes it, as the
    // copy-on-write map must also do.
    auto next = std::make_shared<Table>(*head.load());
    head.store(std::move(next), std::memory_order_release);
  }
};

Map<std::shared_ptr<int>> g_map(makeTable());
AtomicSharedPtrMap g_atomic;

// A background writer republishing the table while the readers run (0 = no writer).
class Writer {
 public:
  template <class F>
  Writer(bool on, F rewrite) {
    // With `on` false no thread starts, and the destructor's `joinable()` check skips the join.
    if (on)
      thread_ = std::thread([this, rewrite] {
        // A relaxed load is enough here: the join in the destructor is what orders the thread's
        // end against the benchmark.
        while (!stop_.load(std::memory_order_relaxed)) {
          rewrite();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
  }
  ~Writer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_MapVisit(benchmark::State& state) {
  std::unique_ptr<Writer> writer;
  if (state.thread_index() == 0) {
    writer = std::make_unique<Writer>(state.range(0) != 0, [] { g_map.Set(keys()[0], nullptr); });
  }
  // Each thread starts at its own offset, so threads do not read the same key in step; thread 3
  // starts at key 291.
  size_t i = state.thread_index() * 97;
  for (auto _ : state) {
    bool found = g_map.Visit(keys()[i++ % kKeys], [](const auto&) {});
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MapGetSharedPtr(benchmark::State& state) {
  std::unique_ptr<Writer> writer;
  if (state.thread_index() == 0) {
    writer = std::make_unique<Writer>(state.range(0) != 0, [] { g_map.Set(keys()[0], nullptr); });
  }
  size_t i = state.thread_index() * 97;
  for (auto _ : state) {
    auto v = g_map.Get(keys()[i++ % kKeys]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AtomicSharedPtr(benchmark::State& state) {
  std::unique_ptr<Writer> writer;
  if (state.thread_index() == 0) {
    writer = std::make_unique<Writer>(state.range(0) != 0, [] { g_atomic.Rewrite(); });
  }
  size_t i = state.thread_index() * 97;
  for (auto _ : state) {
    bool found = g_atomic.Contains(keys()[i++ % kKeys]);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}

// Arg 0 runs without a writer and Arg 1 with one. ThreadRange(1, 4) runs 1, 2 and 4 readers, and
// real time is reported so that the threads' CPU times are not summed.
BENCHMARK(BM_MapVisit)->ArgName("writer")->Arg(0)->Arg(1)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK(BM_MapGetSharedPtr)->ArgName("writer")->Arg(0)->Arg(1)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK(BM_AtomicSharedPtr)->ArgName("writer")->Arg(0)->Arg(1)->ThreadRange(1, 4)->UseRealTime();

}  // namespace
