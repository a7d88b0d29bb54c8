// The cache store at two sizes: its per-operation cost must not grow with the number of objects
// (1,000 against 1,000,000), start-up import must stay well inside a minute for a million records,
// and a worker that hands its file writes to the I/O pool must not stall.
//
//   QUARROW_BENCH_DIR=/dev/shm build/bench/bench_cache_bench
//     --benchmark_filter='Store|Register|Lookup|GetMeta|Record'   (writes 1,000,000 records)
//   QUARROW_BENCH_DIR=/dev/shm build/bench/bench_cache_bench --benchmark_filter=Import
//     (writes 2,000,000 small files)
//   build/bench/bench_cache_bench --benchmark_filter=Stall
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "cache/cache.h"
#include "cache/files.h"
#include "cache/io_pool.h"
#include "cache/key.h"
#include "net/asio.h"

namespace {

using namespace quarrow;
using namespace quarrow::cache;

std::string benchKey(size_t i) { return "bench.example.com/static/obj/" + std::to_string(i) + ".js"; }

// QUARROW_BENCH_DIR picks the file system (default /tmp); a tmpfs such as /dev/shm spares a disk
// the two million files of the import run.
std::string tempDir() {
  const char* base = std::getenv("QUARROW_BENCH_DIR");
  std::string path = std::string(base && *base ? base : "/tmp") + "/quarrow-cache-bench-XXXXXX";
  return std::string(::mkdtemp(path.data())) + "/";
}

CacheItem benchItem(size_t size) {
  CacheItem it;
  it.Body.assign(size, 'b');
  it.Header = {{"Content-Type", {"application/javascript"}}, {"Etag", {"\"x\""}}};
  it.StatusCode = 200;
  it.ExpiresAt = Clock::now() + std::chrono::hours(1);
  it.ETag = "\"x\"";
  it.LastChecked = Clock::now();
  return it;
}

// A record as a fill writes it for a small static object.
CacheMeta benchRecord(std::string key) {
  CacheMeta meta;
  meta.Key = std::move(key);
  meta.Header = {{"Cache-Control", {"public, max-age=86400"}},
                 {"Content-Type", {"application/javascript"}},
                 {"Etag", {"\"5f3c-18c6a9e1f20\""}},
                 {"Last-Modified", {"Mon, 11 Dec 2023 08:15:02 GMT"}},
                 {"Vary", {"Accept-Encoding"}}};
  meta.StatusCode = 200;
  meta.ExpiresAt = meta.LastChecked = meta.CachedAt = Clock::now();
  meta.ExpiresAt += std::chrono::hours(24);
  meta.ETag = "\"5f3c-18c6a9e1f20\"";
  meta.ContentLength = 1024;
  meta.TTL = 86400;
  return meta;
}

// A cache whose indexes hold `n` synthetic objects, the way import leaves them; their records are
// written to disk on first need (no bodies).
struct Populated {
  std::string dir = tempDir();
  Cache cache{dir};
  size_t n;
  bool records = false;
  explicit Populated(size_t count) : n(count) {
    std::vector<std::pair<std::string, std::string>> forward, backward;
    std::vector<std::pair<std::string, AccessCell>> access;
    forward.reserve(n);
    backward.reserve(n);
    access.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      std::string key = benchKey(i);
      std::string hash = hashKey(key);
      backward.emplace_back(hash, key);
      access.emplace_back(hash, std::make_shared<std::atomic<int64_t>>(0));
      forward.emplace_back(std::move(key), std::move(hash));
    }
    cache.keyToHash().BulkSet(std::move(forward));
    cache.hashToKey().BulkSet(std::move(backward));
    cache.lastAccessMap().BulkSet(std::move(access));
  }
  bool writeRecords() {
    if (records) return true;
    for (size_t i = 0; i < n; ++i) {
      std::string key = benchKey(i);
      if (!files::writeFile(cache.metaPath(hashKey(key)), EncodeMeta(benchRecord(key)), 0644)) {
        return false;
      }
    }
    records = true;
    return true;
  }
  ~Populated() { std::filesystem::remove_all(dir); }
};

Populated& populated(size_t n) {
  static std::map<size_t, std::unique_ptr<Populated>> made;
  auto& p = made[n];
  if (!p) p = std::make_unique<Populated>(n);
  return *p;
}

// Keys drawn uniformly from all `n` objects, more of them than the MetaCache holds, so a lookup
// meets whatever a request for any object would.
std::vector<std::string> uniformKeys(size_t n) {
  std::mt19937_64 rng(7);
  std::vector<std::string> keys(1 << 18);
  for (auto& k : keys) k = benchKey(rng() % n);
  return keys;
}

