// What counting costs a request: the seven sharded tables touched once each, as a proxied request
// touches them (request and country, cache outcome, verification, response code, upstream attempt,
// bandwidth), from one thread and from as many threads as workers. A scrape-side flush runs in the
// background of the "with scrapes" variant, as a Prometheus server scraping every second would,
// only much more often.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "metrics/metrics.h"
#include "net/server/workers.h"

namespace {

namespace m = quarrow::metrics;

constexpr int kZones = 16;

const std::vector<std::string>& zones() {
  static const auto z = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kZones; ++i) out.push_back("zone" + std::to_string(i) + ".example");
    return out;
  }();
  return z;
}

void countOneRequest(const std::string& zone, int i) {
  m::IncRequest(zone, "DE");                             // RequestCounters + CountryCounters
  m::IncCacheMiss(zone);                                 // CacheCounters
  m::IncVerificationChallenge(zone);                     // VerificationCounters
  m::IncHTTPCode(zone, i % 8 == 0 ? 404 : 200);          // HTTPCodeCounters
  m::IncUpstreamRequest(zone, "https://10.0.0.1:8443");  // UpstreamCounters
  m::IncBandwidth(zone, "DE", 4096);                     // BandwidthCounters
}

void countRequests(benchmark::State& state) {
  const auto& z = zones();
  int i = state.thread_index();
  for (auto _ : state) {
    countOneRequest(z[i % kZones], i);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SevenCountersPerRequest(benchmark::State& state) { countRequests(state); }

// The same with a thread flushing into the registry every millisecond.
void BM_SevenCountersPerRequestWithScrapes(benchmark::State& state) {
  static std::atomic<bool> running{false};
  static std::thread scraper;
  if (state.thread_index() == 0) {
    running = true;
    scraper = std::thread([] {
      while (running.load()) {
        m::FlushToPrometheus();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  countRequests(state);
  if (state.thread_index() == 0) {
    running = false;
    scraper.join();
  }
}

// The one registry series on the request path: an upstream response time observation.
void BM_ObserveUpstreamResponseTime(benchmark::State& state) {
  const auto& z = zones();
  int i = state.thread_index();
  for (auto _ : state) {
    m::ObserveUpstreamResponseTime(z[i % kZones], "https://10.0.0.1:8443", 0.012);
    ++i;
  }
}

const int kWorkers = static_cast<int>(quarrow::net::server::Workers::AffinityCpuCount());

BENCHMARK(BM_SevenCountersPerRequest)->Threads(1)->Threads(kWorkers)->UseRealTime();
BENCHMARK(BM_SevenCountersPerRequestWithScrapes)->Threads(1)->Threads(kWorkers)->UseRealTime();
BENCHMARK(BM_ObserveUpstreamResponseTime)->Threads(1)->Threads(kWorkers)->UseRealTime();

}  // namespace
