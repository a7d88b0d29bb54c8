// The challenge page's endpoints driven in process: which requests they take, the checks of the
// two validation endpoints in their order, and what a success leaves behind. Sessions are planted
// with a fixed challenge whose solution is known, and the verification clock is a fake one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "net/http/string_body.h"
#include "proxy/phase_hooks.h"
#include "proxy/verification_endpoints.h"
#include "ratelimit/ratelimit.h"
#include "recording_writer.h"
#include "unit/verification/fake_clock.h"
#include "upstream/do_request.h"
#include "verification/bot_detection.h"
#include "verification/crypto.h"
#include "verification/session.h"
#include "verification/verification.h"

namespace quarrow::proxy {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RecordingWriter;
using testing::RunSync;
using verification::testing::DayStart;
using verification::testing::FakeClock;

const std::string kSolverKey(64, 'c');
constexpr std::string_view kChallenge = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kNonce = "40050109";   // SHA-256 of challenge + nonce: 00 00 07 ...
constexpr std::string_view kWeakNonce = "2451051";  // 00 00 08: enough for 20 bits, not 21
constexpr std::string_view kUA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0";

// Builds "nonce:signature", where the signature is the hex HMAC-SHA-256 of the nonce alone under
// key. Passing another key gives an answer that is well formed but carries a signature the
// endpoint must refuse.
std::string signedNonce(std::string_view nonce, std::string_view key = kSolverKey) {
  return std::string(nonce) + ":" + verification::HmacSha256Hex(key, nonce);
}

// What a person's browser posts with a Linux Chrome user agent.
nlohmann::json goodSignals() {
  // Every value here passes the bot checks: a few plug-ins, languages, a platform matching the
  // user agent, an integer concurrency, two timed mouse points and an empty "website" field. Tests
  // change one entry at a time to make a single check fail.
  return {{"webdriver", false},  {"pluginsLength", 5},         {"languages", {"en-US", "en"}},
          {"platform", "Linux x86_64"}, {"concurrency", 8},
          {"mouseTraces", {{{"x", 10}, {"y", 10}, {"t", 100}}, {{"x", 14}, {"y", 19}, {"t", 130}}}},
          {"website", ""}};
}

// Signals default to goodSignals(), so a case that only changes the nonce differs from a passing
// body in that field alone.
std::string answerBody(std::string_view nonce, nlohmann::json signals = goodSignals()) {
  return nlohmann::json{{"nonce", nonce}, {"signals", std::move(signals)}}.dump();
}

// Records what one call left behind. status stays 0 and json stays null when the hook wrote
// nothing, and cookies holds every Set-Cookie value in the order it was sent.
struct Answer {
  PhaseResult result;
  int status = 0;
  std::string content_type;
  nlohmann::json json;
  std::vector<std::string> cookies;
};

// The defaults describe a browser POSTing JSON from one IPv4 client to one host. Each test
// overrides only the fields its case is about.
struct Call {
  std::string method = "POST";
  std::string target;
  std::string remote = "192.0.2.7:40000";
  std::optional<std::string> body;
  std::string content_type = "application/json";
  bool browser_headers = true;
  std::string host = "shop.example.com";
};

// Builds the request, runs the verification hook to completion against a RecordingWriter, and
// reads back what was written. It also checks that IsVerificationEndpoint agrees with whether the
// hook answered.
Answer send(const Call& call) {
  net::http::Request request;
  request.method = call.method;
  request.target = call.target;
  EXPECT_TRUE(net::http::SplitTarget(request));
  request.host = call.host;
  request.remote_addr = call.remote;
  // These are the three headers a browser sends. Turning them off is how
  // ValidateRejectsEachFailedCheck sends a request without Accept.
  if (call.browser_headers) {
    request.headers.Set("User-Agent", kUA);
    request.headers.Set("Accept", "*/*");
    request.headers.Set("Accept-Language", "en-US,en;q=0.9");
  }
  // Content-Type is only set together with a body, so the "no body" case arrives with neither.
  if (call.body) {
    request.headers.Set("Content-Type", call.content_type);
    request.body = std::make_unique<net::http::StringBody>(*call.body);
  }
  RecordingWriter writer;
  RequestState state(request, writer);
  Answer a;
  a.result = RunSync(hooks::HandleVerificationEndpoints(state));
  // The pipeline enters the phase only for what this check names: it must agree with the phase.
  EXPECT_EQ(hooks::IsVerificationEndpoint(request), a.result == PhaseResult::kAnswered)
      << call.method << " " << call.target;
  // A hook that passes the request on writes no status, so 0 here is how
  // OnlyTheThreeMethodAndPathPairsAreTaken tells a request that was taken from one that was not.
  a.status = writer.Status();
  a.content_type = std::string(writer.SentHeader().Get("Content-Type"));
  for (auto v : writer.SentHeader().Values("Set-Cookie")) a.cookies.emplace_back(v);
  // nlohmann::json::parse throws on text that is not JSON, so every body the endpoints write,
  // failures included, has to be JSON for these tests to run.
  if (!writer.Body().empty()) a.json = nlohmann::json::parse(writer.Body());
  return a;
}

// The target is the prefix followed by the session id. An empty id leaves the bare prefix, which
// SessionLookupFailures expects to be answered with invalidRequest.
Answer post(std::string_view prefix, std::string_view id, std::optional<std::string> body,
            std::string remote = "192.0.2.7:40000") {
  Call c;
  c.target = std::string(prefix) + std::string(id);
  c.body = std::move(body);
  c.remote = std::move(remote);
  return send(c);
}

Answer validate(std::string_view id, std::optional<std::string> body,
                std::string remote = "192.0.2.7:40000") {
  return post(kVerificationValidatePrefix, id, std::move(body), std::move(remote));
}

// Each test gets a fresh fixture. The constructor installs config and keys, and the fake clock
// makes verification::Now() move only when a test calls clock_.Advance.
class VerificationEndpoints : public ::testing::Test {
 protected:
  // Each fixture stands on a day of its own, far from the other verification tests' instants.
  VerificationEndpoints() : clock_(DayStart(30000 + next_day_++, 3600)) {
    config::AppConfig cfg;
    cfg.HCaptchaSiteKey = "site-key-1";
    cfg.HCaptchaSecret = "secret";
    // Asking the captcha provider at this URL fails to connect.
    // CaptchaChecksWorkBeforeTokenAndAsksTheProvider relies on this failure to show how far the
    // checks got.
    cfg.HCaptchaVerifyURL = "http://127.0.0.1:1/siteverify";  // nothing listens there
    config::Set(cfg);
    // Must equal kSolverKey for signedNonce's default signatures to pass. The destructor resets it
    // to empty.
    verification::SetSolverKey(kSolverKey);
    verification::SetCookieSecret("cookie-secret");
  }
  ~VerificationEndpoints() override { verification::SetSolverKey(""); }

