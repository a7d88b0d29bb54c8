// Serving a 1 KiB HIT (record lookup, header replay, body read into the response) while the store
// holds 1,000 or 1,000,000 objects: the cost per request must not grow with the store.
//
//   build/bench/bench_cache_hit_bench
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cache/cache.h"
#include "cache/key.h"
#include "cache/streaming_writer.h"
#include "discard_writer.h"

namespace {

using namespace quarrow;
using namespace quarrow::cache;

std::string hitKey(size_t i) { return "bench.example.com/static/obj/" + std::to_string(i) + ".js"; }

bool edgeOwned(std::string_view) { return false; }
void edgeFields(net::http::Headers& out, std::string_view edge_cache) {
  out.Set("Edge-Cache", edge_cache);
}

// `n` objects in the indexes (the way import leaves them, no files), of which 1,000 spread over
// the key space are real 1 KiB objects on disk: traffic concentrates on a small part of a cache.
struct Store {
  std::string dir;
  std::unique_ptr<Cache> cache;
  std::vector<std::string> hot;
  explicit Store(size_t n) {
    std::string path = std::filesystem::temp_directory_path() / "quarrow-hit-bench-XXXXXX";
    dir = std::string(::mkdtemp(path.data())) + "/";
    cache = std::make_unique<Cache>(dir);
    std::vector<std::pair<std::string, std::string>> forward, backward;
    for (size_t i = 0; i < n; ++i) {
      std::string key = hitKey(i);
      std::string hash = hashKey(key);
      backward.emplace_back(hash, key);
      forward.emplace_back(std::move(key), std::move(hash));
    }
    cache->keyToHash().BulkSet(std::move(forward));
    cache->hashToKey().BulkSet(std::move(backward));
    CacheItem it;
    it.Body.assign(1024, 'b');
    it.Header = {{"Content-Type", {"application/javascript"}}, {"Etag", {"\"x\""}}};
    it.StatusCode = 200;
    it.ExpiresAt = Clock::now() + std::chrono::hours(1);
    for (size_t i = 0; i < 1000; ++i) {
      hot.push_back(hitKey(i * (n / 1000)));
      cache->Set(hot.back(), it);
    }
  }
  ~Store() { std::filesystem::remove_all(dir); }
};

void BM_ServeHit(benchmark::State& state) {
  Store store(static_cast<size_t>(state.range(0)));
  const ReplayPolicy policy{&edgeOwned, &edgeFields};
  bench::DiscardWriter w;
  asio::io_context ctx;
  std::mt19937 rng(1);
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& key = store.hot[rng() % store.hot.size()];
    w.reset();
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          auto meta = store.cache->GetMeta(key);
          if (meta) co_await StreamTo(*store.cache, key, w, "HIT", policy);
        },
        asio::detached);
    ctx.run();
    ctx.restart();
    bytes += w.BytesWritten();
  }
  if (bytes != state.iterations() * 1024) state.SkipWithError("a hit was not served whole");
}
BENCHMARK(BM_ServeHit)->Arg(1000)->Arg(1000000)->Unit(benchmark::kNanosecond);

}  // namespace
