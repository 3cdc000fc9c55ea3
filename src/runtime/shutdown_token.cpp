/*
 * Implements a cancellation flag shared by all copies of a token, with waiting, callbacks and
 * child tokens. cancel sets the atomic flag, bumps a generation counter under the event mutex and
 * wakes waiters, then runs registered callbacks, and finally cancels each child. Children are
 * cancelled with their parent, never the reverse. A callback stays registered until its
 * Subscription is reset or destroyed. Each list has its own mutex, taken through lock_unpoisoned.
 */
#include "runtime/shutdown_token.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <utility>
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
  std::mutex callbacks_mutex;
  std::uint64_t next_callback = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
};

ShutdownToken::ShutdownToken() : state_(std::make_shared<State>()) {}

// Cancelled children are pruned on each call so the list does not grow; when the parent is already
// cancelled, the new child is returned cancelled and is not stored.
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

// The second flag check is under event_mutex, and cancel bumps generation under it, so a cancel
// after that check is still seen. Only cancel changes generation, so true means cancelled. A
// duration that would overflow the deadline waits with no deadline.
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

// A repeated cancel runs the callbacks and cancels the children again. Callbacks run under
// callbacks_mutex, so a callback must not subscribe or reset a Subscription on the same token.
void ShutdownToken::cancel() const {
  state_->cancelled.store(true, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  {
    std::lock_guard lock(state_->event_mutex);
    ++state_->generation;
  }
  state_->event.notify_all();
  {
    // Held while the callbacks run, so none runs once its subscription is gone.
    auto callbacks = lock_unpoisoned(state_->callbacks_mutex);
    for (auto& [id, callback] : state_->callbacks) callback();
  }
  auto lock = lock_unpoisoned(state_->children_mutex);
  for (const ShutdownToken& c : state_->children) c.cancel();
}

// If the token is already cancelled, the callback runs at once on the calling thread, under
// callbacks_mutex.
ShutdownToken::Subscription ShutdownToken::on_cancel(std::function<void()> callback) const {
  auto lock = lock_unpoisoned(state_->callbacks_mutex);
  const std::uint64_t id = state_->next_callback++;
  // Registered before the flag is read, so a cancel in between runs it (perhaps twice; a
  // wake-up may be repeated).
  state_->callbacks.emplace_back(id, callback);
  if (is_cancelled()) callback();
  return Subscription(state_, id);
}

// The source is left with id 0, so its destructor erases nothing.
ShutdownToken::Subscription::Subscription(Subscription&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

ShutdownToken::Subscription& ShutdownToken::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

ShutdownToken::Subscription::~Subscription() { reset(); }

// Holds only a weak reference, so once every token sharing the state is gone, there is nothing to
// erase.
void ShutdownToken::Subscription::reset() {
  auto state = state_.lock();
  state_.reset();
  if (!state || id_ == 0) return;
  auto lock = lock_unpoisoned(state->callbacks_mutex);
  std::erase_if(state->callbacks, [&](const auto& entry) { return entry.first == id_; });
  id_ = 0;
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
