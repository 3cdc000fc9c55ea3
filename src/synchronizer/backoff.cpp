/*
 * Turns the failure count into a capped exponential retry delay and records when that retry falls
 * due.
 */
#include "synchronizer/backoff.h"

#include <cmath>

namespace korvat::synchronizer {

std::chrono::nanoseconds Backoff::fail() {
  ++attempts_;
  using seconds_f = std::chrono::duration<double>;
  const double initial = std::chrono::duration_cast<seconds_f>(initial_).count();
  const double max = std::chrono::duration_cast<seconds_f>(max_).count();
  const double delay = initial * std::pow(factor_, static_cast<double>(attempts_ - 1));
  // Capped while still a double, before conversion could overflow; with the defaults attempt 5 is
  // 5 × 2^4 = 80 s, so 60 s.
  const auto result = delay > max ? max_ : std::chrono::duration_cast<std::chrono::nanoseconds>(seconds_f(delay));
  next_retry_ = clock_->now_steady() + result;
  return result;
}

void Backoff::reset() {
  attempts_ = 0;
  next_retry_.reset();
}

}  // namespace korvat::synchronizer
