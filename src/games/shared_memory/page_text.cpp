/*
 * Turns fixed-size text fields from game pages into UTF-8 strings and joins two name parts into
 * one. c_field_to_string cuts a byte field at its first NUL and passes the bytes to to_valid_utf8.
 * utf16_field_to_string decodes UTF-16 code units itself: it joins surrogate pairs, puts U+FFFD
 * for each unpaired surrogate and encodes each code point as one to four UTF-8 bytes. join_names
 * trims both parts and puts one space between them only when both are non-empty.
 */
#include "games/shared_memory/page_text.h"

#include <algorithm>

#include "base/text.h"
#include "recorder/session_types.h"

namespace korvat::games::shared_memory {

std::string c_field_to_string(std::span<const char> field) {
  // With no NUL in the field, find gives field.end(), so the whole field is converted.
  const auto end = std::find(field.begin(), field.end(), '\0');
  return recorder::to_valid_utf8(
      std::string_view(field.data(), static_cast<std::size_t>(end - field.begin())));
}

std::string utf16_field_to_string(std::span<const std::uint16_t> field) {
  std::string out;
  const auto append = [&out](char32_t c) {
    // Standard UTF-8 lengths: one byte below 0x80, two below 0x800, three below 0x10000, four for
    // the rest. Each continuation byte carries six bits under the 0x80 marker.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  // Stops at the first zero unit, or at the end of the span when the field has no terminator.
  for (std::size_t i = 0; i < field.size() && field[i] != 0; ++i) {
    const char32_t unit = field[i];
    // A high surrogate followed by a low one is one code point. For example, D83D then DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < field.size() && field[i + 1] >= 0xDC00 &&
        field[i + 1] <= 0xDFFF) {
      append(0x10000 + ((unit - 0xD800) << 10) + (field[i + 1] - 0xDC00));
      // Skips the low surrogate just used, so it is not decoded again as a lone unit.
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Covers a low surrogate on its own, a high surrogate in the last slot, and a high surrogate
      // whose next unit is not a low one. That next unit is still decoded on the following turn.
      append(0xFFFD);
    } else {
      append(unit);
    }
  }
  return out;
}

std::string join_names(std::string_view first, std::string_view second) {
  const std::string_view a = trim_white_space(first);
  const std::string_view b = trim_white_space(second);
  // When both parts are empty after trimming, this returns an empty string.
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).append(" ").append(b);
  return joined;
}

}  // namespace korvat::games::shared_memory
