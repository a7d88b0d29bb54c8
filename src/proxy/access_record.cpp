#include "proxy/access_record.h"

#include "logger/logger.h"
#include "proxy/phase_hooks.h"

namespace quarrow::proxy {

SentSummary summarizeSent(const net::http::ResponseWriter& w, bool failed) {
  SentSummary s;
  // The router's recovery answers 500 once the failure reached it, unless a status went out.
  if (failed && w.Status() == 0) {
    s.status = kRecoveredStatus;
    return s;
  }
  if (w.Status() != 0) s.status = w.Status();
  if (w.BytesWritten() > 0) s.size = w.BytesWritten();
  return s;
}

AccessRecord::~AccessRecord() {
  const bool failed = std::uncaught_exceptions() > exceptions_;
  const SentSummary sent = summarizeSent(state_.writer, failed);
  if (!state_.zone_name.empty() && sent.size > 0) {
    hooks::IncBandwidth(state_.zone_name, state_.country, sent.size);
  }
  // With the access log off, the record's fields are not even gathered.
  logger::Logger& log = logger::Access();
  if (!log.Enabled(logger::Level::kInfo)) return;
  const net::http::Request& r = state_.request;
  log.Info()
      .Str("method", r.method)
      .Str("host", r.host)
      .Str("path", r.path)
      .Str("ip", state_.client_ip)
      .Str("country", state_.country)
      .Int("status", sent.status)
      .Int("size", sent.size)
      .Str("ua", r.headers.Get("User-Agent"))
      .Dur("latency", std::chrono::steady_clock::now() - state_.start)
      .Send();
}

}  // namespace quarrow::proxy
