// Which names the node may ask certificates for: its own addresses, and the names whose DNS
// records point at one of them (validation could not succeed for any other).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/result.h"
#include "config/config.h"
#include "net/asio.h"
#include "net/dns/resolver.h"

namespace quarrow::acme {

using Addresses = std::vector<Address16>;

// The configured publicIPs when at least one parses; else the outbound address towards
// `public_resolver` ("host:port") followed by every interface address but loopback and
// link-local ones, without duplicates.
Result<Addresses> GetServerPublicIPs(const config::ACMEConfig& acme,
                                     const std::string& public_resolver);

// "1.2.3.4" for IPv4 (also IPv4-mapped), RFC 5952 text for IPv6.
std::string AddressText(const Address16& address);
// "[a b c]".
std::string AddressList(const Addresses& addresses);

awaitable<Result<void>> ValidateDomainResolution(net::dns::Resolver& resolver,
                                                 const std::string& domain,
                                                 const Addresses& addresses);
// Exactly two labels once a trailing dot is dropped.
bool IsRootDomain(std::string_view domain);
awaitable<bool> ShouldAddWWW(net::dns::Resolver& resolver, const std::string& domain,
                             const Addresses& addresses);
// The names that resolve to the node (wildcards never), with "www." added for root names whose
// "www." name resolves too; no duplicates.
awaitable<std::vector<std::string>> FilterDomainsForACME(net::dns::Resolver& resolver,
                                                         const std::vector<std::string>& domains,
                                                         const Addresses& addresses);

}  // namespace quarrow::acme
