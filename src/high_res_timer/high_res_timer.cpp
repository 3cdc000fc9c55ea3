/*
 * Sleeps for precise durations on a platform waitable timer, created once by the caller. When
 * creation fails, the caller holds nullopt and every sleep falls back to
 * std::this_thread::sleep_for.
 */
#include "high_res_timer/high_res_timer.h"

#include <thread>

#include "main/log.h"

namespace korvat::high_res_timer {
namespace {
constexpr std::string_view TARGET = "korvat_agent::high_res_timer";
}

std::optional<HighResTimer> create_high_res_timer() {
  auto timer = platform::create_waitable_timer();
  if (!timer) {
    log::error(TARGET, "Can't create high resolution timer");
    // The failure is logged only here, at creation. Later sleeps on the empty timer fall back
    // without logging.
    return std::nullopt;
  }
  return std::move(*timer);
}

void high_res_sleep(std::optional<HighResTimer>& timer, std::chrono::nanoseconds duration) {
  if (!timer) {
    std::this_thread::sleep_for(duration);
    return;
  }
  // Dividing by 100 turns nanoseconds into 100-nanosecond units. For example, 1 ms = 1,000,000 ns
  // becomes 10,000. Anything under 100 ns truncates to 0.
  timer->set_relative(duration.count() / 100);
  timer->wait();
}

}  // namespace korvat::high_res_timer
