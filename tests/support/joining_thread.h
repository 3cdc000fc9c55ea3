#pragma once
// A test's own thread, joined on every way out of its scope: a failed ASSERT's early return or an
// exception included, where a joinable std::thread would end the whole test binary. `unblock`,
// when given, runs before that join: it ends what the thread may still be waiting for when the
// test leaves early (a held answer, a server that runs).
#include <functional>
#include <thread>
#include <utility>

namespace korvat::testing {

class JoiningThread {
 public:
  JoiningThread() = default;
  template <class Body>
  explicit JoiningThread(Body&& body, std::function<void()> unblock = {})
      : unblock_(std::move(unblock)), thread_(std::forward<Body>(body)) {}
  JoiningThread(JoiningThread&&) noexcept = default;
  JoiningThread& operator=(JoiningThread&& other) noexcept {
    finish();
    unblock_ = std::move(other.unblock_);
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~JoiningThread() { finish(); }

  // The test's own join, once it has let the thread end: `unblock` does not run.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool joinable() const { return thread_.joinable(); }

 private:
  void finish() noexcept {
    if (!thread_.joinable()) return;
    if (unblock_) unblock_();
    thread_.join();
  }

  std::function<void()> unblock_;
  std::thread thread_;
};

}  // namespace korvat::testing
