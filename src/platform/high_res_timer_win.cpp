/*
 * Implements the same one-shot timer over a high-resolution Windows waitable timer.
 * create_waitable_timer makes the kernel timer, set_relative arms it for a relative delay, and
 * wait blocks until it signals. State owns the handle and closes it when destroyed. The armed flag
 * makes wait return at once when arming failed or the timer was already waited on.
 */
#include "platform/high_res_timer.h"

#include <windows.h>

#include "platform/os_error.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace korvat::platform {

struct WaitableTimer::State {
  HANDLE timer = nullptr;
  bool armed = false;
  ~State() {
    if (timer != nullptr) ::CloseHandle(timer);
  }
};

WaitableTimer::WaitableTimer(std::unique_ptr<State> state) : state_(std::move(state)) {}
WaitableTimer::WaitableTimer(WaitableTimer&& other) noexcept = default;
WaitableTimer& WaitableTimer::operator=(WaitableTimer&& other) noexcept = default;
WaitableTimer::~WaitableTimer() = default;

void WaitableTimer::set_relative(std::int64_t due_100ns) {
  if (!state_) return;
  // A negative due time is relative; 0 or less fires at once.
  LARGE_INTEGER due;
  due.QuadPart = due_100ns > 0 ? -due_100ns : 0;
  // armed follows SetWaitableTimer's success, so a failed arm makes the next wait return instead
  // of waiting with no time limit on a timer that was never set.
  state_->armed = ::SetWaitableTimer(state_->timer, &due, 0, nullptr, nullptr, FALSE) != 0;
}

void WaitableTimer::wait() {
  if (!state_ || !state_->armed) return;
  state_->armed = false;
  ::WaitForSingleObject(state_->timer, INFINITE);
}

Result<WaitableTimer> create_waitable_timer() {
  HANDLE timer = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
  if (timer == nullptr) return make_error(os_error_text(last_os_error()));
  auto state = std::make_unique<WaitableTimer::State>();
  state->timer = timer;
  return WaitableTimer(std::move(state));
}

}  // namespace korvat::platform
