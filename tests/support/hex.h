#pragma once
// Byte strings written as hex in tests: "A1 64 73 6F 6D 65" (spaces optional).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvat::testing {

std::vector<std::uint8_t> from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes);  // "A1 64 ..."

}  // namespace korvat::testing
