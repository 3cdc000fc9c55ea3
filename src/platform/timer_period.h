#pragma once

namespace korvat::platform {

// timeBeginPeriod(1) / timeEndPeriod(1): finer timer resolution for the run. Results are ignored.
void begin_timer_period();
void end_timer_period();

}  // namespace korvat::platform
