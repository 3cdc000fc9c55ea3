/*
 * Converts bytes to and from padded base64 text. Encoding maps each 3-byte group to 4 alphabet
 * characters and pads a 1- or 2-byte tail with '='; decoding looks characters up in REVERSE, a
 * table built at compile time from the same alphabet, and returns nullopt on any malformed input.
 */
#include "base/base64.h"

#include <array>

namespace korvat {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> table{};
  // Every byte not in the alphabet, including '=' and NUL, maps to -1 so decoding rejects it.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto REVERSE = make_reverse();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Example: 5 bytes reserve (5 + 2) / 3 × 4 = 8 characters, one full group plus a padded tail.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    // A 1-byte tail yields two characters and "==", a 2-byte tail three characters and "=".
    out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Empty text passes this check and yields an empty vector.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    // '=' counts as padding only in the last group; anywhere else it maps to -1 in REVERSE and
    // fails.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4 - pad; ++j) {
      const int d = REVERSE[static_cast<unsigned char>(text[i + j])];
      if (d < 0) return std::nullopt;
      v |= std::uint32_t(d) << (18 - 6 * j);
    }
    // Bits below the last full byte must be zero, so every byte string has one text form.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
    // For "QQ==", v is 0x410000 and yields the single byte 0x41; "QR==" sets bit 12 and is refused
    // by the check above.
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace korvat
