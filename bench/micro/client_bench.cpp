// Requests per second through the upstream client to local origins with keep-alive: nginx for
// HTTP/1.1 over plain TCP, nghttpd for HTTP/2 over TLS. Sequential (one request in flight) and
// with 32 requests in flight.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/client/tcp_transport.h"
#include "support/origins.h"

namespace {

using namespace quarrow;
using namespace quarrow::net::client;

// Tries to connect up to 100 times with a fresh socket and a 50 ms sleep between tries, so an
// origin gets about five seconds to start listening; false if it never accepts.
bool waitForPort(uint16_t port) {
  asio::io_context io;
  for (int i = 0; i < 100; ++i) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    usleep(50 * 1000);
  }
  return false;
}

// An origin process on a known port, stopped by PID when the benchmark ends.
class Origin {
 public:
  // Members are built in declaration order: `child_` launches the process before `ready_` polls
  // its port, so `ready_` must stay declared after `child_`.
  Origin(std::vector<std::string> argv, uint16_t port)
      : child_(std::move(argv), /*read_first_line=*/false),
        port_(port),
        ready_(waitForPort(port)) {}
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  testing::ChildProcess child_;
  uint16_t port_;
  bool ready_;
};

// `dir` binds to `tmp.path()` and is valid only because `tmp` is declared, and so constructed,
// before it.
struct Fixture {
  testing::TempDir tmp;
  const std::string& dir = tmp.path();
  std::unique_ptr<Origin> h1, h2;
  Fixture() {
    uint16_t p1 = testing::FreePort();
    // `daemon off` and `master_process off` keep nginx in the foreground as one process; the very
    // high `keepalive_requests` keeps the origin from closing a kept-alive connection mid-run;
    // every path answers 200 with the five-byte body "hello".
    std::ofstream(dir + "/nginx.conf")
        << "daemon off; master_process off; pid " << dir << "/nginx.pid; error_log " << dir
        << "/error.log; events {} http { access_log off; keepalive_requests 100000000; "
           "client_body_temp_path "
        << dir << "; server { listen 127.0.0.1:" << p1
        << "; location / { return 200 \"hello\"; } } }\n";
    h1 = std::make_unique<Origin>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"}, p1);
    // nghttpd serves files from `dir` (`-d`) with the key and certificate given as paths in `dir`,
    // so `/hello` answers with the file written next.
    testing::MakeSelfSigned(dir, "origin.test");
    std::ofstream(dir + "/hello") << "hello";
    uint16_t p2 = testing::FreePort();
    h2 = std::make_unique<Origin>(
        std::vector<std::string>{"/usr/sbin/nghttpd", "-d", dir, "--address=127.0.0.1",
                                 std::to_string(p2), dir + "/key.pem", dir + "/cert.pem"},
        p2);
  }
  // Destroys the HTTP/1.1 origin, then the HTTP/2 one, before `tmp`, the first member, is
  // destroyed last.
  ~Fixture() {
    h1.reset();
    h2.reset();
  }
};

// Built on first use and shared by every benchmark in the binary, so both origins start once.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs `inflight` request loops until `total` requests were answered; false on any failure.
bool runRequests(asio::io_context& io, Transport& t, const std::string& url, int64_t total,
                 int inflight) {
  // Shared by all loops; every loop runs on the one `io_context` driven by this thread, so plain
  // counters suffice. `started` is counted before the round trip so the loops together never start
  // more than `total` requests.
  int64_t started = 0, finished = 0;
  bool ok = true;
  for (int i = 0; i < inflight; ++i) {
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          // Each loop has its own buffer, since several loops read bodies at once.
          char buf[4096];
          while (ok && started < total) {
            ++started;
            ClientRequest req;
            req.url = url;
            auto resp = co_await t.RoundTrip(req);
            if (!resp) {
              ok = false;
              break;
            }
            for (;;) {
              auto n = co_await (*resp)->body->Read(buf);
              // A read error marks the run failed; a zero-byte read ends the body.
              if (!n) ok = false;
              if (!n || *n == 0) break;
            }
            ++finished;
          }
        },
        asio::detached);
  }
  // Needed because the previous call's `run_one` loop may have left the context stopped.
  io.restart();
  while (ok && finished < total) {
    // `run_one` returns 0 once no loop has work left, which ends the wait even if fewer than
    // `total` finished.
    if (io.run_one() == 0) break;
  }
  return ok && finished == total;
}

void bench(benchmark::State& state, bool h2) {
  auto& f = fixture();
  Origin* origin = h2 ? f.h2.get() : f.h1.get();
  if (!origin->ready()) {
    state.SkipWithError("origin did not start");
    return;
  }
  TransportOptions o;
  // The HTTP/2 origin uses a self-signed certificate, hence insecure TLS.
  o.tls = h2 ? TlsMode::kInsecure : TlsMode::kPlain;
  auto t = TcpTransport::New(o);
  std::string url = std::string(h2 ? "https" : "http") +
                    "://127.0.0.1:" + std::to_string(origin->port()) + "/hello";
  asio::io_context io;
  const int inflight = static_cast<int>(state.range(0));
  // `inflight` requests spread over `inflight` loops, one request each, before timing starts.
  if (!runRequests(io, **t, url, inflight, inflight)) {  // warm the pool
    state.SkipWithError("request failed");
    return;
  }
  // One iteration answers 200 requests, so `items_per_second` counts requests: 10 iterations
  // report 2,000 items.
  constexpr int64_t kBatch = 200;
  for (auto _ : state) {
    if (!runRequests(io, **t, url, kBatch, inflight)) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Http1KeepAlive(benchmark::State& state) { bench(state, false); }
void BM_Http2Tls(benchmark::State& state) { bench(state, true); }

// Wall time is used because the work is spent waiting on the network and the origin process, not
// on this thread's CPU.
BENCHMARK(BM_Http1KeepAlive)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Http2Tls)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
