#include "platform/timer_period.h"

#include <sys/prctl.h>

#include <atomic>

namespace korvat::platform {

namespace {

// 50 µs: sleeps wake close to their deadline, as a 1 ms Windows timer period gives.
constexpr unsigned long FINE_SLACK_NS = 50'000;

std::atomic<long> g_saved_slack{-1};

}  // namespace

void begin_timer_period() {
  const int previous = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (previous < 0) return;
  // A second begin keeps the value saved by the first, so end restores the original.
  long expected = -1;
  if (!g_saved_slack.compare_exchange_strong(expected, previous)) return;
  if (::prctl(PR_SET_TIMERSLACK, FINE_SLACK_NS, 0, 0, 0) != 0) g_saved_slack.store(-1);
}

void end_timer_period() {
  const long previous = g_saved_slack.exchange(-1);
  if (previous >= 0) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous), 0, 0, 0);
}

}  // namespace korvat::platform
