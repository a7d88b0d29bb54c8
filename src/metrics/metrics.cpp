/*
 * Counts request-path events in sharded tables, turns them into labelled registry metrics when a
 * scrape arrives, and serves the exposition on /metrics behind an address allow list. Request
 * threads call the Inc functions, which reach a per-thread zoneCells through cellsOf. That object
 * resolves each text key to a counter cell once and then adds to it with relaxed atomics.
 * FlushToPrometheus takes every table and splits the keys back into label values. Gauges are set
 * by the control thread's periodic tasks from StartTasks, and the certificate, ACME and cache
 * setters write the registry directly.
 */
#include "metrics/metrics.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/post.hpp>

#include "logger/logger.h"
#include "metrics/allowlist.h"
#include "metrics/process_stats.h"
#include "metrics/registry.h"
#include "metrics/sharded_counters.h"
#include "net/http1/response.h"
#include "net/router.h"

namespace quarrow::metrics {
namespace {

// Periods of the storage-statistics task and of the size-gauge task.
constexpr std::chrono::seconds kStoragePeriod{60};
constexpr std::chrono::seconds kSizePeriod{30};

// Histogram bucket upper bounds, in seconds.
const std::vector<double> kUpstreamTimeBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                  0.25,  0.5,   1,    2.5,   5,    10};
const std::vector<double> kEvictionAgeBuckets = {60,    300,   600,   1800,   3600,  7200,
                                                 21600, 43200, 86400, 172800, 604800};

// The seven request-path tables.
struct Counters {
  // Key formats. The request table is keyed by the zone alone. The country and bandwidth tables
  // use "zone:country", the cache table "hit:zone", "miss:zone" or "bypass:zone", and the
  // verification table "challenge:zone" or "success:zone". The code table uses
  // "zone:statustext:code", and the upstream table "req:zone:url" or "err:zone:url".
  shardedCounters RequestCounters;
  shardedCounters CountryCounters;
  shardedCounters CacheCounters;
  shardedCounters VerificationCounters;
  shardedCounters HTTPCodeCounters;
  shardedCounters UpstreamCounters;
  shardedCounters BandwidthCounters;
};

// Every metric, registered in this order, which is the order of the exposition.
struct Metrics {
  // The registry owns every metric; each field below keeps a reference to the object it
  // registered, so registration runs during construction, in declaration order.
  Registry registry;
  template <class C, class... A>
  C& add(A&&... args) {
    return registry.Add(std::make_unique<C>(std::forward<A>(args)...));
  }
  template <class... A>
  Gauge& gauge(A&&... args) {
    // An unlabelled gauge is registered as a family whose single gauge the field keeps.
    return add<GaugeFamily>(std::forward<A>(args)...).Get();
  }

