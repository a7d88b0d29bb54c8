// The process-wide metrics as a scrape shows them. The registry is shared by every test here, so
// each test counts under zone names of its own.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "metrics/registry.h"
#include "unit/proxy/recording_writer.h"

namespace quarrow::metrics {
namespace {

// Under a sanitizer its own allocator serves malloc, and glibc's statistics, which the heap gauge
// reads, see none of that memory.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kGlibcHeapStats = false;
#else
// Where this is false, the heap gauge is only checked to exist, not to be positive.
constexpr bool kGlibcHeapStats = true;
#endif

using proxy::testing::RecordingWriter;

// Flushes pending counts into the shared default registry, then renders it as exposition text;
// every test reads through this, so each reading includes what FlushToPrometheus pushes.
std::string scrape() {
  FlushToPrometheus();
  return DefaultRegistry().Render();
}

// The value of the sample line that starts with `series` (name and labels as written).
std::optional<double> sample(const std::string& text, std::string_view series) {
  // The leading newline anchors the match at a line start and the trailing space ends the series,
  // so looking up "size" does not match a "size_total 3" line; stod then reads the number and
  // stops at the newline.
  std::string needle = "\n" + std::string(series) + " ";
  size_t at = text.find(needle);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + needle.size()));
}

TEST(Metrics, RequestsCountPerZoneAndPerKnownCountryAndStayOnRescrape) {
  // There are seven requests, five from DE and two with no country. The country="" series shows 7,
  // so it counts every request of the zone, while DE gets its own 5. A second scrape must show the
  // same values, so flushing neither adds the counts again nor resets them.
  for (int i = 0; i < 5; ++i) IncRequest("req-z", "DE");
  for (int i = 0; i < 2; ++i) IncRequest("req-z", "");
  for (int pass = 0; pass < 2; ++pass) {
    std::string text = scrape();
    EXPECT_EQ(sample(text, R"(quarrow_requests_total{zone="req-z",country=""})"), 7) << pass;
    EXPECT_EQ(sample(text, R"(quarrow_requests_total{zone="req-z",country="DE"})"), 5) << pass;
  }
}

