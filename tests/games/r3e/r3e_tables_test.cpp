/*
 * Tests the RaceRoom id-to-name tables and tyre naming. Both tables must hold ids in strictly
 * rising order, have their exact row counts and have no empty name. lookup_name must return the
 * table's name for an id it holds and the id written in decimal for any other id. r3e_tyre_name is
 * checked against type and subtype pairs.
 */
#include "games/r3e/r3e_tables.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace korvat::games::r3e {
namespace {

TEST(R3eTables, AreStrictlySortedByIdAndComplete) {
  const auto strictly_sorted = [](std::span<const NamedId> t) {
    return std::adjacent_find(t.begin(), t.end(), [](const NamedId& a, const NamedId& b) {
             // The predicate flags the first pair whose ids do not rise. A duplicate id (a == b)
             // fails as well, so reaching end() means strictly ascending.
             return a.id >= b.id;
           }) == t.end();
  };
  EXPECT_TRUE(strictly_sorted(R3E_CAR_CLASSES));
  EXPECT_TRUE(strictly_sorted(R3E_CARS));
  EXPECT_EQ(R3E_CAR_CLASSES.size(), 104u);
  EXPECT_EQ(R3E_CARS.size(), 360u);
  for (auto table : {R3E_CAR_CLASSES, R3E_CARS})
    for (const NamedId& row : table) EXPECT_FALSE(row.name.empty()) << row.id;
}

TEST(R3eTables, NamesKnownIdsAndWritesOthersInDecimal) {
  struct Case {
    std::span<const NamedId> table;
    std::int32_t id;
    const char* name;
  };
  // The ids missing from the tables include 0, negatives and INT32_MIN. The magnitude of INT32_MIN
  // has no positive int32, so the decimal writing must handle it without negating the value.
  const Case cases[] = {
      {R3E_CAR_CLASSES, 253, "FRJ Cup"},
      {R3E_CAR_CLASSES, 6648, "Cayman GT4 Trophy by Manthey-Racing"},
      {R3E_CAR_CLASSES, 10899, "Crosslé 90F"},
      {R3E_CAR_CLASSES, 13571, "DTM 2026"},
      {R3E_CAR_CLASSES, 254, "254"},
      {R3E_CAR_CLASSES, -1, "-1"},
      {R3E_CARS, 252, "Aquila CR1 Sports GT"},
      {R3E_CARS, 2417, "BMW M3 DTM "},  // the game's own name, space and all
      {R3E_CARS, 7926, "Lynk & Co 03 TCR"},
      {R3E_CARS, 12771, "Lamborghini Huracán GT3 EVO II"},
      {R3E_CARS, 13945, "Mini Cooper S MK.3"},
      {R3E_CARS, 0, "0"},
      {R3E_CARS, 13946, "13946"},
      {R3E_CARS, -5818, "-5818"},
      {R3E_CARS, INT32_MIN, "-2147483648"},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup_name(c.table, c.id), c.name) << c.id;
}

TEST(R3eTyreName, TypeFirstThenSubtype) {
  struct Case {
    std::int32_t type;
    std::int32_t subtype;
    const char* name;
  };
  // Types 0 to 5 give a name whatever the subtype, even -1. Type 7 gives "Prime" with subtype 1
  // but "" with subtype 2. Type -1 gives "Option" with subtype 0 and "" with subtype -1, so an
  // empty string is a valid result.
  const Case cases[] = {
      {0, 1, "Primary"}, {1, 0, "Alternate"}, {2, -1, "Soft"}, {3, 5, "Medium"},
      {4, 0, "Hard"},    {5, 0, "Option"},    {7, 1, "Prime"}, {7, 2, ""},
      {-1, 0, "Option"}, {-1, -1, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(r3e_tyre_name(c.type, c.subtype), c.name) << c.type << "/" << c.subtype;
}

}  // namespace
}  // namespace korvat::games::r3e
