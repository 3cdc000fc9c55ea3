/*
 * Tests two text helpers for the games' page fields. join_names trims ASCII and Unicode white
 * space from both parts, drops an empty part and joins the rest with one space. c_field_to_string
 * reads a fixed char array up to its first NUL, or its full width when there is none, and replaces
 * invalid UTF-8 with U+FFFD.
 */
#include "games/shared_memory/page_text.h"

#include <gtest/gtest.h>

namespace korvat::games::shared_memory {
namespace {

TEST(PageText, JoinNamesTrimsAndJoinsWithOneSpace) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"Interlagos", "Historic", "Interlagos Historic"},
      {"  Spa  ", "\tGP\n", "Spa GP"},
      {"Monza", "", "Monza"},
      {"", "  Layout ", "Layout"},
      {"   ", "  ", ""},
      {"\u00a0Imola\u3000", "", "Imola"},  // Unicode white space trimmed too
      {"Nürburgring", "Nordschleife", "Nürburgring Nordschleife"},
  };
  for (const auto& [a, b, joined] : cases) EXPECT_EQ(join_names(a, b), joined) << a << "|" << b;
}

TEST(PageText, CFieldStopsAtFirstNulAndReplacesInvalidUtf8) {
  std::array<char, 8> field{'a', 'b', '\0', 'c', 'd', 'e', 'f', 'g'};
  EXPECT_EQ(c_field_to_string(field), "ab");
  std::array<char, 4> full{'w', 'x', 'y', 'z'};
  EXPECT_EQ(c_field_to_string(full), "wxyz");
  // Spaces inside the field are kept, including leading and trailing ones. Only the first NUL ends
  // the text, so the 'b' after it is dropped.
  std::array<char, 6> spaced{' ', 'a', ' ', '\0', 'b', '\0'};
  EXPECT_EQ(c_field_to_string(spaced), " a ");
  std::array<char, 4> bad{'a', static_cast<char>(0xFF), 'b', '\0'};
  // 0xFF can never appear in UTF-8 and becomes EF BF BD (U+FFFD). The literal is split so that 'b'
  // is not read as another hex digit of the escape.
  EXPECT_EQ(c_field_to_string(bad), "a\xEF\xBF\xBD" "b");
  std::array<char, 4> empty{};
  EXPECT_EQ(c_field_to_string(empty), "");
}

}  // namespace
}  // namespace korvat::games::shared_memory