TEST(Metrics, ResponseCodesBandwidthCacheAndVerificationCounters) {
  IncHTTPCode("code-z", 404);
  IncHTTPCode("code-z", 200);
  IncHTTPCode("code-z", 200);
  IncHTTPCode("code-z", 599);  // no reason phrase
  // Unlike requests, bandwidth with an empty country goes under country="unknown" and does not
  // include other countries: 100 + 1 = 101 there, with 50 under DE.
  IncBandwidth("code-z", "", 100);
  IncBandwidth("code-z", "", 1);
  IncBandwidth("code-z", "DE", 50);
  IncCacheHit("code-z");
  IncCacheMiss("code-z");
  IncCacheMiss("code-z");
  IncCacheBypass("code-z");
  IncVerificationChallenge("code-z");
  IncVerificationSuccess("code-z");
  std::string text = scrape();
  struct Case {
    const char* series;
    double want;
  } cases[] = {
      {R"(quarrow_http_responses_total{zone="code-z",code="404"})", 1},
      {R"(quarrow_http_responses_total{zone="code-z",code="200"})", 2},
      {R"(quarrow_http_responses_total{zone="code-z",code="599"})", 1},
      {R"(quarrow_bandwidth_bytes_total{zone="code-z",country="unknown"})", 101},
      {R"(quarrow_bandwidth_bytes_total{zone="code-z",country="DE"})", 50},
      {R"(quarrow_cache_hits_total{zone="code-z"})", 1},
      {R"(quarrow_cache_misses_total{zone="code-z"})", 2},
      {R"(quarrow_cache_bypass_total{zone="code-z"})", 1},
      {R"(quarrow_verification_challenges_total{zone="code-z"})", 1},
      {R"(quarrow_verification_success_total{zone="code-z"})", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(sample(text, c.series), c.want) << c.series;
}

TEST(Metrics, UpstreamLabelsKeepTheColonsOfTheUrl) {
  const char* url = "https://[2001:db8::1]:8443";
  IncUpstreamRequest("up-z", url);
  IncUpstreamRequest("up-z", url);
  IncUpstreamError("up-z", url);
  // 0.02 s lies above the 0.01 bucket and within 0.025, so the cumulative counts read 0 and 1; the
  // bracketed IPv6 address keeps its colons in the label.
  ObserveUpstreamResponseTime("up-z", url, 0.02);
  std::string text = scrape();
  EXPECT_EQ(
      sample(
          text,
          R"(quarrow_upstream_requests_total{zone="up-z",upstream="https://[2001:db8::1]:8443"})"),
      2);
  EXPECT_EQ(
      sample(text,
             R"(quarrow_upstream_errors_total{zone="up-z",upstream="https://[2001:db8::1]:8443"})"),
      1);
  EXPECT_EQ(
      sample(
          text,
          R"(quarrow_upstream_response_time_seconds_bucket{zone="up-z",upstream="https://[2001:db8::1]:8443",le="0.01"})"),
      0);
  EXPECT_EQ(
      sample(
          text,
          R"(quarrow_upstream_response_time_seconds_bucket{zone="up-z",upstream="https://[2001:db8::1]:8443",le="0.025"})"),
      1);
}

// Counts of interleaved zones land in their own series, and a series appears only once counted.
TEST(Metrics, InterleavedZonesKeepTheirOwnSeries) {
  const std::string url = "http://origin.example:8080";
  // Over three rounds, mix-a gets one upstream request per round (3) and mix-b two (6); mix-a's
  // codes are 503 once, then 200 twice; bandwidth adds 10 and 1 per round, giving 30 and 3.
  for (int i = 0; i < 3; ++i) {
    IncUpstreamRequest("mix-a", url);
    IncHTTPCode("mix-b", 200);
    IncHTTPCode("mix-a", i == 0 ? 503 : 200);
    IncUpstreamRequest("mix-b", url);
    IncUpstreamRequest("mix-b", url);
    IncBandwidth("mix-a", "DE", 10);
    IncBandwidth("mix-b", "DE", 1);
  }
  IncUpstreamError("mix-b", url);
  std::string text = scrape();
  struct Case {
    std::string series;
    std::optional<double> want;
  } cases[] = {
      {R"(quarrow_upstream_requests_total{zone="mix-a",upstream=")" + url + "\"}", 3},
      {R"(quarrow_upstream_requests_total{zone="mix-b",upstream=")" + url + "\"}", 6},
      {R"(quarrow_upstream_errors_total{zone="mix-b",upstream=")" + url + "\"}", 1},
      {R"(quarrow_upstream_errors_total{zone="mix-a",upstream=")" + url + "\"}", std::nullopt},
      {R"(quarrow_http_responses_total{zone="mix-a",code="200"})", 2},
      {R"(quarrow_http_responses_total{zone="mix-a",code="503"})", 1},
      {R"(quarrow_http_responses_total{zone="mix-b",code="200"})", 3},
      {R"(quarrow_http_responses_total{zone="mix-b",code="503"})", std::nullopt},
      {R"(quarrow_bandwidth_bytes_total{zone="mix-a",country="DE"})", 30},
      {R"(quarrow_bandwidth_bytes_total{zone="mix-b",country="DE"})", 3},
  };
  // The nullopt cases require combinations that were never counted, such as a mix-a error, to have
  // no line at all rather than a zero.
  for (const auto& c : cases) EXPECT_EQ(sample(text, c.series), c.want) << c.series;
  // Counting on after a scrape adds to what it showed.
  IncHTTPCode("mix-a", 503);
  EXPECT_EQ(sample(scrape(), R"(quarrow_http_responses_total{zone="mix-a",code="503"})"), 2);
}

TEST(Metrics, IntToStringCoversCommonAndOtherCodes) {
  char scratch[12];
  // Each code must print exactly as std::to_string does, using the 12-byte scratch buffer.
  for (int code : {100, 200, 206, 304, 404, 429, 504, 418, 599, 226}) {
    EXPECT_EQ(intToString(code, scratch), std::to_string(code));
  }
}

TEST(Metrics, RevalidationOfZeroCreatesNoSeries) {
  // Zero and negative amounts must leave no trace, not even a zero series; after 3 is added the
  // result label shows 3, and one promotion shows 1.
  IncCacheRevalidation("reval-test-unchanged", 0);
  IncCacheRevalidation("reval-test-unchanged", -1);
  EXPECT_EQ(scrape().find("reval-test-unchanged"), std::string::npos);
  IncCacheRevalidation("reval-test-unchanged", 3);
  IncCachePromotion("promo-test-ok");
  std::string text = scrape();
  EXPECT_EQ(sample(text, R"(quarrow_cache_revalidation_total{result="reval-test-unchanged"})"), 3);
  EXPECT_EQ(sample(text, R"(quarrow_cache_promotion_total{result="promo-test-ok"})"), 1);
}

TEST(Metrics, StoragePercentageOfAnEmptyFileSystemIsZero) {
  // 25 percent is 50 of 200.
  UpdateCacheStorageMetrics(200, 50);
  EXPECT_EQ(sample(scrape(), "quarrow_cache_storage_percent_used"), 25);
  // procfs reports a file system of 0 blocks.
  ASSERT_TRUE(UpdateCacheStorageStats("/proc"));
  // Besides zero totals, the percentage must also read 0 for this file system.
  std::string text = scrape();
  EXPECT_EQ(sample(text, "quarrow_cache_storage_percent_used"), 0);
  EXPECT_EQ(sample(text, "quarrow_cache_storage_bytes_total"), 0);
  EXPECT_EQ(sample(text, "quarrow_cache_storage_bytes_used"), 0);

  ASSERT_TRUE(UpdateCacheStorageStats("/"));
  text = scrape();
  const double total = *sample(text, "quarrow_cache_storage_bytes_total");
  EXPECT_GT(total, 0);
  EXPECT_LE(*sample(text, "quarrow_cache_storage_bytes_used"), total);
  // A failing query reports and changes nothing.
  auto failed = UpdateCacheStorageStats("/nonexistent/cache/dir");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("/nonexistent/cache/dir"), std::string::npos);
  // The failed query leaves the gauge at the total read from /.
  EXPECT_EQ(sample(scrape(), "quarrow_cache_storage_bytes_total"), total);
}

// Writers and scrapes race: the final scrape shows every increment once, and no scrape ever
// shows less than an earlier one.
TEST(Metrics, ConcurrentIncrementsAndScrapesNeitherLoseNorDoubleCount) {
  // Two scrapers read the same series in a loop while four writers add 5000 each; a series not yet
  // present reads as 0, and a value lower than that scraper's previous one sets went_back.
  constexpr int kWriters = 4, kPerWriter = 5000;
  const std::string series = R"(quarrow_requests_total{zone="race-z",country="FR"})";
  std::atomic<bool> writing{true};
  std::atomic<bool> went_back{false};
  auto scraper = [&] {
    double last = 0;
    while (writing.load()) {
      double now = sample(scrape(), series).value_or(0);
      if (now < last) went_back = true;
      last = now;
    }
  };
  std::thread s1(scraper), s2(scraper);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([] {
      for (int i = 0; i < kPerWriter; ++i) IncRequest("race-z", "FR");
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  s1.join();
  s2.join();
  std::string text = scrape();
  EXPECT_EQ(sample(text, series), kWriters * kPerWriter);
  // country="" also reaches 20000, consistent with it counting every request of the zone whatever
  // the country.
  EXPECT_EQ(sample(text, R"(quarrow_requests_total{zone="race-z",country=""})"),
            kWriters * kPerWriter);
  EXPECT_FALSE(went_back.load());
}

TEST(Metrics, AllowListAdmitsListedNetworksOnly) {
  // An empty list admits every peer, even a string that is not an address.
  ASSERT_TRUE(SetAllowedIPs({}));
  EXPECT_TRUE(IsIPAllowed("192.0.2.1"));
  EXPECT_TRUE(IsIPAllowed("not an address"));  // no list: anyone

  // Entries that do not parse, a bad name and a /33 prefix, are skipped without making
  // SetAllowedIPs fail; the rest are IPv4 and IPv6 networks, one bare address and one IPv4-mapped
  // address.
  ASSERT_TRUE(SetAllowedIPs({"10.0.0.0/8", "not-a-network", "10.0.0.0/33", "192.0.2.7",
                             "2001:db8::/32", "::ffff:198.51.100.1"}));
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"10.1.2.3", true},         {"10.255.255.255", true},
      {"11.0.0.1", false},        {"192.0.2.1", false},
      {"192.0.2.7", true},                                    // a single address is a /32
      {"192.0.2.8", false},       {"::ffff:10.1.2.3", true},  // IPv4-mapped is the IPv4 address
      {"198.51.100.1", true},                                 // listed in mapped notation
      {"2001:db8:ffff::1", true}, {"2001:db9::1", false},
      {"::a01:203", false},  // IPv4-compatible is IPv6, not 10.1.2.3
      {"garbage", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIPAllowed(c.address), c.allowed) << c.address;
  // The list is process-wide, so it is emptied again before other tests run.
  ASSERT_TRUE(SetAllowedIPs({}));
}

struct Scrape {
  int status;
  std::string content_type;
  std::string body;
};

// Runs the metrics handler once for a GET /metrics from the given peer, passed as host:port with
// IPv6 hosts in brackets; the coroutine runs on a fresh io_context, run returns once it finishes,
// and RecordingWriter keeps the status, headers and body it wrote.
Scrape serve(const std::string& remote,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::http::Request r;
  r.method = "GET";
  r.target = r.path = "/metrics";
  r.remote_addr = remote;
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  RecordingWriter w;
  asio::io_context ctx;
  net::http::Handler h = Handler();
  asio::co_spawn(ctx, h(r, w), asio::detached);
  ctx.run();
  return {w.Status(), std::string(w.SentHeader().Get("Content-Type")), w.Body()};
}

TEST(Metrics, HandlerJudgesThePeerAddressAndIgnoresForwardingHeaders) {
  // Only the peer address counts: a listed peer passes even with forwarding headers naming an
  // outside address, and an outside peer gets 403 and "Forbidden\n" even when every header names
  // an allowed one.
  ASSERT_TRUE(SetAllowedIPs({"10.0.0.0/8", "2001:db8::/32"}));
  IncRequest("handler-z", "");
  Scrape ok = serve("10.1.2.3:40000");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(sample(ok.body, R"(quarrow_requests_total{zone="handler-z",country=""})"), 1);
  EXPECT_EQ(serve("[2001:db8::5]:443").status, 200);
  EXPECT_EQ(
      serve("10.9.9.9:1", {{"X-Forwarded-For", "192.0.2.1"}, {"X-Real-IP", "192.0.2.1"}}).status,
      200);

  Scrape refused = serve(
      "192.0.2.1:5555",
      {{"X-Forwarded-For", "10.1.2.3"}, {"X-Real-IP", "10.1.2.3"}, {"Forwarded", "for=10.1.2.3"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden\n");
  EXPECT_EQ(serve("[2001:db9::5]:443").status, 403);
  ASSERT_TRUE(SetAllowedIPs({}));
}

TEST(Metrics, SizeGaugesShowOnlyTheSourcesThatExist) {
  // Only two sources are set; quarrow_session_store_size must then be absent, while the runtime
  // gauges are filled from the process itself.
  SizeSources sources;
  sources.protocol_cache = [] { return int64_t{7}; };
  sources.upstream_connections = [] { return int64_t{2}; };
  UpdateSizeGauges(sources);
  std::string text = scrape();
  EXPECT_EQ(sample(text, "quarrow_protocol_cache_size"), 7);
  EXPECT_EQ(sample(text, "quarrow_upstream_connections_active"), 2);
  EXPECT_EQ(text.find("quarrow_session_store_size"), std::string::npos);
  EXPECT_GE(sample(text, "quarrow_runtime_tasks").value_or(0), 1);
  // The heap size must be positive only when glibc statistics see the allocations, but its line
  // must exist in both cases.
  if (kGlibcHeapStats) {
    EXPECT_GT(sample(text, "quarrow_runtime_heap_bytes").value_or(0), 0);
  }
  EXPECT_TRUE(sample(text, "quarrow_runtime_heap_bytes").has_value());
  EXPECT_GT(sample(text, "quarrow_runtime_stack_bytes").value_or(0), 0);
}

TEST(Metrics, ProcessMetricsDescribeThisProcess) {
  std::string text = scrape();
  // 1 << 20 is 1 MiB of resident memory; the start time must lie between an hour ago and two
  // seconds ahead of now.
  EXPECT_GE(sample(text, "process_open_fds").value_or(0), 3);  // at least the standard streams
  EXPECT_GT(sample(text, "process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GE(sample(text, "process_cpu_seconds_total").value_or(-1), 0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = sample(text, "process_start_time_seconds").value_or(0);
  EXPECT_LE(start, now + 2);
  EXPECT_GT(start, now - 3600);  // this test binary started moments ago
}

}  // namespace
}  // namespace quarrow::metrics
