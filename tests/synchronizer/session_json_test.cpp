/*
 * Tests the session.json reader and writer. The writer's output is compared byte for byte with a
 * golden text, the golden text must read back equal to the record, and a save and read through
 * disk must round-trip. Further tests pin the float, string-escape and RFC 3339 time forms, the
 * other spellings and shapes the reader accepts, and the inputs it refuses, each with a message
 * naming the problem, its line and column, or a nesting limit.
 */
#include "synchronizer/session_json.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korvat::synchronizer {
namespace {

using namespace std::chrono;
using recorder::GameKind;
using recorder::Lap;
using recorder::SessionInfo;
using recorder::SessionType;
using recorder::UtcTime;

// Builds a UTC time from a day plus hours, minutes, seconds and optional nanoseconds.
UtcTime at(sys_days day, hours h, minutes m, seconds s, nanoseconds ns = nanoseconds(0)) {
  return UtcTime(day) + h + m + s + ns;
}

// Matches SAMPLE_TEXT field for field: the car name's quotes exercise escaping, and lap 3 has no
// sector times.
SessionMetadataFile sample_record() {
  SessionMetadataFile f;
  f.session.game = GameKind::Ams2;
  f.session.start_time_utc = at(2025y / 1 / 31, hours(13), minutes(25), seconds(2), 120ms);
  f.session.car = "Formula \"Classic\"";
  f.session.car_class = "F-Classic";
  f.session.session_type = SessionType::Practice;
  f.session.track = "Interlagos";
  f.session.track_variation = "GP";
  f.session.track_length = 4309.0f;
  f.session.fuel_capacity = 100.5f;
  f.session.tyre_compounds = {"Soft", "Soft", "Medium", "Medium"};
  f.laps.push_back(Lap{2, true, {27.5f, 30.0f, 25.9567f}, 83.4567f});
  f.laps.push_back(Lap{3, false, {}, 0.25f});
  return f;
}

// The writer's exact form: two-space indent and a fixed member order. The 120 ms fraction is
// written as .12, with trailing zeros dropped, while a whole float keeps its .0 (4309.0).
constexpr const char* SAMPLE_TEXT = R"({
  "session": {
    "game": "AMS2",
    "start_time_utc": "2025-01-31T13:25:02.12Z",
    "car": "Formula \"Classic\"",
    "car_class": "F-Classic",
    "session_type": "practice",
    "track": "Interlagos",
    "track_variation": "GP",
    "track_length": 4309.0,
    "fuel_capacity": 100.5,
    "tyre_compounds": [
      "Soft",
      "Soft",
      "Medium",
      "Medium"
    ]
  },
  "laps": [
    {
      "number": 2,
      "valid": true,
      "sector_times": [
        27.5,
        30.0,
        25.9567
      ],
      "time": 83.4567
    },
    {
      "number": 3,
      "valid": false,
      "sector_times": [],
      "time": 0.25
    }
  ]
})";

TEST(SessionJson, WriterProducesTheGoldenText) {
  auto text = session_file_text(sample_record());
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, SAMPLE_TEXT);
}

TEST(SessionJson, GoldenTextReadsBackEqual) {
  auto record = parse_session_json(SAMPLE_TEXT);
  ASSERT_TRUE(record.ok()) << record.error().message;
  EXPECT_EQ(*record, sample_record());
}

TEST(SessionJson, FileRoundTripThroughDisk) {
  testing::TempDir dir;
  const auto path = dir / "session.json";
  ASSERT_TRUE(save_session_file(path, sample_record()).ok());
  // The save leaves no temporary session.json.korvat-tmp behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json.korvat-tmp"));
  auto back = read_session_file(path);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, sample_record());
}

struct FloatCase {
  float value;
  const char* text;
};

