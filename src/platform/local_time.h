#pragma once
// The local calendar time of a moment, with the zone's offset from UTC at that moment.
#include <ctime>
#include <optional>

namespace korvat::platform {

struct LocalTime : std::tm {
  long utc_offset_seconds = 0;  // east of UTC positive, daylight saving included
};

// Nothing when the system cannot convert the time.
std::optional<LocalTime> local_time(std::time_t seconds);

}  // namespace korvat::platform
