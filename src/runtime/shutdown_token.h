#pragma once
// The agent's stop signal: a tree of cancellation tokens. Copies share state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace korvat {

class ShutdownToken {
  struct State;

 public:
  ShutdownToken();  // a fresh, live token without children

  // A new token registered with this one; already cancelled (and not registered) when this one is.
  ShutdownToken child() const;
  bool is_cancelled() const;
  // True when cancelled before or during the wait, false when the time ran out.
  bool wait_timeout(std::chrono::nanoseconds duration) const;
  // Cancels this token and all its descendants, depth first.
  void cancel() const;

  // Runs `callback` once when this token is cancelled (at once when it already is), on the
  // cancelling thread, until the returned subscription is destroyed. For waking a wait on
  // something else (a channel) that must end at shutdown too; the callback must not block.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept;
    Subscription& operator=(Subscription&& o) noexcept;
    ~Subscription();

   private:
    friend class ShutdownToken;
    Subscription(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    void reset();
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Subscription on_cancel(std::function<void()> callback) const;

  // Number of children in the list (tests).
  std::size_t child_count() const;
  bool same_as(const ShutdownToken& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<State> state_;
};

// Ctrl+C handler body: logs the warning and cancels the root.
void on_ctrl_c(const ShutdownToken& root);

}  // namespace korvat
