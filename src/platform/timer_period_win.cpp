#include "platform/timer_period.h"

#include <windows.h>
#include <timeapi.h>

#include <atomic>

namespace korvat::platform {

namespace {

constexpr UINT PERIOD_MS = 1;
std::atomic<bool> g_begun{false};

}  // namespace

void begin_timer_period() {
  // One begin per run, so the end that follows balances it.
  if (!g_begun.exchange(true) && ::timeBeginPeriod(PERIOD_MS) != TIMERR_NOERROR) g_begun.store(false);
}

void end_timer_period() {
  if (g_begun.exchange(false)) ::timeEndPeriod(PERIOD_MS);
}

}  // namespace korvat::platform
