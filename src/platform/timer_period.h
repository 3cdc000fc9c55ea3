#pragma once

namespace korvat::platform {

// timeBeginPeriod(1) / timeEndPeriod(1): finer timer resolution for the run. Results are ignored.
// Call both on the main thread, begin before other threads start: threads take the setting
// from the thread that starts them.
void begin_timer_period();
void end_timer_period();

}  // namespace korvat::platform
