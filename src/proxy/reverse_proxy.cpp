/*
 * Runs each request through a fixed chain of phases; each returns kContinue to pass the request on
 * or kAnswered to stop. Verification endpoints and challenge assets come first. Then come client
 * and host extraction, loop refusal, zone lookup, the upstream check and a WebSocket branch. Last
 * are the rule phases and then either a cache lookup or a plain forward. RequestState carries
 * everything between phases, and AccessRecord, built before runPhases, outlives all of them.
 */
#include "proxy/reverse_proxy.h"

#include <filesystem>

#include "cache/key.h"
#include "config/config.h"
#include "logger/logger.h"
#include "net/static_files.h"
#include "proxy/access_record.h"
#include "proxy/bypass_relay.h"
#include "proxy/cache_serving.h"
#include "proxy/client_identity.h"
#include "proxy/edge_headers.h"
#include "proxy/forward.h"
#include "proxy/identity.h"
#include "proxy/phase_hooks.h"
#include "proxy/request_checks.h"
#include "proxy/websocket_proxy.h"
#include "upstream/activity_timeout_writer.h"
#include "zone/registry.h"

namespace quarrow::proxy {
namespace {

constexpr std::string_view kDefaultAssetsDir = "templates/assets";

const std::filesystem::path& assetsDirectory() {
  // Computed once on first use, so later changes to TemplatePath are not seen. An empty path falls
  // back to templates/assets, while "/srv/tpl" gives "/srv/tpl/assets".
  static const std::filesystem::path dir = [] {
    const std::string& base = config::Get().TemplatePath;
    if (base.empty()) return std::filesystem::path(kDefaultAssetsDir);
    return std::filesystem::path(base) / "assets";
  }();
  return dir;
}

// The challenge page's scripts and styles, on every host, before any zone is looked up.
bool isAssetRequest(const net::http::Request& r) {
  return r.method == "GET" && r.path.starts_with(kAssetsPrefix);
}

awaitable<PhaseResult> serveAssets(RequestState& state) {
  const net::http::Request& r = state.request;
  // The prefix is cut off, so "/cdn-data/app.js" is looked up as "app.js" under the assets
  // directory. The phase reports answered whatever ServeStaticFile wrote.
  co_await net::ServeStaticFile(
      assetsDirectory(), std::string_view(r.path).substr(kAssetsPrefix.size()), state.writer);
  co_return PhaseResult::kAnswered;
}

PhaseResult refuseLoop(RequestState& state) {
  // Runs after client_ip and host are set because the log record names both. The 508 is written
  // without the common headers.
  if (!isLoop(state.request, NodeName())) return PhaseResult::kContinue;
  logger::ErrorLog()
      .Warn()
      .Str("cdn_loop", state.request.headers.Get(kHeaderCdnLoop))
      .Str("clientIP", state.client_ip)
      .Str("domain", state.host)
      .Msg("Loop detected, aborting request");
  state.writer.WriteHeader(508);
  return PhaseResult::kAnswered;
}

PhaseResult findZone(RequestState& state) {
  // An unknown host gets 404 and leaves zone_name empty. Every later phase can rely on zone being
  // non-null.
  state.zone = zone::GetZone(state.host);
  if (!state.zone) {
    setCommonHeaders(state.writer);
    state.writer.WriteHeader(404);
    return PhaseResult::kAnswered;
  }
  state.zone_name = state.zone->Zone;
  return PhaseResult::kContinue;
}

PhaseResult refuseWithoutUpstreams(RequestState& state) {
  // A zone without a balancer has nowhere to forward to, so it is refused with 502 before any rule
  // runs.
  if (state.zone->Balancer) return PhaseResult::kContinue;
  logger::ErrorLog()
      .Error()
      .Str("host", state.host)
      .Str("zone", state.zone_name)
      .Msg("No upstreams configured for zone");
  setCommonHeaders(state.writer);
  state.writer.WriteHeader(502);
  return PhaseResult::kAnswered;
}

awaitable<void> webSocketPhase(RequestState& state) {
  logger::App()
      .Debug()
      .Str("path", state.request.path)
      .Str("clientIP", state.client_ip)
      .Msg("WebSocket upgrade detected, delegating to standard reverse proxy");
  // The context is built without counting the request, and only the access rules apply.
  // Verification, rate, bandwidth and cache phases are skipped for an upgrade.
  hooks::PrepareRequestContext(state, /*count=*/false);
  if (hooks::AccessPhase(state) == PhaseResult::kAnswered) co_return;
  co_await proxyWebSocket(state);
}

// Only for a request with a body.
awaitable<PhaseResult> prepareBody(RequestState& state) {
  // The request's body is moved into the streamer, so from here only state.body can read it. A
  // setup failure answers 500.
  auto streamer = co_await upstream::NewBodyStreamer(std::move(state.request.body));
  if (!streamer) {
    logger::ErrorLog()
        .Error()
        .Err(streamer.error())
        .Str("zone", state.zone_name)
        .Str("domain", state.host)
        .Msg("Failed to initialize body streamer");
    state.writer.WriteHeader(500);
    co_return PhaseResult::kAnswered;
  }
  state.body = std::move(*streamer);
  co_return PhaseResult::kContinue;
}

// Request body, forwarding, and the relay: the cache's when the request was admitted to it.
awaitable<void> forwardAndRelay(RequestState& state, net::http::ResponseWriter& body_writer,
                                CacheRequest* cached) {
  // Without a body there is nothing to prepare, and no coroutine frame to make for it.
  if (state.request.body && co_await prepareBody(state) == PhaseResult::kAnswered) co_return;
  Forwarded forwarded = co_await forwardWithFailover(state);
  if (!forwarded.response) co_return;
  // With a CacheRequest the response goes through the cache's relay, which writes through the
  // writer held in that request. Otherwise relayBypass writes to body_writer.
  if (cached != nullptr) {
    co_await relayCacheable(*cached, *forwarded.response);
  } else {
    co_await relayBypass(state, *forwarded.response, body_writer);
  }
}

// Most requests are for neither the verification endpoints nor the challenge page's assets: they
// are told apart before a phase is entered.
awaitable<void> runPhases(RequestState& state) {
  if (hooks::IsVerificationEndpoint(state.request) &&
      co_await hooks::HandleVerificationEndpoints(state) == PhaseResult::kAnswered) {
    co_return;
  }
  if (isAssetRequest(state.request) && co_await serveAssets(state) == PhaseResult::kAnswered) {
    co_return;
  }
  // Client IP and host are set only for requests past the endpoint and asset paths, so those two
  // paths see them empty.
  state.client_ip = extractClientIP(state.request);
  state.host = extractHost(state.request.host);
  if (refuseLoop(state) == PhaseResult::kAnswered) co_return;
  if (findZone(state) == PhaseResult::kAnswered) co_return;
  if (refuseWithoutUpstreams(state) == PhaseResult::kAnswered) co_return;
  if (isWebSocketUpgrade(state.request)) {
    co_await webSocketPhase(state);
    co_return;
  }
  hooks::PrepareRequestContext(state, /*count=*/true);
  // The rule phases in order, the first that answers ending them. Only verification may wait, and
  // only a zone with verification rules enters it.
  if (hooks::AccessPhase(state) == PhaseResult::kAnswered) co_return;
  if (hooks::VerificationApplies(state) &&
      co_await hooks::VerificationPhase(state) == PhaseResult::kAnswered) {
    co_return;
  }
  if (hooks::RateLimitPhase(state) == PhaseResult::kAnswered) co_return;
  // Everything relayed below goes through activity and then the bandwidth writer. Refusals above
  // this point went straight to state.writer.
  net::http::ResponseWriter& limited = hooks::BandwidthPhase(state, state.writer);
  upstream::ActivityTimeoutWriter activity(limited, config::Get().GetStreamActivityTimeout());
  const hooks::CacheDecision cache = hooks::CachePhase(state);
  logger::App()
      .Debug()
      .Str("path", state.request.path)
      .Str("clientIP", state.client_ip)
      .Int("rules_count", static_cast<int64_t>(state.zone->Rules.size()))
      .Int("decision", cache.decision)
      .Bool("shouldCache", cache.admitted)
      .Msg("Cache rule evaluation");
  if (!cache.admitted) {
    co_await forwardAndRelay(state, activity, nullptr);
    co_return;
  }
  // The key combines host, path and raw query as shaped by the rule's QueryMode, so the matched
  // rule decides whether query strings split cache entries.
  CacheRequest req{state, activity, *cache.rule,
                   cache::BuildCacheKey(state.host, state.request.path, state.request.raw_query,
                                        cache.rule->QueryMode),
                   nullptr, false, {}, {}};
  const PhaseResult looked_up = co_await lookupCache(req);
  if (looked_up == PhaseResult::kAnswered) co_return;
  co_await forwardAndRelay(state, activity, &req);
}

}  // namespace

awaitable<void> ReverseProxy(net::http::Request& request, net::http::ResponseWriter& writer) {
  // Locals are destroyed in reverse order, so record is destroyed first, after runPhases returns,
  // while state still exists.
  RequestState state(request, writer);
  AccessRecord record(state);
  co_await runPhases(state);
}

}  // namespace quarrow::proxy
