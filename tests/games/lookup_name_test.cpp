/*
 * Checks that lookup_name returns the table's name for every listed id, negative ones included,
 * and the decimal text of any id that is absent, down to INT32_MIN.
 */
#include "games/lookup_name.h"

#include <gtest/gtest.h>

namespace korvat::games {
namespace {

constexpr NamedId TABLE[] = {{-5, "minus five"}, {0, "zero"}, {3, "three"}, {300, "three hundred"}};

TEST(LookupName, FindsEveryIdAndWritesMissingOnesInDecimal) {
  struct Case { std::int32_t id; const char* name; };
  for (const Case& c : {Case{-5, "minus five"}, Case{0, "zero"}, Case{3, "three"},
                        Case{300, "three hundred"}, Case{1, "1"}, Case{-1, "-1"},
                        Case{301, "301"}, Case{-6, "-6"}, Case{INT32_MIN, "-2147483648"}})
    EXPECT_EQ(lookup_name(TABLE, c.id), c.name) << c.id;
  // An empty table still gives the id's decimal text.
  EXPECT_EQ(lookup_name({}, 7), "7");
}

}  // namespace
}  // namespace korvat::games
