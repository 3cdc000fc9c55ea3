/*
 * Turns the bytes of the three pages into what the recorder stores: track and layout names,
 * session types, Competizione track lengths, lap headers and frame columns. Both games share
 * kunos_lap_header and the input and wheel fills. fill_ac_frame takes the normalized position as
 * the distance and the car's coordinates from the graphics page. fill_acc_frame measures the
 * distance from a base and takes the coordinates of the player's entry in the car array. Where the
 * physics page has a temperature of 0, the static page's value is used.
 */
#include "games/kunos/kunos_frames.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "games/shared_memory/kunos_pages.h"
#include "games/shared_memory/page_text.h"

namespace korvat::games::kunos_collector {
namespace {

namespace kp = shared_memory::kunos_pages;
namespace physics = kp::ac_physics;
namespace graphics = kp::ac_graphics;
namespace statics = kp::ac_static;
using shared_memory::read_field;
using shared_memory::utf16_field_to_string;

// Multiplies the page's tyre pressures from psi into kPa.
constexpr float PSI_TO_KPA = 6.894757f;

// Folds only A–Z by adding 32, so any other byte, UTF-8 included, must match exactly; a difference
// in length fails before any byte is compared.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An empty view makes the caller fall back to the configuration text, or leaves the layout empty.
std::string_view without_default(std::string_view layout) {
  return ascii_iequals(layout, "default") ? std::string_view() : layout;
}

// Air and road temperature of the physics page, the static page's when 0.
float ambient_temp(const KunosPages& p) {
  // A value of exactly 0 is taken as unset and replaced by the static page's value.
  const float air = read_field(p.physics, physics::airTemp);
  return air == 0.0f ? read_field(p.static_page, statics::airTemp) : air;
}
float track_temp(const KunosPages& p) {
  const float road = read_field(p.physics, physics::roadTemp);
  return road == 0.0f ? read_field(p.static_page, statics::roadTemp) : road;
}

recorder::LapHeader kunos_lap_header(const KunosPages& pages) {
  recorder::LapHeader header;
  const std::string compound = utf16_field_to_string(read_field(pages.graphics, graphics::tyreCompound));
  // The graphics page gives one compound, which is copied to all four wheels.
  header.tyre_compounds = {compound, compound, compound, compound};
  header.fuel_capacity = read_field(pages.static_page, statics::maxFuel);
  header.avg_ambient_temp = ambient_temp(pages);
  header.avg_track_temp = track_temp(pages);
  std::string car = ac_car_model(pages.static_page);
  // An empty car name leaves the header's car at its default.
  if (!car.empty()) header.car = std::move(car);
  return header;
}

}  // namespace

const std::array<TrackLength, 25> ACC_TRACK_LENGTHS = {{
    {"barcelona", 4655},      {"brands_hatch", 3908},   {"cota", 5513},
    {"donington", 4020},      {"hungaroring", 4381},    {"imola", 4909},
    {"indianapolis", 4167},   {"kyalami", 4522},        {"laguna_seca", 3602},
    {"misano", 4226},         {"monza", 5793},          {"mount_panorama", 6213},
    {"nurburgring", 5137},    {"nurburgring_24h", 25378}, {"oulton_park", 4307},
    {"paul_ricard", 5770},    {"red_bull_ring", 4318},  {"silverstone", 5891},
    {"snetterton", 4779},     {"spa", 7004},            {"suzuka", 5807},
    {"valencia", 4005},       {"watkins_glen", 5552},   {"zandvoort", 4259},
    {"zolder", 4011},
}};

TrackLayout split_track_and_layout(std::string_view track, std::string_view configuration) {
  const std::string_view text = trim_white_space(track);
  TrackLayout out;
  // " - " wins over " / " when both appear. Both separators are three characters long, which the
  // substr(at + 3) below relies on.
  std::size_t at = text.find(" - ");
  if (at == std::string_view::npos) at = text.find(" / ");
  std::string_view layout;
  if (at == std::string_view::npos) {
    out.track = std::string(text);
  } else {
    out.track = std::string(trim_white_space(text.substr(0, at)));
    // Example: "Monza / Default" with configuration "junior" gives track "Monza" and layout
    // "default"; that layout becomes empty, so "junior" is used instead.
    layout = without_default(trim_white_space(text.substr(at + 3)));
  }
  if (layout.empty()) layout = without_default(trim_white_space(configuration));
  out.layout = std::string(layout);
  return out;
}

TrackLayout ac_track_layout(PageBytes static_page) {
  return split_track_and_layout(
      ac_track_text(static_page),
      utf16_field_to_string(read_field(static_page, statics::trackConfiguration)));
}

recorder::SessionType ac_session_type(std::int32_t session) {
  // Values 0 and 3 reach practice through the default branch.
  switch (session) {
    case 1: return recorder::SessionType::Qualify;
    case 2: return recorder::SessionType::Race;
    case 4: return recorder::SessionType::TimeAttack;
    default: return recorder::SessionType::Practice;
  }
}

std::optional<float> acc_track_length(std::string_view track) {
  // A linear scan where the first case-insensitive match on the whole text wins; an unlisted track
  // yields nullopt.
  for (const auto& entry : ACC_TRACK_LENGTHS)
    if (ascii_iequals(track, entry.id)) return entry.metres;
  return std::nullopt;
}

std::string ac_car_model(PageBytes static_page) {
  return utf16_field_to_string(read_field(static_page, statics::carModel));
}

std::string ac_track_text(PageBytes static_page) {
  return utf16_field_to_string(read_field(static_page, statics::track));
}

recorder::LapHeader ac_lap_header(const KunosPages& pages) {
  recorder::LapHeader header = kunos_lap_header(pages);
  const TrackLayout names = ac_track_layout(pages.static_page);
  header.track_name = shared_memory::join_names(names.track, names.layout);
  header.car_class = "Assetto Corsa";
  // The track length is the static page's spline length, not a table value.
  header.track_length = read_field(pages.static_page, statics::trackSPlineLength);
  header.sim = "ac";
  return header;
}

recorder::LapHeader acc_lap_header(const KunosPages& pages, float lap_distance) {
  recorder::LapHeader header = kunos_lap_header(pages);
  header.track_name = ac_track_text(pages.static_page);
  header.car_class = "Assetto Corsa Competizione";
  // The table's length wins, and the measured lap distance is used only for tracks that are not
  // listed.
  header.track_length = acc_track_length(header.track_name).value_or(lap_distance);
  header.sim = "acc";
  return header;
}

void fill_kunos_inputs(recorder::TelemetryFrame& f, const KunosPages& p) {
  // A negative current time counts as 0, and milliseconds become seconds: 83456 gives 83.456.
  f.lap_time = static_cast<float>(std::max(read_field(p.graphics, graphics::iCurrentTime), 0)) /
               1000.0f;
  f.pitch = read_field(p.physics, physics::pitch);
  f.yaw = read_field(p.physics, physics::heading);
  f.roll = read_field(p.physics, physics::roll);
  // km/h to m/s: 180 gives 50.
  f.speed = read_field(p.physics, physics::speedKmh) / 3.6f;
  const auto velocity = read_field(p.physics, physics::velocity);
  f.vel_x = velocity[0];
  f.vel_y = velocity[1];
  f.vel_z = velocity[2];
  f.steering = read_field(p.physics, physics::steerAngle);
  f.throttle = read_field(p.physics, physics::gas);
  f.brake = read_field(p.physics, physics::brake);
  f.gear = read_field(p.physics, physics::gear);
  f.rpm = read_field(p.physics, physics::rpms);
  f.ambient_temp = ambient_temp(p);
  f.track_temp = track_temp(p);
  const auto damage = read_field(p.physics, physics::carDamage);
  f.aero_damage = damage[0];
  f.engine_damage = damage[4];
  f.boost_amount = read_field(p.physics, physics::turboBoost);
  const float drs = read_field(p.physics, physics::drs);
  // Any positive DRS value marks DRS available, while active needs more than 0.5; so 0.3 is
  // available but not active.
  f.drs_available = drs > 0.0f;
  f.drs_active = drs > 0.5f;
  const float max_fuel = read_field(p.static_page, statics::maxFuel);
  // Fuel becomes a fraction of the tank, for example 30 of 60 gives 0.5. A maxFuel of 0 or less
  // gives 0 instead of a division by zero.
  f.fuel_level = max_fuel > 0.0f ? read_field(p.physics, physics::fuel) / max_fuel : 0.0f;
}

void fill_kunos_wheels(recorder::TelemetryFrame& f, const KunosPages& p) {
  const auto core = read_field(p.physics, physics::tyreCoreTemperature);
  f.tyre_temp_center_fl = core[0];
  f.tyre_temp_center_fr = core[1];
  f.tyre_temp_center_rl = core[2];
  f.tyre_temp_center_rr = core[3];
  const auto slip = read_field(p.physics, physics::wheelSlip);
  // Wheel slip is stored unchanged in the grip columns.
  f.tyre_grip_fl = slip[0];
  f.tyre_grip_fr = slip[1];
  f.tyre_grip_rl = slip[2];
  f.tyre_grip_rr = slip[3];
  const auto pressure = read_field(p.physics, physics::wheelsPressure);
  f.air_pressure_fl = pressure[0] * PSI_TO_KPA;
  f.air_pressure_fr = pressure[1] * PSI_TO_KPA;
  f.air_pressure_rl = pressure[2] * PSI_TO_KPA;
  f.air_pressure_rr = pressure[3] * PSI_TO_KPA;
  const auto travel = read_field(p.physics, physics::suspensionTravel);
  f.suspension_travel_fl = travel[0];
  f.suspension_travel_fr = travel[1];
  f.suspension_travel_rl = travel[2];
  f.suspension_travel_rr = travel[3];
  const auto ride = read_field(p.physics, physics::rideHeight);
  // Both front wheels read element 0 and both rear wheels read element 1.
  f.ride_height_fl = ride[0];
  f.ride_height_fr = ride[0];
  f.ride_height_rl = ride[1];
  f.ride_height_rr = ride[1];
}

void fill_ac_frame(recorder::TelemetryFrame& f, const KunosPages& p, double position, bool held) {
  fill_kunos_inputs(f, p);
  fill_kunos_wheels(f, p);
  // A held frame from before the line would otherwise read as the end of the new lap.
  f.distance = held && position > 0.5 ? 0.0 : position;
  const auto coordinates = read_field(p.graphics, graphics::carCoordinates);
  f.pos_x = coordinates[0];
  f.pos_y = coordinates[1];
  f.pos_z = coordinates[2];
}

double distance_from_base(double p, double base) {
  // fmod keeps the sign of p - base, so a negative result is shifted by 1. Example: p 0.1 and base
  // 0.95 give -0.85, which becomes 0.15.
  double d = std::fmod(p - base, 1.0);
  if (d < 0.0) d += 1.0;
  return d;
}

void fill_acc_frame(recorder::TelemetryFrame& f, const KunosPages& p, double position,
                    double base) {
  namespace acc_g = kp::acc_graphics;
  namespace acc_p = kp::acc_physics;
  fill_kunos_inputs(f, p);
  fill_kunos_wheels(f, p);
  f.distance = distance_from_base(position, base);

  const std::int32_t active = read_field(p.graphics, acc_g::activeCars);
  const auto ids = read_field(p.graphics, acc_g::carID);
  const std::int32_t player = read_field(p.graphics, acc_g::playerCarID);
  std::size_t entry = 0;
  // Only the first activeCars entries are searched, capped at CARS, and none when activeCars is
  // below 1. When no id matches the player, entry 0 is used.
  const std::size_t count = active < 1 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(active), acc_g::CARS);
  for (std::size_t i = 0; i < count; ++i) {
    if (ids[i] == player) {
      entry = i;
      break;
    }
  }
  const auto coordinates = read_field(p.graphics, acc_g::carCoordinates);
  f.pos_x = coordinates[entry][0];
  f.pos_y = coordinates[entry][1];
  f.pos_z = coordinates[entry][2];

  f.clutch = read_field(p.physics, acc_p::clutch);
  const float bias = read_field(p.physics, acc_p::brakeBias);
  // The game gives the bias as a percentage or as a fraction.
  f.brake_bias = bias > 1.0f ? std::min(bias / 100.0f, 1.0f) : std::max(bias, 0.0f);
}

}  // namespace korvat::games::kunos_collector