  // A request that has a country adds to two series: {zone, ""} from the request table and {zone,
  // country} from the country table.
  CounterVec& requests = add<CounterVec>(
      "quarrow_requests_total", "Total number of requests processed", Names{"zone", "country"});
  CounterVec& cache_hits =
      add<CounterVec>("quarrow_cache_hits_total", "Total number of cache hits", Names{"zone"});
  CounterVec& cache_misses =
      add<CounterVec>("quarrow_cache_misses_total", "Total number of cache misses", Names{"zone"});
  CounterVec& cache_bypass = add<CounterVec>("quarrow_cache_bypass_total",
                                             "Total number of cache bypasses", Names{"zone"});
  CounterVec& challenges =
      add<CounterVec>("quarrow_verification_challenges_total",
                      "Total number of verification challenges served", Names{"zone"});
  CounterVec& successes =
      add<CounterVec>("quarrow_verification_success_total",
                      "Total number of successful verifications", Names{"zone"});
  CounterVec& responses = add<CounterVec>("quarrow_http_responses_total",
                                          "Total number of HTTP responses by status code and zone",
                                          Names{"zone", "code"});
  CounterVec& upstream_requests =
      add<CounterVec>("quarrow_upstream_requests_total",
                      "Total number of requests sent to each upstream", Names{"zone", "upstream"});
  CounterVec& upstream_errors =
      add<CounterVec>("quarrow_upstream_errors_total", "Total number of errors from each upstream",
                      Names{"zone", "upstream"});
  HistogramVec& upstream_time = add<HistogramVec>("quarrow_upstream_response_time_seconds",
                                                  "Response time from upstream servers in seconds",
                                                  Names{"zone", "upstream"}, kUpstreamTimeBuckets);
  CounterVec& bandwidth = add<CounterVec>("quarrow_bandwidth_bytes_total",
                                          "Total bandwidth usage in bytes per zone and country",
                                          Names{"zone", "country"});
  Gauge& storage_total = gauge("quarrow_cache_storage_bytes_total",
                               "Total storage space available for cache in bytes");
  Gauge& storage_used =
      gauge("quarrow_cache_storage_bytes_used", "Storage space currently used by cache in bytes");
  Gauge& storage_percent =
      gauge("quarrow_cache_storage_percent_used", "Percentage of cache storage space used (0-100)");
  Gauge& verification_window =
      gauge("quarrow_verification_window_count",
            "Current number of successful validations in the 10-minute sliding window (used to "
            "decide challenge type)");
  Gauge& verified_clients =
      gauge("quarrow_verified_clients_size", "Number of entries in the verified clients map");
  Gauge& sessions = gauge("quarrow_session_store_size", "Number of active verification sessions");
  Gauge& ratelimit_keys =
      gauge("quarrow_ratelimit_keys_total", "Total number of rate limit keys across all shards");
  Gauge& protocol_cache =
      gauge("quarrow_protocol_cache_size", "Number of entries in the protocol cache");
  Gauge& cache_key_map = gauge("quarrow_cache_key_map_size",
                               "Combined size of cache key mappings (keyToHash + hashToKey)");
  Gauge& burst_budget = gauge("quarrow_burst_budget_tracker_size",
                              "Number of IPs currently tracked in the burst budget system");
  Counter& bans = add<CounterFamily>("quarrow_verification_bans_total",
                                     "Total number of IPs banned for exceeding verification budget")
                      .Get();
  Gauge& runtime_tasks =
      gauge("quarrow_runtime_tasks",
            "Current number of threads of the process (request workers, control thread, helpers)");
  Gauge& runtime_heap_bytes =
      gauge("quarrow_runtime_heap_bytes", "Current heap memory usage in bytes");
  // The allocator keeps no count of live objects; the gauge stays unexposed until one exists.
  Gauge& runtime_heap_objects =
      gauge("quarrow_runtime_heap_objects", "Current number of allocated heap objects");
  Gauge& runtime_stack_bytes =
      gauge("quarrow_runtime_stack_bytes", "Current stack memory usage in bytes");
  Gauge& upstream_connections = gauge("quarrow_upstream_connections_active",
                                      "Number of currently active upstream HTTP connections");
  GaugeVec& cert_expiry =
      add<GaugeVec>("quarrow_cert_expiry_seconds", "Seconds until certificate expires (per domain)",
                    Names{"domain", "source"});
  CounterVec& acme_operations =
      add<CounterVec>("quarrow_acme_operations_total", "Total ACME operations by type and status",
                      Names{"operation", "status"});
  Gauge& acme_certificates =
      gauge("quarrow_acme_certificates_total", "Total number of ACME-managed certificates");
  Histogram& eviction_age =
      add<HistogramFamily>(
          "quarrow_cache_eviction_age_seconds",
          "Age (seconds since last access) of cache items evicted due to disk space pressure",
          kEvictionAgeBuckets)
          .Get();
  CounterVec& revalidations =
      add<CounterVec>("quarrow_cache_revalidation_total",
                      "Total number of proactive cache revalidations by result", Names{"result"});
  CounterVec& promotions =
      add<CounterVec>("quarrow_cache_promotion_total",
                      "Total number of cached shards promoted to full files", Names{"result"});
  // Registered last, so its output comes after every metric above.
  ProcessCollector& process = add<ProcessCollector>();

  Counters counters;
  // Serialises flushes, so a scrape that starts after another's flush shows all of it.
  std::mutex flush_mu;

