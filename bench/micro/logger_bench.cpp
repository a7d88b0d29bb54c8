// Records per second through the three logs. Access records go through the non-blocking buffer (the
// background thread writes the file); error records are written directly to a file; application
// records below the level only cost the level check.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "logger/logger.h"

namespace {

using namespace quarrow;
using namespace std::chrono_literals;

// Created once per process and shared by every benchmark here.
const std::string& TempDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/quarrow-bench-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

// `getline` also counts a last line with no trailing newline.
int64_t CountLines(const std::string& path) {
  std::ifstream in(path);
  int64_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

void LogAccess(benchmark::State& state) {
  const std::string path = TempDir() + "/access.log";
  // Emptied so `in_file` counts only this run's records, as the one-thread and two-thread runs
  // share the file.
  if (state.thread_index() == 0) {
    ::truncate(path.c_str(), 0);
    if (!logger::InitAccessLogger(path)) state.SkipWithError("cannot open the access log");
  }
  for (auto _ : state) {
    logger::Access()
        .Info()
        .Str("method", "GET")
        .Str("domain", "www.example.com")
        .Str("path", "/assets/images/hero-1920.webp")
        .Str("clientIP", "192.0.2.44")
        .Str("zone", "example")
        .Int("status", 200)
        .Int("bytes", 184320)
        .Str("cache", "HIT")
        .Dur("requestDuration", 1234567ns)
        .Send();
  }
  // Counted per thread; the framework adds the threads' counts.
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Pushes buffered records to the file before counting, so `in_file` can be compared with the
    // items sent.
    logger::FlushLogs();
    // Records the background writer got to the file; the rest were dropped by the full buffer.
    state.counters["in_file"] = benchmark::Counter(static_cast<double>(CountLines(path)));
  }
}
// Wall time, since the file is written on the background thread, not on the measured ones.
BENCHMARK(LogAccess)->Threads(1)->Threads(2)->UseRealTime();

void LogError(benchmark::State& state) {
  const std::string path = TempDir() + "/error.log";
  if (state.thread_index() == 0 && !logger::InitErrorLogger(path)) {
    state.SkipWithError("cannot open the error log");
  }
  for (auto _ : state) {
    logger::ErrorLog()
        .Error()
        .Str("zone", "example")
        .Str("domain", "www.example.com")
        .Str("clientIP", "192.0.2.44")
        .Str("path", "/api/items")
        .Str("upstream", "https://origin-1.example.net:443")
        .Err(Error("request failed", Error("dial tcp 198.51.100.7:443: connection refused")))
        .Str("errorType", "refused")
        .Msg("Upstream request failed");
  }
  // Each record is written to the file within the loop, so the rate includes the file write.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LogError)->Threads(1)->Threads(2)->UseRealTime();

void LogAppFiltered(benchmark::State& state) {
  // The loop below sends only records below the set level.
  logger::InitLogger(false);
  for (auto _ : state) logger::App().Debug().Str("key", "value").Msg("not shown");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LogAppFiltered);

void LogAppConsole(benchmark::State& state) {
  // Output to `/dev/null` keeps the formatting and the write call in the measurement without a
  // terminal's cost; standard output is restored afterwards.
  int fd = ::open("/dev/null", O_WRONLY);
  logger::detail::SetConsoleOutput(fd);
  for (auto _ : state) {
    logger::App().Info().Str("addr", ":8443").Int("count", 3).Msg("Starting HTTPS server");
  }
  logger::detail::SetConsoleOutput(STDOUT_FILENO);
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LogAppConsole);

}  // namespace
