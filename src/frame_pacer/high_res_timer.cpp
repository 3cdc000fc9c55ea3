/*
 * Makes one collector run's waitable timer and sleeps on it; when no timer could be made, each
 * sleep falls back to an ordinary thread sleep.
 */
#include "frame_pacer/high_res_timer.h"

#include <thread>

#include "runtime/log.h"

namespace korvat::frame_pacer {
namespace {
constexpr std::string_view TARGET = "korvat_agent::high_res_timer";
}

std::optional<HighResTimer> create_high_res_timer() {
  auto timer = platform::create_waitable_timer();
  if (!timer) {
    log::error(TARGET, "Can't create high resolution timer");
    return std::nullopt;
  }
  return std::move(*timer);
}

void high_res_sleep(std::optional<HighResTimer>& timer, std::chrono::nanoseconds duration) {
  if (!timer) {
    std::this_thread::sleep_for(duration);
    return;
  }
  // Whole 100 ns units, rounded down: 5'000'050 ns sets 50'000 units and drops the last 50 ns.
  timer->set_relative(duration.count() / 100);
  timer->wait();
}

}  // namespace korvat::frame_pacer