  // Scrapes read the list under a shared lock; SetAllowedIPs replaces it whole under the exclusive
  // lock.
  std::shared_mutex allow_mu;
  // Empty means every address is allowed.
  std::vector<IPNetwork> allowed;
};

// Lives until exit: request threads may still count while the process ends.
Metrics& m() {
  // The function-local static is initialised once, even when several threads make the first call
  // at the same time.
  static Metrics* metrics = new Metrics();
  return *metrics;
}

// The key under construction on this thread; writers never nest, so one buffer serves them all.
template <class... Parts>
std::string_view key(Parts... parts) {
  // The view returned points into this buffer, so it must be used, as in table.Cell(key(...)),
  // before the next key call on the same thread.
  thread_local std::string buf;
  buf.clear();
  (buf.append(parts), ...);
  return buf;
}

// A cell found once by `make` and kept, per label text.
template <class Cell>
class cellsByText {
 public:
  template <class Make>
  Cell& get(std::string_view label, Make make) {
    // The transparent hash lets a string_view be looked up without building a string; make() runs
    // only on a miss, and the address of the cell it returns is stored.
    auto it = cells_.find(label);
    if (it == cells_.end()) it = cells_.emplace(std::string(label), &make()).first;
    return *it->second;
  }

 private:
  std::unordered_map<std::string, Cell*, TextHash, std::equal_to<>> cells_;
};

// What one upstream of a zone is counted in.
struct upstreamCells {
  // Each pointer stays null until this thread first counts that kind for the upstream.
  CountCell* requests = nullptr;
  CountCell* errors = nullptr;
  Histogram* time = nullptr;
};

// The cells one zone's requests count in, as this thread found them: each is looked up by its
// key the first time this thread counts it and kept, so a request's counts cost no key, hash or
// lock. The keys and tables are the ones a scrape reads, so what it shows does not change.
class zoneCells {
 public:
  explicit zoneCells(std::string zone) : zone_(std::move(zone)) {}
  const std::string& zone() const { return zone_; }

  // Keyed by the bare zone name.
  CountCell& request() {
    return once(request_, counters().RequestCounters, [&] { return std::string_view(zone_); });
  }
  CountCell& country(std::string_view country) {
    return countries_.get(country, [&]() -> CountCell& {
      // For zone "shop" and country "DE" the key is "shop:DE"; it is built only the first time
      // this thread sees that country.
      return counters().CountryCounters.Cell(key(zone_, ":", country));
    });
  }
  CountCell& bandwidth(std::string_view country) {
    return bandwidth_.get(country, [&]() -> CountCell& {
      return counters().BandwidthCounters.Cell(key(zone_, ":", country));
    });
  }
  // Found by a linear search of codes_, with the key built once per code.
  CountCell& code(int code);
  CountCell& hit() { return prefixed(hit_, counters().CacheCounters, "hit:"); }
  CountCell& miss() { return prefixed(miss_, counters().CacheCounters, "miss:"); }
  CountCell& bypass() { return prefixed(bypass_, counters().CacheCounters, "bypass:"); }
  CountCell& challenge() {
    return prefixed(challenge_, counters().VerificationCounters, "challenge:");
  }
  CountCell& success() { return prefixed(success_, counters().VerificationCounters, "success:"); }
  CountCell& upstreamRequests(std::string_view url) {
    return once(upstream(url).requests, counters().UpstreamCounters,
                [&] { return key("req:", zone_, ":", url); });
  }
  CountCell& upstreamErrors(std::string_view url) {
    return once(upstream(url).errors, counters().UpstreamCounters,
                [&] { return key("err:", zone_, ":", url); });
  }
  // Points into the histogram family itself, not into a sharded table, so observations are not
  // deferred to a flush.
  Histogram& upstreamTime(std::string_view url);

 private:
  static Counters& counters();
  // The cell, looked up by the key `make_key` builds the first time only.
  template <class MakeKey>
  static CountCell& once(CountCell*& cell, shardedCounters& table, MakeKey make_key) {
    // The pointer stays valid after the lookup, which is what lets later calls skip the key, the
    // hash and the table.
    if (cell == nullptr) cell = &table.Cell(make_key());
    return *cell;
  }
  CountCell& prefixed(CountCell*& cell, shardedCounters& table, std::string_view prefix) {
    return once(cell, table, [&] { return key(prefix, zone_); });
  }
  // An attempt counts and times one upstream: the one asked for last is checked first.
  upstreamCells& upstream(std::string_view url) {
    // Keeping last_upstream_ is sound because unordered_map nodes do not move when the map
    // rehashes.
    if (last_upstream_ != nullptr && last_upstream_->first == url) return last_upstream_->second;
    auto it = upstreams_.find(url);
    if (it == upstreams_.end()) it = upstreams_.emplace(std::string(url), upstreamCells{}).first;
    last_upstream_ = &*it;
    return it->second;
  }

