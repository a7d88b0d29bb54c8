// Proof of work, sessions and their expiry buckets, the success window's captcha switch.
#include <gtest/gtest.h>

#include "fake_clock.h"
#include "verification/crypto.h"
#include "verification/pow.h"
#include "verification/session.h"

namespace quarrow::verification {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::DayStart;
using testing::FakeClock;

constexpr std::string_view kChallenge = "0123456789abcdef0123456789abcdef";

// Checks the fixture nonces themselves, so a wrong table cannot make the cases below pass.
TEST(POW, FixtureHashesHaveTheirLeadingBytes) {
  for (auto [nonce, third] : {std::pair{"2451051", 8}, std::pair{"40050109", 7}}) {
    const Sha256Digest h = Sha256(std::string(kChallenge) + nonce);
    EXPECT_EQ(h[0], 0) << nonce;
    EXPECT_EQ(h[1], 0) << nonce;
    EXPECT_EQ(h[2], third) << nonce;
  }
}

TEST(POW, VerifyTable) {
  struct Case {
    std::string_view challenge, nonce;
    int64_t difficulty;
    bool ok;
  } cases[] = {
      {kChallenge, "40050109", 21, true},   // third byte 7: top five bits zero
      {kChallenge, "40050109", 22, false},  // 7 = 00000111: the sixth bit is set
      {kChallenge, "2451051", 21, false},  // third byte 8: the fifth bit is set
      {kChallenge, "2451051", 20, true},   // captcha sessions demand four bits only
      {kChallenge, "2451051", 16, true},
      {kChallenge, "1", 0, true},          // difficulty 0 accepts any hash
      {kChallenge, "1", -5, true},
      {kChallenge, "2451051", 256, false},  // a zero hash of all 32 bytes
      {kChallenge, "2451051", 257, false},  // and nothing read beyond it
      {kChallenge, "2451051", 100000, false},
      {"", "2451051", 0, false},  // empty inputs never verify
      {kChallenge, "", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyPOWChallenge(c.challenge, c.nonce, c.difficulty), c.ok)
        << c.nonce << " at difficulty " << c.difficulty;
  }
}

TEST(POW, ChallengesAreFreshHexAndFallBackToTheClock) {
  POWChallenge a = GeneratePOWChallenge();
  POWChallenge b = GeneratePOWChallenge();
  EXPECT_EQ(a.difficulty, 21);
  EXPECT_EQ(a.challenge.size(), 32u);
  EXPECT_EQ(a.challenge.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.challenge, b.challenge);

  FakeClock clock(Clock::time_point(nanoseconds(1700000000123456789)));
  detail::SetRandomFailureForTest(true);
  POWChallenge fallback = GeneratePOWChallenge();
  std::string id = GenerateSessionID();
  detail::SetRandomFailureForTest(false);
  EXPECT_EQ(fallback.challenge, HexEncode("fallback-challenge-" + formatBase36(1700000000123456789)));
  EXPECT_EQ(fallback.difficulty, 21);
  EXPECT_GT(id.size(), 32u);
  EXPECT_EQ(formatBase36(0), "0");
  EXPECT_EQ(formatBase36(35), "z");
  EXPECT_EQ(formatBase36(36 * 36 + 1), "101");
}

TEST(SessionStore, CapacityReplacementAndDelete) {
  FakeClock clock(DayStart(100));
  SessionStore store(2);
  auto session = [](std::string id) {
    auto s = std::make_shared<Session>();
    s->ID = std::move(id);
    s->CreatedAt = FakeClock::Get();
    return s;
  };
  EXPECT_TRUE(store.Set("a", session("a")));
  // Setting a held ID again replaces its session; the count stays.
  auto replacement = session("a");
  replacement->OriginalPath = "/new";
  EXPECT_TRUE(store.Set("a", replacement));
  EXPECT_EQ(store.TotalCount(), 1);
  ASSERT_NE(store.Get("a"), nullptr);
  EXPECT_EQ(store.Get("a")->OriginalPath, "/new");
  EXPECT_TRUE(store.Set("b", session("b")));
  EXPECT_FALSE(store.Set("c", session("c")));  // full: nothing is evicted
  EXPECT_EQ(store.Get("c"), nullptr);
  EXPECT_EQ(store.TotalCount(), 2);
  store.Delete("a");
  store.Delete("a");
  store.Delete("never");
  EXPECT_EQ(store.TotalCount(), 1);
  EXPECT_TRUE(store.Set("c", session("c")));
}

TEST(SessionStore, BucketSweepCountsOnlySessionsStillHeld) {
  FakeClock clock(DayStart(101, 59));  // the last second of a minute
  SessionStore store;
  const int64_t minute = NowUnix() / 60;
  for (std::string id : {"x", "y", "z"}) {
    auto s = std::make_shared<Session>();
    s->CreatedAt = FakeClock::Get();
    ASSERT_TRUE(store.Set(id, s));
  }
  store.Delete("y");  // validated earlier: already gone, not counted again
  EXPECT_EQ(store.cleanupBucket(minute - 1), 0);
  EXPECT_EQ(store.cleanupBucket(minute), 2);
  EXPECT_EQ(store.TotalCount(), 0);
  EXPECT_EQ(store.cleanupBucket(minute), 0);
}

TEST(Sessions, LifetimeEndsAfterExactly300Seconds) {
  FakeClock clock(DayStart(200));
  SessionPtr s = CreateSession("192.0.2.1", "/a?b=1");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ID.size(), 32u);
  EXPECT_EQ(s->NormalizedIP, "192.0.2.1");
  EXPECT_EQ(s->OriginalPath, "/a?b=1");
  const int64_t held = Sessions().TotalCount();
  FakeClock::Advance(seconds(300));
  SessionPtr found = GetSession(s->ID);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Challenge, s->Challenge);
  FakeClock::Advance(nanoseconds(1));
  EXPECT_EQ(GetSession(s->ID), nullptr);
  EXPECT_EQ(Sessions().TotalCount(), held - 1);  // deleted, not just hidden
  EXPECT_EQ(GetSession("unknown"), nullptr);
}

