/*
 * Converts a time to local calendar time with localtime_r, taking the UTC offset from the
 * tm_gmtoff field it fills in.
 */
#include "platform/local_time.h"

namespace korvat::platform {

std::optional<LocalTime> local_time(std::time_t seconds) {
  LocalTime out{};
  if (::localtime_r(&seconds, &out) == nullptr) return std::nullopt;
  out.utc_offset_seconds = out.tm_gmtoff;
  return out;
}

}  // namespace korvat::platform
