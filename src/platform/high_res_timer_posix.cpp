/*
 * Keeps a one-shot sleep deadline on the monotonic clock. set_relative turns a delay in
 * 100-nanosecond units into an absolute due time and arms the timer. wait sleeps until that time
 * and disarms it, so a second wait without a new set_relative returns at once.
 */
#include "platform/high_res_timer.h"

#include <errno.h>
#include <time.h>

namespace korvat::platform {

struct WaitableTimer::State {
  timespec due{};
  bool armed = false;
};

WaitableTimer::WaitableTimer(std::unique_ptr<State> state) : state_(std::move(state)) {}
WaitableTimer::WaitableTimer(WaitableTimer&& other) noexcept = default;
WaitableTimer& WaitableTimer::operator=(WaitableTimer&& other) noexcept = default;
WaitableTimer::~WaitableTimer() = default;

void WaitableTimer::set_relative(std::int64_t due_100ns) {
  if (!state_) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // A delay of 0 or less means no delay, so the timer is due at the current time.
  const std::int64_t ns = due_100ns > 0 ? due_100ns * 100 : 0;
  // Example: now.tv_nsec 900'000'000 plus a delay of 300'000'000 ns gives nsec 1'200'000'000,
  // which carries one second into tv_sec and leaves tv_nsec at 200'000'000.
  std::int64_t nsec = static_cast<std::int64_t>(now.tv_nsec) + ns % 1'000'000'000;
  state_->due.tv_sec = now.tv_sec + static_cast<time_t>(ns / 1'000'000'000 + nsec / 1'000'000'000);
  state_->due.tv_nsec = static_cast<long>(nsec % 1'000'000'000);
  state_->armed = true;
}

void WaitableTimer::wait() {
  if (!state_ || !state_->armed) return;
  state_->armed = false;
  // An absolute due time makes a retry after a signal sleep only the time that is left.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &state_->due, nullptr) == EINTR) {
  }
}

Result<WaitableTimer> create_waitable_timer() {
  return WaitableTimer(std::make_unique<WaitableTimer::State>());
}

}  // namespace korvat::platform