  // A session as init would have opened it now, with the fixed challenge.
  std::string plant(std::string_view type, std::string_view normalized_ip,
                    std::string_view path = "/doc?x=1", int64_t difficulty = 21) {
    auto s = std::make_shared<verification::Session>();
    s->ID = verification::GenerateSessionID();
    s->Type = std::string(type);
    s->NormalizedIP = std::string(normalized_ip);
    s->OriginalPath = std::string(path);
    // CreatedAt comes from the fake clock, so a later clock_.Advance(d) makes the session exactly
    // d old. The timing checks rely on this.
    s->CreatedAt = verification::Now();
    s->Challenge = std::string(kChallenge);
    s->Difficulty = difficulty;
    // The session goes into the same store the endpoints look ids up in, with no call to init.
    EXPECT_TRUE(verification::Sessions().Set(s->ID, s));
    return s->ID;
  }

  FakeClock clock_;
  static inline int next_day_ = 0;
};

// Every failure body is this one-key object, so tests compare the whole JSON rather than one
// field.
nlohmann::json error(std::string_view code) { return {{"error", code}}; }

// Init answers only GET on the exact path, with or without a query. Validate and captcha answer
// only POST under their prefix, even when the id after it is empty.
TEST_F(VerificationEndpoints, OnlyTheThreeMethodAndPathPairsAreTaken) {
  struct Case {
    std::string method, target;
    bool taken;
  } cases[] = {
      {"GET", "/cdn-bin/init", true},
      {"GET", "/cdn-bin/init?path=/x", true},
      {"GET", "/cdn-bin/init/", false},  // trailing slash: an ordinary request
      {"POST", "/cdn-bin/init", false},
      {"HEAD", "/cdn-bin/init", false},
      {"POST", "/cdn-bin/validate/", true},
      {"POST", "/cdn-bin/validate/abc", true},
      {"GET", "/cdn-bin/validate/abc", false},  // wrong method
      {"POST", "/cdn-bin/validate", false},
      {"POST", "/cdn-bin/captcha/abc", true},
      {"PUT", "/cdn-bin/captcha/abc", false},
      {"GET", "/cdn-data/challenge.js", false},
  };
  for (const Case& c : cases) {
    Call call;
    call.method = c.method;
    call.target = c.target;
    const Answer a = send(call);
    EXPECT_EQ(a.result == PhaseResult::kAnswered, c.taken) << c.method << " " << c.target;
    // A taken request must also have written a status; one that was not taken must have written
    // nothing.
    EXPECT_EQ(a.status != 0, c.taken) << c.method << " " << c.target;
  }
}

TEST_F(VerificationEndpoints, InitOpensASessionForTheNormalisedClient) {
  Call call;
  call.method = "GET";
  // The path parameter is percent-decoded and "+" becomes a space, so %2Fshop%3Fitem%3D1+2 is
  // stored as "/shop?item=1 2".
  call.target = "/cdn-bin/init?path=%2Fshop%3Fitem%3D1+2";
  // For an IPv6 client the session keeps its /56 network. The fourth group 0x01a0 keeps its top
  // byte, so 2001:db8:0:1a0::5 becomes 2001:db8:0:100::/56.
  call.remote = "[2001:db8:0:1a0::5]:5555";
  Answer a = send(call);
  ASSERT_EQ(a.status, 200) << a.json;
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(a.json["validationType"], "simple");
  EXPECT_EQ(a.json["siteKey"], "site-key-1");
  EXPECT_EQ(a.json["difficulty"], 21);
  EXPECT_EQ(a.json["challenge"].get<std::string>().size(), 32u);
  auto session = verification::GetSession(a.json["sessionId"].get<std::string>());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->NormalizedIP, "2001:db8:0:100::/56");
  EXPECT_EQ(session->OriginalPath, "/shop?item=1 2");
  EXPECT_EQ(session->Challenge, a.json["challenge"]);

