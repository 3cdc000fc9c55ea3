#pragma once
// The agent's stop signal: a tree of cancellation tokens. Copies share state.
#include <chrono>
#include <memory>

namespace korvat {

class ShutdownToken {
 public:
  ShutdownToken();  // a fresh, live token without children

  // A new token registered with this one; already cancelled (and not registered) when this one is.
  ShutdownToken child() const;
  bool is_cancelled() const;
  // True when cancelled before or during the wait, false when the time ran out.
  bool wait_timeout(std::chrono::nanoseconds duration) const;
  // Cancels this token and all its descendants, depth first.
  void cancel() const;

  // Number of children in the list (tests).
  std::size_t child_count() const;
  bool same_as(const ShutdownToken& other) const { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Ctrl+C handler body: logs the warning and cancels the root.
void on_ctrl_c(const ShutdownToken& root);

}  // namespace korvat
