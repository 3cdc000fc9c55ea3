#pragma once
#include <cstdint>
#include <span>

#include "base/result.h"

namespace korvat::platform {

// Bytes from the system's cryptographic random source (ProcessPrng).
Status fill_random(std::span<std::uint8_t> out);

}  // namespace korvat::platform
