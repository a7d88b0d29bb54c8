// The two per-request costs of the limiters: one `check` of the request limiter over a large key
// population (each key is its own client), and one 32 KiB chunk through an unthrottled bucket.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "discard_writer.h"
#include "ratelimit/bandwidth.h"
#include "ratelimit/ratelimit.h"

namespace {

using namespace quarrow;

constexpr size_t kKeys = 1'000'000;

const std::vector<std::string>& keys() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> out;
    out.reserve(kKeys);
    for (size_t i = 0; i < kKeys; ++i) {
      out.push_back("zone.example:" + std::to_string(10 + i / 65536) + "." +
                    std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1:rule0");
    }
    return out;
  }();
  return k;
}

ratelimit::Limiter& limiter() {
  static ratelimit::Limiter* l = [] {
    auto* created = new ratelimit::Limiter();
    for (const auto& k : keys()) created->check(k, 1'000'000);  // every key holds a window
    return created;
  }();
  return *l;
}

// Items per second is checks per second; with 2 threads, per core is half the sum.
void BM_CheckOneMillionKeys(benchmark::State& state) {
  ratelimit::Limiter& l = limiter();
  const auto& k = keys();
  // Threads walk the keys from different places, with a stride that defeats the prefetcher.
  size_t i = static_cast<size_t>(state.thread_index()) * (kKeys / 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(l.check(k[i], 1'000'000'000));
    i = (i + 7919) % kKeys;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckOneMillionKeys)->Threads(1)->Threads(2)->UseRealTime();

using bench::DiscardWriter;

// A limit so high the bucket never runs dry: what pacing adds per chunk when it does not bite
// (table lookup, bucket lock, refill arithmetic, the chunk's write).
void BM_UnthrottledChunk(benchmark::State& state) {
  constexpr int kChunksPerWrite = 64;
  ratelimit::BandwidthLimiter bandwidth;
  DiscardWriter sink;
  ratelimit::limitedWriter writer(sink, "bw:zone.example:203.0.113.7", int64_t{1} << 50,
                                  &bandwidth);
  const std::string body(ratelimit::kBandwidthChunkBytes * kChunksPerWrite, 'x');
  asio::io_context ctx;
  for (auto _ : state) {
    asio::co_spawn(
        ctx, [&]() -> awaitable<void> { co_await writer.Write(body); }, asio::detached);
    ctx.run();
    ctx.restart();
  }
  state.SetItemsProcessed(state.iterations() * kChunksPerWrite);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_UnthrottledChunk);

}  // namespace
