/*
 * Drives Backoff with a ManualClock. The tests check that delays double from 5 s, stop at 60 s and
 * restart after reset, and that next_retry is the time of the latest failure plus its delay.
 */
#include "synchronizer/backoff.h"

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace korvat::synchronizer {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Backoff, DoublesFromFiveSecondsUpToAMinute) {
  testing::ManualClock clock;
  Backoff backoff(clock);
  EXPECT_FALSE(backoff.next_retry().has_value());
  std::vector<nanoseconds> delays;
  // The sequence runs 5, 10, 20, 40, and then 80, which is capped to 60 and stays there.
  for (int i = 0; i < 6; ++i) delays.push_back(backoff.fail());
  EXPECT_EQ(delays, (std::vector<nanoseconds>{5s, 10s, 20s, 40s, 60s, 60s}));
  EXPECT_EQ(backoff.attempts(), 6u);
  backoff.reset();
  EXPECT_EQ(backoff.attempts(), 0u);
  EXPECT_FALSE(backoff.next_retry().has_value());
  // After reset, the first failure gives the starting 5 s again.
  EXPECT_EQ(backoff.fail(), 5s);
}

TEST(Backoff, NextRetryIsTheFailureInstantPlusTheDelay) {
  testing::ManualClock clock;
  Backoff backoff(clock);
  const auto t = clock.now_steady();
  const auto d = backoff.fail();
  EXPECT_EQ(backoff.next_retry(), t + d);
  // The second failure comes 7 s later with a 10 s delay, so next_retry is t + 17 s.
  clock.advance(7s);
  const auto d2 = backoff.fail();
  EXPECT_EQ(d2, 10s);
  EXPECT_EQ(backoff.next_retry(), t + 7s + 10s);
  // After a thousand more failures the delay still holds at the 60 s cap.
  for (int i = 0; i < 1000; ++i) (void)backoff.fail();
  EXPECT_EQ(backoff.fail(), 60s);
}

}  // namespace
}  // namespace korvat::synchronizer
