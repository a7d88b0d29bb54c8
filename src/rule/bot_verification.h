// Verified search-engine crawlers: a User-Agent token names the crawler, and a reverse lookup of
// the client address followed by a forward lookup of the name found proves the operator. Results
// are cached per normalised client address.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/lru.h"
#include "common/result.h"
#include "net/asio.h"
#include "net/dns/resolver.h"
#include "rule/request_context.h"

namespace quarrow::rule {

// The reverse-DNS name endings a crawler's operator publishes, each beginning with ".".
struct botSignature {
  std::vector<std::string_view> suffixes;
};

struct BotSignatureEntry {
  std::string_view token;  // lower case, searched in the lower-cased User-Agent
  botSignature signature;
};

// In this order: the first token found in the User-Agent is taken.
extern const std::array<BotSignatureEntry, 7> botSignatures;

inline constexpr size_t kBotVerifyCacheSize = 20000;
inline constexpr std::chrono::seconds kBotVerifyTimeout{2};  // both lookups together

// Normalised client address (the IPv6 /56 prefix for IPv6) to the verification result.
LruCache<bool>& botVerifyCache();

// Replaceable lookups (tests swap them before any request runs). The defaults ask DNS
// asynchronously on the caller's io_context; both must give up by the deadline.
using ReverseLookupFn = std::function<awaitable<Result<std::vector<std::string>>>(
    std::string address, net::dns::Clock::time_point deadline)>;
// `network` is "ip" (IPv4 and IPv6), "ip4" or "ip6".
using ForwardLookupFn = std::function<awaitable<Result<std::vector<net::dns::Address>>>(
    std::string network, std::string host, net::dns::Clock::time_point deadline)>;
extern ReverseLookupFn reverseLookup;
extern ForwardLookupFn forwardLookup;
ReverseLookupFn defaultReverseLookup();
ForwardLookupFn defaultForwardLookup();

// The crawler table entry whose token occurs in the User-Agent, or nullptr.
const botSignature* findBotSignature(std::string_view user_agent);

// True for a crawler whose address passed the DNS check (cached, failures too).
awaitable<bool> isVerifiedBot(const RequestContext& ctx);

// Reverse lookup of `address`, the first name ending in one of `suffixes` (one trailing "."
// dropped), and a forward lookup of that name that must give `address` back. Errors and the
// deadline of kBotVerifyTimeout over both lookups count as failure.
awaitable<bool> verifyBotDNS(std::string address, std::vector<std::string_view> suffixes);

}  // namespace quarrow::rule
