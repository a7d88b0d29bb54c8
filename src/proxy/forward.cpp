/*
 * Sends the request to the zone's upstreams in the order its balancer gives. The first response
 * returns together with its pick. In failover mode, failed candidates are reported to the balancer
 * and skipped. A single upstream gets one attempt only. Exhaustion, an unbuildable retry, a lone
 * failure or a 101 answer each end in a 502 error page. A client that went away gets no answer at
 * all.
 */
#include "proxy/forward.h"

#include <optional>

#include "logger/logger.h"
#include "proxy/error_class.h"
#include "proxy/errorpage.h"
#include "proxy/phase_hooks.h"
#include "proxy/upstream_call.h"
#include "proxy/upstream_request.h"
#include "zone/zone.h"

namespace quarrow::proxy {
namespace {

using Clock = std::chrono::steady_clock;

enum class Mode { kSingle, kFailover };

// The fields every failed-attempt record carries, after the error.
void attemptFields(logger::Event& ev, const RequestState& state, std::string_view upstream_url,
                   const ErrorClass& cls, Clock::time_point attempt_start) {
  // requestDuration covers the attempt up to the moment it is logged, not the whole request.
  ev.Str("upstream", upstream_url)
      .Str("zone", state.zone_name)
      .Str("domain", state.host)
      .Str("path", state.request.path)
      .Str("method", state.request.method)
      .Str("errorType", cls.type)
      .Str("errorDetails", cls.details)
      .Dur("requestDuration", Clock::now() - attempt_start);
}

// The 502 is counted even if writing the page then fails, since that result is discarded.
awaitable<void> answerUnavailable(RequestState& state) {
  hooks::IncHTTPCode(state.zone_name, 502);
  (void)co_await serveErrorPage(state.writer, 502, "Bad Gateway", kUpstreamUnavailable);
}

// The candidates of one request, each offered at most once.
class Candidates {
 public:
  Candidates(const upstream::Balancer& b, std::string_view key)
      : single_(b.IsSingleUpstream()), balancer_(b), key_(key) {}
  bool single() const { return single_; }
  // With a single upstream, the first call returns the balancer's Select and every later call
  // returns nullopt. Otherwise the fallback iterator is created on the first call and drained one
  // candidate at a time.
  std::optional<upstream::Pick> next() {
    if (single_) {
      if (done_) return std::nullopt;
      done_ = true;
      return balancer_.Select(key_);
    }
    if (!it_) it_.emplace(balancer_.SelectWithFallback(key_));
    return it_->Next();
  }

 private:
  bool single_;
  const upstream::Balancer& balancer_;
  // A view into the caller's key, state.client_ip, which must outlive this object.
  std::string_view key_;
  bool done_ = false;
  std::optional<upstream::FallbackIterator> it_;
};

// The upgrade fields never reach the origin, so a 101 answers a question nobody asked: relayed,
// it would leave an HTTP/1.1 client waiting on a connection that switched to nothing.
awaitable<void> refuseUnsolicitedSwitch(RequestState& state, std::string_view upstream_url) {
  logger::ErrorLog()
      .Error()
      .Str("upstream", upstream_url)
      .Str("zone", state.zone_name)
      .Str("domain", state.host)
      .Str("path", state.request.path)
      .Str("method", state.request.method)
      .Msg("Upstream switched protocols without an upgrade request");
  co_await answerUnavailable(state);
}

}  // namespace

awaitable<Forwarded> forwardWithFailover(RequestState& state) {
  const upstream::Balancer& balancer = *state.zone->Balancer;
  // Keyed by client address, so the balancer can place one client's requests consistently.
  Candidates candidates(balancer, state.client_ip);
  // Kept only so that the exhaustion log can name the last failure.
  std::optional<Error> last_error;
  for (;;) {
    std::optional<upstream::Pick> pick = candidates.next();
    // The candidates are exhausted. In single mode a failed attempt returns below, so this branch
    // is reached only if the first call offers nothing.
    if (!pick) {
      logger::Event ev = logger::ErrorLog().Error();
      ev.Str("zone", state.zone_name).Str("domain", state.host);
      if (last_error) ev.Err(*last_error);
      ev.Msg("All upstreams failed");
      co_await answerUnavailable(state);
      co_return Forwarded{};
    }
    const upstream::Upstream& up = *pick->upstream;
    // Built again for each attempt. It is empty when the request body has already been consumed by
    // an earlier attempt and cannot be sent again.
    auto request = buildUpstreamRequest(state, up.URL);
    if (!request) {
      logger::ErrorLog()
          .Error()
          .Str("zone", state.zone_name)
          .Str("domain", state.host)
          .Msg("Cannot retry request: body stream consumed");
      co_await answerUnavailable(state);
      co_return Forwarded{};
    }

    hooks::IncUpstreamRequest(state.zone_name, up.URL);
    const Clock::time_point attempt_start = Clock::now();
    auto response = co_await callUpstream(*request, up.Insecure, up.IsHTTP);
    if (response) {
      hooks::ObserveUpstreamResponseTime(
          state.zone_name, up.URL,
          std::chrono::duration<double>(Clock::now() - attempt_start).count());
      // The check comes after the timing observation, so a refused 101 still counts as a response.
      if ((*response)->status == 101) {
        co_await refuseUnsolicitedSwitch(state, up.URL);
        co_return Forwarded{};
      }
      co_return Forwarded{std::move(*response), *pick};
    }

    hooks::IncUpstreamError(state.zone_name, up.URL);
    const Error& err = response.error();
    ErrorClass cls = classifyUpstreamError(err);
    // The cancel flag catches a client that left even when the error itself is not a cancellation.
    // Such an attempt is then logged as context_canceled at debug level, reported to no balancer
    // and answered with nothing.
    if (cls.client_gone || state.request.cancel->Cancelled()) {
      if (!cls.client_gone) cls = classifyUpstreamError(Error("", ErrorKind::kCanceled));
      logger::Event ev = logger::App().Debug();
      attemptFields(ev, state, up.URL, cls, attempt_start);
      ev.Msg("Client disconnected during upstream request");
      co_return Forwarded{};
    }
    // Only in failover mode is the failure reported to the balancer, letting it steer later picks
    // away from this upstream.
    if (!candidates.single()) {
      balancer.ReportError(pick->index);
      logger::Event ev = logger::ErrorLog().Warn();
      ev.Err(err);
      attemptFields(ev, state, up.URL, cls, attempt_start);
      ev.Msg("Upstream request failed, trying next");
      last_error = err;
      continue;
    }
    // The single upstream failed: there is no other to try.
    logger::Event ev = logger::ErrorLog().Error();
    ev.Err(err);
    attemptFields(ev, state, up.URL, cls, attempt_start);
    ev.Msg("Upstream request failed");
    co_await answerUnavailable(state);
    co_return Forwarded{};
  }
}

}  // namespace quarrow::proxy