  std::string zone_;
  CountCell* request_ = nullptr;
  CountCell* hit_ = nullptr;
  CountCell* miss_ = nullptr;
  CountCell* bypass_ = nullptr;
  CountCell* challenge_ = nullptr;
  CountCell* success_ = nullptr;
  // A short list, scanned linearly; a zone sees only a few distinct status codes.
  std::vector<std::pair<int, CountCell*>> codes_;
  cellsByText<CountCell> countries_;
  cellsByText<CountCell> bandwidth_;
  std::unordered_map<std::string, upstreamCells, TextHash, std::equal_to<>> upstreams_;
  // Null until the first upstream lookup on this thread.
  std::pair<const std::string, upstreamCells>* last_upstream_ = nullptr;
};

// This thread's cells of `zone`. A request counts several times in one zone, so the zone last
// asked for is checked first.
zoneCells& cellsOf(std::string_view zone) {
  // Each thread keeps one zoneCells for every zone it has ever counted, and entries are never
  // removed. The unique_ptr keeps each object at a fixed address, so `last` stays valid as the map
  // grows.
  thread_local std::unordered_map<std::string, std::unique_ptr<zoneCells>, TextHash,
                                  std::equal_to<>>
      zones;
  thread_local zoneCells* last = nullptr;
  // A repeat of the previous zone skips the hash lookup.
  if (last != nullptr && last->zone() == zone) return *last;
  auto it = zones.find(zone);
  if (it == zones.end()) {
    it = zones.emplace(std::string(zone), std::make_unique<zoneCells>(std::string(zone))).first;
  }
  last = it->second.get();
  return *last;
}

Counters& zoneCells::counters() { return m().counters; }

CountCell& zoneCells::code(int code) {
  for (const auto& [known, cell] : codes_) {
    if (known == code) return *cell;
  }
  // Twelve bytes hold any int in decimal, including the sign.
  char scratch[12];
  // The code comes last, so flushHTTPCodes reads it as everything after the second colon.
  CountCell& cell = counters().HTTPCodeCounters.Cell(
      key(zone_, ":", net::http1::StatusText(code), ":", intToString(code, scratch)));
  codes_.emplace_back(code, &cell);
  return cell;
}

Histogram& zoneCells::upstreamTime(std::string_view url) {
  upstreamCells& cells = upstream(url);
  // Found with the zone and url as label values the first time only, then kept.
  if (cells.time == nullptr) cells.time = &m().upstream_time.WithLabelValues({zone_, url});
  return *cells.time;
}

// Relaxed ordering is enough: only the total matters, and no other data is published through the
// counter.
void count(CountCell& cell, uint64_t n = 1) { cell.fetch_add(n, std::memory_order_relaxed); }

// Splits at the first ':'; false when there is none.
bool splitFirst(std::string_view key, std::string_view& before, std::string_view& after) {
  size_t colon = key.find(':');
  if (colon == std::string_view::npos) return false;
  before = key.substr(0, colon);
  after = key.substr(colon + 1);
  return true;
}

double asValue(uint64_t n) { return static_cast<double>(n); }

// For "hit:shop", the prefix "hit" selects cache_hits and "shop" is the zone label; keys with no
// colon or an unlisted prefix are dropped.
void flushPrefixed(shardedCounters& table,
                   std::initializer_list<std::pair<std::string_view, CounterVec*>> kinds) {
  for (const auto& [k, n] : table.Take()) {
    std::string_view prefix, zone;
    if (!splitFirst(k, prefix, zone)) continue;
    for (const auto& [name, vec] : kinds) {
      if (prefix == name) vec->WithLabelValues({zone}).Add(asValue(n));
    }
  }
}

void flushHTTPCodes(shardedCounters& table, CounterVec& responses) {
  for (const auto& [k, n] : table.Take()) {
    std::string_view zone, rest, reason, code;
    // The zone ends at the first colon and the status text at the next, so the code label is
    // whatever follows.
    if (!splitFirst(k, zone, rest) || !splitFirst(rest, reason, code)) continue;
    responses.WithLabelValues({zone, code}).Add(asValue(n));
  }
}

void flushUpstreams(shardedCounters& table, CounterVec& requests, CounterVec& errors) {
  for (const auto& [k, n] : table.Take()) {
    std::string_view kind, rest, zone, upstream;
    if (k.find(':') != 3 || !splitFirst(k, kind, rest)) continue;
    if (!splitFirst(rest, zone, upstream)) continue;
    // Any three-letter kind other than "req" or "err" is dropped.
    CounterVec* vec = kind == "req" ? &requests : kind == "err" ? &errors : nullptr;
    if (vec != nullptr) vec->WithLabelValues({zone, upstream}).Add(asValue(n));
  }
}

void flushZoneAndCountry(shardedCounters& table, CounterVec& vec) {
  for (const auto& [k, n] : table.Take()) {
    std::string_view zone, country;
    // Keys without a colon are dropped.
    if (splitFirst(k, zone, country)) vec.WithLabelValues({zone, country}).Add(asValue(n));
  }
}

// "192.0.2.1:4711" -> "192.0.2.1", "[::1]:4711" -> "::1"; an address without a port stays whole.
std::string_view peerHost(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    size_t close = remote.find(']');
    // For "[::1]:4711" this gives "::1"; without a closing bracket the text is returned unchanged.
    if (close != std::string_view::npos) return remote.substr(1, close - 1);
    return remote;
  }
  size_t colon = remote.rfind(':');
  // More than one colon means a bare IPv6 address with no port, which is returned whole.
  if (colon == std::string_view::npos || remote.find(':') != colon) return remote;
  return remote.substr(0, colon);
}

