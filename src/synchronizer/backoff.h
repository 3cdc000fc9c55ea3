#pragma once
// The retry delay of the upload worker: grows with every failed or deferred upload.
#include <chrono>
#include <cstdint>
#include <optional>

#include "runtime/clock.h"

namespace korvat::synchronizer {

inline constexpr std::chrono::seconds BACKOFF_INITIAL{5};
inline constexpr std::chrono::seconds BACKOFF_MAX{60};
inline constexpr double BACKOFF_FACTOR = 2.0;

class Backoff {
 public:
  explicit Backoff(Clock& clock = system_clock()) : clock_(&clock) {}
  // Another first and longest delay, doubling as the worker's does.
  Backoff(Clock& clock, std::chrono::nanoseconds initial, std::chrono::nanoseconds max)
      : clock_(&clock), initial_(initial), max_(max) {}

  // Records one failure; the new delay (5, 10, 20, 40, 60, 60, ... s), due from now.
  std::chrono::nanoseconds fail();
  void reset();

  // Absent at first and after a reset.
  std::optional<std::chrono::steady_clock::time_point> next_retry() const { return next_retry_; }
  std::uint32_t attempts() const { return attempts_; }

 private:
  Clock* clock_;
  std::chrono::nanoseconds initial_ = BACKOFF_INITIAL;
  std::chrono::nanoseconds max_ = BACKOFF_MAX;
  double factor_ = BACKOFF_FACTOR;
  std::optional<std::chrono::steady_clock::time_point> next_retry_;
  std::uint32_t attempts_ = 0;
};

}  // namespace korvat::synchronizer
