// The zone and certificate records: one site the edge serves, and the inputs of bulk
// certificate operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zone/rule.h"

namespace quarrow::upstream {
class Balancer;
}

namespace quarrow::zone {

struct Upstream {
  std::string Server;
  int64_t Port = 0;
  std::string Scheme;  // "http", "https", or empty for "https"
  bool Insecure = false;
  int64_t Weight = 0;

  Upstream() = default;
  Upstream(std::string server, int64_t port, std::string scheme, bool insecure, int64_t weight)
      : Server(std::move(server)),
        Port(port),
        Scheme(std::move(scheme)),
        Insecure(insecure),
        Weight(weight) {}
  // Copies carry the fields; each object builds its own URL.
  Upstream(const Upstream& o) : Upstream(o.Server, o.Port, o.Scheme, o.Insecure, o.Weight) {}
  Upstream& operator=(const Upstream& o) {
    Server = o.Server;
    Port = o.Port;
    Scheme = o.Scheme;
    Insecure = o.Insecure;
    Weight = o.Weight;
    url_ = std::make_unique<UrlCache>();
    return *this;
  }

  // scheme "://" server ":" port, built on first use; the port is always written.
  const std::string& URL() const;
  bool IsHTTP() const { return Scheme == "http"; }

 private:
  struct UrlCache {
    std::once_flag once;
    std::string url;
  };
  std::unique_ptr<UrlCache> url_ = std::make_unique<UrlCache>();
};

struct ZoneACME {
  std::optional<bool> Enabled;
  std::vector<std::string> ExcludeDomains;
};

// What the balancer is built from: one entry per upstream, in order.
struct BalancerEntry {
  std::string url;
  bool insecure = false;
  bool plain_http = false;  // scheme exactly "http"
  int64_t weight = 0;
};

// Builds a zone's balancer. The upstream module registers it at start; until then zones carry no
// balancer.
using BalancerFactory =
    std::function<std::shared_ptr<upstream::Balancer>(const std::vector<BalancerEntry>&)>;
void SetBalancerFactory(BalancerFactory factory);

// Rules picked out of a zone's own list. A copy starts empty: its pointers would lead into the
// other zone's rules, so a copied zone is indexed again before use.
class RuleRefs : public std::vector<const Rule*> {
 public:
  RuleRefs() = default;
  RuleRefs(const RuleRefs&) : std::vector<const Rule*>() {}
  RuleRefs& operator=(const RuleRefs&) {
    clear();
    return *this;
  }
  RuleRefs(RuleRefs&&) = default;  // a moved vector keeps its elements where they are
  RuleRefs& operator=(RuleRefs&&) = default;
};

// The data member named like its type is the zone's name; the type has no user-declared
// constructor so that this stays legal.
struct Zone {
  std::string Zone;
  std::vector<std::string> Domains;
  std::vector<Upstream> Upstreams;
  // The list was absent (missing or null) where the zone was read: it is written back as null.
  bool NullDomains = false;
  bool NullUpstreams = false;
  std::vector<Rule> Rules;
  std::shared_ptr<const ZoneACME> ACME;

  // Built by IndexRules; they point into Rules, which therefore never changes after indexing.
  RuleRefs CacheRules;
  RuleRefs DefaultCacheRules;
  RuleRefs AccessAllowRules;
  RuleRefs AccessBlockRules;
  RuleRefs RateLimitRules;
  RuleRefs VerificationRules;
  RuleRefs BandwidthRules;

  std::shared_ptr<upstream::Balancer> Balancer;  // absent without upstreams
  bool HasSingleUpstream = false;

  void IndexRules();
  void InitBalancer();
};

struct CertEntry {
  std::string ID;
  std::vector<std::string> Domains;
  std::string Certificate;  // PEM, leaf first
  std::string PrivateKey;   // PEM
};

struct CertificateInfo {
  std::string ID;
  std::vector<std::string> Domains;
};

// A name longer than two characters starting with "*."; "*." alone is an exact name.
inline bool IsWildcard(std::string_view name) {
  return name.size() > 2 && name[0] == '*' && name[1] == '.';
}
inline std::string_view WildcardBase(std::string_view name) { return name.substr(2); }

}  // namespace quarrow::zone
