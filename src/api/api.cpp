/*
 * Builds the management API's router and its guards. A fixed table pairs each method and pattern
 * with a guard and a plain handler, and router() wraps every handler so its guard runs first. A
 * request flows through Handler, Router::Serve, the guarded wrapper, admitted and then the
 * handler; admitted writes any refusal itself, so the wrapper only decides whether to go on. The
 * allow-list and the token each live in a process-wide object behind a shared mutex: SetAllowedIPs
 * and SetToken write them, and every guarded request reads them.
 */
#include "api/api.h"

#include <mutex>
#include <shared_mutex>

#include <openssl/mem.h>

#include "api/handlers.h"
#include "api/respond.h"
#include "common/ssl.h"
#include "logger/logger.h"
#include "metrics/allowlist.h"
#include "net/router.h"

namespace quarrow::api {
namespace {

// The parsed networks; an empty vector admits every address.
struct AllowList {
  std::shared_mutex mu;
  std::vector<metrics::IPNetwork> networks;
};
// Heap-allocated on the first call and never deleted, so it stays valid through static
// destruction; the function-local static is initialized once, thread-safely.
AllowList& allowList() {
  static AllowList* list = new AllowList();
  return *list;
}

struct Token {
  std::shared_mutex mu;
  std::string value;
};
Token& token() {
  static Token* t = new Token();
  return *t;
}

// The exact, case-sensitive prefix, including its single space; the token is everything after it.
constexpr std::string_view kBearer = "Bearer ";

// The guards. A documentation route checks the address silently; a "/api/v1/" route logs each
// refusal with the client's address and the path.
enum class Guard { kAddress, kToken };

void logBlocked(std::string_view message, std::string_view ip, const net::http::Request& r) {
  logger::App().Warn().Str("ip", ip).Str("path", r.path).Msg(message);
}

// True when the request may go on; otherwise the refusal has been written.
awaitable<bool> admitted(Guard guard, net::http::Request& r, net::http::ResponseWriter& w) {
  // Only the host, so the port never takes part in the allow-list match.
  std::string ip = extractClientIP(r);
  if (!IsIPAllowed(ip)) {
    if (guard == Guard::kToken) logBlocked("API request blocked: IP not in whitelist", ip, r);
    co_await writePlainError(w, 403, "Forbidden");
    co_return false;
  }
  // Documentation routes stop here and need no token.
  if (guard == Guard::kAddress) co_return true;
  std::string_view auth = r.headers.Get("Authorization");
  // starts_with compares exactly, so a lower-case "bearer " prefix is refused here too.
  if (auth.size() < kBearer.size() || !auth.starts_with(kBearer)) {
    logBlocked("API request blocked: missing or malformed Authorization header", ip, r);
    co_await writePlainError(w, 401, "Unauthorized");
    co_return false;
  }
  // An empty token after the prefix is refused, and so is every token while none is set, because
  // isTokenValid returns false when the stored value is empty.
  if (!isTokenValid(auth.substr(kBearer.size()))) {
    logBlocked("API request blocked: invalid token", ip, r);
    co_await writePlainError(w, 401, "Unauthorized");
    co_return false;
  }
  co_return true;
}

// The handler is moved into the closure, and the guard runs first; a refused request never reaches
// the handler.
RouteHandler guarded(Guard guard, RouteHandler handler) {
  return [guard, handler = std::move(handler)](net::http::Request& r, net::http::ResponseWriter& w,
                                               const PathValues& p) -> awaitable<void> {
    bool ok = co_await admitted(guard, r, w);
    if (ok) co_await handler(r, w, p);
  };
}

awaitable<void> swaggerUI(net::http::Request& r, net::http::ResponseWriter& w, const PathValues&) {
  co_await handleSwaggerUI(w, r);
}
awaitable<void> openAPISpec(net::http::Request& r, net::http::ResponseWriter& w,
                            const PathValues&) {
  co_await handleOpenAPISpec(w, r);
}

// A plain function pointer keeps the table constexpr; router() turns each entry into a
// RouteHandler through guarded.
struct RouteEntry {
  const char* method;
  const char* pattern;
  Guard guard;
  awaitable<void> (*handler)(net::http::Request&, net::http::ResponseWriter&, const PathValues&);
};

// RouteTable lists routes in this order. Resolve chooses the more specific pattern and, on a tie,
// keeps the earlier entry.
constexpr RouteEntry kRoutes[] = {
    {"GET", "/", Guard::kAddress, swaggerUI},
    {"GET", "/openapi.yaml", Guard::kAddress, openAPISpec},
    {"GET", "/api/v1/status", Guard::kToken, handleStatus},
    {"POST", "/api/v1/reload", Guard::kToken, handleReload},
    {"GET", "/api/v1/zones", Guard::kToken, handleListZones},
    {"PUT", "/api/v1/zones", Guard::kToken, handleBulkPutZones},
    {"GET", "/api/v1/zones/{name}", Guard::kToken, handleGetZone},
    {"PUT", "/api/v1/zones/{name}", Guard::kToken, handlePutZone},
    {"DELETE", "/api/v1/zones/{name}", Guard::kToken, handleDeleteZone},
    {"GET", "/api/v1/certificates", Guard::kToken, handleListCertificates},
    {"PUT", "/api/v1/certificates", Guard::kToken, handleBulkPutCertificates},
    {"GET", "/api/v1/certificates/{id}", Guard::kToken, handleGetCertificate},
    {"PUT", "/api/v1/certificates/{id}", Guard::kToken, handlePutCertificate},
    {"DELETE", "/api/v1/certificates/{id}", Guard::kToken, handleDeleteCertificate},
    {"GET", "/api/v1/ech/config", Guard::kToken, handleGetECHConfig},
    {"POST", "/api/v1/cache/purge", Guard::kToken, handlePurgeCache},
    {"GET", "/api/v1/config/version", Guard::kToken, handleConfigVersion},
};

// Built from kRoutes on the first call and never freed; the closure in Handler holds a reference
// to it.
const Router& router() {
  static const Router* r = [] {
    auto* out = new Router();
    for (const auto& e : kRoutes) out->Handle(e.method, e.pattern, guarded(e.guard, e.handler));
    return out;
  }();
  return *r;
}

}  // namespace

// Parses without the lock, then swaps the whole vector under the exclusive lock, so a reader sees
// either the old list or the new one, never a mix.
Result<void> SetAllowedIPs(const std::vector<std::string>& entries) {
  std::vector<metrics::IPNetwork> networks;
  for (const auto& e : entries) {
    // An entry that does not parse is dropped without notice; if every entry fails, the list ends
    // up empty.
    if (auto n = metrics::ParseIPNetwork(e)) networks.push_back(*n);
  }
  AllowList& list = allowList();
  std::unique_lock lock(list.mu);
  list.networks = std::move(networks);
  return {};
}

bool IsIPAllowed(std::string_view address) {
  AllowList& list = allowList();
  std::shared_lock lock(list.mu);
  // An empty list admits the request before any parsing, even text that is not an address.
  if (list.networks.empty()) return true;
  auto a = metrics::ParseIPAddress(address);
  // Once a list exists, an address that does not parse is refused.
  if (!a) return false;
  for (const auto& n : list.networks) {
    if (n.Contains(*a)) return true;
  }
  return false;
}

void SetToken(std::string value) {
  Token& t = token();
  std::unique_lock lock(t.mu);
  t.value = std::move(value);
}

bool isTokenValid(std::string_view candidate) {
  Token& t = token();
  std::shared_lock lock(t.mu);
  if (t.value.empty() || candidate.size() != t.value.size()) return false;
  // CRYPTO_memcmp examines every byte of two equal-length inputs, so its time does not depend on
  // where they first differ.
  return CRYPTO_memcmp(candidate.data(), t.value.data(), candidate.size()) == 0;
}

std::string extractClientIP(const net::http::Request& request) {
  std::string_view addr = request.remote_addr;
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
      return std::string(addr.substr(1, close - 1));
    }
    return std::string(addr);
  }
  // The last colon separates host from port; if the host still holds a colon, the text was a bare
  // IPv6 address ("::1" leaves host ":"), and the whole text is returned.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::string(addr);
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::string(addr);
  return std::string(host);
}

std::string intToString(int64_t n) { return std::to_string(n); }

net::http::Handler Handler() {
  const Router& r = router();
  // The lambda captures the static router by reference, which stays valid because the router is
  // never freed.
  return net::Recover([&r](net::http::Request& request, net::http::ResponseWriter& w) {
    return r.Serve(request, w);
  });
}

std::unique_ptr<net::server::HttpServer> NewServer(net::server::Workers& workers, std::string addr,
                                                   const net::server::ServerTimeouts& timeouts) {
  net::server::ServerConfig config;
  config.timeouts = timeouts;
  // Each server gets its own Handler wrapper around the one shared router.
  config.handler = Handler();
  return std::make_unique<net::server::HttpServer>(
      workers, net::server::HttpServerOptions{std::move(addr), std::move(config), nullptr});
}

std::vector<std::pair<std::string, std::string>> RouteTable() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : kRoutes) out.emplace_back(e.method, e.pattern);
  return out;
}

}  // namespace quarrow::api