void setFrom(Gauge& g, const std::function<int64_t()>& source) {
  // A source that was not set leaves the gauge at its last value.
  if (source) g.Set(static_cast<double>(source()));
}

void runStorageTask(const std::string& path) {
  // On failure the storage gauges keep their previous values.
  if (auto updated = UpdateCacheStorageStats(path); !updated) {
    logger::App().Warn().Err(updated.error()).Msg("Failed to update cache storage metrics");
  }
}

}  // namespace

Registry& DefaultRegistry() { return m().registry; }

// Frequent codes return literals; any other code is formatted into the caller's scratch buffer, so
// the returned view lives only as long as scratch (418 gives "418").
std::string_view intToString(int code, char (&scratch)[12]) {
  switch (code) {
    case 100:
      return "100";
    case 101:
      return "101";
    case 200:
      return "200";
    case 201:
      return "201";
    case 202:
      return "202";
    case 204:
      return "204";
    case 206:
      return "206";
    case 301:
      return "301";
    case 302:
      return "302";
    case 304:
      return "304";
    case 307:
      return "307";
    case 308:
      return "308";
    case 400:
      return "400";
    case 401:
      return "401";
    case 403:
      return "403";
    case 404:
      return "404";
    case 405:
      return "405";
    case 429:
      return "429";
    case 500:
      return "500";
    case 502:
      return "502";
    case 503:
      return "503";
    case 504:
      return "504";
    default: {
      auto r = std::to_chars(scratch, scratch + sizeof scratch, code);
      return std::string_view(scratch, r.ptr - scratch);
    }
  }
}

void IncRequest(std::string_view zone, std::string_view country) {
  zoneCells& cells = cellsOf(zone);
  count(cells.request());
  // The request cell is always counted; the country cell only when a country is known.
  if (!country.empty()) count(cells.country(country));
}

void IncBandwidth(std::string_view zone, std::string_view country, uint64_t bytes) {
  // Zero-byte transfers add nothing, and a missing country is counted under "unknown".
  if (bytes == 0) return;
  count(cellsOf(zone).bandwidth(country.empty() ? std::string_view("unknown") : country), bytes);
}

void IncHTTPCode(std::string_view zone, int code) { count(cellsOf(zone).code(code)); }

// Each of these adds one to this thread's cached cell in the cache or verification table, under
// its prefix.
void IncCacheHit(std::string_view zone) { count(cellsOf(zone).hit()); }
void IncCacheMiss(std::string_view zone) { count(cellsOf(zone).miss()); }
void IncCacheBypass(std::string_view zone) { count(cellsOf(zone).bypass()); }
void IncVerificationChallenge(std::string_view zone) { count(cellsOf(zone).challenge()); }
void IncVerificationSuccess(std::string_view zone) { count(cellsOf(zone).success()); }
void IncUpstreamRequest(std::string_view zone, std::string_view upstream_url) {
  count(cellsOf(zone).upstreamRequests(upstream_url));
}
void IncUpstreamError(std::string_view zone, std::string_view upstream_url) {
  count(cellsOf(zone).upstreamErrors(upstream_url));
}

