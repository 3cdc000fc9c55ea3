#include "frame_pacer/high_res_timer.h"

#include <gtest/gtest.h>

#include "frame_pacer/poll_clock.h"

namespace korvat::frame_pacer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only loose bounds: a sleep is never shorter than asked, and a zero sleep does not hang.
TEST(HighResTimer, SleepsAtLeastTheDurationWithAndWithoutTimer) {
  std::optional<HighResTimer> timer = create_high_res_timer();
  ASSERT_TRUE(timer.has_value());
  std::optional<HighResTimer> none;
  for (auto* t : {&timer, &none}) {
    const auto start = Clock::now();
    high_res_sleep(*t, 2ms);
    EXPECT_GE(Clock::now() - start, 2ms);
  }
}

TEST(HighResTimer, ZeroAndUnarmedWaitsReturn) {
  auto timer = platform::create_waitable_timer();
  ASSERT_TRUE(timer.ok());
  timer->wait();  // never armed
  timer->set_relative(0);
  timer->wait();
  timer->set_relative(-5);
  timer->wait();
  timer->wait();  // disarmed by the wait before
  std::optional<HighResTimer> t = create_high_res_timer();
  high_res_sleep(t, 0ns);
  high_res_sleep(t, 99ns);  // less than one 100 ns unit
  SUCCEED();
}

TEST(HighResTimer, SystemPollClockSleepsOnItsTimer) {
  frame_pacer::SystemPollClock clock;
  EXPECT_TRUE(clock.has_timer());
  const auto start = clock.now();
  clock.sleep(1ms);
  EXPECT_GE(clock.now() - start, 1ms);
  ShutdownToken token;
  token.cancel();
  EXPECT_TRUE(clock.wait(token, 1h));
}

}  // namespace
}  // namespace korvat::frame_pacer
