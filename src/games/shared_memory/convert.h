#pragma once
// Conversions of game values that must never be undefined behaviour.
#include <cmath>
#include <cstdint>
#include <limits>

namespace korvat::games::shared_memory {

// Truncated toward zero, saturating at the integer limits; NaN gives 0.
inline std::int32_t saturate_to_i32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace korvat::games::shared_memory