// Observed immediately on the histogram; only the sharded tables wait for a flush.
void ObserveUpstreamResponseTime(std::string_view zone, std::string_view upstream_url,
                                 double seconds) {
  cellsOf(zone).upstreamTime(upstream_url).Observe(seconds);
}

// These setters write straight into the registry, so a scrape shows them without any flush.
void SetCertExpiry(std::string_view domain, std::string_view source, double seconds) {
  m().cert_expiry.WithLabelValues({domain, source}).Set(seconds);
}

void IncACMEOperation(std::string_view operation, std::string_view status) {
  m().acme_operations.WithLabelValues({operation, status}).Inc();
}

void SetACMECertificatesTotal(int64_t n) { m().acme_certificates.Set(static_cast<double>(n)); }

void ObserveCacheEvictionAge(double seconds) { m().eviction_age.Observe(seconds); }

void IncCacheRevalidation(std::string_view result, int64_t n) {
  // A zero or negative n adds nothing.
  if (n > 0) m().revalidations.WithLabelValues({result}).Add(static_cast<double>(n));
}

void IncCachePromotion(std::string_view result) { m().promotions.WithLabelValues({result}).Inc(); }

void SetVerificationWindowCount(int64_t n) { m().verification_window.Set(static_cast<double>(n)); }

void SetBurstBudgetTrackerSize(int64_t n) { m().burst_budget.Set(static_cast<double>(n)); }

void IncVerificationBans() { m().bans.Inc(); }

void UpdateCacheStorageMetrics(uint64_t total, uint64_t used) {
  Metrics& mm = m();
  mm.storage_total.Set(static_cast<double>(total));
  mm.storage_used.Set(static_cast<double>(used));
  // With used 250 and total 1000 the result is 25; a total of 0 gives 0 and avoids a division by
  // zero.
  mm.storage_percent.Set(total == 0 ? 0.0
                                    : static_cast<double>(used) / static_cast<double>(total) * 100);
}

Result<void> UpdateCacheStorageStats(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return Fail("statfs " + path, Error(std::strerror(errno), ErrorKind::kIo));
  }
  // f_blocks and f_bavail count fragments of f_frsize bytes.
  const uint64_t unit = st.f_frsize;
  const uint64_t blocks = st.f_blocks;
  const uint64_t available = st.f_bavail;
  // Used is the block count minus the blocks available to unprivileged users, and std::min keeps
  // the subtraction from wrapping. With a fragment size of 4096, 1000 blocks and 250 available,
  // total is 4096000 and used is 3072000.
  UpdateCacheStorageMetrics(blocks * unit, (blocks - std::min(blocks, available)) * unit);
  return {};
}

void UpdateRuntimeMemoryStats() {
  std::optional<RuntimeStats> stats = ReadRuntimeStats();
  // Without readable stats the runtime gauges keep their last values.
  if (!stats) return;
  Metrics& mm = m();
  mm.runtime_tasks.Set(static_cast<double>(stats->threads));
  mm.runtime_heap_bytes.Set(static_cast<double>(stats->heap_bytes));
  mm.runtime_stack_bytes.Set(static_cast<double>(stats->stack_bytes));
}

// Each table is emptied shard by shard, each shard taken whole under its lock (Take): an increment
// racing with the flush lands either in this flush or in the next one. Flushes themselves are
// serialised, so two scrapes never interleave their additions to the registry.
void FlushToPrometheus() {
  Metrics& mm = m();
  Counters& c = mm.counters;
  // Taken before any table is emptied, so a second scrape waits until the first has added
  // everything it took.
  std::lock_guard lock(mm.flush_mu);
  for (const auto& [zone, n] : c.RequestCounters.Take()) {
    // Zone-only counts go under an empty country label.
    mm.requests.WithLabelValues({zone, ""}).Add(asValue(n));
  }
  flushZoneAndCountry(c.CountryCounters, mm.requests);
  flushPrefixed(
      c.CacheCounters,
      {{"hit", &mm.cache_hits}, {"miss", &mm.cache_misses}, {"bypass", &mm.cache_bypass}});
  flushPrefixed(c.VerificationCounters,
                {{"success", &mm.successes}, {"challenge", &mm.challenges}});
  flushHTTPCodes(c.HTTPCodeCounters, mm.responses);
  flushUpstreams(c.UpstreamCounters, mm.upstream_requests, mm.upstream_errors);
  flushZoneAndCountry(c.BandwidthCounters, mm.bandwidth);
}

