/*
 * Serves the plain-HTTP side. One mux holds a readiness probe, an ACME HTTP-01 responder and a
 * catch-all 308 redirect to HTTPS; it is wrapped by net::Recover and handed to an HttpServer.
 * RedirectTarget rebuilds the redirect location from the Host header, using HostWithoutPort to
 * drop the port.
 */
#include "redirect/redirect.h"

#include "logger/logger.h"

namespace quarrow::redirect {
namespace {

constexpr std::string_view kStatusPath = "/.tarnow-status";
constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// Splits "host:port" / "[v6]:port" as a URL authority parser does; nullopt when there is no port.
std::optional<std::string_view> HostWithoutPort(std::string_view hostport) {
  // "[::1]:80" gives "::1" and "[::1]" gives nullopt. "example.com:80" gives "example.com". "::1"
  // gives nullopt because the part before its last colon still holds a colon.
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 >= hostport.size() || hostport[close + 1] != ':') return std::nullopt;
    return hostport.substr(1, close - 1);
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = hostport.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // unbracketed IPv6
  return host;
}

awaitable<void> Probe(const ReadyQuery& ready, net::http::ResponseWriter& w) {
  // A null query counts as not ready, so the probe answers 503 until start-up reports done.
  if (ready && ready()) {
    w.WriteHeader(200);
    (void)co_await w.Write("OK");
  } else {
    w.WriteHeader(503);
    (void)co_await w.Write("STARTING");
  }
}

awaitable<void> Challenge(const HttpChallengeLookup& challenges, net::http::Request& r,
                          net::http::ResponseWriter& w) {
  // The token is whatever follows the prefix in the path.
  std::string_view token = std::string_view(r.path).substr(kChallengePrefix.size());
  logger::App()
      .Info()
      .Str("token", token)
      .Str("host", r.host)
      .Str("remote", r.remote_addr)
      .Msg("ACME HTTP-01 challenge request received");
  // A null lookup is treated like an unknown token and answered with 404.
  std::optional<std::string> answer = challenges ? challenges(token) : std::nullopt;
  if (!answer) {
    logger::App().Warn().Str("token", token).Msg("Challenge token not found");
    co_await net::NotFound(r, w);
    co_return;
  }
  logger::App().Info().Str("token", token).Msg("Challenge response found");
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  (void)co_await w.Write(*answer);
}

}  // namespace

std::string RedirectTarget(std::string_view host_header, std::string_view https_port,
                           std::string_view target) {
  std::string_view host = HostWithoutPort(host_header).value_or(host_header);
  // A bracketed literal without a port keeps its brackets once, not twice.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string out = "https://";
  // Any remaining colon means an IPv6 literal, which a URL authority needs in brackets.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(https_port).append(target);
  return out;
}

std::shared_ptr<net::ServeMux> BuildRoutes(std::string https_port, ReadyQuery ready,
                                           HttpChallengeLookup challenges) {
  auto mux = std::make_shared<net::ServeMux>();
  // Each handler captures its argument by value, so the mux holds its own copies of the port and
  // the callbacks.
  mux->Handle(std::string(kStatusPath), [ready](net::http::Request&, net::http::ResponseWriter& w) {
    return Probe(ready, w);
  });
  mux->Handle(std::string(kChallengePrefix),
              [challenges](net::http::Request& r, net::http::ResponseWriter& w) {
                return Challenge(challenges, r, w);
              });
  mux->Handle("/",
              [https_port](net::http::Request& r, net::http::ResponseWriter& w) -> awaitable<void> {
                w.Header().Set("Location", RedirectTarget(r.host, https_port, r.target));
                // 308 rather than 301 keeps the request's method and body on the HTTPS retry.
                w.WriteHeader(308);
                co_return;
              });
  return mux;
}

std::unique_ptr<net::server::HttpServer> NewRedirectServer(
    net::server::Workers& workers, std::string_view http_port, std::string https_port,
    const net::server::ServerTimeouts& timeouts, ReadyQuery ready, HttpChallengeLookup challenges) {
  auto mux = BuildRoutes(std::move(https_port), std::move(ready), std::move(challenges));
  net::server::ServerConfig config;
  config.timeouts = timeouts;
  config.handler = net::Recover(
      [mux](net::http::Request& r, net::http::ResponseWriter& w) { return mux->Serve(r, w); });
  // The listen address is only a colon and the port, with no host part.
  return std::make_unique<net::server::HttpServer>(
      workers,
      net::server::HttpServerOptions{":" + std::string(http_port), std::move(config), nullptr});
}

}  // namespace quarrow::redirect