// A whole store: body and record files plus every index, for keys not yet cached.
void BM_Store(benchmark::State& state) {
  Populated& p = populated(static_cast<size_t>(state.range(0)));
  CacheItem it = benchItem(1024);
  std::vector<std::string> stored;
  for (auto _ : state) {
    stored.push_back("new.example.com/" + std::to_string(stored.size()));
    benchmark::DoNotOptimize(p.cache.Set(stored.back(), it));
  }
  p.cache.PurgeURLs(stored);  // after the timed loop
}
BENCHMARK(BM_Store)->Arg(1000)->Arg(1000000)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// The index part of a store alone: key tables, last-access cell, eviction queue.
void BM_Register(benchmark::State& state) {
  Populated& p = populated(static_cast<size_t>(state.range(0)));
  Time now = Clock::now();
  size_t i = 0;
  for (auto _ : state) {
    std::string key = "reg.example.com/" + std::to_string(i++);
    p.cache.registerObject(key, hashKey(key), now);
  }
}
BENCHMARK(BM_Register)->Arg(1000)->Arg(1000000)->Iterations(200000)->Unit(benchmark::kNanosecond);

// A hit: key hash, MetaCache probe, access-time store. Keys drawn from a hot set of 1,000 among
// the `n` objects, as request traffic concentrates on a small part of a large cache.
void BM_LookupHit(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Populated& p = populated(n);
  std::vector<std::string> hot;
  for (size_t i = 0; i < 1000; ++i) {
    std::string key = benchKey(i * (n / 1000));
    auto meta = std::make_shared<CacheMeta>();
    meta->Key = key;
    p.cache.metaCache().Set(hashKey(key), meta);
    hot.push_back(std::move(key));
  }
  std::mt19937 rng(1);
  size_t found = 0;
  for (auto _ : state) found += p.cache.GetMeta(hot[rng() % hot.size()]) != nullptr;
  if (static_cast<int64_t>(found) != state.iterations()) state.SkipWithError("lookup missed");
}
BENCHMARK(BM_LookupHit)->Arg(1000)->Arg(1000000)->Unit(benchmark::kNanosecond);

// GetMeta over the whole set: at 1,000 objects every record stays in the MetaCache; at 1,000,000
// most lookups read and decode the record's file (the MetaCache holds 64,032 records at most).
void BM_GetMetaUniform(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Populated& p = populated(n);
  if (!p.writeRecords()) return state.SkipWithError("cannot write records");
  std::vector<std::string> keys = uniformKeys(n);
  size_t i = 0, found = 0;
  for (auto _ : state) found += p.cache.GetMeta(keys[i++ & (keys.size() - 1)]) != nullptr;
  if (static_cast<int64_t>(found) != state.iterations()) state.SkipWithError("lookup missed");
  state.counters["metacache_records"] = static_cast<double>(p.cache.metaCache().Len());
}
BENCHMARK(BM_GetMetaUniform)->Arg(1000)->Arg(1000000)->Unit(benchmark::kNanosecond);

// The two parts of a MetaCache miss: reading a record's file (uniformly over the `n` records) and
// decoding it.
void BM_ReadRecordFile(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Populated& p = populated(n);
  if (!p.writeRecords()) return state.SkipWithError("cannot write records");
  std::vector<std::string> paths;
  for (const auto& key : uniformKeys(n)) paths.push_back(p.cache.metaPath(hashKey(key)));
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    auto text = files::readFile(paths[i++ & (paths.size() - 1)]);
    bytes += text ? text->size() : 0;
  }
  if (bytes == 0) state.SkipWithError("no record read");
}
BENCHMARK(BM_ReadRecordFile)->Arg(1000)->Arg(1000000)->Unit(benchmark::kNanosecond);

