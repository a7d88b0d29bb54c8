// Request routing: the HTTPS router (recovery, then one catch-all route for the proxy methods) and
// a plain path multiplexer for the redirect, API and metrics servers.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/handler.h"

namespace quarrow::net {

// The methods the catch-all route "/*proxyPath" hands to the request handler.
inline constexpr std::array<std::string_view, 9> kProxyMethods = {
    "GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"};

// Plain-text 404 "404 page not found".
awaitable<void> NotFound(http::Request& request, http::ResponseWriter& w);

// A handler that throws is reported on standard error and answered 500; the server goes on.
http::Handler Recover(http::Handler next);

// Recovery, then every path for the proxy methods to `proxy`; other methods get NotFound.
http::Handler MakeRouter(http::Handler proxy);

// Exact and prefix routes. A pattern ending in "/" matches every path under it (the longest such
// pattern wins); any other pattern matches only itself, and an exact match wins over prefixes.
// Unmatched paths get NotFound. Any method is accepted.
class ServeMux {
 public:
  void Handle(std::string pattern, http::Handler handler);
  // The handler for `path`, or null.
  const http::Handler* Match(std::string_view path) const;
  awaitable<void> Serve(http::Request& request, http::ResponseWriter& w) const;
  // A Handler serving through this mux; the mux must outlive it.
  http::Handler AsHandler() const;

 private:
  struct Route {
    std::string pattern;
    http::Handler handler;
  };
  std::vector<Route> exact_;
  std::vector<Route> prefix_;  // longest first
};

}  // namespace quarrow::net
