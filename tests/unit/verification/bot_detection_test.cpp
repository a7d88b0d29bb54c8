// Decoding the posted signals, header integrity, the ten signal tests in order, the two trace
// tests at their thresholds, and the solver signature.
#include <gtest/gtest.h>

#include "verification/bot_detection.h"
#include "verification/crypto.h"

namespace quarrow::verification {
namespace {

// Three agents: Windows desktop Chrome, Android mobile Chrome, and Mac Safari with neither a
// Chrome nor a Firefox token.
constexpr std::string_view kChromeDesktop =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36";
constexpr std::string_view kAndroid =
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36";
constexpr std::string_view kMacSafari =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) AppleWebKit/605.1.15 Version/17.1 Safari/605.1.15";

// Adds the three headers ValidateHeaders checks; an empty ua leaves out User-Agent entirely.
net::http::Request requestWith(std::string_view ua, bool accept_language = true,
                               bool accept = true) {
  net::http::Request r;
  if (!ua.empty()) r.headers.Add("User-Agent", ua);
  if (accept_language) r.headers.Add("Accept-Language", "en-GB,en;q=0.9");
  if (accept) r.headers.Add("Accept", "*/*");
  return r;
}

// Signals a person's desktop browser sends: every test passes.
ClientSignals person() {
  // Win32 matches kChromeDesktop, and the five mouse points move a few units per 16 or 17 time
  // units without lying on one line, so neither trace test fires.
  ClientSignals s;
  s.PluginsLength = 5;
  s.Languages = {"en-GB", "en"};
  s.Platform = "Win32";
  s.Concurrency = 8;
  s.MouseTraces = {{10, 10, 0}, {14, 13, 16}, {30, 17, 33}, {41, 40, 50}, {45, 49, 66}};
  return s;
}

// Gives n points spaced by (dx, dy), 10 time units apart; for example, line(7, 3, 4) moves 5 per
// step.
std::vector<MouseTracePoint> line(int n, int64_t dx, int64_t dy) {
  std::vector<MouseTracePoint> out;
  for (int i = 0; i < n; ++i) out.push_back({i * dx, i * dy, i * 10});
  return out;
}

TEST(Signals, DecodesTheRecordAndRefusesWrongTypes) {
  // The unknown "extra" field with nested values is accepted and ignored.
  auto body = DecodeValidationBody(R"({
    "nonce": "42:abc", "h-captcha-response": "tok", "extra": [1, {"x": 1.5}],
    "signals": {"WebDriver": false, "pluginsLength": 3, "userHelper": "u",
                "languages": ["de", "en"], "website": "", "platform": "Linux x86_64",
                "concurrency": 4, "mouseTraces": [{"x": 1, "y": -2, "t": 9007199254740993}]}})");
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(body->Nonce, "42:abc");
  EXPECT_EQ(body->HCaptchaToken, "tok");
  EXPECT_EQ(body->Signals.PluginsLength, 3);
  EXPECT_EQ(body->Signals.Languages, (std::vector<std::string>{"de", "en"}));
  EXPECT_EQ(body->Signals.Platform, "Linux x86_64");
  ASSERT_EQ(body->Signals.MouseTraces.size(), 1u);
  EXPECT_EQ(body->Signals.MouseTraces[0].Y, -2);
  // 9007199254740993 is 2^53+1, the first integer a double cannot hold exactly.
  EXPECT_EQ(body->Signals.MouseTraces[0].T, 9007199254740993);  // not through a double

