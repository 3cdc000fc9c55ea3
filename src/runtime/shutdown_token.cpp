#include "runtime/shutdown_token.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

#include "runtime/log.h"
#include "runtime/thread_util.h"

namespace korvat {

struct ShutdownToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex event_mutex;
  std::condition_variable event;
  std::uint64_t generation = 0;  // counts notifications, so a waiter knows it was woken
  std::mutex children_mutex;
  std::vector<ShutdownToken> children;
};

ShutdownToken::ShutdownToken() : state_(std::make_shared<State>()) {}

ShutdownToken ShutdownToken::child() const {
  ShutdownToken fresh;
  auto lock = lock_unpoisoned(state_->children_mutex);
  std::erase_if(state_->children, [](const ShutdownToken& c) { return c.is_cancelled(); });
  if (state_->cancelled.load(std::memory_order_acquire)) {
    lock.unlock();
    fresh.cancel();
    return fresh;
  }
  state_->children.push_back(fresh);
  return fresh;
}

bool ShutdownToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

bool ShutdownToken::wait_timeout(std::chrono::nanoseconds duration) const {
  if (is_cancelled()) return true;
  std::unique_lock lock(state_->event_mutex);
  if (is_cancelled()) return true;
  const std::uint64_t seen = state_->generation;
  auto now = std::chrono::steady_clock::now();
  auto max_wait = std::chrono::steady_clock::time_point::max() - now;
  if (duration >= max_wait) {
    state_->event.wait(lock, [&] { return state_->generation != seen; });
    return true;
  }
  auto deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  return state_->event.wait_until(lock, deadline, [&] { return state_->generation != seen; });
}

void ShutdownToken::cancel() const {
  state_->cancelled.store(true, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  {
    std::lock_guard lock(state_->event_mutex);
    ++state_->generation;
  }
  state_->event.notify_all();
  auto lock = lock_unpoisoned(state_->children_mutex);
  for (const ShutdownToken& c : state_->children) c.cancel();
}

std::size_t ShutdownToken::child_count() const {
  auto lock = lock_unpoisoned(state_->children_mutex);
  return state_->children.size();
}

void on_ctrl_c(const ShutdownToken& root) {
  log::warn("korvat_agent", "Ctrl+C received. Stopping Korvat Telemetry Agent");
  root.cancel();
}

}  // namespace korvat
