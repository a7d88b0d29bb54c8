// Requests per second and MB/s through doRequest to local origins over HTTP/3 (the test HTTP/3
// server) and over HTTP/2 (the test HTTPS server), side by side: one request at a time, and 16
// at once on the same worker. Origins run as child processes on loopback.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/client/client.h"
#include "upstream/do_request.h"
#include "upstream/protocol_cache.h"

using namespace quarrow;

namespace {

std::string binDir() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir(self, n > 0 ? static_cast<size_t>(n) : 0);
  return dir.substr(0, dir.rfind('/'));
}

// A child whose first output line is returned; stopped by PID at exit.
struct Child {
  pid_t pid = -1;
  std::string line;
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    FILE* f = fdopen(fds[0], "r");
    char buf[256];
    if (f && fgets(buf, sizeof buf, f)) line = buf;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st = 0;
      waitpid(pid, &st, 0);
    }
  }
};

uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

struct Origins {
  std::string dir = "/tmp/quarrow-dorequest-bench";
  std::optional<Child> h3, h2;
  uint16_t h3_port = 0, h2_port = 0;
  Origins() {
    std::system(("mkdir -p " + dir +
                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                 "-subj /CN=localhost -addext subjectAltName=DNS:localhost -days 2 -keyout " +
                 dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1")
                    .c_str());
    const std::string cert = "localhost=" + dir + "/cert.pem," + dir + "/key.pem";
    h3.emplace(std::vector<std::string>{binDir() + "/../tools/test_h3_server", "--cert", cert,
                                        "--port", "0", "--workers", "1"});
    if (h3->line.rfind("listening ", 0) == 0) h3_port = std::stoi(h3->line.substr(10));
    const uint16_t p = freePort();
    h2.emplace(std::vector<std::string>{binDir() + "/../tools/test_https_server", "--addr",
                                        "127.0.0.1:" + std::to_string(p), "--cert", cert,
                                        "--workers", "1"});
    if (h2->line.find("listening") != std::string::npos) h2_port = p;
    (void)upstream::InitUpstreamClients();
  }
};

Origins& origins() {
  static Origins o;
  return o;
}

// Runs `concurrency` request loops until the benchmark stops; counts requests and body bytes.
void runLoop(benchmark::State& state, bool over_h3, int concurrency) {
  Origins& o = origins();
  const int64_t size = state.range(0);
  const uint16_t port = over_h3 ? o.h3_port : o.h2_port;
  if (port == 0) {
    state.SkipWithError("origin did not start");
    return;
  }
  const std::string url =
      "https://127.0.0.1:" + std::to_string(port) +
      (over_h3 ? "/bytes/" + std::to_string(size) : "/large?bytes=" + std::to_string(size));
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
