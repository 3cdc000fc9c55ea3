#pragma once
// Per-user data protection (CryptProtectData / CryptUnprotectData, current-user scope).
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace korvat::platform {

Result<std::vector<std::uint8_t>> protect_data(std::span<const std::uint8_t> plain);
// Fails for a blob protected by another user's key or altered in any byte.
Result<std::vector<std::uint8_t>> unprotect_data(std::span<const std::uint8_t> blob);

}  // namespace korvat::platform
