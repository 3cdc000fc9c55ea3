#include "platform/local_time.h"

namespace korvat::platform {

std::optional<LocalTime> local_time(std::time_t seconds) {
  LocalTime out{};
  if (::localtime_s(&out, &seconds) != 0) return std::nullopt;
  // Reading the local fields back as UTC gives the offset that applied, daylight saving included.
  std::tm copy = out;
  const std::time_t as_utc = ::_mkgmtime(&copy);
  if (as_utc == -1) return std::nullopt;
  out.utc_offset_seconds = static_cast<long>(as_utc - seconds);
  return out;
}

}  // namespace korvat::platform
