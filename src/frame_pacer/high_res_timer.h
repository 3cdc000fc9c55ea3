#pragma once
// Sleeps of a collector's poll loop on a high-resolution waitable timer.
#include <chrono>
#include <optional>

#include "platform/high_res_timer.h"

namespace korvat::frame_pacer {

using HighResTimer = platform::WaitableTimer;

// The timer of one collector run; none (logged) when the system cannot make one, and the
// collector then sleeps with ordinary thread sleeps.
std::optional<HighResTimer> create_high_res_timer();

// Sleeps for `duration`: on the timer (whole 100 ns units) when there is one, else an ordinary
// thread sleep.
void high_res_sleep(std::optional<HighResTimer>& timer, std::chrono::nanoseconds duration);

}  // namespace korvat::frame_pacer
