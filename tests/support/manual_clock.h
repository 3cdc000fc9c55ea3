#pragma once
// A clock that moves only when told to, or by the time a caller waits or sleeps on it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "runtime/clock.h"

namespace korvat::testing {

class ManualClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now_utc() override {
    std::lock_guard lock(mutex_);
    return utc_;
  }
  std::chrono::steady_clock::time_point now_steady() override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  // Records the wait, runs `on_wait` (which may cancel the token), then returns at once: true
  // when the token is cancelled, else after moving the clock on by `d`.
  bool wait(const ShutdownToken& token, std::chrono::nanoseconds d) override {
    std::function<void(std::size_t)> hook;
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(d);
      index = waits_.size();
      hook = on_wait;
    }
    if (hook) hook(index);
    if (token.is_cancelled()) return true;
    advance(d);
    return false;
  }
  void sleep_for(std::chrono::nanoseconds d) override {
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(d);
    }
    advance(d);
  }

  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    steady_ += d;
    utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  std::chrono::nanoseconds total_waited() const {
    std::lock_guard lock(mutex_);
    std::chrono::nanoseconds sum{0};
    for (auto w : waits_) sum += w;
    return sum;
  }
  void clear_waits() {
    std::lock_guard lock(mutex_);
    waits_.clear();
  }

  // Called with the 1-based number of each wait, before the clock moves.
  std::function<void(std::size_t)> on_wait;

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point utc_{std::chrono::hours(24 * 365 * 55)};
  std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace korvat::testing
