/*
 * Tests parse_session_info, which reads iRacing's indented key and value session text into
 * IbtSessionInfo. It also tests the helpers that answer from the result: geographic_origin,
 * resolve_player, sector_boundaries and session_type_for. Each test feeds a short text and checks
 * the parsed fields or helper results, with the IBT builder's default text as the full example.
 * The last test checks the line helpers beneath the parser: indentation, key and value splitting,
 * and leading numbers.
 */
#include "games/iracing/session_info.h"

#include <gtest/gtest.h>

#include "fixtures/ibt_builder.h"

namespace korvat::games::iracing {
namespace {

using recorder::SessionType;

TEST(SessionInfo, ReadsTheBuildersDefaultText) {
  auto info = parse_session_info(testing::default_session_info());
  EXPECT_EQ(info.track_name, "Watkins Glen International");
  EXPECT_EQ(info.track_config, "Boot");
  // The length is optional and set only when a number was read.
  ASSERT_TRUE(info.track_length);
  EXPECT_DOUBLE_EQ(*info.track_length, 5430.0);
  ASSERT_TRUE(geographic_origin(info));
  EXPECT_DOUBLE_EQ(geographic_origin(info)->latitude, 42.3369);
  EXPECT_DOUBLE_EQ(geographic_origin(info)->altitude, 497.0);
  EXPECT_EQ(info.player_car_idx, 1u);
  EXPECT_EQ(info.fuel_capacity, 40.0f);
  auto player = resolve_player(info);
  EXPECT_EQ(player.car, "Mazda MX-5");
  EXPECT_EQ(player.car_class, "MX5 Cup");
  EXPECT_EQ(sector_boundaries(info), (std::vector<double>{0.351, 0.702}));
  EXPECT_EQ(session_type_for(info, 0), SessionType::Practice);
  EXPECT_EQ(session_type_for(info, 1), SessionType::Qualify);
  EXPECT_EQ(session_type_for(info, 2), SessionType::Race);
  ASSERT_TRUE(info.tyre_compounds);
  EXPECT_EQ((*info.tyre_compounds)[0], "Soft");
  // A wheel with no compound entry keeps an empty string.
  EXPECT_EQ((*info.tyre_compounds)[1], "");
}

struct LengthCase {
  const char* name;
  const char* value;
  std::optional<double> metres;
  // Prints the raw value in quotes, since several cases differ only in their units.
  friend void PrintTo(const LengthCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }
};

class SessionInfoTrackLength : public ::testing::TestWithParam<LengthCase> {};

// Only the value after TrackLength changes, and track_length must be absent exactly when metres
// is.
TEST_P(SessionInfoTrackLength, ReadsTheUnit) {
  auto info =
      parse_session_info(std::string("WeekendInfo:\n TrackLength: ") + GetParam().value + "\n");
  ASSERT_EQ(info.track_length.has_value(), GetParam().metres.has_value());
  if (GetParam().metres) {
    EXPECT_NEAR(*info.track_length, *GetParam().metres, 1e-9);
  }
}

// km is multiplied by 1000, while mi and miles use 1609.344 m (2.5 mi = 4023.36 m); no unit means
// metres, and units match in any case. ft is not converted (+1.5e3 ft gives 1500). Text before the
// number, or an empty value, leaves the length unset.
INSTANTIATE_TEST_SUITE_P(
    Units, SessionInfoTrackLength,
    ::testing::Values(LengthCase{"Km", "5.80 km", 5800.0}, LengthCase{"Mi", "2.50 mi", 4023.36},
                      LengthCase{"NoUnitIsMetres", "4012", 4012.0},
                      LengthCase{"UpperCaseKm", "3.1 KM", 3100.0},
                      LengthCase{"KelvinSignKm", "1 \xE2\x84\xAAm", 1000.0},  // KELVIN SIGN lower-cases to k
                      LengthCase{"Miles", "2 miles", 3218.688}, LengthCase{"Metres", "7 m", 7.0},
                      LengthCase{"ExponentFt", "+1.5e3 ft", 1500.0},
                      LengthCase{"TextBeforeTheNumber", "about 5 km", std::nullopt},
                      LengthCase{"Empty", "", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

// A surrounding pair of double or single quotes is removed and the space inside it trimmed ("Spa "
// gives Spa). Only the first colon separates the key from its value.
TEST(SessionInfo, QuotesAndColonsInValues) {
  auto dq = parse_session_info("WeekendInfo:\n TrackDisplayName: \"Spa \"\n TrackConfigName: 'GP'\n");
  EXPECT_EQ(dq.track_name, "Spa");
  EXPECT_EQ(dq.track_config, "GP");
  auto colon = parse_session_info("WeekendInfo:\n TrackDisplayName: Road: America\n");
  EXPECT_EQ(colon.track_name, "Road: America");
}

struct SessionTypeCase {
  const char* type;
  SessionType expected;
  friend void PrintTo(const SessionTypeCase& c, std::ostream* os) { *os << c.type; }
};

class SessionInfoSessionType : public ::testing::TestWithParam<SessionTypeCase> {};

TEST_P(SessionInfoSessionType, FromTheTypeText) {
  auto info = parse_session_info(std::string("SessionInfo:\n Sessions:\n - SessionNum: 2\n") +
                                 "   SessionType: " + GetParam().type + "\n");
  EXPECT_EQ(session_type_for(info, 2), GetParam().expected);
  // Session 7 is not listed, so the default, Practice, comes back.
  EXPECT_EQ(session_type_for(info, 7), SessionType::Practice);
}

// Matching ignores case: QUALIFY anywhere gives Qualify, Race wins over Qualifying, and Time Trial
// gives TimeAttack. Anything else is Practice.
INSTANTIATE_TEST_SUITE_P(
    Texts, SessionInfoSessionType,
    ::testing::Values(SessionTypeCase{"Lone QUALIFY", SessionType::Qualify},
                      SessionTypeCase{"Race", SessionType::Race},
                      SessionTypeCase{"Qualifying Race", SessionType::Race},
                      SessionTypeCase{"Time Trial", SessionType::TimeAttack},
                      SessionTypeCase{"Offline Testing", SessionType::Practice},
                      SessionTypeCase{"Warmup", SessionType::Practice}),
    [](const auto& p) {
      std::string name = p.param.type;  // the type text without its spaces
      // gtest allows only letters, digits and underscores in test names.
      std::erase(name, ' ');
      return name;
    });

TEST(SessionInfo, SectorsKeepOnlyInnerStartPointsAscending) {
  auto info = parse_session_info(
      "SplitTimeInfo:\n Sectors:\n - SectorNum: 0\n   SectorStartPct: 0.0\n"
      " - SectorNum: 2\n   SectorStartPct: 0.702\n - SectorNum: 1\n   SectorStartPct: 0.351\n"
      " - SectorNum: 3\n   SectorStartPct: 0.995\n - SectorNum: 4\n - SectorStartPct: nan\n");
  // 0.0, 0.995, a missing value and nan are left out, and the rest come back sorted, 0.351 before
  // 0.702.
  EXPECT_EQ(sector_boundaries(info), (std::vector<double>{0.351, 0.702}));
  // sector_starts keeps one entry per list item, six in all, whatever its value.
  EXPECT_EQ(info.sector_starts.size(), 6u);
}

TEST(SessionInfo, PlayerIndexAndFuel) {
  // A negative car index reads as 0 and fuel text that is not a number leaves fuel at 0, while a
  // leading + is accepted.
  auto info = parse_session_info("DriverInfo:\n DriverCarIdx: -1\n DriverCarFuelMaxLtr: lots\n");
  EXPECT_EQ(info.player_car_idx, 0u);
  EXPECT_EQ(info.fuel_capacity, 0.0f);
  auto plus = parse_session_info("DriverInfo:\n DriverCarIdx: +12\n DriverCarFuelMaxLtr: 18.5\n");
  EXPECT_EQ(plus.player_car_idx, 12u);
  EXPECT_EQ(plus.fuel_capacity, 18.5f);
}

TEST(SessionInfo, ClassFallsBackToTheShortNameAndUnknowns) {
  auto info = parse_session_info(
      "DriverInfo:\n DriverCarIdx: 3\n Drivers:\n - CarIdx: 3\n   CarScreenName: Dallara\n"
      "   CarClassID: 5\nCarClass:\n- CarClassID: 5\n  CarClassName: \"\"\n"
      "  CarClassShortName: IR18\n");
  EXPECT_EQ(resolve_player(info).car, "Dallara");
  // CarClassID 5 links the driver to a class whose name is empty, so its short name is used.
  EXPECT_EQ(resolve_player(info).car_class, "IR18");

  // No driver has car index 9, so both names fall back to Unknown.
  auto unknown = parse_session_info("DriverInfo:\n DriverCarIdx: 9\n");
  EXPECT_EQ(resolve_player(unknown).car, "Unknown Car");
  EXPECT_EQ(resolve_player(unknown).car_class, "Unknown Class");

  // With no DriverInfo, the class listed with ID 0 still names the class, while the car stays
  // unknown.
  auto class_zero = parse_session_info("CarClass:\n- CarClassID: 0\n  CarClassName: Open\n");
  EXPECT_EQ(resolve_player(class_zero).car, "Unknown Car");
  EXPECT_EQ(resolve_player(class_zero).car_class, "Open");
}

// An unindented line that is not a known header closes WeekendInfo, so B is lost; an indented one
// keeps B inside WeekendInfo.
TEST(SessionInfo, UnindentedUnknownHeaderEndsTheSectionIndentedOneDoesNot) {
  auto ended = parse_session_info(
      "WeekendInfo:\n TrackDisplayName: A\nOther:\n TrackConfigName: B\n");
  EXPECT_EQ(ended.track_name, "A");
  EXPECT_EQ(ended.track_config, "");
  auto kept = parse_session_info(
      "WeekendInfo:\n TrackDisplayName: A\n Nested:\n TrackConfigName: B\n");
  EXPECT_EQ(kept.track_config, "B");
}

TEST(SessionInfo, NestedListItemsDoNotChangeTheSection) {
  // Results lists inside a session start new (empty) session entries, but the section stays, so
  // the sessions after them are still read and the real ones are found first.
  auto info = parse_session_info(
      "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Practice\n"
      "   ResultsPositions:\n   - Position: 1\n     CarIdx: 4\n   - Position: 2\n"
      " - SessionNum: 1\n   SessionType: Race\n");
  EXPECT_EQ(session_type_for(info, 1), SessionType::Race);
  EXPECT_EQ(session_type_for(info, 0), SessionType::Practice);
  // Four entries: the two real sessions plus the two ResultsPositions items.
  EXPECT_EQ(info.sessions.size(), 4u);
  // Those nested items do not spill into the drivers list.
  EXPECT_TRUE(info.drivers.empty());
}

TEST(SessionInfo, WheelAliasesAndTheLastCompoundWins) {
  auto info = parse_session_info(
      "CarSetup:\n Tires:\n  LF:\n   TireType: Wet\n  RightFront:\n   Compound: Hard\n"
      "  LR:\n   TireCompound: Medium\n   TireType: Soft\n  RR:\n   Pressure: 1\n");
  ASSERT_TRUE(info.tyre_compounds);
  // RightFront counts as RF, and on LR, TireType comes after TireCompound and wins; RR has no
  // compound and stays empty.
  EXPECT_EQ(*info.tyre_compounds, (std::array<std::string, 4>{"Wet", "Hard", "Soft", ""}));
  auto none = parse_session_info("CarSetup:\n Tires:\n  LeftFront:\n   Pressure: 1\n");
  // With no compound on any wheel, the array is absent rather than four empty strings.
  EXPECT_FALSE(none.tyre_compounds);
}

TEST(SessionInfo, CrlfAndUnicodeWhiteSpace) {
  auto info = parse_session_info(
      "WeekendInfo:\r\n\xE2\x80\x83TrackDisplayName:\xC2\xA0Monza\xE3\x80\x80\r\n");
  // Non-ASCII white space before the key and around the value is stripped the same way as ASCII
  // spaces, and the CR of each CRLF is dropped.
  EXPECT_EQ(info.track_name, "Monza");
}

// is_indented looks only at the first character, a space or a tab. split_yaml_key_value drops a
// list dash, trims the key, and strips outer double quotes and then single quotes.
// parse_leading_number accepts only text that starts with a number.
TEST(SessionInfo, HelperRules) {
  EXPECT_TRUE(is_indented(" a"));
  EXPECT_TRUE(is_indented("\ta"));
  EXPECT_FALSE(is_indented("a "));
  EXPECT_FALSE(is_indented(""));
  auto kv = split_yaml_key_value("- Key : \"'v'\" ");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->key, "Key");
  EXPECT_EQ(kv->value, "v");
  EXPECT_FALSE(split_yaml_key_value("no colon here"));
  EXPECT_EQ(parse_leading_number("42.5 m"), 42.5);
  EXPECT_FALSE(parse_leading_number("m 42"));
  EXPECT_FALSE(parse_leading_number(""));
}

}  // namespace
}  // namespace korvat::games::iracing
