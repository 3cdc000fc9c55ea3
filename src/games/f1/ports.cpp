/*
 * Turns typed text into port numbers. parse_port checks one piece, and parse_port_list splits text
 * at separators, hands each piece to parse_port and stops at the first error.
 */
#include "games/f1/ports.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace korvat::games::f1 {

Result<std::uint16_t> parse_port(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  std::string_view digits = trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool ok = !digits.empty();
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    // Saturate so any number of leading zeros or digits stays in range of the check.
    value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
  }
  // Zero is rejected like a non-digit. "70000" saturates at 65536 on its fifth digit and fails,
  // while " +08080 " gives 8080. The message shows the trimmed text, '+' included.
  if (!ok || value == 0 || value > 65535) return make_error(fmt::format("Invalid port: {}", trimmed));
  return static_cast<std::uint16_t>(value);
}

Result<std::vector<std::uint16_t>> parse_port_list(std::string_view text) {
  std::vector<std::uint16_t> ports;
  std::size_t piece_start = 0;
  std::size_t pos = 0;
  const auto take_piece = [&](std::size_t end) -> Status {
    // Two separators in a row, or one at the start or end, leave an empty piece that is skipped
    // rather than failing; empty text gives an empty list.
    if (end > piece_start) {
      auto port = parse_port(text.substr(piece_start, end - piece_start));
      if (!port) return port.take_error();
      if (std::find(ports.begin(), ports.end(), *port) == ports.end()) ports.push_back(*port);
    }
    return {};
  };
  while (pos < text.size()) {
    const CodePoint cp = decode_utf8(text, pos);
    // A code point that does not decode is never a separator, so its bytes stay inside the current
    // piece.
    const bool separator = cp.valid && (is_white_space(cp.value) || cp.value == ',' ||
                                        cp.value == ':' || cp.value == ';');
    if (separator) {
      if (auto ok = take_piece(pos); !ok) return ok.take_error();
      piece_start = pos + cp.length;
    }
    pos += cp.length;
  }
  if (auto ok = take_piece(text.size()); !ok) return ok.take_error();
  return ports;
}

}  // namespace korvat::games::f1
