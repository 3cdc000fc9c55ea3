#pragma once
// One telemetry sample of the player's car. The field list below is the one definition of the
// frame: it drives the struct, the Parquet schema and the column writers, in this order.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace korvat::recorder {

// X(name, kind) with kind one of F32, F64, I32, BOOL.
#define KORVAT_TELEMETRY_FIELDS(X) \
  X(lap_time, F32) \
  X(pos_x, F32) \
  X(pos_y, F32) \
  X(pos_z, F32) \
  X(pitch, F32) \
  X(yaw, F32) \
  X(roll, F32) \
  X(speed, F32) \
  X(vel_x, F32) \
  X(vel_y, F32) \
  X(vel_z, F32) \
  X(distance, F64) \
  X(steering, F32) \
  X(throttle, F32) \
  X(brake, F32) \
  X(clutch, F32) \
  X(hand_brake, F32) \
  X(gear, I32) \
  X(rpm, I32) \
  X(brake_bias, F32) \
  X(tyre_temp_left_fl, F32) \
  X(tyre_temp_center_fl, F32) \
  X(tyre_temp_right_fl, F32) \
  X(tyre_temp_left_fr, F32) \
  X(tyre_temp_center_fr, F32) \
  X(tyre_temp_right_fr, F32) \
  X(tyre_temp_left_rl, F32) \
  X(tyre_temp_center_rl, F32) \
  X(tyre_temp_right_rl, F32) \
  X(tyre_temp_left_rr, F32) \
  X(tyre_temp_center_rr, F32) \
  X(tyre_temp_right_rr, F32) \
  X(tyre_grip_fl, F32) \
  X(tyre_grip_fr, F32) \
  X(tyre_grip_rl, F32) \
  X(tyre_grip_rr, F32) \
  X(tyre_slip_speed_fl, F32) \
  X(tyre_slip_speed_fr, F32) \
  X(tyre_slip_speed_rl, F32) \
  X(tyre_slip_speed_rr, F32) \
  X(air_pressure_fl, F32) \
  X(air_pressure_fr, F32) \
  X(air_pressure_rl, F32) \
  X(air_pressure_rr, F32) \
  X(brake_temp_fl, F32) \
  X(brake_temp_fr, F32) \
  X(brake_temp_rl, F32) \
  X(brake_temp_rr, F32) \
  X(suspension_travel_fl, F32) \
  X(suspension_travel_fr, F32) \
  X(suspension_travel_rl, F32) \
  X(suspension_travel_rr, F32) \
  X(suspension_velocity_fl, F32) \
  X(suspension_velocity_fr, F32) \
  X(suspension_velocity_rl, F32) \
  X(suspension_velocity_rr, F32) \
  X(ride_height_fl, F32) \
  X(ride_height_fr, F32) \
  X(ride_height_rl, F32) \
  X(ride_height_rr, F32) \
  X(ambient_temp, F32) \
  X(track_temp, F32) \
  X(rain_density, F32) \
  X(snow_density, F32) \
  X(wind_speed, F32) \
  X(wind_dir_x, F32) \
  X(wind_dir_y, F32) \
  X(aero_damage, F32) \
  X(engine_damage, F32) \
  X(suspension_damage_fl, F32) \
  X(suspension_damage_fr, F32) \
  X(suspension_damage_rl, F32) \
  X(suspension_damage_rr, F32) \
  X(boost_amount, F32) \
  X(drs_available, BOOL) \
  X(drs_active, BOOL) \
  X(fuel_level, F32) \
  X(clutch_temp, F32) \
  X(clutch_wear, F32)

enum class FieldKind : std::uint8_t { F32, F64, I32, BOOL };

namespace parquet {
struct Schema;
class RowGroupWriter;
}  // namespace parquet

namespace detail {
template <FieldKind K> struct FieldType;
template <> struct FieldType<FieldKind::F32> { using type = float; };
template <> struct FieldType<FieldKind::F64> { using type = double; };
template <> struct FieldType<FieldKind::I32> { using type = std::int32_t; };
template <> struct FieldType<FieldKind::BOOL> { using type = bool; };
}  // namespace detail

struct TelemetryFrame {
#define KORVAT_DECLARE_FIELD(name, kind) \
  detail::FieldType<FieldKind::kind>::type name{};
  KORVAT_TELEMETRY_FIELDS(KORVAT_DECLARE_FIELD)
#undef KORVAT_DECLARE_FIELD

  // The Parquet schema of the lap file's frame table: one REQUIRED column per field, in order.
  static const parquet::Schema& schema();
  // Writes every column of `frames` into a row group opened on schema() (telemetry_v2.cpp).
  static Status write_row_group(std::span<const TelemetryFrame> frames, parquet::RowGroupWriter& writer);
};

struct FieldInfo {
  const char* name;
  FieldKind kind;
  std::size_t offset;
};

inline constexpr std::size_t TELEMETRY_FIELD_COUNT = 0
#define KORVAT_COUNT_FIELD(name, kind) +1
    KORVAT_TELEMETRY_FIELDS(KORVAT_COUNT_FIELD)
#undef KORVAT_COUNT_FIELD
    ;
static_assert(TELEMETRY_FIELD_COUNT == 79);

// The fields in declared order, with their byte offsets in TelemetryFrame.
inline constexpr FieldInfo TELEMETRY_FIELDS[TELEMETRY_FIELD_COUNT] = {
#define KORVAT_FIELD_INFO(name, kind) {#name, FieldKind::kind, offsetof(TelemetryFrame, name)},
    KORVAT_TELEMETRY_FIELDS(KORVAT_FIELD_INFO)
#undef KORVAT_FIELD_INFO
};

}  // namespace korvat::recorder