  // Absent or empty "path": the visitor goes to "/".
  for (std::string target : {"/cdn-bin/init", "/cdn-bin/init?path="}) {
    call.target = target;
    a = send(call);
    ASSERT_EQ(a.status, 200) << target;
    EXPECT_EQ(verification::GetSession(a.json["sessionId"].get<std::string>())->OriginalPath, "/");
  }
}

TEST_F(VerificationEndpoints, SixthInitOfAClientInOneMinuteIsRefused) {
  ratelimit::Init();
  // The limiter's windows end on whole minutes of the real clock: a run that straddles one is
  // repeated with another client.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Call call;
    call.method = "GET";
    call.target = "/cdn-bin/init";
    // Each attempt uses a new client address, so a retry starts with no counts left from the first
    // run.
    call.remote = "198.51.100." + std::to_string(10 + attempt) + ":1000";
    const auto minute = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
    std::vector<int> statuses;
    for (int i = 0; i < 6; ++i) statuses.push_back(send(call).status);
    // If the wall-clock minute changed during the six calls, the counts may have been split across
    // two windows and the status list proves nothing, so the run is retried.
    if (std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()) != minute) {
      continue;
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 200, 429}));
    // A seventh call in the same minute is refused too, with the rateLimit body as JSON.
    const Answer a = send(call);
    EXPECT_EQ(a.json, error("rateLimit"));
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
    return;
  }
  FAIL() << "two runs straddled a minute";
}

