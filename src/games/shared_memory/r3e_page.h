#pragma once
// The RaceRoom page `$R3E`: the part the agent copies, and the fields it reads from that copy.
// Wheels are in the order front left, front right, rear left, rear right.
#include <array>
#include <cstddef>
#include <cstdint>

#include "games/shared_memory/page_field.h"

namespace korvat::games::shared_memory::r3e_page {

inline constexpr std::size_t SIZE = 2'016;
inline constexpr std::int32_t SUPPORTED_MAJOR_VERSION = 3;
inline constexpr std::int32_t SUPPORTED_DRIVER_ARRAY_OFFSET = 2'008;

using Vec3d = std::array<double, 3>;
using Wheels4d = std::array<double, 4>;
using Vec3f = std::array<float, 3>;
using Wheels4f = std::array<float, 4>;

inline constexpr Field<std::int32_t> layout_major_version{0};
inline constexpr Field<std::int32_t> layout_minor_version{4};
inline constexpr Field<std::int32_t> driver_array_offset{8};
inline constexpr Field<std::int32_t> mode{16};  // 1: time attack
// Either at 1 means the player is not driving.
inline constexpr Field<std::int32_t> first_state{24};
inline constexpr Field<std::int32_t> second_state{28};
inline constexpr Field<std::int32_t> frame_counter{44};
inline constexpr Field<double> simulation_time{48};
inline constexpr Field<Vec3d> position{56};
inline constexpr Field<Vec3d> velocity{80};
inline constexpr Field<Wheels4d> suspension_travel{392};
inline constexpr Field<Wheels4d> suspension_velocity{424};
inline constexpr Field<Wheels4d> ride_height{488};  // metres
inline constexpr CharField<64> track_name{600};
inline constexpr CharField<64> layout_name{664};
inline constexpr Field<std::int32_t> track_id{728};
inline constexpr Field<std::int32_t> layout_id{732};
inline constexpr Field<float> layout_length{736};  // metres
inline constexpr Field<std::int32_t> session_type{780};
inline constexpr Field<std::int32_t> session_value{784};
inline constexpr Field<std::int32_t> drop_running_lap{848};  // 1 drops it
inline constexpr Field<std::int32_t> completed_laps{1028};
inline constexpr Field<std::int32_t> running_lap_valid{1032};  // 0 invalidates
inline constexpr Field<float> lap_distance_fraction{1044};
inline constexpr Field<float> last_lap_time{1084};
// Cumulative: the first sector, the first two, all three.
inline constexpr Field<Vec3f> last_lap_sector_splits{1088};
inline constexpr Field<float> current_lap_time{1100};
inline constexpr Field<std::int32_t> last_lap_valid{1180};  // 0 invalidates
inline constexpr Field<std::int32_t> car_class_id{1264};
inline constexpr Field<std::int32_t> car_model_id{1268};
inline constexpr Field<std::int32_t> drive_blocked{1388};  // 0 to drive
inline constexpr Field<float> car_speed{1392};               // m/s
inline constexpr Field<float> engine_speed{1396};            // rad/s
inline constexpr Field<std::int32_t> gear{1408};             // -2: none
inline constexpr Field<Vec3f> orientation{1428};             // pitch, yaw, roll
inline constexpr Field<float> fuel_left{1456};
inline constexpr Field<float> fuel_capacity{1460};
inline constexpr Field<float> turbo_pressure{1496};
inline constexpr Field<float> throttle{1500};
inline constexpr Field<float> brake{1508};
inline constexpr Field<float> clutch{1516};
inline constexpr Field<float> steering{1524};
inline constexpr Field<std::int32_t> drs_available{1560};  // 1: yes
inline constexpr Field<std::int32_t> drs_engaged{1568};    // 1: yes
inline constexpr Field<float> brake_bias{1596};              // 1 - front share
inline constexpr Field<Wheels4f> tyre_speed{1648};           // m/s
inline constexpr Field<Wheels4f> tyre_grip{1664};
inline constexpr Field<Wheels4f> tyre_pressure{1712};  // kPa
// Left, center, right of each wheel.
inline constexpr std::array<Field<Vec3f>, 4> tyre_temperatures{
    Field<Vec3f>{1744}, Field<Vec3f>{1768}, Field<Vec3f>{1792}, Field<Vec3f>{1816}};
inline constexpr Field<std::int32_t> front_tyre_subtype{1840};
inline constexpr Field<std::int32_t> rear_tyre_subtype{1844};
inline constexpr Field<std::int32_t> front_tyre_type{1848};
inline constexpr Field<std::int32_t> rear_tyre_type{1852};
inline constexpr std::array<Field<float>, 4> brake_temperatures{
    Field<float>{1856}, Field<float>{1872}, Field<float>{1888}, Field<float>{1904}};
// 1 when intact.
inline constexpr Field<float> engine_state{1984};
inline constexpr Field<float> aerodynamics_state{1992};
inline constexpr Field<float> suspension_state{1996};

static_assert(fields_fit(SIZE, layout_major_version, layout_minor_version, driver_array_offset,
                         mode, first_state, second_state, frame_counter, simulation_time,
                         position, velocity, suspension_travel, suspension_velocity, ride_height,
                         track_name, layout_name, track_id, layout_id, layout_length,
                         session_type, session_value, drop_running_lap, completed_laps,
                         running_lap_valid, lap_distance_fraction, last_lap_time,
                         last_lap_sector_splits, current_lap_time, last_lap_valid, car_class_id,
                         car_model_id, drive_blocked, car_speed, engine_speed, gear, orientation,
                         fuel_left, fuel_capacity, turbo_pressure, throttle, brake, clutch,
                         steering, drs_available, drs_engaged, brake_bias, tyre_speed, tyre_grip,
                         tyre_pressure, tyre_temperatures[3], front_tyre_subtype,
                         rear_tyre_subtype, front_tyre_type, rear_tyre_type,
                         brake_temperatures[3], engine_state, aerodynamics_state,
                         suspension_state));
static_assert(suspension_state.end() <= SUPPORTED_DRIVER_ARRAY_OFFSET);
static_assert(frame_counter.offset % 4 == 0);

}  // namespace korvat::games::shared_memory::r3e_page
