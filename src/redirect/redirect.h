// The plain-HTTP listener: the readiness probe, ACME HTTP-01 answers, and a permanent redirect of
// everything else to HTTPS.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/router.h"
#include "net/server/http_server.h"

namespace quarrow::redirect {

// Whether start-up has finished; null counts as not ready.
using ReadyQuery = std::function<bool()>;
// The key authorisation for a pending HTTP-01 token, or nullopt. Null answers "not found".
using HttpChallengeLookup = std::function<std::optional<std::string>(std::string_view token)>;

// The three routes, for NewRedirectServer and tests.
std::shared_ptr<net::ServeMux> BuildRoutes(std::string https_port, ReadyQuery ready,
                                           HttpChallengeLookup challenges);

// "https://" + host + ":" + https_port + target, from the request's Host header (port dropped,
// IPv6 literals bracketed).
std::string RedirectTarget(std::string_view host_header, std::string_view https_port,
                           std::string_view target);

// A plain-HTTP server on ":" + http_port with the given time limits; not started.
std::unique_ptr<net::server::HttpServer> NewRedirectServer(
    net::server::Workers& workers, std::string_view http_port, std::string https_port,
    const net::server::ServerTimeouts& timeouts, ReadyQuery ready,
    HttpChallengeLookup challenges = {});

}  // namespace quarrow::redirect