TEST_F(VerificationEndpoints, SessionLookupFailures) {
  const std::string simple = plant(verification::kChallengeSimple, "192.0.2.7");
  const std::string captcha = plant(verification::kChallengeCaptcha, "192.0.2.7");
  // At 10 s both sessions are old enough for any timing check, so each case fails only at the
  // lookup step it names.
  clock_.Advance(seconds(10));
  struct Case {
    std::string_view prefix;
    std::string id;
    int status;
    std::string_view code;
  } cases[] = {
      {kVerificationValidatePrefix, "", 400, "invalidRequest"},
      {kVerificationCaptchaPrefix, "", 400, "invalidRequest"},
      {kVerificationValidatePrefix, std::string(32, 'a'), 400, "unkownSession"},
      {kVerificationCaptchaPrefix, std::string(32, 'a'), 400, "unkownSession"},
      {kVerificationValidatePrefix, captcha, 400, "invalidRequest"},  // wrong type
      {kVerificationCaptchaPrefix, simple, 400, "invalidRequest"},
  };
  for (const Case& c : cases) {
    const Answer a = post(c.prefix, c.id, answerBody(signedNonce(kNonce)));
    EXPECT_EQ(a.status, c.status) << c.prefix << c.id;
    EXPECT_EQ(a.json, error(c.code)) << c.prefix << c.id;
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  }
  // Failures keep the sessions: both still answer past the type check.
  EXPECT_EQ(validate(simple, answerBody(signedNonce(kNonce))).json["next"], "/doc?x=1");
  // 10 + 291 = 301 s. The captcha session that was found at 10 s now reads as unknown.
  clock_.Advance(seconds(291));  // 301 s old
  EXPECT_EQ(post(kVerificationCaptchaPrefix, captcha, answerBody(signedNonce(kNonce))).json,
            error("unkownSession"));
}

TEST_F(VerificationEndpoints, TooFastThenAcceptedThenGone) {
  const std::string id = plant(verification::kChallengeSimple, "192.0.2.7");
  const std::string body = answerBody(signedNonce(kNonce));
  // At 3.9 s the answer is refused with 200 and no cookie, and the session stays open for the next
  // try.
  clock_.Advance(milliseconds(3900));
  Answer a = validate(id, body);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json, error("rejected"));
  EXPECT_TRUE(a.cookies.empty());

  // Exactly 4 s is accepted, so the bound on solve time is inclusive.
  clock_.Advance(milliseconds(100));  // exactly 4 s
  a = validate(id, body);
  ASSERT_EQ(a.status, 200) << a.json;
  EXPECT_EQ(a.json, (nlohmann::json{{"next", "/doc?x=1"}}));
  ASSERT_EQ(a.cookies.size(), 1u);
  // The cookie value depends on the IP and the user agent, so the test recomputes it from the same
  // two inputs instead of copying it.
  const std::string value = verification::GenerateVerificationCookie("192.0.2.7", kUA);
  EXPECT_EQ(a.cookies[0], "vfc=" + value +
                              "; Path=/; Domain=shop.example.com; Max-Age=86400; HttpOnly; "
                              "Secure; SameSite=Lax");
  EXPECT_TRUE(verification::IsVerified("192.0.2.7", kUA));

  a = validate(id, body);  // the session ended with its success
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json, error("unkownSession"));
}

TEST_F(VerificationEndpoints, SameIPv6NetworkAcceptedOtherIPv4Refused) {
  const std::string v6 = plant(verification::kChallengeSimple, "2001:db8:0:100::/56");
  const std::string v4 = plant(verification::kChallengeSimple, "192.0.2.7");
  clock_.Advance(seconds(5));
  const std::string body = answerBody(signedNonce(kNonce));

  // The fourth group 0x01ff also reduces to 0x0100, so this address is in the same /56 as the
  // planted network and is accepted.
  Answer a = validate(v6, body, "[2001:db8:0:1ff::99]:443");  // same /56, another address
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["next"], "/doc?x=1");

  // The IPv4 session matches only its exact address: .8 is not .7, so the answer is 403 with
  // rejected.
  a = validate(v4, body, "192.0.2.8:443");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.json, error("rejected"));
  // 0x0200 is another /56, and it does not match the IPv4 session either.
  a = validate(v4, body, "[2001:db8:0:200::1]:443");  // and another /56
  EXPECT_EQ(a.status, 403);
}