// Each float is written as its shortest text that reads back as the same float: 123456.789f gives
// 123456.79, and whole values keep .0. Small and large values switch to an exponent with an
// explicit sign (1e-7 but 0.000001, 1.5e+13 but 1000000000000.0), and -0.0 keeps its sign.
TEST(SessionJson, FloatTexts) {
  const FloatCase cases[] = {
      {100.0f, "100.0"},        {0.25f, "0.25"},          {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},          {1.5e13f, "1.5e+13"},     {0.0f, "0.0"},
      {-0.0f, "-0.0"},          {-2.5f, "-2.5"},          {0.1f, "0.1"},
      {1e12f, "1000000000000.0"}, {123456.789f, "123456.79"}, {3.4028235e38f, "3.4028235e+38"},
      {1.0e-45f, "1e-45"},      {83.4567f, "83.4567"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_f32_text(c.value), c.text) << c.text;
    // Checks that the expected text is itself exact, so a case cannot pass with a text that reads
    // back as a different float.
    EXPECT_EQ(std::strtof(c.text, nullptr), c.value) << c.text;  // reads back as the same f32
  }
}

// NaN and the infinities cannot be JSON numbers, so they are written as the strings "NaN",
// "Infinity" and "-Infinity" and read back as the same values.
TEST(SessionJson, NonFiniteFloatsReadBack) {
  auto record = sample_record();
  record.session.track_length = std::numeric_limits<float>::quiet_NaN();
  record.session.fuel_capacity = std::numeric_limits<float>::infinity();
  record.laps[0].time = -std::numeric_limits<float>::infinity();
  record.laps[0].sector_times[1] = std::numeric_limits<float>::quiet_NaN();
  auto text = session_file_text(record);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"track_length\": \"NaN\""), std::string::npos);
  EXPECT_NE(text->find("\"fuel_capacity\": \"Infinity\""), std::string::npos);
  EXPECT_NE(text->find("\"time\": \"-Infinity\""), std::string::npos);
  auto back = parse_session_json(*text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_TRUE(std::isnan(back->session.track_length));
  EXPECT_EQ(back->session.fuel_capacity, std::numeric_limits<float>::infinity());
  EXPECT_EQ(back->laps[0].time, -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(back->laps[0].sector_times[1]));
}

TEST(SessionJson, TextEscapes) {
  auto record = sample_record();
  record.session.car = std::string("a\"b\\c\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 15);
  auto text = session_file_text(record);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("car": "a\"b\\c\b\t\n\f\r\u0001\u001f)" "\x7f\xc3\xa9\""),
            std::string::npos)
      << *text;
  auto back = parse_session_json(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->session.car, record.session.car);
}

// Fractional seconds lose trailing zeros, are left out when zero and run to nine digits at most; a
// time before 1970 with a fraction still prints its own second, 59.25.
TEST(SessionJson, StartTimeTexts) {
  const sys_days day = 2025y / 1 / 31;
  EXPECT_EQ(*rfc3339_text(at(day, hours(13), minutes(25), seconds(2))), "2025-01-31T13:25:02Z");
  EXPECT_EQ(*rfc3339_text(at(day, hours(13), minutes(25), seconds(2), 500ms)),
            "2025-01-31T13:25:02.5Z");
  EXPECT_EQ(*rfc3339_text(at(day, hours(0), minutes(0), seconds(0), nanoseconds(1))),
            "2025-01-31T00:00:00.000000001Z");
  EXPECT_EQ(*rfc3339_text(at(1969y / 12 / 31, hours(23), minutes(59), seconds(59), 250ms)),
            "1969-12-31T23:59:59.25Z");
}

// An offset is folded into UTC (15:25 at +02:00 becomes 13:25Z), lower-case t and z are accepted,
// and digits past the ninth are cut off, so .1234567891 keeps 123456789 ns.
TEST(SessionJson, StartTimeOffsetsAreReadAsUtc) {
  auto t = parse_rfc3339("2025-01-31T15:25:02.5+02:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, at(2025y / 1 / 31, hours(13), minutes(25), seconds(2), 500ms));
  auto u = parse_rfc3339("2025-01-31t13:25:02.1234567891z");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, at(2025y / 1 / 31, hours(13), minutes(25), seconds(2), nanoseconds(123456789)));
}

