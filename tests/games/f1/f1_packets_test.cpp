/*
 * Tests F1 UDP packet decoding against datagrams built by F1PacketBuilder for the 2025 and 2026
 * formats. decode_header parses the common header, and find_format picks the format description
 * from packet_format. minimum_length gives each packet kind's required size per format, and
 * copy_packet_fields copies the player car's fields from one datagram into F1Values. The
 * parameterized test runs the same field checks against both formats, because offsets, lengths and
 * the team id width differ between them.
 */
#include "games/f1/f1_packets.h"

#include <gtest/gtest.h>

#include "fixtures/f1_packet_builder.h"

namespace korvat::games::f1 {
namespace {

using testing::f1::Datagram;
using testing::f1::F1PacketBuilder;
using testing::f1::F1PacketHeader;

// Every test header shares these fixed session values. Only the player car index varies, and it
// selects which car's block copy_packet_fields reads.
F1PacketHeader player(std::uint8_t index) {
  F1PacketHeader h;
  h.session_uid = 0xFEDC'BA98'7654'3210;
  h.session_time = 12.5f;
  h.frame_identifier = 4321;
  h.player_car_index = index;
  return h;
}

TEST(F1Header, DecodesEveryFieldAndRejectsShortDatagrams) {
  const Datagram d = F1PacketBuilder(F1_FORMAT_2026, packet_id::CAR_STATUS, player(7)).build();
  const auto h = decode_header(d);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->packet_format, 2026);
  EXPECT_EQ(h->packet_version, 1);
  EXPECT_EQ(h->packet_id, packet_id::CAR_STATUS);
  EXPECT_EQ(h->session_uid, 0xFEDC'BA98'7654'3210u);
  EXPECT_EQ(h->session_time, 12.5);
  EXPECT_EQ(h->frame_identifier, 4321u);
  EXPECT_EQ(h->player_car_index, 7);
  // The header needs 29 bytes: a 29-byte prefix decodes, while 28 bytes and an empty span do not.
  EXPECT_TRUE(decode_header(std::span(d.data(), 29)));
  EXPECT_FALSE(decode_header(std::span(d.data(), 28)));
  EXPECT_FALSE(decode_header({}));
}

TEST(F1Format, SelectsOnlyTheTwoSupportedFormats) {
  EXPECT_EQ(find_format(2025), &F1_FORMAT_2025);
  EXPECT_EQ(find_format(2026), &F1_FORMAT_2026);
  // Neighbouring years and both extremes of uint16 are rejected with nullptr.
  for (std::uint16_t other : {0, 2023, 2024, 2027, 65535}) EXPECT_EQ(find_format(other), nullptr);
}

TEST(F1Format, MinimumLengthsOfEveryKind) {
  struct Case { std::uint8_t id; std::optional<std::size_t> m2025, m2026; };
  // Kinds the code does not read have no minimum in either format. PACKET_16 has a minimum only in
  // 2026, and most other lengths differ between the two formats.
  const Case cases[] = {
      {packet_id::MOTION, 1349, 1325},       {packet_id::SESSION, 753, 926},
      {packet_id::LAP_DATA, 1285, 1399},     {packet_id::EVENT, 45, 45},
      {packet_id::PARTICIPANTS, 1284, 1470}, {packet_id::CAR_TELEMETRY, 1352, 1448},
      {packet_id::CAR_STATUS, 1239, 1445},   {packet_id::CAR_DAMAGE, 1041, 1133},
      {packet_id::MOTION_EX, 273, 273},      {packet_id::PACKET_16, std::nullopt, 269},
      {5, std::nullopt, std::nullopt},       {8, std::nullopt, std::nullopt},
      {9, std::nullopt, std::nullopt},       {11, std::nullopt, std::nullopt},
      {12, std::nullopt, std::nullopt},      {14, std::nullopt, std::nullopt},
      {15, std::nullopt, std::nullopt},      {17, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(minimum_length(F1_FORMAT_2025, c.id), c.m2025) << int(c.id);
    EXPECT_EQ(minimum_length(F1_FORMAT_2026, c.id), c.m2026) << int(c.id);
  }
}

// Every kind that carries fields is copied at its minimum length and ignored whole one byte
// short of it; the player's index must be below the format's cars and the version 1.
TEST(F1Packets, CopiesOnlyDatagramsOfTheKindsMinimumLength) {
  const std::uint8_t kinds[] = {packet_id::MOTION,        packet_id::SESSION,
                                packet_id::LAP_DATA,      packet_id::PARTICIPANTS,
                                packet_id::CAR_TELEMETRY, packet_id::CAR_STATUS,
                                packet_id::CAR_DAMAGE,    packet_id::MOTION_EX,
                                packet_id::PACKET_16};
  for (const F1Format* f : {&F1_FORMAT_2025, &F1_FORMAT_2026}) {
    for (std::uint8_t kind : kinds) {
      const auto minimum = minimum_length(*f, kind);
      SCOPED_TRACE(::testing::Message() << f->packet_format << " kind " << int(kind));
      // A kind with no minimum in this format is refused even when the datagram holds 1500 bytes.
      if (!minimum) {
        F1Values v;
        EXPECT_FALSE(copy_packet_fields(*f, *decode_header(F1PacketBuilder(*f, kind, player(0), 1500).bytes()),
                                        F1PacketBuilder(*f, kind, player(0), 1500).bytes(), v));
        continue;
      }
      // The last valid index, cars - 1, is the car block furthest from the header. Accepting it at
      // exactly the minimum length shows that this block fits.
      const std::uint8_t last_car = static_cast<std::uint8_t>(f->cars - 1);
      const Datagram full = F1PacketBuilder(*f, kind, player(last_car), *minimum).build();
      const Datagram short_one(full.begin(), full.end() - 1);
      F1Values v;
      EXPECT_TRUE(copy_packet_fields(*f, *decode_header(full), full, v));
      F1Values w;
      EXPECT_FALSE(copy_packet_fields(*f, *decode_header(short_one), short_one, w));
      // An index equal to cars is refused even with 200 spare bytes, so the refusal comes from the
      // index check rather than the length.
      const Datagram past = F1PacketBuilder(*f, kind, player(static_cast<std::uint8_t>(f->cars)), *minimum + 200).build();
      EXPECT_FALSE(copy_packet_fields(*f, *decode_header(past), past, w));
      F1PacketHeader old_version = player(0);
      old_version.packet_version = 2;
      // Built at the minimum length, so only the version differs from the accepted packet.
      const Datagram versioned = F1PacketBuilder(*f, kind, old_version, *minimum).build();
      EXPECT_FALSE(copy_packet_fields(*f, *decode_header(versioned), versioned, w));
    }
  }
}

// Fails the calling test if the datagram is refused, and returns whatever was copied.
F1Values copy(const F1Format& f, const Datagram& d) {
  F1Values v;
  EXPECT_TRUE(copy_packet_fields(f, *decode_header(d), d, v));
  return v;
}

class F1PacketsByFormat : public ::testing::TestWithParam<const F1Format*> {};

TEST_P(F1PacketsByFormat, TakesThePlayersFieldsAtTheirOffsets) {
  const F1Format& f = *GetParam();
  // Player index 5 places the read away from the first car's block, so a wrong per-car stride
  // would pick up another car's values.
  const F1PacketHeader h = player(5);
  using namespace testing::f1;

  F1Motion motion{{1.5f, 2.5f, 3.5f}, {4.5f, 5.5f, 6.5f}, 0.25f, -0.5f, 0.75f};
  const F1Values m = copy(f, motion_packet(f, h, motion));
  EXPECT_EQ(m.motion.world_position, motion.world_position);
  EXPECT_EQ(m.motion.world_velocity, motion.world_velocity);
  EXPECT_EQ(m.motion.yaw, 0.25f);
  EXPECT_EQ(m.motion.pitch, -0.5f);
  EXPECT_EQ(m.motion.roll, 0.75f);
  EXPECT_TRUE(m.motion_seen);

  F1Session session{5, -3, 18, 5412, 18, -1, 13, true, true, 3, true};
  const F1Values s = copy(f, session_packet(f, h, session));
  EXPECT_EQ(s.session.weather, 5);
  EXPECT_EQ(s.session.track_temperature, -3);
  EXPECT_EQ(s.session.air_temperature, 18);
  EXPECT_EQ(s.session.track_length, 5412);
  EXPECT_EQ(s.session.session_type, 18);
  EXPECT_EQ(s.session.track_id, -1);
  EXPECT_EQ(s.session.formula, 13);
  EXPECT_TRUE(s.session.game_paused);
  EXPECT_TRUE(s.session.is_spectating);
  EXPECT_EQ(s.session.safety_car_status, 3);
  EXPECT_TRUE(s.session.equal_car_performance);
  EXPECT_TRUE(s.has_session);

  F1LapData lap{83456, 61234, 125678, 29001, 4321.5f, 7, 1, 2, true, 3, 2};
  const F1Values l = copy(f, lap_data_packet(f, h, lap));
  EXPECT_EQ(l.lap.last_lap_time_ms, 83456u);
  EXPECT_EQ(l.lap.current_lap_time_ms, 61234u);
  EXPECT_EQ(l.lap.sector1_time_ms, 125678u);  // 2 minutes and 5,678 ms
  EXPECT_EQ(l.lap.sector2_time_ms, 29001u);
  EXPECT_EQ(l.lap.lap_distance, 4321.5f);
  EXPECT_EQ(l.lap.current_lap_num, 7);
  EXPECT_EQ(l.lap.pit_status, 1);
  EXPECT_EQ(l.lap.sector, 2);
  EXPECT_TRUE(l.lap.current_lap_invalid);
  EXPECT_EQ(l.lap.driver_status, 3);
  EXPECT_EQ(l.lap.result_status, 2);
  EXPECT_TRUE(l.lap_data_seen);

  // A 16-bit team id survives only where the format has 16 bits for it.
  const F1Values p = copy(f, participants_packet(f, h, F1Participant{true, 0x01E6}));
  EXPECT_TRUE(p.participant.ai_controlled);
  // 0x01E6 keeps only its low byte, 0xE6, in formats with an 8-bit team id.
  EXPECT_EQ(p.participant.team_id, f.team_id_width == TeamIdWidth::Bits16 ? 0x01E6 : 0xE6);
  EXPECT_TRUE(p.has_participant);

  F1CarTelemetry tel{301, 0.75f, -0.25f, 0.5f, 40, -1, 12345, true,
                     {400, 410, 420, 430}, {80, 81, 82, 83}, {21.5f, 22.5f, 23.5f, 24.5f},
                     {0, 4, 5, 11}};
  const F1Values t = copy(f, car_telemetry_packet(f, h, tel));
  EXPECT_EQ(t.telemetry.speed, 301);
  EXPECT_EQ(t.telemetry.throttle, 0.75f);
  EXPECT_EQ(t.telemetry.steer, -0.25f);
  EXPECT_EQ(t.telemetry.brake, 0.5f);
  EXPECT_EQ(t.telemetry.clutch, 40);
  EXPECT_EQ(t.telemetry.gear, -1);
  EXPECT_EQ(t.telemetry.engine_rpm, 12345);
  EXPECT_TRUE(t.telemetry.drs);
  EXPECT_EQ(t.telemetry.brakes_temperature, tel.brakes_temperature);
  EXPECT_EQ(t.telemetry.tyres_surface_temperature, tel.tyres_surface_temperature);
  EXPECT_EQ(t.telemetry.tyres_pressure, tel.tyres_pressure);
  EXPECT_EQ(t.telemetry.surface_type, tel.surface_type);

  F1CarStatus status{57, 42.5f, 110.0f, true, 17, 3'500'000.0f, true};
  const F1Values st = copy(f, car_status_packet(f, h, status));
  EXPECT_EQ(st.status.front_brake_bias, 57);
  EXPECT_EQ(st.status.fuel_in_tank, 42.5f);
  EXPECT_EQ(st.status.fuel_capacity, 110.0f);
  EXPECT_TRUE(st.status.drs_allowed);
  EXPECT_EQ(st.status.actual_tyre_compound, 17);
  EXPECT_EQ(st.status.ers_store_energy, 3'500'000.0f);
  EXPECT_TRUE(st.status.network_paused);

  // Only aero damage (35, from the list) and engine damage (12) are checked here.
  const F1Values dmg = copy(f, car_damage_packet(f, h, {10, 20, 5, 0, 35, 1}, 12));
  EXPECT_EQ(dmg.damage.aero_damage, 35);
  EXPECT_EQ(dmg.damage.engine_damage, 12);

  F1MotionEx ex{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, 13.5f, 0.031f, 0.062f};
  const F1Values x = copy(f, motion_ex_packet(f, h, ex));
  EXPECT_EQ(x.motion_ex.suspension_position, ex.suspension_position);
  EXPECT_EQ(x.motion_ex.suspension_velocity, ex.suspension_velocity);
  EXPECT_EQ(x.motion_ex.wheel_speed, ex.wheel_speed);
  EXPECT_EQ(x.motion_ex.local_velocity_z, 13.5f);
  EXPECT_EQ(x.motion_ex.front_aero_height, 0.031f);
  EXPECT_EQ(x.motion_ex.rear_aero_height, 0.062f);

  const Datagram p16 = packet16_packet(f, h, F1Packet16{false, true});
  F1Values q;
  // copy_packet_fields accepts packet 16 only where the format reads it. For other formats it
  // returns false and the flags are not checked.
  EXPECT_EQ(copy_packet_fields(f, *decode_header(p16), p16, q), f.reads_packet_16);
  if (f.reads_packet_16) {
    EXPECT_FALSE(q.packet16.first_flag);
    EXPECT_TRUE(q.packet16.second_flag);
    EXPECT_TRUE(q.has_packet16);
  }
}

// Each instance is named after its packet_format, for example 2025.
INSTANTIATE_TEST_SUITE_P(BothFormats, F1PacketsByFormat,
                         ::testing::Values(&F1_FORMAT_2025, &F1_FORMAT_2026),
                         [](const auto& p) { return std::to_string(p.param->packet_format); });

}  // namespace
}  // namespace korvat::games::f1