  // Null fields decode as empty or zero rather than failing.
  auto empty = DecodeClientSignals(R"({"languages": null, "concurrency": null})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Languages.empty());
  EXPECT_EQ(empty->Concurrency, 0);

  // Integer fields must be plain JSON integers within int64: 1.5, 1e2, 4.0, "4" and 2^63 are all
  // refused. Wrong container types, malformed JSON and a top-level array are refused too. Keys
  // match regardless of case, so "webdriver" with a string value fails as a wrongly typed
  // WebDriver.
  for (std::string_view bad : {
           R"({"signals": {"pluginsLength": 1.5}})",
           R"({"signals": {"concurrency": 1e2}})",
           R"({"signals": {"concurrency": 4.0}})",
           R"({"signals": {"concurrency": "4"}})",
           R"({"signals": {"concurrency": 9223372036854775808}})",
           R"({"signals": {"mouseTraces": [{"x": 1, "y": 2, "t": 3.25}]}})",
           R"({"signals": {"mouseTraces": {"x": 1}}})",
           R"({"signals": {"languages": ["en", 1]}})",
           R"({"signals": {"webdriver": "false"}})",
           R"({"signals": []})",
           R"({"nonce": 42})",
           R"({"nonce": "42")",
           R"([])",
       }) {
    EXPECT_FALSE(DecodeValidationBody(bad)) << bad;
  }
}

// Headers are checked in the order User-Agent, Accept-Language, Accept, and the reason names the
// first one missing; with all three missing, it is missing_user_agent.
TEST(Headers, FirstMissingHeaderNamesTheReason) {
  struct Case {
    net::http::Request request;
    bool ok;
    std::string_view reason;
  } cases[] = {
      {requestWith(kChromeDesktop), true, ""},
      {requestWith(""), false, "missing_user_agent"},
      {requestWith("", false, false), false, "missing_user_agent"},
      {requestWith(kChromeDesktop, false), false, "missing_accept_language"},
      {requestWith(kChromeDesktop, true, false), false, "missing_accept"},
  };
  for (const Case& c : cases) {
    auto [ok, reason] = ValidateHeaders(c.request);
    EXPECT_EQ(ok, c.ok) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
  // Header names are looked up regardless of case.
  net::http::Request lower;
  lower.headers.Add("user-agent", "x");
  lower.headers.Add("accept-language", "en");
  lower.headers.Add("ACCEPT", "*/*");
  EXPECT_TRUE(ValidateHeaders(lower).first);
}

// Each case starts from person() and changes one or two signals; the expected reason shows which
// test fires first. A honeypot value beats the webdriver flag, and missing plugins beat missing
// languages. The plugins and concurrency tests apply only to desktop Chrome or Firefox agents.
// "win" matches anywhere in the platform in any case. A Linux platform is accepted with an Android
// agent, and an empty platform skips the platform tests.
TEST(IsBot, TestsRunInOrder) {
  struct Case {
    const char* name;
    std::string_view ua;
    void (*change)(ClientSignals&);
    std::string_view reason;  // empty: a person
  } cases[] = {
      {"person", kChromeDesktop, [](ClientSignals&) {}, ""},
      {"honeypot first of all", kChromeDesktop,
       [](ClientSignals& s) {
         s.Website = "spam";
         s.WebDriver = true;
       },
       "honeypot_filled"},
      {"webdriver", kChromeDesktop, [](ClientSignals& s) { s.WebDriver = true; }, "webdriver_flag"},
      {"no plugins before no languages", kChromeDesktop,
       [](ClientSignals& s) {
         s.PluginsLength = 0;
         s.Languages.clear();
       },
       "no_plugins_desktop"},
      {"no plugins, neither chrome nor firefox", kMacSafari,
       [](ClientSignals& s) {
         // The platform is changed too, so that only the plugins test could fire.
         s.PluginsLength = 0;
         s.Platform = "MacIntel";
       },
       ""},
      {"no plugins on mobile", kAndroid,
       [](ClientSignals& s) {
         s.PluginsLength = 0;
         s.Platform = "Linux armv8l";
       },
       ""},
      {"no languages", kChromeDesktop, [](ClientSignals& s) { s.Languages.clear(); },
       "no_languages"},
      {"win platform, linux agent", kAndroid, [](ClientSignals&) {}, "platform_mismatch_win"},
      {"win in any case and inside another name", kMacSafari,
       [](ClientSignals& s) { s.Platform = "DarWIN"; }, "platform_mismatch_win"},
      {"linux platform, windows agent", kChromeDesktop,
       [](ClientSignals& s) { s.Platform = "Linux x86_64"; }, "platform_mismatch_linux"},
      {"linux platform, android agent", kAndroid,
       [](ClientSignals& s) { s.Platform = "Linux aarch64"; }, ""},
      {"mac platform, windows agent", kChromeDesktop,
       [](ClientSignals& s) { s.Platform = "MacIntel"; }, "platform_mismatch_mac"},
      {"empty platform skips the group", "Mozilla/5.0 (X11) Gecko/20100101 Firefox/121.0",
       [](ClientSignals& s) { s.Platform.clear(); }, ""},
      {"no concurrency on desktop", kChromeDesktop, [](ClientSignals& s) { s.Concurrency = 0; },
       "no_concurrency_desktop"},
      {"no concurrency on mobile", kAndroid,
       [](ClientSignals& s) {
         s.Concurrency = 0;
         s.Platform = "Linux armv8l";
       },
       ""},
      {"linear trace", kChromeDesktop, [](ClientSignals& s) { s.MouseTraces = line(7, 3, 4); },
       "trace_linearity"},
      {"linearity before speed", kChromeDesktop,
       [](ClientSignals& s) { s.MouseTraces = line(7, 300, 400); }, "trace_linearity"},
      {"fast trace", kChromeDesktop,
       [](ClientSignals& s) { s.MouseTraces = {{0, 0, 0}, {500, 10, 5}}; }, "trace_speed"},
      {"one point runs no trace test", kChromeDesktop,
       [](ClientSignals& s) { s.MouseTraces = {{1000000, 0, -5}}; }, ""},
  };
  for (const Case& c : cases) {
    ClientSignals s = person();
    c.change(s);
    // bot is true exactly when a reason is given.
    auto [bot, reason] = IsBot(requestWith(c.ua), s);
    EXPECT_EQ(bot, !c.reason.empty()) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

TEST(Trace, LinearityNeedsSevenPointsOfNonZeroParallelSteps) {
  auto with_zero_step = line(7, 2, 1);
  // Point 4 equal to point 3 makes one step of zero length, which stops the test from firing.
  with_zero_step[4] = with_zero_step[3];  // one step of no movement
  auto zero_reference = line(7, 2, 1);
  // A repeated first point makes the first step zero; the test still fires on the seven collinear
  // points after it.
  zero_reference.insert(zero_reference.begin(), zero_reference.front());
  auto old_noise = line(10, 5, -5);  // the window holds the last ten points only
  // The two prepended outliers fall outside the last ten points, which are collinear.
  old_noise.insert(old_noise.begin(), {{900, 3, 0}, {17, 400, 1}});
  auto reversed = line(7, 3, 3);
  // The last point returns to point 4, a step opposite in direction, which still counts as
  // parallel.
  reversed[6] = {reversed[4].X, reversed[4].Y, 60};  // back along the same line
  auto bent = line(8, 3, 3);
  // One point off by a single unit in x among eight is enough to stop the test; six collinear
  // points are not enough to fire, and seven are.
  bent[7].X += 1;
  struct Case {
    const char* name;
    std::vector<MouseTracePoint> points;
    bool fires;
  } cases[] = {
      {"four points", line(4, 1, 1), false},
      {"six collinear", line(6, 1, 1), false},
      {"seven collinear", line(7, 1, 1), true},
      {"seven with a zero step", with_zero_step, false},
      {"zero reference step", zero_reference, true},
      {"window of the last ten", old_noise, true},
      {"anti-parallel step", reversed, true},
      {"one bent step of seven", bent, false},
  };
  for (const Case& c : cases) EXPECT_EQ(detectPerfectLinearity(c.points), c.fires) << c.name;
}

TEST(Trace, SpeedThresholds) {
  struct Case {
    const char* name;
    std::vector<MouseTracePoint> points;
    bool fires;
  } cases[] = {
      {"101 apart at once", {{0, 0, 5}, {101, 0, 5}}, true},
      {"100 apart at once", {{0, 0, 5}, {60, 80, 5}}, false},
      {"101 apart back in time", {{0, 0, 5}, {0, 101, 4}}, true},
      {"21 in one unit", {{0, 0, 0}, {21, 0, 1}}, true},
      {"20 in one unit", {{0, 0, 0}, {12, 16, 1}}, false},
      {"fast only in the last pair", {{0, 0, 0}, {1, 1, 10}, {2, 2, 20}, {300, 2, 21}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(detectSuperhumanSpeed(c.points), c.fires) << c.name;
}

TEST(Signature, HmacOfTheNonceInLowerCaseHex) {
  // The solver key is global, so the later SetSolverKey call changes it for every check that
  // follows.
  SetSolverKey("solver-key");
  // Reference computed with Python's hmac module.
  const std::string sig = "dcab3e1d9542c86f402858da84c7fa69dadfcbe8ad07e0f743f27d2a96febd4c";
  std::string upper = sig;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // The input is "nonce:signature", and a match returns the nonce.
  EXPECT_EQ(VerifyWASMSignature("12345:" + sig), "12345");
  // Each of these is refused: no signature, no colon, a trailing colon, a colon inside the nonce,
  // upper-case hex, a shortened signature, another nonce, and both parts empty.
  for (std::string bad : {std::string("12345"), "12345" + sig, "12345:" + sig + ":",
                          "12:345:" + sig, "12345:" + upper, "12345:" + sig.substr(1),
                          "12346:" + sig, std::string(":")}) {
    EXPECT_FALSE(VerifyWASMSignature(bad)) << bad;
  }
  SetSolverKey("other-key");
  // A signature made with the old key fails once the key changes.
  EXPECT_FALSE(VerifyWASMSignature("12345:" + sig));
}

}  // namespace
}  // namespace quarrow::verification