// Game names are matched by case, and an unmatched name reads as Unknown without error: "ams2"
// gives Unknown and "Race" gives Unknown session type. A one-key object such as {"iRacing": null}
// is accepted, and session type accepts both "TimeAttack" and "time_attack", the latter being what
// is written.
TEST(SessionJson, GameAndSessionTypeForms) {
  auto record = sample_record();
  record.session.game = GameKind::Unknown;
  auto text = session_file_text(record);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"game\": \"Unknown\""), std::string::npos);
  EXPECT_EQ(parse_session_json(*text)->session.game, GameKind::Unknown);

  struct Case {
    std::string from, to;
    GameKind game;
    SessionType type;
  };
  const Case cases[] = {
      {R"("game": "AMS2")", R"("game": "ams2")", GameKind::Unknown, SessionType::Practice},
      {R"("game": "AMS2")", R"("game": "RaceRoom")", GameKind::RaceRoom, SessionType::Practice},
      {R"("game": "AMS2")", R"("game": {"iRacing": null})", GameKind::IRacing,
       SessionType::Practice},
      {R"("session_type": "practice")", R"("session_type": "TimeAttack")", GameKind::Ams2,
       SessionType::TimeAttack},
      {R"("session_type": "practice")", R"("session_type": "time_attack")", GameKind::Ams2,
       SessionType::TimeAttack},
      {R"("session_type": "practice")", R"("session_type": "Race")", GameKind::Ams2,
       SessionType::Unknown},
      {R"("session_type": "practice")", R"("session_type": {"race": null})", GameKind::Ams2,
       SessionType::Race},
  };
  for (const auto& c : cases) {
    std::string t = SAMPLE_TEXT;
    t.replace(t.find(c.from), c.from.size(), c.to);
    auto r = parse_session_json(t);
    ASSERT_TRUE(r.ok()) << c.to << ": " << r.error().message;
    EXPECT_EQ(r->session.game, c.game) << c.to;
    EXPECT_EQ(r->session.session_type, c.type) << c.to;
  }
  record.session.game = GameKind::Ams2;
  record.session.session_type = SessionType::TimeAttack;
  EXPECT_NE(session_file_text(record)->find("\"session_type\": \"time_attack\""),
            std::string::npos);
}

// Structs may also be arrays in field order, laps may mix arrays and objects, unknown members such
// as "extra" are ignored, and integers or exponent numbers (950, 1e2) are read as floats.
TEST(SessionJson, PositionalFormsAndExtraMembersAreAccepted) {
  const char* positional = R"([
    ["iRacing", "2024-05-01T10:00:00Z", "car", "cls", "race", "track", "", 950, 1e2,
     ["a", "b", "c", "d"]],
    [[7, true, [1, 2.5], 90.25], {"time": 1.5, "valid": false, "extra": [1, {"x": 2}],
     "sector_times": [], "number": 9}]
  ])";
  auto r = parse_session_json(positional);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->session.game, GameKind::IRacing);
  EXPECT_EQ(r->session.track_length, 950.0f);
  EXPECT_EQ(r->session.fuel_capacity, 100.0f);
  ASSERT_EQ(r->laps.size(), 2u);
  EXPECT_EQ(r->laps[0], (Lap{7, true, {1.0f, 2.5f}, 90.25f}));
  EXPECT_EQ(r->laps[1], (Lap{9, false, {}, 1.5f}));
}

// Each case edits the golden text; the reader must refuse the result, naming the problem.
struct RefusedCase {
  // Each case replaces the first occurrence of from with to; message_part must appear in the
  // error.
  const char* name;
  std::string from, to;
  const char* message_part;
};

