/*
 * Decides whether a request comes from a known search crawler, and lets such crawlers skip
 * verification rules. findBotSignature picks the crawler from the User-Agent. isVerifiedBot checks
 * a cache keyed by the normalised client address, and on a miss verifyBotDNS runs the reverse and
 * forward lookups, each bounded by withDeadline under one shared deadline. The lookups go through
 * replaceable global functions.
 */
#include "rule/bot_verification.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <optional>

#include "net/http/headers.h"
#include "ratelimit/ratelimit.h"
#include "rule/evaluate.h"

namespace quarrow::rule {
namespace {

using net::dns::Clock;

constexpr std::string_view kHeaderUserAgent = "User-Agent";

// Runs `op` on the caller's executor and gives up on it at the deadline, whatever the lookup
// itself does: an injected lookup that ignores its deadline cannot hold the request longer.
template <class T>
awaitable<Result<T>> withDeadline(awaitable<Result<T>> op, Clock::time_point deadline) {
  // The state is shared with the spawned lookup's completion handler, which may still run after
  // this coroutine has returned on timeout.
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::optional<Result<T>> result;
  };
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(ex);
  state->timer.expires_at(deadline);
  // The lookup runs as its own coroutine. When it finishes, it stores the result and cancels the
  // timer to wake the waiter; an exception becomes a DNS error.
  asio::co_spawn(ex, std::move(op), [state](std::exception_ptr e, Result<T> r) {
    if (e) r = Fail("lookup failed", ErrorKind::kDns);
    state->result = std::move(r);
    state->timer.cancel();
  });
  if (!state->result) {
    boost::system::error_code ec;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // No result after the timer means the deadline passed; the lookup may keep running, and its late
  // result is dropped.
  if (!state->result) co_return Fail("lookup", Error("deadline exceeded", ErrorKind::kTimeout));
  co_return std::move(*state->result);
}

std::string_view trimDot(std::string_view name) {
  // For example, "crawl.googlebot.com." becomes "crawl.googlebot.com".
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

// Suffixes start with a dot, so "crawl-1.googlebot.com" matches ".googlebot.com", but
// "googlebot.com" itself and "notgooglebot.com" do not.
bool endsWithAny(std::string_view name, const std::vector<std::string_view>& suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](std::string_view s) { return name.ends_with(s); });
}

net::dns::Family familyOf(std::string_view network) {
  if (network == "ip4") return net::dns::Family::kIPv4;
  if (network == "ip6") return net::dns::Family::kIPv6;
  return net::dns::Family::kAny;
}

}  // namespace

const std::array<BotSignatureEntry, 7> botSignatures = {{
    {"googlebot", {{".googlebot.com", ".google.com"}}},
    {"bingbot", {{".search.msn.com"}}},
    {"yandex", {{".yandex.ru", ".yandex.net", ".yandex.com"}}},
    {"baiduspider", {{".baidu.com", ".baidu.jp"}}},
    {"duckduckbot", {{".duckduckgo.com"}}},
    {"mojeekbot", {{".mojeek.com"}}},
    {"kagibot", {{".kagi.com"}}},
}};

LruCache<bool>& botVerifyCache() {
  // The cache is never destroyed, so no exit-time destructor runs on it.
  static auto* cache = new LruCache<bool>(kBotVerifyCacheSize);
  return *cache;
}

ReverseLookupFn defaultReverseLookup() {
  return [](std::string address,
            Clock::time_point deadline) -> awaitable<Result<std::vector<std::string>>> {
    auto parsed = ParseAddress(address);
    // Text that does not parse as an address fails without asking DNS.
    if (!parsed) {
      co_return Fail("lookup " + address, Error("unrecognized address", ErrorKind::kInvalid));
    }
    net::dns::Resolver* resolver = co_await net::dns::CurrentResolver();
    co_return co_await resolver->Reverse(*parsed, deadline);
  };
}

ForwardLookupFn defaultForwardLookup() {
  return [](std::string network, std::string host,
            Clock::time_point deadline) -> awaitable<Result<std::vector<net::dns::Address>>> {
    net::dns::Resolver* resolver = co_await net::dns::CurrentResolver();
    co_return co_await resolver->Forward(std::move(host), familyOf(network), deadline);
  };
}

ReverseLookupFn reverseLookup = defaultReverseLookup();
ForwardLookupFn forwardLookup = defaultForwardLookup();

const botSignature* findBotSignature(std::string_view user_agent) {
  if (user_agent.empty()) return nullptr;
  // Every request with a User-Agent comes here: lower-case into a buffer the thread keeps.
  thread_local std::string lower;
  // The returned pointer points into the static table, not this buffer, so the next call on this
  // thread reusing the buffer does not affect it.
  lower.assign(user_agent);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& entry : botSignatures) {
    if (lower.find(entry.token) != std::string::npos) return &entry.signature;
  }
  return nullptr;
}

awaitable<bool> verifyBotDNS(std::string address, std::vector<std::string_view> suffixes) {
  const Clock::time_point deadline = Clock::now() + kBotVerifyTimeout;
  auto names = co_await withDeadline(reverseLookup(address, deadline), deadline);
  if (!names) co_return false;
  std::string chosen;
  // Only the first name with a listed suffix is checked; chosen copies it because trimmed is a
  // view into names.
  for (const std::string& name : *names) {
    std::string_view trimmed = trimDot(name);
    if (endsWithAny(trimmed, suffixes)) {
      chosen = trimmed;
      break;
    }
  }
  if (chosen.empty()) co_return false;
  auto addresses = co_await withDeadline(forwardLookup("ip", chosen, deadline), deadline);
  if (!addresses) co_return false;
  auto client = ParseAddress(address);
  co_return client&& std::find(addresses->begin(), addresses->end(), *client) != addresses->end();
}

awaitable<bool> isVerifiedBot(const RequestContext& ctx) {
  const botSignature* sig =
      findBotSignature(ctx.Request ? ctx.Request->headers.Get(kHeaderUserAgent) : "");
  // Requests without a crawler token or without a parsed address return false without touching the
  // cache.
  if (!sig || !ctx.ParsedIP) co_return false;
  // The cache key is normalised, so all addresses in one IPv6 /56 share one result, while the
  // lookups use the full client address.
  std::string key = ratelimit::NormalizeIPParsed(ctx.ParsedIP);
  if (auto cached = botVerifyCache().Get(key)) co_return *cached;
  bool verified = co_await verifyBotDNS(ctx.ClientIP, sig->suffixes);
  botVerifyCache().Put(key, verified);
  co_return verified;
}

awaitable<int> EvaluateVerificationRulesIndexed(const zone::RuleRefs& rules,
                                                const RequestContext& ctx) {
  // Runs for every request, also when the zone has no verification rules.
  const bool crawler = co_await isVerifiedBot(ctx);
  // A verified crawler skips every verification rule; otherwise the first matching rule decides.
  if (crawler) co_return kDecisionNone;
  for (const zone::Rule* r : rules) {
    if (r->MatchRequest(ctx)) co_return kDecisionVerify;
  }
  co_return kDecisionNone;
}

}  // namespace quarrow::rule