void BM_DecodeRecord(benchmark::State& state) {
  std::string text = EncodeMeta(benchRecord(benchKey(12345)));
  for (auto _ : state) {
    auto meta = DecodeMeta(text);
    if (!meta) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(BM_DecodeRecord)->Unit(benchmark::kNanosecond);

// The key index itself, probed uniformly over all `n` keys (the path of a MetaCache miss).
void BM_KeyIndexLookup(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Populated& p = populated(n);
  std::vector<std::string> keys = uniformKeys(n);
  size_t i = 0, found = 0;
  for (auto _ : state) found += p.cache.keyToHash().Has(keys[i++ & (keys.size() - 1)]);
  if (static_cast<int64_t>(found) != state.iterations()) state.SkipWithError("lookup missed");
}
BENCHMARK(BM_KeyIndexLookup)->Arg(1000)->Arg(1000000)->Unit(benchmark::kNanosecond);

// The same hot-set probe against one plain hash table of `n` keys: what a table of that size costs
// on this machine's caches and TLB, whatever its structure.
void BM_PlainTableHotLookup(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::unordered_map<std::string, std::string> table;
  table.reserve(n);
  for (size_t i = 0; i < n; ++i) table.emplace(benchKey(i), hashKey(benchKey(i)));
  std::vector<std::string> hot;
  for (size_t i = 0; i < 1000; ++i) hot.push_back(benchKey(i * (n / 1000)));
  std::mt19937 rng(1);
  size_t found = 0;
  for (auto _ : state) found += table.count(hot[rng() % hot.size()]);
  if (static_cast<int64_t>(found) != state.iterations()) state.SkipWithError("lookup missed");
}
BENCHMARK(BM_PlainTableHotLookup)->Arg(1000)->Arg(1000000)->Unit(benchmark::kNanosecond);

// One plain hash table of `n` keys probed uniformly, as BM_KeyIndexLookup probes the key index: the
// floor that memory latency sets for a random probe into a table of that size on this machine.
void BM_PlainTableUniformLookup(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::unordered_map<std::string, std::string> table;
  table.reserve(n);
  for (size_t i = 0; i < n; ++i) table.emplace(benchKey(i), hashKey(benchKey(i)));
  std::vector<std::string> keys = uniformKeys(n);
  size_t i = 0, found = 0;
  for (auto _ : state) found += table.count(keys[i++ & (keys.size() - 1)]);
  if (static_cast<int64_t>(found) != state.iterations()) state.SkipWithError("lookup missed");
}
BENCHMARK(BM_PlainTableUniformLookup)->Arg(1000)->Arg(1000000)->Unit(benchmark::kNanosecond);

// Start-up import of `n` objects: records written with their keys, empty bodies (a record's
// import cost does not depend on its body's size).
void BM_Import(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::string dir = tempDir();
  {
    Cache writer(dir);
    CacheMeta meta;
    meta.Header = {{"Content-Type", {"application/javascript"}}, {"Cache-Control", {"max-age=600"}}};
    meta.StatusCode = 200;
    meta.ExpiresAt = meta.LastChecked = meta.CachedAt = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      meta.Key = benchKey(i);
      std::string hash = hashKey(meta.Key);
      int fd = ::open(writer.dataPath(hash).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::close(fd);
      std::string text = EncodeMeta(meta);
      fd = ::open(writer.metaPath(hash).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        state.SkipWithError("cannot write records");
      }
      ::close(fd);
    }
  }
  size_t imported = 0;
  for (auto _ : state) {
    Cache cache(dir);
    cache.importFromDisk();
    imported = cache.keyToHash().Len();
  }
  state.counters["imported"] = static_cast<double>(imported);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Import)->Arg(1000)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

// How long one worker's event loop goes unserved while it stores 64 objects of 1 MiB: the stores
// run on the worker itself (arg 0) or are handed to the I/O pool (arg 1). A 1 ms ticker on the
// worker measures its longest lateness.
void BM_WorkerStall(benchmark::State& state) {
  bool pooled = state.range(0) == 1;
  Populated& p = populated(1000);
  CacheItem it = benchItem(1 << 20);
  double worst_us = 0;
  for (auto _ : state) {
    asio::io_context worker;
    std::atomic<bool> done{false};
    auto max_late = std::make_shared<std::chrono::nanoseconds>(0);
    asio::co_spawn(worker, [&]() -> awaitable<void> {
      asio::steady_timer timer(worker);
      auto due = std::chrono::steady_clock::now();
      while (!done) {
        due += std::chrono::milliseconds(1);
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        auto late = std::chrono::steady_clock::now() - due;
        if (late > *max_late) *max_late = late;
        if (late > std::chrono::milliseconds(1)) due = std::chrono::steady_clock::now();
      }
    }, asio::detached);
    asio::co_spawn(worker, [&]() -> awaitable<void> {
      for (int i = 0; i < 64; ++i) {
        std::string key = "stall.example.com/" + std::to_string(i);
        if (pooled) {
          bool stored = co_await RunIo([&] { return p.cache.Set(key, it); });
          benchmark::DoNotOptimize(stored);
        } else {
          benchmark::DoNotOptimize(p.cache.Set(key, it));
          co_await asio::post(worker, asio::use_awaitable);
        }
      }
      done = true;
    }, asio::detached);
    worker.run();
    worst_us = std::max(worst_us, std::chrono::duration<double, std::micro>(*max_late).count());
  }
  state.counters["worst_loop_stall_us"] = worst_us;
  std::vector<std::string> keys;
  for (int i = 0; i < 64; ++i) keys.push_back("stall.example.com/" + std::to_string(i));
  p.cache.PurgeURLs(keys);
}
BENCHMARK(BM_WorkerStall)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
