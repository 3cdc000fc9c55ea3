#pragma once
// The latest values of the player's car, copied field by field out of each packet kind.
#include <array>
#include <cstdint>
#include <span>

#include "games/f1/f1_format.h"

namespace korvat::games::f1 {

// Four-wheel arrays keep the game's order: rear left, rear right, front left, front right.
struct F1Motion {
  std::array<float, 3> world_position{};
  std::array<float, 3> world_velocity{};
  float yaw = 0, pitch = 0, roll = 0;
};

struct F1Session {
  std::uint8_t weather = 0;
  std::int8_t track_temperature = 0;
  std::int8_t air_temperature = 0;
  std::uint16_t track_length = 0;
  std::uint8_t session_type = 0;
  std::int8_t track_id = 0;
  std::uint8_t formula = 0;
  bool game_paused = false;
  bool is_spectating = false;
  std::uint8_t safety_car_status = 0;
  bool equal_car_performance = false;
};

struct F1LapData {
  std::uint32_t last_lap_time_ms = 0;
  std::uint32_t current_lap_time_ms = 0;
  std::uint32_t sector1_time_ms = 0;
  std::uint32_t sector2_time_ms = 0;
  float lap_distance = 0;
  std::uint8_t current_lap_num = 0;
  std::uint8_t pit_status = 0;
  std::uint8_t sector = 0;
  bool current_lap_invalid = false;
  std::uint8_t driver_status = 0;
  std::uint8_t result_status = 0;
};

struct F1Participant {
  bool ai_controlled = false;
  std::uint16_t team_id = 0;
};

struct F1CarTelemetry {
  std::uint16_t speed = 0;
  float throttle = 0, steer = 0, brake = 0;
  std::uint8_t clutch = 0;
  std::int8_t gear = 0;
  std::uint16_t engine_rpm = 0;
  bool drs = false;
  std::array<std::uint16_t, 4> brakes_temperature{};
  std::array<std::uint8_t, 4> tyres_surface_temperature{};
  std::array<float, 4> tyres_pressure{};
  std::array<std::uint8_t, 4> surface_type{};
};

struct F1CarStatus {
  std::uint8_t front_brake_bias = 0;
  float fuel_in_tank = 0;
  float fuel_capacity = 0;
  bool drs_allowed = false;
  std::uint8_t actual_tyre_compound = 0;
  float ers_store_energy = 0;
  bool network_paused = false;
};

struct F1CarDamage {
  std::uint8_t aero_damage = 0;  // the largest of the wing, floor, diffuser and sidepod damages
  std::uint8_t engine_damage = 0;
};

struct F1MotionEx {
  std::array<float, 4> suspension_position{};
  std::array<float, 4> suspension_velocity{};
  std::array<float, 4> wheel_speed{};
  float local_velocity_z = 0;
  float front_aero_height = 0;
  float rear_aero_height = 0;
};

struct F1Packet16 {
  bool first_flag = false;
  bool second_flag = false;
};

struct F1Values {
  F1Motion motion;
  F1Session session;
  F1LapData lap;
  F1Participant participant;
  F1CarTelemetry telemetry;
  F1CarStatus status;
  F1CarDamage damage;
  F1MotionEx motion_ex;
  F1Packet16 packet16;

  bool motion_seen = false;
  bool lap_data_seen = false;
  bool has_session = false;
  bool has_participant = false;
  bool has_packet16 = false;
};

// Copies the player's fields of one datagram into `values` when its kind is read, its version is
// 1, the player's index is below the format's cars and the datagram is long enough. True when
// something was copied.
bool copy_packet_fields(const F1Format& format, const F1Header& header,
                        std::span<const std::uint8_t> datagram, F1Values& values);

}  // namespace korvat::games::f1
