#pragma once
// The records that travel from game capture to the lap store.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvat::recorder {

enum class GameKind : std::uint8_t {
  Ams2 = 0,
  IRacing = 1,
  AssettoCorsa = 2,
  AssettoCorsaCompetizione = 3,
  AssettoCorsaEvo = 4,
  F1_25 = 5,
  F1_26 = 6,
  RaceRoom = 7,
  Unknown = 8,
};

// "AMS2", "iRacing", ..., "unknown".
std::string_view game_kind_text(GameKind kind);

enum class SessionType : std::uint8_t {
  Practice = 0,
  Test = 1,
  Qualify = 2,
  Formation = 3,
  Race = 4,
  TimeAttack = 5,
  Unknown = 6,
};

// "practice", "test", "qualify", "formation", "race", "time_attack", "unknown".
std::string_view session_type_text(SessionType type);

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct SessionInfo {
  GameKind game = GameKind::Unknown;
  UtcTime start_time_utc{};
  std::string car;
  std::string car_class;
  SessionType session_type = SessionType::Unknown;
  std::string track;
  std::string track_variation;
  float track_length = 0;
  float fuel_capacity = 0;
  std::array<std::string, 4> tyre_compounds;  // front left, front right, rear left, rear right

  bool operator==(const SessionInfo&) const = default;
};

struct Lap {
  std::uint32_t number = 0;
  bool valid = false;
  std::vector<float> sector_times;  // seconds; -1.0 marks a sector not reported
  float time = 0;                   // seconds

  bool operator==(const Lap&) const = default;
};

struct WorldRecord {
  float lap_time = 0;
  std::optional<std::array<float, 3>> sector_times;

  bool operator==(const WorldRecord&) const = default;
};

struct LapHeader {
  std::string track_name;
  std::string car_class;
  std::array<std::string, 4> tyre_compounds;
  float track_length = 0;
  float fuel_capacity = 0;
  float avg_ambient_temp = 0;
  float avg_track_temp = 0;
  float avg_rain_density = 0;
  float avg_snow_density = 0;
  float avg_wind_speed = 0;
  float avg_wind_dir_x = 0;
  float avg_wind_dir_y = 0;
  std::optional<std::string> car;
  std::optional<std::string> sim;
  std::optional<WorldRecord> world_record;

  bool operator==(const LapHeader&) const = default;
};

// Makes every text of the header valid UTF-8 and every -0.0 a +0.0, so a header filled from a
// game can always be encoded.
void sanitize_lap_header(LapHeader& header);
// Invalid UTF-8 sequences become U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Shortest decimal text that reads back as the same f32, never in exponent form; "NaN", "inf".
std::string format_f32(float value);

}  // namespace korvat::recorder
