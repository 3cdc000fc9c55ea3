/*
 * Supplies the real time source: one shared RealClock that reads the system and steady clocks,
 * sleeps the calling thread and hands timed waits to the shutdown token.
 */
#include "runtime/clock.h"

#include <thread>

namespace korvat {
namespace {
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now_utc() override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point now_steady() override {
    return std::chrono::steady_clock::now();
  }
  bool wait(const ShutdownToken& token, std::chrono::nanoseconds d) override {
    return token.wait_timeout(d);
  }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

Clock& system_clock() {
  // Built on the first call and shared by every caller afterwards.
  static RealClock clock;
  return clock;
}
}  // namespace korvat