// lap_files entries are written as a "file" member, and only for a name other than the usual one;
// it becomes the entry's last member. stored_lap_file falls back to lap_N.parquet, and a member
// that gives the usual name reads back as no entry at all.
TEST(SessionJson, LapStoredUnderAnotherNameNamesItsFile) {
  SessionMetadataFile record = sample_record();
  record.lap_files[3] = "lap_3-2.parquet";
  auto text = session_file_text(record);
  ASSERT_TRUE(text.ok());
  // The usual name is never written; the other is the entry's last member.
  std::string expected = SAMPLE_TEXT;
  const std::string last = R"("time": 0.25)";
  expected.replace(expected.find(last), last.size(), last + ",\n      \"file\": \"lap_3-2.parquet\"");
  EXPECT_EQ(*text, expected);
  auto back = parse_session_json(*text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, record);
  EXPECT_EQ(stored_lap_file(*back, 3), "lap_3-2.parquet");
  EXPECT_EQ(stored_lap_file(*back, 2), "lap_2.parquet");
  // An entry that names the usual file reads as one without the member.
  std::string usual = SAMPLE_TEXT;
  usual.replace(usual.find(last), last.size(), last + R"(, "file": "lap_3.parquet")");
  auto plain = parse_session_json(usual);
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(*plain, sample_record());
}

// Lap numbers must be plain integers in u32 range with no sign, fraction or exponent, and there
// must be exactly four tyres. Duplicate keys are refused at every level. A file member must name
// this lap's own file: another lap's name, a path leaving the folder and copy number 1 are
// refused, while lap_3-2.parquet is accepted above. Year 0001 is out of range.
TEST(SessionJson, ReaderRefusesMalformedInput) {
  const RefusedCase cases[] = {
      {"three tyres", R"("Medium",
      "Medium")", R"("Medium")", "invalid length 3"},
      {"five tyres", R"("Medium",
      "Medium")", R"("Medium", "Medium", "Medium")", "invalid length 5"},
      {"negative lap number", R"("number": 2)", R"("number": -1)", "expected u32"},
      {"fractional lap number", R"("number": 2)", R"("number": 1.5)", "expected u32"},
      {"exponent lap number", R"("number": 2)", R"("number": 2e0)", "expected u32"},
      {"lap number too large", R"("number": 2)", R"("number": 4294967296)", "expected u32"},
      {"null track length", R"("track_length": 4309.0)", R"("track_length": null)", "null"},
      {"string track length", R"("track_length": 4309.0)", R"("track_length": "4309")",
       "expected f32"},
      {"null sector time", R"(27.5,)", R"(null,)", "null"},
      {"null sector list", R"("sector_times": [],)", R"("sector_times": null,)",
       "expected a sequence"},
      {"duplicate session key", R"("car": "Formula \"Classic\"",)",
       R"("car": "x", "car": "y",)", "duplicate field `car`"},
      {"duplicate top key", R"("laps": [)", R"("laps": [], "laps": [)", "duplicate field `laps`"},
      {"duplicate lap key", R"("valid": true,)", R"("valid": true, "valid": true,)",
       "duplicate field `valid`"},
      {"missing key", R"("car_class": "F-Classic",)", "", "missing field `car_class`"},
      {"missing laps", R"(,
  "laps": [)", R"(, "x": [)", "missing field `laps`"},
      {"bool as number", R"("valid": true)", R"("valid": 1)", "expected a boolean"},
      {"number as string", R"("car": "Formula \"Classic\"")", R"("car": 5)", "expected a string"},
      {"game as number", R"("game": "AMS2")", R"("game": 0)", "GameKind"},
      {"variant with value", R"("game": "AMS2")", R"("game": {"AMS2": 1})", "unit variant"},
      {"variant with two keys", R"("game": "AMS2")", R"("game": {"AMS2": null, "F1 25": null})",
       "single key"},
      {"start time without offset", R"(13:25:02.12Z)", R"(13:25:02.12)", "RFC 3339"},
      {"start time bad month", R"(2025-01-31)", R"(2025-13-31)", "RFC 3339"},
      {"start time out of range", R"(2025-01-31)", R"(0001-01-31)", "out of range"},
      {"trailing text", R"(]
})", R"(]
} x)", "line"},
      {"trailing comma", R"("GP",)", R"("GP",,)", "line"},
      {"laps not a list", R"("laps": [)", R"("laps": {"a": [)", ""},
      {"positional session too short", R"("session": {)", R"("session": ["AMS2"], "s": {)",
       "struct SessionInfo"},
      {"huge number", R"("time": 0.25)", R"("time": 1e999)", "number overflow"},
      {"lap file of another lap", R"("time": 0.25)", R"("time": 0.25, "file": "lap_4.parquet")",
       "expected the file name of lap 3"},
      {"lap file outside the folder", R"("time": 0.25)",
       R"("time": 0.25, "file": "../lap_3.parquet")", "expected the file name of lap 3"},
      {"lap file copy 1", R"("time": 0.25)", R"("time": 0.25, "file": "lap_3-1.parquet")",
       "expected the file name of lap 3"},
      {"lap file not a string", R"("time": 0.25)", R"("time": 0.25, "file": 3)",
       "expected the file name of lap 3"},
      {"duplicate lap file", R"("time": 0.25)",
       R"("time": 0.25, "file": "lap_3-2.parquet", "file": "lap_3-2.parquet")",
       "duplicate field `file`"},
  };
  for (const auto& c : cases) {
    std::string text = SAMPLE_TEXT;
    auto pos = text.find(c.from);
    // A from text that no longer occurs in the golden text fails here, instead of the case parsing
    // an unedited text.
    ASSERT_NE(pos, std::string::npos) << c.name;
    text.replace(pos, c.from.size(), c.to);
    auto r = parse_session_json(text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos)
        << c.name << ": " << r.error().message;
  }
}