TEST(Sessions, SweepRemovesMinutesSixToFifteenAgo) {
  FakeClock clock(DayStart(300));
  std::vector<std::pair<int, SessionPtr>> made;  // (minutes before the sweep, session)
  for (int back : {5, 6, 15, 16}) {
    FakeClock::Set(DayStart(300) - std::chrono::minutes(back));
    made.emplace_back(back, CreateSession("192.0.2.2", "/"));
  }
  FakeClock::Set(DayStart(300));
  CleanupExpiredSessions();
  for (const auto& [back, s] : made) {
    const bool kept = Sessions().Get(s->ID) != nullptr;
    EXPECT_EQ(kept, back == 5 || back == 16) << back << " minutes";
  }
}

TEST(Sessions, CaptchaAfterSixSuccessesUntilTheWindowRunsOut) {
  FakeClock clock(DayStart(400));
  EXPECT_EQ(CreateSession("192.0.2.3", "/")->Type, kChallengeSimple);  // window starts here
  for (int i = 0; i < 5; ++i) IncrementSuccessfulValidations();
  EXPECT_EQ(CreateSession("192.0.2.3", "/")->Type, kChallengeSimple);  // 5 is not above 5
  IncrementSuccessfulValidations();
  SessionPtr captcha = CreateSession("192.0.2.3", "/");
  EXPECT_EQ(captcha->Type, kChallengeCaptcha);
  EXPECT_EQ(captcha->Difficulty, 20);
  FakeClock::Advance(seconds(600));
  EXPECT_EQ(CreateSession("192.0.2.3", "/")->Type, kChallengeCaptcha);
  FakeClock::Advance(seconds(1));
  SessionPtr simple = CreateSession("192.0.2.3", "/");
  EXPECT_EQ(simple->Type, kChallengeSimple);
  EXPECT_EQ(simple->Difficulty, 21);
  EXPECT_EQ(SuccessWindowCount(), 0);
  // A success after a run-out window starts the next one at 1.
  FakeClock::Advance(seconds(601));
  IncrementSuccessfulValidations();
  EXPECT_EQ(SuccessWindowCount(), 1);
}

}  // namespace
}  // namespace quarrow::verification
