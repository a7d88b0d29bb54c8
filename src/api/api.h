// The management API: a plain-HTTP server of its own on ":" + apiPort. Every request passes the
// address allow-list; every request under "/api/v1/" also needs the bearer token.
//
// Threading: SetAllowedIPs and SetToken run at start, before the server accepts connections; the
// guards read both under shared locks from any worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "net/http/handler.h"
#include "net/server/http_server.h"

namespace quarrow::api {

// Replaces the allow-list: CIDR networks, or single addresses (an IPv4 address, also in
// IPv4-mapped form, becomes a /32, an IPv6 one a /128). Unparsable entries are skipped; an empty
// list admits every address. Never fails.
Result<void> SetAllowedIPs(const std::vector<std::string>& entries);
bool IsIPAllowed(std::string_view address);

// The bearer token; without one every token-guarded request is refused.
void SetToken(std::string token);
// Compared in time independent of where the texts differ.
bool isTokenValid(std::string_view token);

// The host part of the peer address, without port or brackets; the whole address when it does
// not split.
std::string extractClientIP(const net::http::Request& request);

std::string intToString(int64_t n);

// The router with every route behind its guard.
net::http::Handler Handler();

// A plain-HTTP server on `addr` serving Handler() under the given time limits; not started.
std::unique_ptr<net::server::HttpServer> NewServer(net::server::Workers& workers, std::string addr,
                                                   const net::server::ServerTimeouts& timeouts);

// The documentation routes.
awaitable<void> handleSwaggerUI(net::http::ResponseWriter& w, net::http::Request& r);
awaitable<void> handleOpenAPISpec(net::http::ResponseWriter& w, net::http::Request& r);
// The OpenAPI document served at "/openapi.yaml".
std::string_view OpenAPIDocument();

// The method and pattern of every route, in table order ("GET", "/api/v1/zones/{name}").
std::vector<std::pair<std::string, std::string>> RouteTable();

}  // namespace quarrow::api
