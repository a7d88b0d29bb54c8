// Rule compilation (patterns, networks, thresholds from zone files and the API) and matching of
// the compiled rules against requests.
#include <string>

#include "net/http/request.h"
#include "rule/request_context.h"
#include "zone/records.h"
#include "zone/rule.h"

using namespace quarrow;

namespace {

// Couples a request with a rule context that points at it; ctx holds the address of the member
// request, so a copied Probe would point at the original's request.
struct Probe {
  net::http::Request request;
  rule::RequestContext ctx;
  Probe(std::string target, std::string ip, std::string ua) {
    request.method = "GET";
    request.target = std::move(target);
    net::http::SplitTarget(request);
    request.host = "example.com";
    request.headers.Set("User-Agent", std::move(ua));
    ctx.Request = &request;
    ctx.ZoneName = "example";
    ctx.SetClientIP(ip);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zone::ParseNetwork(text);
  auto rules = zone::DecodeRules(text);
  if (!rules) return 0;
  // Built once, on the first input whose rules decode, and reused afterwards; the three probes
  // cover an IPv4 client with a query string, an IPv6 client with a percent-encoded path, and an
  // address that does not parse.
  static Probe* probes[] = {
      new Probe("/images/a.png?x=1", "192.0.2.7", "Mozilla/5.0"),
      new Probe("/api/%C3%A9t%C3%A9", "2001:db8::1", "curl/8.0"),
      new Probe("/", "not-an-address", ""),
  };
  for (auto& r : *rules) {
    // Rules that fail to compile are skipped, so matching only sees compiled rules.
    if (!r.Compile()) continue;
    (void)r.HasOnlyDefaultSelector();
    for (Probe* p : probes) (void)r.MatchRequest(p->ctx);
  }
  return 0;
}
