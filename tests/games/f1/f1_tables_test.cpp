/*
 * Checks the tables that turn the game's numeric ids and raw telemetry codes into display names
 * and recorder values. The first test requires each name table to be strictly ascending by id and
 * to have a set entry count. The others pin a sample of names and show that an id absent from a
 * table comes back as its decimal text, negative ids included. Tyre, session, rain and surface
 * codes are each checked across their edges, including values past the known range.
 */
#include "games/f1/f1_tables.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace korvat::games::f1 {
namespace {

TEST(F1Tables, AreSortedByIdWithoutDuplicatesAndComplete) {
  // adjacent_find with a >= predicate stops at the first neighbouring pair that is equal or
  // descending, so reaching end means strictly ascending with no duplicates; ids 0, 2, 2 would
  // stop at the second pair.
  const auto strictly_sorted = [](std::span<const NamedId> t) {
    return std::adjacent_find(t.begin(), t.end(), [](const NamedId& a, const NamedId& b) {
             return a.id >= b.id;
           }) == t.end();
  };
  EXPECT_TRUE(strictly_sorted(F1_TRACKS));
  EXPECT_TRUE(strictly_sorted(F1_FORMULAS));
  EXPECT_TRUE(strictly_sorted(F1_TEAMS));
  EXPECT_EQ(F1_TRACKS.size(), 28u);
  EXPECT_EQ(F1_FORMULAS.size(), 9u);
  EXPECT_EQ(F1_TEAMS.size(), 59u);
}

TEST(F1Tables, NameTheGamesIds) {
  EXPECT_EQ(lookup_name(F1_TRACKS, 0), "Melbourne");
  EXPECT_EQ(lookup_name(F1_TRACKS, 39), "Silverstone (Reverse)");
  EXPECT_EQ(lookup_name(F1_TRACKS, 42), "Madrid");
  // Ids the table lacks, such as -1 or the gap at 1, are rendered as their decimal text instead of
  // failing.
  EXPECT_EQ(lookup_name(F1_TRACKS, -1), "-1");
  EXPECT_EQ(lookup_name(F1_TRACKS, 1), "1");
  EXPECT_EQ(lookup_name(F1_FORMULAS, 13), "F1 26");
  EXPECT_EQ(lookup_name(F1_FORMULAS, 5), "5");
  EXPECT_EQ(lookup_name(F1_TEAMS, 0), "Mercedes");
  EXPECT_EQ(lookup_name(F1_TEAMS, 167), "Van Amersfoort Racing '24");
  EXPECT_EQ(lookup_name(F1_TEAMS, 486), "Cadillac '26");
  EXPECT_EQ(lookup_name(F1_TEAMS, 300), "300");
}

TEST(F1Tables, TyreCompoundsCoverSevenToTwentyTwo) {
  struct Case { std::uint8_t id; std::string_view name; };
  // Ids below 7 and above 22 give an empty name; 8 and 15 both give "Wet", so a name does not
  // identify one id.
  for (const Case& c : {Case{0, ""}, Case{6, ""}, Case{7, "Inter"}, Case{8, "Wet"}, Case{9, "Dry"},
                        Case{11, "Super Soft"}, Case{14, "Hard"}, Case{15, "Wet"}, Case{16, "C5"},
                        Case{21, "C0"}, Case{22, "C6"}, Case{23, ""}, Case{255, ""}})
    EXPECT_EQ(tyre_compound_name(c.id), c.name) << int(c.id);
}

TEST(F1Tables, SessionTypesRainAndSurfaces) {
  using recorder::SessionType;
  struct Case { std::uint8_t raw; SessionType type; };
  for (const Case& c : {Case{0, SessionType::Unknown}, Case{1, SessionType::Practice},
                        Case{4, SessionType::Practice}, Case{5, SessionType::Qualify},
                        Case{14, SessionType::Qualify}, Case{15, SessionType::Race},
                        Case{17, SessionType::Race}, Case{18, SessionType::TimeAttack},
                        Case{19, SessionType::Unknown}, Case{255, SessionType::Unknown}})
    EXPECT_EQ(map_session_type(c.raw), c.type) << int(c.raw);
  // Codes 2 and 6 both give 0, bracketing 3 to 5, which give 0.25, 0.75 and 1.
  EXPECT_EQ(rain_density(2), 0.0f);
  EXPECT_EQ(rain_density(3), 0.25f);
  EXPECT_EQ(rain_density(4), 0.75f);
  EXPECT_EQ(rain_density(5), 1.0f);
  EXPECT_EQ(rain_density(6), 0.0f);
  // Only surfaces 3 to 8 inclusive count as off track; 0 to 2 and 9 to 11 do not.
  for (std::uint8_t s = 0; s < 12; ++s) EXPECT_EQ(is_off_track_surface(s), s >= 3 && s <= 8) << int(s);
}

}  // namespace
}  // namespace korvat::games::f1
