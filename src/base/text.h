#pragma once
// Unicode-aware helpers for UTF-8 text: the White_Space set, trimming, code point stepping.
#include <cstddef>
#include <string_view>

namespace korvat {

// One code point read from UTF-8: `length` bytes were consumed (at least 1). A malformed
// sequence reads as U+FFFD over its longest valid prefix (at least one byte).
struct CodePoint {
  char32_t value;
  std::size_t length;
  bool valid;
};
CodePoint decode_utf8(std::string_view text, std::size_t pos);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);
// Empty or only Unicode White_Space.
bool is_blank(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Equal but for the case of ASCII letters (HTTP header names and tokens).
bool ascii_iequals(std::string_view a, std::string_view b);
// `text` without spaces and tabs at either end (HTTP's optional white space).
std::string_view trim_spaces_and_tabs(std::string_view text);
// The value of a hexadecimal digit (either case), -1 for any other byte.
int hex_value(char c);

}  // namespace korvat
