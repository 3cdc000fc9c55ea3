#pragma once
// A one-way flag another thread can wait for with a time limit.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvat {

class DoneFlag {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // True once set; false when `limit` ran out first.
  bool wait_for(std::chrono::nanoseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool done_ = false;
};

}  // namespace korvat
