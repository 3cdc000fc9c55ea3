#pragma once
// A one-shot high-resolution waitable timer: arm it with a relative due time, then wait for it.
#include <cstdint>
#include <memory>

#include "base/result.h"

namespace korvat::platform {

class WaitableTimer {
 public:
  WaitableTimer(WaitableTimer&& other) noexcept;
  WaitableTimer& operator=(WaitableTimer&& other) noexcept;
  WaitableTimer(const WaitableTimer&) = delete;
  WaitableTimer& operator=(const WaitableTimer&) = delete;
  ~WaitableTimer();

  // Arms the timer to fire `due_100ns` units of 100 ns from now (0 or less: at once).
  void set_relative(std::int64_t due_100ns);
  // Blocks until the armed time; returns at once when it has passed or nothing is armed, so a
  // wait never blocks forever. The timer is disarmed afterwards.
  void wait();

  struct State;

 private:
  explicit WaitableTimer(std::unique_ptr<State> state);
  friend Result<WaitableTimer> create_waitable_timer();
  std::unique_ptr<State> state_;
};

// A high-resolution timer; the error carries the system's text.
Result<WaitableTimer> create_waitable_timer();

}  // namespace korvat::platform
