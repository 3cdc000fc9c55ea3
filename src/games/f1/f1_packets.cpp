/*
 * Copies the player's fields of one datagram into F1Values. copy_packet_fields checks version,
 * player index and length, takes the player's record offset from record_offset and dispatches on
 * the packet id to one copier per kind. Each copier overwrites only its own part of F1Values, so
 * the struct holds the latest value of every kind across datagrams. The Motion, Lap Data, Session,
 * Participants and packet 16 copiers also set the flag that tells the recorder their part has
 * arrived.
 */
#include "games/f1/f1_packets.h"

#include <algorithm>

#include "games/f1/byte_reader.h"

namespace korvat::games::f1 {
namespace {

void copy_motion(const F1Format& f, const ByteReader& r, std::size_t rec, F1Values& v) {
  for (std::size_t i = 0; i < 3; ++i) {
    v.motion.world_position[i] = r.f32(rec + 4 * i);
    v.motion.world_velocity[i] = r.f32(rec + 12 + 4 * i);
  }
  // The angles follow position and velocity at an offset that depends on the format: 48 bytes in
  // 2025 and 42 in 2026.
  v.motion.yaw = r.f32(rec + f.motion_angles_offset);
  v.motion.pitch = r.f32(rec + f.motion_angles_offset + 4);
  v.motion.roll = r.f32(rec + f.motion_angles_offset + 8);
  v.motion_seen = true;
}

// Session fields sit at fixed datagram offsets with no per-car record; the minimum length of at
// least 753 bytes keeps the read at 708 inside the datagram.
void copy_session(const ByteReader& r, F1Values& v) {
  F1Session& s = v.session;
  s.weather = r.u8(29);
  s.track_temperature = r.i8(30);
  s.air_temperature = r.i8(31);
  s.track_length = r.u16(33);
  s.session_type = r.u8(35);
  s.track_id = r.i8(36);
  s.formula = r.u8(37);
  s.game_paused = r.flag(43);
  s.is_spectating = r.flag(44);
  s.safety_car_status = r.u8(153);
  s.equal_car_performance = r.flag(708);
  v.has_session = true;
}

void copy_lap_data(const ByteReader& r, std::size_t rec, F1Values& v) {
  F1LapData& l = v.lap;
  l.last_lap_time_ms = r.u32(rec + 0);
  l.current_lap_time_ms = r.u32(rec + 4);
  // A sector time is a millisecond part plus a minute count: 15000 ms and 1 minute give 75000 ms.
  l.sector1_time_ms = r.u16(rec + 8) + std::uint32_t{r.u8(rec + 10)} * 60000u;
  l.sector2_time_ms = r.u16(rec + 11) + std::uint32_t{r.u8(rec + 13)} * 60000u;
  l.lap_distance = r.f32(rec + 20);
  l.current_lap_num = r.u8(rec + 33);
  l.pit_status = r.u8(rec + 34);
  l.sector = r.u8(rec + 36);
  l.current_lap_invalid = r.flag(rec + 37);
  l.driver_status = r.u8(rec + 44);
  l.result_status = r.u8(rec + 45);
  v.lap_data_seen = true;
}

void copy_participant(const F1Format& f, const ByteReader& r, std::size_t rec, F1Values& v) {
  v.participant.ai_controlled = r.flag(rec + 0);
  // 2026 stores the team id in two bytes and 2025 in one, each at the format's own offset.
  v.participant.team_id = f.team_id_width == TeamIdWidth::Bits16 ? r.u16(rec + f.team_id_offset)
                                                                 : r.u8(rec + f.team_id_offset);
  v.has_participant = true;
}

void copy_car_telemetry(const F1Format& f, const ByteReader& r, std::size_t rec, F1Values& v) {
  F1CarTelemetry& t = v.telemetry;
  t.speed = r.u16(rec + 0);
  t.throttle = r.f32(rec + 2);
  t.steer = r.f32(rec + 6);
  t.brake = r.f32(rec + 10);
  t.clutch = r.u8(rec + 14);
  t.gear = r.i8(rec + 15);
  t.engine_rpm = r.u16(rec + 16);
  t.drs = r.flag(rec + 18);
  t.brakes_temperature = r.four<std::uint16_t>(rec + 22);
  t.tyres_surface_temperature = r.four<std::uint8_t>(rec + 30);
  t.tyres_pressure = r.four<float>(rec + f.tyres_pressure_offset);
  // The four surface bytes follow the four pressure floats, 16 bytes after the pressure offset.
  t.surface_type = r.four<std::uint8_t>(rec + f.tyres_pressure_offset + 16);
}

void copy_car_status(const F1Format& f, const ByteReader& r, std::size_t rec, F1Values& v) {
  F1CarStatus& s = v.status;
  s.front_brake_bias = r.u8(rec + 3);
  s.fuel_in_tank = r.f32(rec + 5);
  s.fuel_capacity = r.f32(rec + 9);
  s.drs_allowed = r.flag(rec + 22);
  s.actual_tyre_compound = r.u8(rec + 25);
  s.ers_store_energy = r.f32(rec + 37);
  s.network_paused = r.flag(rec + f.network_paused_offset);
}

void copy_car_damage(const ByteReader& r, std::size_t rec, F1Values& v) {
  std::uint8_t aero = 0;
  // Takes the largest of the six bytes at record offsets 28 to 33.
  for (std::size_t i = 28; i <= 33; ++i) aero = std::max(aero, r.u8(rec + i));
  v.damage.aero_damage = aero;
  v.damage.engine_damage = r.u8(rec + 37);
}

void copy_motion_ex(const ByteReader& r, F1Values& v) {
  F1MotionEx& m = v.motion_ex;
  // Motion Ex carries only the player's car, so it is read at fixed offsets; its 273-byte minimum
  // covers the last read, which ends at byte 225.
  m.suspension_position = r.four<float>(29);
  m.suspension_velocity = r.four<float>(45);
  m.wheel_speed = r.four<float>(77);
  m.local_velocity_z = r.f32(169);
  m.front_aero_height = r.f32(217);
  m.rear_aero_height = r.f32(221);
}

void copy_packet16(const ByteReader& r, std::size_t rec, F1Values& v) {
  v.packet16.first_flag = r.flag(rec + 0);
  v.packet16.second_flag = r.flag(rec + 1);
  v.has_packet16 = true;
}

}  // namespace

bool copy_packet_fields(const F1Format& format, const F1Header& header,
                        std::span<const std::uint8_t> datagram, F1Values& values) {
  // The player's index is checked against the format's car count before any record offset is
  // computed from it.
  if (header.player_car_index >= format.cars || header.packet_version != 1) return false;
  const auto minimum = minimum_length(format, header.packet_id);
  if (!minimum || datagram.size() < *minimum) return false;
  const ByteReader r(datagram);
  const std::size_t rec = record_offset(format, header.packet_id, header.player_car_index);
  switch (header.packet_id) {
    case packet_id::MOTION: copy_motion(format, r, rec, values); return true;
    case packet_id::SESSION: copy_session(r, values); return true;
    case packet_id::LAP_DATA: copy_lap_data(r, rec, values); return true;
    case packet_id::PARTICIPANTS: copy_participant(format, r, rec, values); return true;
    case packet_id::CAR_TELEMETRY: copy_car_telemetry(format, r, rec, values); return true;
    case packet_id::CAR_STATUS: copy_car_status(format, r, rec, values); return true;
    case packet_id::CAR_DAMAGE: copy_car_damage(r, rec, values); return true;
    case packet_id::MOTION_EX: copy_motion_ex(r, values); return true;
    case packet_id::PACKET_16: copy_packet16(r, rec, values); return true;
    default: return false;  // the Event packet carries nothing to keep
  }
}

}  // namespace korvat::games::f1