// Empty or blank text, null, an empty array, a leading UTF-8 byte-order mark and invalid UTF-8
// inside a string are all refused.
TEST(SessionJson, ReaderRefusesWholeTextProblems) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "end of input"},
      {"   ", "line 1, column 4"},
      {"null", "struct SessionMetadataFile"},
      {"[]", "struct SessionMetadataFile"},
      {"{}", "missing field `session`"},
      {"\xEF\xBB\xBF{}", "expected value"},
      {"{\"session\": \"\xff\"}", "line"},
  };
  for (const auto& [text, part] : cases) {
    auto r = parse_session_json(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().message.find(part), std::string::npos) << text << ": " << r.error().message;
  }
}

// Inserts a member "x" holding depth nested arrays before "laps"; unknown members are otherwise
// ignored, so only the depth decides the result.
TEST(SessionJson, NestingLimit) {
  auto nested = [](int depth) {
    std::string inner = std::string(static_cast<std::size_t>(depth), '[') +
                        std::string(static_cast<std::size_t>(depth), ']');
    std::string text = SAMPLE_TEXT;
    text.replace(text.find("\"laps\""), 0, "\"x\": " + inner + ", ");
    return text;
  };
  // The outer object is one level; 127 arrays in it reach 128.
  EXPECT_TRUE(parse_session_json(nested(127)).ok());
  auto deep = parse_session_json(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(SessionJson, ErrorsNameLineAndColumn) {
  std::string text = SAMPLE_TEXT;
  text.replace(text.find("\"number\": 2"), 11, "\"number\": -2");
  auto r = parse_session_json(text);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("at line 21 column"), std::string::npos) << r.error().message;
}

// A missing file's error carries the system's text with its error number, os error 2.
TEST(SessionJson, MissingFileGivesTheSystemText) {
  testing::TempDir dir;
  auto r = read_session_file(dir / "session.json");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("(os error 2)"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace korvat::synchronizer
