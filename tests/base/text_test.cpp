/*
 * Tests the text helpers through tables: Unicode white-space trimming and the blank check, ASCII
 * case-insensitive comparison and space-and-tab trimming for HTTP tokens, hex digit values, UTF-8
 * validation, UTF-8 and UTF-16 conversion with replacement characters, and Base64. Each row runs
 * under SCOPED_TRACE so a failure names its input.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/utf16.h"

namespace korvat {
namespace {

TEST(Text, TrimWhiteSpaceTable) {
  // Trimming removes Unicode white space at both ends, multibyte spaces included, but keeps
  // characters outside that set and any incomplete byte sequence; a string that trims to nothing
  // counts as blank.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},
      {"\xE2\x80\x80\xE2\x80\x8A" "x" "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "x"},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // U+200B is not White_Space
      {"\xE1\xA0\x8E" "x", "\xE1\xA0\x8E" "x"},  // nor U+180E
      {"\xC2 x \xA0", "\xC2 x \xA0"},            // broken sequences are kept
      {" \xE3\x80", "\xE3\x80"},
      {"\xE3\x80\x80", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(trim_white_space(in), out);
    // is_blank must agree with trimming to empty on every row.
    EXPECT_EQ(is_blank(in), out.empty());
  }
}

TEST(Text, HttpTokensCompareWithoutAsciiCaseAndTrimOnlySpacesAndTabs) {
  EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(ascii_iequals("chunked", "chunke"));
  EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));  // only ASCII letters fold
  EXPECT_EQ(trim_spaces_and_tabs(" \t value \t"), "value");
  EXPECT_EQ(trim_spaces_and_tabs("\r\nvalue\xC2\xA0"), "\r\nvalue\xC2\xA0");
  EXPECT_EQ(trim_spaces_and_tabs(" \t "), "");
}

TEST(Text, HexDigitValues) {
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  // Characters just outside the digit and letter ranges give -1, never a neighbouring value.
  for (const char c : {'g', 'G', 'x', ' ', '\0', '/', ':', '@', '`'}) EXPECT_EQ(hex_value(c), -1) << c;
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

TEST(Text, Utf16RoundTripAndReplacement) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8_to_utf16(text), u"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(text)), text);
  // Each invalid or truncated sequence becomes one replacement character and conversion carries on
  // after it.
  EXPECT_EQ(utf8_to_utf16("a\xFF" "b\xE2\x82"), u"a\uFFFDb\uFFFD");
  EXPECT_EQ(utf16_to_utf8(std::u16string{char16_t(0xDC00), char16_t(0xD800)}),
            "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Text, Base64Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"\xFF\xFE\xFD", "//79"},
  };
  for (const auto& [plain, encoded] : cases) {
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes);
  }
  // Malformed input such as wrong padding, a character outside the alphabet, padding before the
  // end or leading white space decodes to nothing.
  for (const char* bad : {"Zg=", "Zh==", "Z===", "Zm9v!A==", "=Zg=", "Zg==Zg==", " Zg=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64_decode(bad).has_value());
  }
}

}  // namespace
}  // namespace korvat
