/*
 * Binds the poll loop's clock to the steady clock, its sleeps to the run's high-resolution timer
 * and its waits to the shutdown token.
 */
#include "frame_pacer/poll_clock.h"

namespace korvat::frame_pacer {

SystemPollClock::SystemPollClock() : timer_(create_high_res_timer()) {}

Instant SystemPollClock::now() { return std::chrono::steady_clock::now(); }

void SystemPollClock::sleep(Nanos duration) { high_res_sleep(timer_, duration); }

bool SystemPollClock::wait(const ShutdownToken& token, Nanos duration) {
  return token.wait_timeout(duration);
}

}  // namespace korvat::frame_pacer
