// The process's metrics: the request-path counters (sharded, moved into the registry at each
// scrape), the registry's gauges and histograms, the scrape allow list, the "/metrics" listener and
// the two periodic tasks that refresh the storage and size gauges.
//
// Every writer is safe to call from any thread at any time; the registry exists from the first
// call on (no start-up step is needed before counting).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "net/http/handler.h"
#include "net/server/http_server.h"
#include "process/control.h"
#include "process/servers.h"

namespace quarrow::metrics {

class Registry;

// The process-wide registry with every metric registered.
Registry& DefaultRegistry();

// The status code as text; the common codes come from constants without formatting.
std::string_view intToString(int code, char (&scratch)[12]);

// Request-path counters (sharded tables; a thread looks a count's cell up once per zone and label
// and then adds to it without a lock).
void IncRequest(std::string_view zone, std::string_view country);
void IncBandwidth(std::string_view zone, std::string_view country, uint64_t bytes);
void IncHTTPCode(std::string_view zone, int code);
void IncCacheHit(std::string_view zone);
void IncCacheMiss(std::string_view zone);
void IncCacheBypass(std::string_view zone);
void IncVerificationChallenge(std::string_view zone);
void IncVerificationSuccess(std::string_view zone);
void IncUpstreamRequest(std::string_view zone, std::string_view upstream_url);
void IncUpstreamError(std::string_view zone, std::string_view upstream_url);

// Registry series written directly.
void ObserveUpstreamResponseTime(std::string_view zone, std::string_view upstream_url,
                                 double seconds);
void SetCertExpiry(std::string_view domain, std::string_view source, double seconds);
void IncACMEOperation(std::string_view operation, std::string_view status);
void SetACMECertificatesTotal(int64_t n);
void ObserveCacheEvictionAge(double seconds);
// Adds n to the series of `result` when n > 0; otherwise creates nothing.
void IncCacheRevalidation(std::string_view result, int64_t n);
void IncCachePromotion(std::string_view result);
void SetVerificationWindowCount(int64_t n);
void SetBurstBudgetTrackerSize(int64_t n);
void IncVerificationBans();

// The three storage gauges; the percentage is 0 when `total` is 0.
void UpdateCacheStorageMetrics(uint64_t total, uint64_t used);
// Reads the file-system statistics of `path`; a failing query changes nothing.
Result<void> UpdateCacheStorageStats(const std::string& path);
// Tasks, heap and stack gauges.
void UpdateRuntimeMemoryStats();

// Moves every sharded count into the registry, exactly once (see the .cpp).
void FlushToPrometheus();

// Scrape allow list: networks "10.0.0.0/8" or single addresses; an entry that is neither is
// skipped. Replaces the whole list; never fails.
Result<void> SetAllowedIPs(const std::vector<std::string>& list);
// An empty list admits everyone; otherwise `address` must parse and lie in a listed network.
bool IsIPAllowed(std::string_view address);

// The "/metrics" handler: judged by the connection's peer address alone.
net::http::Handler Handler();

// A plain-HTTP server on `address` (":9090") serving "/metrics" only; not started.
std::unique_ptr<net::server::HttpServer> NewServer(net::server::Workers& workers,
                                                   std::string address,
                                                   const net::server::ServerTimeouts& timeouts);

// Counts that other subsystems hold, read by the size task. A null source leaves its gauge
// unexposed rather than showing a value nobody measured.
struct SizeSources {
  std::function<int64_t()> verified_clients;
  std::function<int64_t()> sessions;
  std::function<int64_t()> ratelimit_keys;
  std::function<int64_t()> protocol_cache;
  std::function<int64_t()> cache_key_map;
  std::function<int64_t()> upstream_connections;
};

// One size-task run: the sources and the runtime gauges.
void UpdateSizeGauges(const SizeSources& sources);

// Starts the storage task (every 60 s) and the size task (every 30 s) on the control thread, each
// run once at once. The tasks stop when the returned handles are destroyed.
struct Tasks {
  std::unique_ptr<process::PeriodicTask> storage;
  std::unique_ptr<process::PeriodicTask> size;
};
Tasks StartTasks(std::string cache_path, SizeSources sources);

// The metrics server on ":" + port as the process runs it: Start logs "Starting metrics server",
// listens, then starts the storage and size tasks, which run as long as the listener exists.
std::unique_ptr<process::Server> NewListener(net::server::Workers& workers, const std::string& port,
                                             const net::server::ServerTimeouts& timeouts,
                                             std::string cache_path, SizeSources sources);

}  // namespace quarrow::metrics