Result<void> SetAllowedIPs(const std::vector<std::string>& list) {
  std::vector<IPNetwork> nets;
  for (const std::string& entry : list) {
    // Entries that fail to parse are left out; the function returns success in every case.
    if (auto net = ParseIPNetwork(entry)) nets.push_back(*net);
  }
  Metrics& mm = m();
  std::unique_lock lock(mm.allow_mu);
  mm.allowed = std::move(nets);
  return {};
}

bool IsIPAllowed(std::string_view address) {
  Metrics& mm = m();
  std::shared_lock lock(mm.allow_mu);
  // An empty list places no restriction on any address.
  if (mm.allowed.empty()) return true;
  std::optional<IPAddress> ip = ParseIPAddress(address);
  // With a list set, a peer address that cannot be parsed is refused.
  if (!ip) return false;
  for (const IPNetwork& net : mm.allowed) {
    if (net.Contains(*ip)) return true;
  }
  return false;
}

net::http::Handler Handler() {
  return [](net::http::Request& r, net::http::ResponseWriter& w) -> awaitable<void> {
    // Only the connection's own peer counts: forwarding headers are the client's to invent.
    if (!IsIPAllowed(peerHost(r.remote_addr))) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(403);
      (void)co_await w.Write("Forbidden\n");
      co_return;
    }
    // Flushing first means the exposition includes every count taken up to this scrape.
    FlushToPrometheus();
    std::string body = DefaultRegistry().Render();
    w.Header().Set("Content-Type", std::string(kExpositionContentType));
    w.WriteHeader(200);
    (void)co_await w.Write(body);
  };
}

std::unique_ptr<net::server::HttpServer> NewServer(net::server::Workers& workers,
                                                   std::string address,
                                                   const net::server::ServerTimeouts& timeouts) {
  // /metrics is the only route on this server.
  auto mux = std::make_shared<net::ServeMux>();
  mux->Handle("/metrics", Handler());
  net::server::ServerConfig config;
  config.timeouts = timeouts;
  config.handler = net::Recover(
      [mux](net::http::Request& r, net::http::ResponseWriter& w) { return mux->Serve(r, w); });
  // The null TLS context makes this a plain HTTP listener.
  return std::make_unique<net::server::HttpServer>(
      workers, net::server::HttpServerOptions{std::move(address), std::move(config), nullptr});
}

void UpdateSizeGauges(const SizeSources& sources) {
  Metrics& mm = m();
  setFrom(mm.verified_clients, sources.verified_clients);
  setFrom(mm.sessions, sources.sessions);
  setFrom(mm.ratelimit_keys, sources.ratelimit_keys);
  setFrom(mm.protocol_cache, sources.protocol_cache);
  setFrom(mm.cache_key_map, sources.cache_key_map);
  // The runtime thread, heap and stack gauges refresh on the same period as the table sizes.
  UpdateRuntimeMemoryStats();
  setFrom(mm.upstream_connections, sources.upstream_connections);
}

Tasks StartTasks(std::string cache_path, SizeSources sources) {
  // One const copy of the sources is shared by the immediate run and by the periodic size task.
  auto shared = std::make_shared<const SizeSources>(std::move(sources));
  // Posted once to the control thread, so the gauges have values before the first period has
  // elapsed.
  asio::post(process::Control(), [cache_path, shared] {
    runStorageTask(cache_path);
    UpdateSizeGauges(*shared);
  });
  Tasks tasks;
  // Storage statistics are refreshed every 60 s and the size gauges every 30 s; the caller keeps
  // the returned Tasks.
  tasks.storage = process::Every(kStoragePeriod, [cache_path] { runStorageTask(cache_path); });
  tasks.size = process::Every(kSizePeriod, [shared] { UpdateSizeGauges(*shared); });
  return tasks;
}

}  // namespace quarrow::metrics
