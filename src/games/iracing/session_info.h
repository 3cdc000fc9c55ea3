#pragma once
// The handful of values the converter needs from an .ibt file's session-info text. A small
// line-based reader of known section headers, keys and "-" list items, not a YAML parser.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recorder/session_types.h"

namespace korvat::games::iracing {

struct IbtDriver {
  std::uint64_t car_idx = 0;
  std::string car_screen_name;
  std::uint64_t car_class_id = 0;
  bool operator==(const IbtDriver&) const = default;
};

struct IbtCarClass {
  std::uint64_t car_class_id = 0;
  std::string car_class_name;
  std::string car_class_short_name;
  bool operator==(const IbtCarClass&) const = default;
};

struct IbtSession {
  std::uint64_t session_num = 0;
  std::string session_type;
  bool operator==(const IbtSession&) const = default;
};

struct IbtSessionInfo {
  std::optional<double> track_length;  // metres
  std::optional<double> track_latitude, track_longitude, track_altitude;
  std::string track_name;
  std::string track_config;
  std::uint64_t player_car_idx = 0;
  float fuel_capacity = 0;  // litres
  std::vector<IbtDriver> drivers;
  std::vector<IbtCarClass> car_classes;
  std::vector<IbtSession> sessions;
  std::vector<double> sector_starts;  // ascending
  // Left front, right front, left rear, right rear.
  std::optional<std::array<std::string, 4>> tyre_compounds;
};

enum class YamlSection {
  None,
  WeekendInfo,
  DriverInfo,
  Drivers,
  CarClass,
  Sessions,
  Sectors,
  LeftFront,
  RightFront,
  LeftRear,
  RightRear,
};

// Never fails: values it cannot read keep their defaults.
IbtSessionInfo parse_session_info(std::string_view text);

struct PlayerCar {
  std::string car;
  std::string car_class;
};
PlayerCar resolve_player(const IbtSessionInfo& info);

recorder::SessionType session_type_for(const IbtSessionInfo& info, std::uint64_t session_num);

// Sector start points strictly between 0.01 and 0.99, ascending.
std::vector<double> sector_boundaries(const IbtSessionInfo& info);

struct GeoOrigin {
  double latitude = 0, longitude = 0, altitude = 0;
};
// The track's position, when all three values are present.
std::optional<GeoOrigin> geographic_origin(const IbtSessionInfo& info);

// Helpers of the reader.
bool is_indented(std::string_view line);
struct YamlKeyValue {
  std::string_view key;
  std::string_view value;
};
std::optional<YamlKeyValue> split_yaml_key_value(std::string_view line);
std::optional<double> parse_leading_number(std::string_view text);
void store_tyre_compound(std::string_view line, std::string& slot);

}  // namespace korvat::games::iracing
