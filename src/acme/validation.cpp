#include "acme/validation.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "logger/logger.h"
#include "net/server/workers.h"

namespace quarrow::acme {
namespace {

// Each lookup gets its own deadline of ten seconds from when it starts.
constexpr auto kLookupLimit = std::chrono::seconds(10);

bool isV4Mapped(const Address16& a) {
  // The v4-mapped prefix is ten zero bytes and then two 0xff bytes; the IPv4 address fills bytes
  // 12 to 15.
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, sizeof kPrefix) == 0;
}

bool excludedInterfaceAddress(const Address16& a) {
  if (isV4Mapped(a)) {
    return a[12] == 127 || (a[12] == 169 && a[13] == 254);  // loopback, link-local
  }
  static constexpr Address16 kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool link_local_unicast = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
  bool link_local_multicast = a[0] == 0xff && (a[1] & 0x0f) == 0x02;
  return a == kLoopback6 || link_local_unicast || link_local_multicast;
}

std::optional<Address16> fromSockaddr(const sockaddr* sa) {
  Address16 out{};
  if (sa == nullptr) return std::nullopt;
  // IPv4 becomes ::ffff:a.b.c.d; families other than IPv4 and IPv6, and entries with no address,
  // give nullopt.
  if (sa->sa_family == AF_INET) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

// The local address of a UDP socket "connected" towards the resolver: the route's source address.
// Connecting a datagram socket sends nothing.
std::optional<Address16> outboundAddress(const std::string& public_resolver) {
  auto split = net::server::SplitListenAddress(public_resolver);
  if (!split) return std::nullopt;
  auto target = ParseAddress(split->first);
  if (!target) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = 0;
  // The socket family follows the resolver's address, so a v4-mapped resolver is reached over an
  // AF_INET socket.
  int family = isV4Mapped(*target) ? AF_INET : AF_INET6;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(split->second);
    std::memcpy(&sin->sin_addr, target->data() + 12, 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(split->second);
    std::memcpy(&sin6->sin6_addr, target->data(), 16);
    len = sizeof(sockaddr_in6);
  }
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<Address16> out;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
    out = fromSockaddr(reinterpret_cast<sockaddr*>(&local));
  }
  ::close(fd);
  return out;
}

Addresses detectAddresses(const std::string& public_resolver) {
  Addresses out;
  auto add = [&out](const Address16& a) {
    // A linear search keeps the first copy of each address in its place.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  // The route's source address is added first, so it leads the list; interface addresses follow in
  // getifaddrs order. A failed getifaddrs leaves only that first address.
  if (auto outbound = outboundAddress(public_resolver)) add(*outbound);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      auto a = fromSockaddr(i->ifa_addr);
      if (a && !excludedInterfaceAddress(*a)) add(*a);
    }
    ::freeifaddrs(list);
  }
  return out;
}

}  // namespace

std::string AddressText(const Address16& a) {
  char buf[INET6_ADDRSTRLEN];
  // v4-mapped addresses print as a dotted quad rather than "::ffff:…".
  if (isV4Mapped(a)) return inet_ntop(AF_INET, a.data() + 12, buf, sizeof buf);
  return inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
}

std::string AddressList(const Addresses& addresses) {
  std::string out = "[";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += AddressText(addresses[i]);
  }
  return out + "]";
}

Result<Addresses> GetServerPublicIPs(const config::ACMEConfig& acme,
                                     const std::string& public_resolver) {
  Addresses configured;
  for (const std::string& ip : acme.PublicIPs) {
    if (auto a = ParseAddress(ip)) {
      configured.push_back(*a);
    } else {
      logger::App().Warn().Str("ip", ip).Msg("Invalid IP address in ACME publicIPs config, skipping");
    }
  }
  // Configured addresses win outright, and detection is not run. If every configured entry fails
  // to parse, the list is empty and detection is used instead.
  if (!configured.empty()) {
    logger::App().Debug().Int("count", static_cast<int64_t>(configured.size())).Msg(
        "Using explicitly configured public IPs");
    return configured;
  }
  Addresses detected = detectAddresses(public_resolver);
  logger::App().Debug().Int("count", static_cast<int64_t>(detected.size())).Msg(
      "Detected server public IPs");
  // An empty detection is the only failure; any detected address, even a private one, counts.
  if (detected.empty()) return Fail("could not detect any public IP addresses");
  return detected;
}

awaitable<Result<void>> ValidateDomainResolution(net::dns::Resolver& resolver,
                                                 const std::string& domain,
                                                 const Addresses& addresses) {
  auto resolved = co_await resolver.Forward(domain, net::dns::Family::kAny,
                                            std::chrono::steady_clock::now() + kLookupLimit);
  if (!resolved) co_return Fail("DNS lookup failed for " + domain, resolved.error());
  if (resolved->empty()) co_return Fail("no IP addresses found for " + domain);
  // One resolved address that matches is enough, even if the name also resolves to other
  // addresses.
  for (const Address16& r : *resolved) {
    if (std::find(addresses.begin(), addresses.end(), r) != addresses.end()) {
      logger::App().Debug().Str("domain", domain).Str("ip", AddressText(r)).Msg(
          "Domain resolution validated");
      co_return Result<void>{};
    }
  }
  co_return Fail("domain " + domain + " does not resolve to this server (resolved: " +
                 AddressList(*resolved) + ", expected: " + AddressList(addresses) + ")");
}

bool IsRootDomain(std::string_view domain) {
  // One trailing dot is ignored, so "example.com." counts as exactly one dot. "a.example.com" and
  // "localhost" do not count.
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  return std::count(domain.begin(), domain.end(), '.') == 1;
}

awaitable<bool> ShouldAddWWW(net::dns::Resolver& resolver, const std::string& domain,
                             const Addresses& addresses) {
  if (!IsRootDomain(domain)) co_return false;
  auto www = co_await ValidateDomainResolution(resolver, "www." + domain, addresses);
  if (www) {
    logger::App().Debug().Str("domain", domain).Msg("www subdomain resolves, will be included");
    co_return true;
  }
  logger::App().Debug().Str("domain", domain).Err(www.error()).Msg(
      "www subdomain does not resolve, skipping");
  co_return false;
}

awaitable<std::vector<std::string>> FilterDomainsForACME(net::dns::Resolver& resolver,
                                                         const std::vector<std::string>& domains,
                                                         const Addresses& addresses) {
  std::vector<std::string> out;
  auto take = [&out](std::string name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  for (const std::string& domain : domains) {
    // Wildcards are dropped before any lookup, so they cost no DNS query.
    if (domain.starts_with("*.")) {
      logger::App().Debug().Str("domain", domain).Msg("Skipping wildcard domain for ACME");
      continue;
    }
    auto valid = co_await ValidateDomainResolution(resolver, domain, addresses);
    if (!valid) {
      logger::App().Debug().Str("domain", domain).Err(valid.error()).Msg(
          "Domain does not resolve to server, skipping ACME");
      continue;
    }
    take(domain);
    bool www = co_await ShouldAddWWW(resolver, domain, addresses);
    if (www) take("www." + domain);
  }
  co_return out;
}

}  // namespace quarrow::acme
