/*
 * Decodes UTF-8 one code point at a time, and the trimming, blank and validity checks all walk
 * text through that decoder, so they agree on what is malformed. The remaining helpers work on
 * single bytes, for HTTP text.
 */
#include "base/text.h"

namespace korvat {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Needs pos < text.size(): the lead byte is read unchecked, and later bytes only after the check
// against `left`. For E2 82 AC, need is 2 and value starts at 0x2. Each continuation byte shifts
// in six bits, giving 0x82 and then 0x20AC, with length 3.
CodePoint decode_utf8(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need;
  char32_t value;
  // The second byte's range excludes overlongs, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Bytes 80–C1 and F5–FF never start a sequence: they are stray continuations, overlong
    // two-byte leads, or leads past U+10FFFF.
    return {REPLACEMENT, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A sequence cut off by the end of text consumes only the bytes read, so E2 82 at the end
    // gives length 2.
    if (i >= left) return {REPLACEMENT, i, false};
    const unsigned char b = at(i);
    const bool in_range = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    // The offending byte is not consumed, so the next decode starts on it.
    if (!in_range) return {REPLACEMENT, i, false};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, need + 1, true};
}

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const CodePoint cp = decode_utf8(text, begin);
    if (!cp.valid || !is_white_space(cp.value)) break;
    begin += cp.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last code point (at most three continuation bytes).
    std::size_t start = end - 1;
    // Bounding by begin keeps the backward scan out of what the front loop already trimmed.
    while (start > begin && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
      --start;
    // Cutting the view at end keeps the decoder inside the untrimmed part. A length other than end
    // - start means no code point ends exactly there, so trimming stops. For a trailing U+3000 (E3
    // 80 80), start steps back two bytes and end moves back three.
    const CodePoint cp = decode_utf8(text.substr(0, end), start);
    if (!cp.valid || cp.length != end - start || !is_white_space(cp.value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const CodePoint cp = decode_utf8(text, pos);
    if (!cp.valid) return false;
    pos += cp.length;
  }
  return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_spaces_and_tabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace korvat
