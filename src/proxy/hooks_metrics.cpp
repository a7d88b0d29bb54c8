/*
 * Forwards the proxy's hook calls to the metrics module, mostly one to one under different names.
 */
#include "metrics/metrics.h"
#include "proxy/phase_hooks.h"

namespace quarrow::proxy::hooks {

void IncRequest(std::string_view zone, std::string_view country) {
  metrics::IncRequest(zone, country);
}
// Challenge pages served and challenges passed are separate counters.
void IncChallenge(std::string_view zone) { metrics::IncVerificationChallenge(zone); }
void IncSuccess(std::string_view zone) { metrics::IncVerificationSuccess(zone); }
void IncHit(std::string_view zone) { metrics::IncCacheHit(zone); }
void IncMiss(std::string_view zone) { metrics::IncCacheMiss(zone); }
void IncHTTPCode(std::string_view zone, int status) { metrics::IncHTTPCode(zone, status); }
void IncUpstreamRequest(std::string_view zone, std::string_view upstream_url) {
  metrics::IncUpstreamRequest(zone, upstream_url);
}
void IncUpstreamError(std::string_view zone, std::string_view upstream_url) {
  metrics::IncUpstreamError(zone, upstream_url);
}
void IncBypass(std::string_view zone) { metrics::IncCacheBypass(zone); }
void IncBandwidth(std::string_view zone, std::string_view country, int64_t bytes) {
  // Zero or negative byte counts are dropped, which keeps the unsigned cast from wrapping.
  if (bytes > 0) metrics::IncBandwidth(zone, country, static_cast<uint64_t>(bytes));
}
void ObserveUpstreamResponseTime(std::string_view zone, std::string_view upstream_url,
                                 double seconds) {
  metrics::ObserveUpstreamResponseTime(zone, upstream_url, seconds);
}

}  // namespace quarrow::proxy::hooks
