/*
 * Relays a WebSocket upgrade to one upstream of the zone. proxyWebSocket picks an upstream keyed
 * by the client address, checks that its URL parses, builds the forwarding fields with
 * setUpgradeForwardingHeaders and hands the client's request, those fields and the target to the
 * upgrade relay. A failed pick answers 502 with an error page, an unparseable URL answers a bare
 * 500, and a failed relay counts an upstream error and answers 502; no second upstream is tried.
 */
#include "proxy/websocket_proxy.h"

#include <optional>

#include "config/config.h"
#include "logger/logger.h"
#include "net/client/url.h"
#include "net/websocket.h"
#include "proxy/edge_headers.h"
#include "proxy/errorpage.h"
#include "proxy/phase_hooks.h"
#include "upstream/balancer.h"
#include "zone/zone.h"

namespace quarrow::proxy {
namespace {

std::optional<upstream::Pick> chooseUpstream(const upstream::Balancer& b, std::string_view key) {
  // Several upstreams: only the first pick of the fallback sequence is used.
  if (b.IsSingleUpstream()) return b.Select(key);
  return b.SelectWithFallback(key).Next();
}

// The port of the request's Host, else the scheme's default.
std::string forwardedPort(const net::http::Request& request) {
  std::string_view host = request.host;
  // Only a colon after the last "]" starts a port: "[::1]:8443" gives "8443", while "[::1]" and a
  // trailing "host:" give the scheme's default.
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket) &&
      colon + 1 < host.size()) {
    return std::string(host.substr(colon + 1));
  }
  return request.is_tls ? "443" : "80";
}

}  // namespace

void setUpgradeForwardingHeaders(net::http::Headers& out, const net::http::Request& request,
                                 std::string_view host, std::string_view client_ip) {
  // The client's fields are copied whole, hop-by-hop ones included, so Connection and Upgrade
  // reach the origin for the handshake; Set then replaces any client copy of the edge's own
  // fields.
  out = request.headers;
  out.Set(kHeaderHost, host);
  out.Set(kHeaderXForwardedProto, request.is_tls ? "https" : "http");
  if (request.is_tls) out.Set(kHeaderXForwardedSsl, "on");
  out.Set(kHeaderXForwardedHost, host);
  out.Set(kHeaderXForwardedPort, forwardedPort(request));
  out.Set(kHeaderXRealIP, client_ip);
  out.Set(kHeaderXForwardedFor, client_ip);
}

awaitable<void> proxyWebSocket(RequestState& state) {
  const upstream::Balancer& balancer = *state.zone->Balancer;
  std::optional<upstream::Pick> pick = chooseUpstream(balancer, state.client_ip);
  if (!pick) {
    logger::ErrorLog()
        .Error()
        .Str("zone", state.zone_name)
        .Str("domain", state.host)
        .Msg("No upstream available for WebSocket");
    hooks::IncHTTPCode(state.zone_name, 502);
    (void)co_await serveErrorPage(state.writer, 502, "Bad Gateway",
                                  "No upstream server available for WebSocket connection.");
    co_return;
  }
  const upstream::Upstream& up = *pick->upstream;
  if (!net::client::ParseUrl(up.URL)) {
    logger::ErrorLog()
        .Error()
        .Str("zone", state.zone_name)
        .Str("domain", state.host)
        .Msg("Failed to parse upstream URL for WebSocket");
    state.writer.WriteHeader(500);
    co_return;
  }
  hooks::IncUpstreamRequest(state.zone_name, up.URL);
  net::websocket::UpstreamTarget target;
  target.url = up.URL;
  // Plain upstreams go over plain TCP whatever their insecure flag says.
  target.insecure = up.Insecure;
  target.tls_server_name = state.host;
  target.connect_timeout = config::Get().GetConnectTimeout();
  net::http::Headers headers;
  setUpgradeForwardingHeaders(headers, state.request, state.host, state.client_ip);
  auto relayed =
      co_await net::websocket::ProxyUpgrade(state.request, headers, target, state.writer);
  if (relayed) co_return;
  logger::ErrorLog()
      .Error()
      .Str("upstream", up.URL)
      .Str("zone", state.zone_name)
      .Str("domain", state.host)
      .Err(relayed.error())
      .Msg("WebSocket proxy error");
  hooks::IncUpstreamError(state.zone_name, up.URL);
  // The failure is reported against the index of the upstream chosen above.
  balancer.ReportError(pick->index);
  (void)co_await serveErrorPage(state.writer, 502, "Bad Gateway",
                                "WebSocket connection to upstream failed.");
}

}  // namespace quarrow::proxy
