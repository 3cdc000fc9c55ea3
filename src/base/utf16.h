#pragma once
// UTF-8 <-> UTF-16 for text that crosses Windows-style interfaces (registry names and values).
#include <string>
#include <string_view>

namespace korvat {

// Malformed UTF-8 becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// An unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

void append_utf8(std::string& out, char32_t c);

}  // namespace korvat
