// Verified crawlers with injected DNS lookups: which answers verify, what is
// cached, and the deadline over both lookups.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "rule/bot_verification.h"
#include "rule/evaluate.h"
#include "unit/proxy/recording_writer.h"
#include "unit/rule/rule_fixtures.h"

namespace quarrow::rule {
namespace {

using namespace std::chrono_literals;
using net::dns::Address;
using net::dns::Clock;
using testing::cond;
using testing::group;
using testing::Req;
using testing::rule;

// The token is matched without regard to case: "GoogleBot" here finds the lowercase googlebot
// entry.
constexpr const char* kGooglebot =
    "Mozilla/5.0 (compatible; GoogleBot/2.1; +http://www.google.com/bot.html)";

// Waits on a timer on the coroutine's own executor, so a delayed lookup suspends instead of
// blocking the thread.
awaitable<void> sleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Answers from fixed tables, optionally after a delay; records every question.
struct FakeDNS {
  std::map<std::string, Result<std::vector<std::string>>> ptr;
  std::map<std::string, Result<std::vector<Address>>> addresses;
  Clock::duration delay{0};
  std::vector<std::string> reverse_calls, forward_calls;

  // Replaces the global reverseLookup and forwardLookup with lambdas that capture this. TearDown
  // must restore the defaults before dns_ is destroyed.
  void install() {
    reverseLookup = [this](std::string address,
                           Clock::time_point) -> awaitable<Result<std::vector<std::string>>> {
      reverse_calls.push_back(address);
      // The call is recorded before the delay, so a lookup that the deadline cuts off still shows
      // in the counts.
      if (delay.count()) co_await sleepFor(delay);
      auto it = ptr.find(address);
      // A name missing from the tables answers with a kDns error, the same as a failed lookup.
      if (it == ptr.end())
        co_return Fail("lookup " + address, Error("no such host", ErrorKind::kDns));
      co_return it->second;
    };
    forwardLookup = [this](std::string network, std::string host,
                           Clock::time_point) -> awaitable<Result<std::vector<Address>>> {
      EXPECT_EQ(network, "ip");
      forward_calls.push_back(host);
      if (delay.count()) co_await sleepFor(delay);
      auto it = addresses.find(host);
      if (it == addresses.end())
        co_return Fail("lookup " + host, Error("no such host", ErrorKind::kDns));
      co_return it->second;
    };
  }
};

Address addr(const char* text) { return *ParseAddress(text); }

class BotVerificationTest : public ::testing::Test {
 protected:
  void SetUp() override { dns_.install(); }
  // botVerifyCache is not cleared here, so each test uses client addresses of its own to avoid
  // reading another test's cached result.
  void TearDown() override {
    reverseLookup = defaultReverseLookup();
    forwardLookup = defaultForwardLookup();
  }
  FakeDNS dns_;
  // Every request from a crawler is challenged unless the crawler is verified.
  const zone::Rule challenge_all_ = rule({}, "", "access", "verification");
  zone::RuleRefs rules_{};
  void SetUpRules() { rules_.push_back(&challenge_all_); }
  int evaluate(const Req& req) {
    return proxy::testing::RunSync(EvaluateVerificationRulesIndexed(rules_, req.ctx));
  }
};

TEST_F(BotVerificationTest, ReverseNameWithoutSuffixIsCachedAsNotVerified) {
  SetUpRules();
  // Neither name qualifies. One is under another domain, and the bare "googlebot.com." lacks the
  // leading dot that every suffix starts with.
  dns_.ptr["66.249.66.10"] = std::vector<std::string>{"crawler.example.net.", "googlebot.com."};
  Req req("66.249.66.10", "/", kGooglebot);
  EXPECT_EQ(evaluate(req), kDecisionVerify);
  EXPECT_EQ(botVerifyCache().Get("66.249.66.10"), std::optional<bool>(false));
  EXPECT_TRUE(dns_.forward_calls.empty());  // the bare operator domain never qualifies
  // The cached failure answers the next request without DNS.
  EXPECT_EQ(evaluate(req), kDecisionVerify);
  EXPECT_EQ(dns_.reverse_calls.size(), 1u);
}

TEST_F(BotVerificationTest, MatchingReverseAndForwardRecordsExemptTheCrawler) {
  SetUpRules();
  dns_.ptr["66.249.66.11"] = std::vector<std::string>{"crawl-66-249-66-11.googlebot.com."};
  // One forward address equal to the client is enough, even among others. The PTR name's trailing
  // dot is dropped before the forward lookup.
  dns_.addresses["crawl-66-249-66-11.googlebot.com"] =
      std::vector<Address>{addr("2001:db8::1"), addr("66.249.66.11")};
  Req req("66.249.66.11", "/", kGooglebot);
  EXPECT_EQ(evaluate(req), kDecisionNone);
  EXPECT_EQ(dns_.forward_calls, std::vector<std::string>{"crawl-66-249-66-11.googlebot.com"});
  EXPECT_EQ(botVerifyCache().Get("66.249.66.11"), std::optional<bool>(true));
  // The same address without a crawler token is an ordinary visitor.
  EXPECT_EQ(evaluate(Req("66.249.66.11", "/", "Mozilla/5.0")), kDecisionVerify);
}

TEST_F(BotVerificationTest, FailuresCountAsNotVerified) {
  using Forward = std::map<std::string, Result<std::vector<Address>>>;
  const Result<std::vector<Address>> dns_error = Fail("lookup", ErrorKind::kDns);
  // Each case checks isVerifiedBot directly, without rules. forward_calls is cleared per case,
  // while the tables build up across cases because their names differ.
  struct Case {
    const char* what;
    const char* ip;
    Result<std::vector<std::string>> ptr;
    Forward forward;
    size_t forward_calls;
  } cases[] = {
      {"reverse lookup error", "157.55.39.1", Fail("lookup", ErrorKind::kDns), {}, 0},
      {"forward lookup error", "157.55.39.2", std::vector<std::string>{"msnbot-2.search.msn.com"},
       Forward{{"msnbot-2.search.msn.com", dns_error}}, 1},
      {"forward gives another address", "157.55.39.3",
       std::vector<std::string>{"msnbot-3.search.msn.com."},
       Forward{{"msnbot-3.search.msn.com", std::vector<Address>{addr("157.55.39.99")}}}, 1},
      {"only the first qualifying name is tried", "157.55.39.4",
       std::vector<std::string>{"a.search.msn.com", "b.search.msn.com"},
       Forward{{"a.search.msn.com", std::vector<Address>{addr("157.55.39.99")}},
               {"b.search.msn.com", std::vector<Address>{addr("157.55.39.4")}}},
       1},
      {"suffix of another crawler", "157.55.39.5", std::vector<std::string>{"x.googlebot.com"},
       Forward{{"x.googlebot.com", std::vector<Address>{addr("157.55.39.5")}}}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    dns_.forward_calls.clear();
    dns_.ptr[c.ip] = c.ptr;
    for (const auto& [host, answer] : c.forward) dns_.addresses[host] = answer;
    Req req(c.ip, "/", "Mozilla/5.0 (compatible; bingbot/2.0)");
    // In every case the result is false and is cached as false under the client address.
    EXPECT_FALSE(proxy::testing::RunSync(isVerifiedBot(req.ctx)));
    EXPECT_EQ(dns_.forward_calls.size(), c.forward_calls);
    EXPECT_EQ(botVerifyCache().Get(c.ip), std::optional<bool>(false));
  }
}

TEST_F(BotVerificationTest, IPv6CrawlersAreCachedByPrefixAndUnparsedAddressesNeverLookedUp) {
  // No SetUpRules here: isVerifiedBot needs only a crawler token in the user agent and the DNS
  // answers.
  dns_.ptr["2001:db8:77:1200::1"] = std::vector<std::string>{"c.yandex.ru"};
  dns_.addresses["c.yandex.ru"] = std::vector<Address>{addr("2001:db8:77:1200::1")};
  EXPECT_TRUE(
      proxy::testing::RunSync(isVerifiedBot(Req("2001:db8:77:1200::1", "/", "YandexBot/3.0").ctx)));
  // Another address in the same /56 shares the result.
  EXPECT_TRUE(
      proxy::testing::RunSync(isVerifiedBot(Req("2001:db8:77:12ff::9", "/", "YandexBot/3.0").ctx)));
  // The cache is keyed by the /56 prefix, so the second address is answered without another
  // reverse lookup.
  EXPECT_EQ(dns_.reverse_calls.size(), 1u);

  EXPECT_FALSE(proxy::testing::RunSync(isVerifiedBot(Req("not-an-ip", "/", "YandexBot/3.0").ctx)));
  EXPECT_FALSE(proxy::testing::RunSync(isVerifiedBot(Req("192.0.2.44", "/", "curl/8").ctx)));
  // An unparsable client and a user agent with no crawler token both return false without any DNS
  // question.
  EXPECT_EQ(dns_.reverse_calls.size(), 1u);
}

TEST_F(BotVerificationTest, DeadlineCoversBothLookups) {
  // Each lookup alone fits in the deadline, both together (3 s) do not: the forward lookup would
  // confirm the crawler, but the check gives up at 2 s.
  dns_.delay = 1500ms;
  dns_.ptr["40.77.167.1"] = std::vector<std::string>{"msnbot.search.msn.com"};
  dns_.addresses["msnbot.search.msn.com"] = std::vector<Address>{addr("40.77.167.1")};
  const auto start = Clock::now();
  Clock::time_point answered{};
  const std::string client = "40.77.167.1";
  const std::vector<std::string_view> suffixes = {".search.msn.com"};
  const bool verified = proxy::testing::RunSync([&]() -> awaitable<bool> {
    const bool v = co_await verifyBotDNS(client, suffixes);
    answered = Clock::now();
    co_return v;
  }());
  EXPECT_FALSE(verified);
  // The forward lookup was started, since the reverse answer came at 1.5 s. The result still
  // arrives before the 3 s the two lookups would take together.
  EXPECT_EQ(dns_.forward_calls.size(), 1u);
  EXPECT_GE(answered - start, kBotVerifyTimeout - 50ms);
  EXPECT_LT(answered - start, 2900ms);
}

TEST(BotSignatureTest, TokensAndSuffixes) {
  const std::map<std::string_view, size_t> counts = {
      {"googlebot", 2},   {"bingbot", 1},   {"yandex", 3}, {"baiduspider", 2},
      {"duckduckbot", 1}, {"mojeekbot", 1}, {"kagibot", 1}};
  // Seven tokens with their suffix counts. Every suffix begins with '.', which is why a bare
  // operator domain never matches.
  ASSERT_EQ(botSignatures.size(), counts.size());
  for (const auto& e : botSignatures) {
    SCOPED_TRACE(std::string(e.token));
    EXPECT_EQ(e.signature.suffixes.size(), counts.at(e.token));
    for (auto s : e.signature.suffixes) EXPECT_TRUE(s.starts_with('.')) << s;
    EXPECT_EQ(findBotSignature("x " + std::string(e.token) + " y"), &e.signature);
  }
  // DuckDuckBot-Https matches on its duckduckbot prefix; the index 4 depends on the order of
  // botSignatures.
  EXPECT_EQ(findBotSignature("Mozilla/5.0 DuckDuckBot-Https/1.1"), &botSignatures[4].signature);
  EXPECT_EQ(findBotSignature("Mozilla/5.0 Firefox"), nullptr);
  EXPECT_EQ(findBotSignature(""), nullptr);
}

}  // namespace
}  // namespace quarrow::rule
