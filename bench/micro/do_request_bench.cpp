// Requests per second and MB/s through doRequest to local origins over HTTP/3 (the test HTTP/3
// server) and over HTTP/2 (the test HTTPS server), side by side: one request at a time, and 16
// at once on the same worker. Origins run as child processes on loopback.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "net/client/client.h"
#include "support/origins.h"
#include "upstream/do_request.h"
#include "upstream/protocol_cache.h"

using namespace quarrow;

namespace {

// Both origins and the upstream clients, set up once for every benchmark of the binary.
struct Origins {
  testing::ToolOrigin h3{testing::ToolOrigin::Kind::kH3};
  testing::ToolOrigin h2{testing::ToolOrigin::Kind::kHttps};
  Origins() { (void)upstream::InitUpstreamClients(); }
};

Origins& origins() {
  static Origins o;
  return o;
}

// Runs `concurrency` request loops until the benchmark stops; counts requests and body bytes.
void runLoop(benchmark::State& state, bool over_h3, int concurrency) {
  Origins& o = origins();
  const int64_t size = state.range(0);
  const uint16_t port = over_h3 ? o.h3.port() : o.h2.port();
  if (port == 0) {
    state.SkipWithError("origin did not start");
    return;
  }
  // The same route on both origins, served alike (one prepared block, 16 KiB writes).
  const std::string url =
      "https://127.0.0.1:" + std::to_string(port) + "/bytes/" + std::to_string(size);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  asio::io_context io;
  int64_t requests = 0, bytes = 0, failures = 0;
  std::vector<char> buf(1 << 16);
  auto one = [&]() -> awaitable<void> {
    // Keep the protocol memory on the protocol under test.
    upstream::setProtocol(host, over_h3 ? upstream::ProtocolHTTP3 : upstream::ProtocolHTTP2);
    net::client::ClientRequest r;
    r.url = url;
    r.tls_server_name = "localhost";
    r.headers.Set("Accept-Encoding", "identity");
    auto res = co_await upstream::doRequest(r, /*insecure=*/true, /*plain_http=*/false);
    if (!res) {
      ++failures;
      co_return;
    }
    for (;;) {
      auto n = co_await (*res)->body->Read(buf);
      if (!n || *n == 0) break;
      bytes += static_cast<int64_t>(*n);
    }
    ++requests;
  };
  for (auto _ : state) {
    int done = 0;
    for (int i = 0; i < concurrency; ++i) {
      asio::co_spawn(io, one, [&](std::exception_ptr) { ++done; });
    }
    io.restart();
    while (done < concurrency && io.run_one() > 0) {
    }
  }
  state.counters["req/s"] =
      benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["failures"] = static_cast<double>(failures);
}

void BM_DoRequest_HTTP3(benchmark::State& s) { runLoop(s, true, 1); }
void BM_DoRequest_HTTP2(benchmark::State& s) { runLoop(s, false, 1); }
void BM_DoRequest_HTTP3_16(benchmark::State& s) { runLoop(s, true, 16); }
void BM_DoRequest_HTTP2_16(benchmark::State& s) { runLoop(s, false, 16); }

BENCHMARK(BM_DoRequest_HTTP3)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_DoRequest_HTTP2)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_DoRequest_HTTP3_16)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_DoRequest_HTTP2_16)->Arg(1024)->Arg(1 << 20)->UseRealTime();

}  // namespace
