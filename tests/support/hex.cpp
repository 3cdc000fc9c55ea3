/*
 * Converts between byte vectors and the spaced, uppercase hex text that tests write, so the output
 * of to_hex parses back with from_hex into the same bytes.
 */
#include "support/hex.h"

#include <stdexcept>

#include <fmt/format.h>

namespace korvat::testing {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  std::vector<std::uint8_t> out;
  // Holds the first nibble of a byte until its partner arrives, and -1 when none is pending;
  // spaces are skipped anywhere, even inside a byte, so "A 1" gives 0xA1.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble(c)));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) s += ' ';
    s += fmt::format("{:02X}", bytes[i]);
  }
  return s;
}

}  // namespace korvat::testing
