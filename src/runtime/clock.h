#pragma once
// Injectable time source for timed rules, so tests advance time instead of sleeping.
#include <chrono>

#include "runtime/shutdown_token.h"

namespace korvat {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now_utc() = 0;
  virtual std::chrono::steady_clock::time_point now_steady() = 0;
  // Waits on the token for at most `d`; true when it was cancelled.
  virtual bool wait(const ShutdownToken& token, std::chrono::nanoseconds d) = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// The real clock.
Clock& system_clock();

}  // namespace korvat
