#include "net/http2/token_bucket.h"

#include <gtest/gtest.h>

namespace quarrow::net::http2 {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, BurstThenRefillAtRateUpToBurst) {
  auto t0 = TokenBucket::Clock::time_point() + 1h;
  TokenBucket bucket(3, 2, t0);  // 3 at most, 2 per second
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Take(t0)) << i;
  EXPECT_FALSE(bucket.Take(t0));
  EXPECT_FALSE(bucket.Take(t0 + 400ms));  // 0.8 tokens so far
  EXPECT_TRUE(bucket.Take(t0 + 500ms));   // 1.0
  EXPECT_FALSE(bucket.Take(t0 + 500ms));
  // A long quiet spell refills to the burst, no further.
  auto later = t0 + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Take(later)) << i;
  EXPECT_FALSE(bucket.Take(later));
}

TEST(TokenBucket, ClockGoingBackwardsGrantsNothing) {
  auto t0 = TokenBucket::Clock::time_point() + 1h;
  TokenBucket bucket(1, 1000, t0);
  EXPECT_TRUE(bucket.Take(t0));
  EXPECT_FALSE(bucket.Take(t0 - 10s));
  EXPECT_FALSE(bucket.Take(t0));
}

}  // namespace
}  // namespace quarrow::net::http2