TEST_F(VerificationEndpoints, ValidateRejectsEachFailedCheck) {
  const std::string id = plant(verification::kChallengeSimple, "192.0.2.7");
  clock_.Advance(seconds(5));
  nlohmann::json honeypot = goodSignals();
  honeypot["website"] = "http://spam.example";
  nlohmann::json fraction = goodSignals();
  fraction["concurrency"] = 1.5;
  std::string upper = signedNonce(kNonce);
  // Only the hex letters of the signature change, because kNonce is all digits. Signature
  // comparison is therefore case-sensitive.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string name;
    std::optional<std::string> body;
    int status;
  } cases[] = {
      {"signed with another key", answerBody(signedNonce(kNonce, "other")), 200},
      {"upper-case signature", answerBody(upper), 200},
      {"bare nonce", answerBody(kNonce), 200},
      {"too little work", answerBody(signedNonce(kWeakNonce)), 200},
      {"honeypot", answerBody(signedNonce(kNonce), honeypot), 200},
      // An unreadable body fixes 400 whatever a later check says.
      {"fraction in an integer", answerBody(signedNonce(kNonce), fraction), 400},
      {"not JSON", std::string("nonce="), 400},
      {"no body", std::nullopt, 400},
      {"body over the limit", std::string(kMaxValidationBody + 1, ' '), 400},
  };
  // Every failed check gives the same rejected body and no cookie. Only the status, 200 or 400,
  // tells a failed check from an unreadable body.
  for (const Case& c : cases) {
    const Answer a = validate(id, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.json, error("rejected")) << c.name;
    EXPECT_TRUE(a.cookies.empty()) << c.name;
  }

  // This sends the good body from the default client without the browser headers, so only the
  // missing headers can cause the rejection.
  Call call;  // no Accept header
  call.target = std::string(kVerificationValidatePrefix) + id;
  call.body = answerBody(signedNonce(kNonce));
  call.browser_headers = false;
  EXPECT_EQ(send(call).json, error("rejected"));

  // A form carries the nonce but no signals: a desktop browser without plug-ins looks like a bot.
  call.browser_headers = true;
  call.content_type = "application/x-www-form-urlencoded";
  // A form body is read for its nonce, which is validly signed here, so the rejection comes from
  // the missing signals.
  call.body = "nonce=" + signedNonce(kNonce);
  Answer a = send(call);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json, error("rejected"));
  // A form without a nonce is no JSON body either.
  call.body = "other=1";
  EXPECT_EQ(send(call).status, 400);

  // None of it ended the session.
  EXPECT_EQ(validate(id, answerBody(signedNonce(kNonce))).json["next"], "/doc?x=1");
}

TEST_F(VerificationEndpoints, CaptchaChecksWorkBeforeTokenAndAsksTheProvider) {
  // The captcha endpoint needs the upstream clients to reach the provider URL, even though the
  // call is meant to fail.
  ASSERT_TRUE(upstream::InitUpstreamClients());
  // With difficulty 20, kWeakNonce is enough work; at the default 21 it would not be.
  const std::string id = plant(verification::kChallengeCaptcha, "192.0.2.7", "/", 20);
  auto body = [](std::string_view nonce, std::string_view token) {
    return nlohmann::json{{"nonce", nonce}, {"h-captcha-response", token}, {"signals", goodSignals()}}
        .dump();
  };
  // At 5999 ms the captcha session is still too young: it needs 6 s, which is 2 s more than
  // validate.
  clock_.Advance(milliseconds(5999));
  Answer a = post(kVerificationCaptchaPrefix, id, body(signedNonce(kWeakNonce), "token"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json, error("rejected"));  // too fast

  // Now exactly 6 s. The cases below run in the order the checks are made: signature, work, token,
  // provider.
  clock_.Advance(milliseconds(1));
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string_view code;
  } cases[] = {
      {"bad signature, no token", body(signedNonce(kWeakNonce, "x"), ""), 200, "rejected"},
      // The work comes before the token: 20 bits for a captcha session.
      {"too little work, no token", body(signedNonce("1"), ""), 200, "rejected"},
      {"no token", body(signedNonce(kWeakNonce), ""), 400, "invalidRequest"},
      {"provider unreachable", body(signedNonce(kWeakNonce), "token"), 500, "connectionError"},
  };
  for (const Case& c : cases) {
    a = post(kVerificationCaptchaPrefix, id, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.json, error(c.code)) << c.name;
  }
  // The address is checked before the provider is asked.
  a = post(kVerificationCaptchaPrefix, id, body(signedNonce(kWeakNonce), "token"), "192.0.2.8:1");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.json, error("rejected"));
}

}  // namespace
}  // namespace quarrow::proxy
