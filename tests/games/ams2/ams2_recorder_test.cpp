/*
 * Tests the AMS2 shared-memory readers against pages built by Ams2PageWriter. It covers the
 * off-track rule, the session-state mapping, float-to-int saturation, the lap header, the
 * per-frame telemetry columns and sector-time reporting. Each fixture test fills an Ams2Sample,
 * publishes it into the writer's page and calls the reader on the page bytes, so one test can
 * republish a sample with changed fields and read it again. Sector-time reporting also needs a
 * session started on a RecorderProbe's recorder, and it captures log output to check what is
 * written without a session.
 */
#include "games/ams2/ams2_recorder.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fixtures/shm_ams2.h"
#include "fixtures/shm_recorder_events.h"
#include "games/shared_memory/convert.h"
#include "support/log_capture.h"

namespace korvat::games::ams2 {
namespace {

namespace page = shared_memory::ams2_page;
using testing::Ams2PageWriter;
using testing::Ams2Sample;
using testing::ShmPrefix;

// Shared by the page-based tests. bytes() returns the writer's current page, so each call sees the
// most recent publish.
struct PageFixture : ::testing::Test {
  ShmPrefix prefix;
  Ams2PageWriter writer;
  PageBytes bytes() { return writer.page().bytes(); }
};

using Ams2OffTrack = PageFixture;

// Per the cases, a frame is off track when either invalidation flag is set or when at least three
// of the four wheels report terrain from the reader's list. Two listed wheels ({6, 7, 0, 0}) are
// not enough, and terrain values absent from the list never count.
TEST_F(Ams2OffTrack, FlagsOrThreeWheelsOnListedTerrain) {
  struct Case {
    std::array<std::uint32_t, 4> terrain;
    std::uint8_t lap_invalidated;
    std::uint8_t laps_invalidated;
    bool off;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 0, 0, false},   {{6, 7, 0, 0}, 0, 0, false},
      {{6, 7, 8, 0}, 0, 0, true},    {{49, 42, 0, 22}, 0, 0, true},
      {{1, 2, 3, 4}, 1, 0, true},    {{1, 2, 3, 4}, 0, 1, true},
      {{10, 11, 19, 20}, 0, 0, false}, {{5, 23, 50, 6}, 0, 0, false},
      {{32, 32, 32, 32}, 0, 0, true},
  };
  // Every case republishes into the same page with a fresh Ams2Sample, so each row is judged only
  // on the fields it sets, with all others at their defaults.
  for (const auto& c : cases) {
    Ams2Sample s;
    s.terrain = c.terrain;
    s.lap_invalidated = c.lap_invalidated;
    s.laps_invalidated = c.laps_invalidated;
    writer.publish(s);
    EXPECT_EQ(ams2_off_track(bytes()), c.off)
        << c.terrain[0] << "," << c.terrain[1] << "," << c.terrain[2] << "," << c.terrain[3];
  }
}

// Session states 1 to 6 map one to one onto session types. State 0 and every state above 6, up to
// the largest uint32, fall back to Unknown.
TEST(Ams2SessionType, MapsSessionStates) {
  using recorder::SessionType;
  const std::pair<std::uint32_t, SessionType> cases[] = {
      {0, SessionType::Unknown},  {1, SessionType::Practice},   {2, SessionType::Test},
      {3, SessionType::Qualify},  {4, SessionType::Formation},  {5, SessionType::Race},
      {6, SessionType::TimeAttack}, {7, SessionType::Unknown}, {0xFFFFFFFF, SessionType::Unknown},
  };
  for (auto [state, type] : cases) EXPECT_EQ(ams2_session_type(state), type) << state;
}

// The conversion truncates toward zero (1234.9 gives 1234, -5.7 gives -5) and turns NaN into 0.
// Out-of-range values and infinities are clamped to the int32 limits instead of overflowing.
TEST(Ams2Convert, RpmSaturatesAndNanIsZero) {
  using shared_memory::saturate_to_i32;
  EXPECT_EQ(saturate_to_i32(1234.9f), 1234);
  EXPECT_EQ(saturate_to_i32(-5.7f), -5);
  EXPECT_EQ(saturate_to_i32(std::nanf("")), 0);
  EXPECT_EQ(saturate_to_i32(1e10f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_to_i32(-1e10f), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturate_to_i32(std::numeric_limits<float>::infinity()),
            std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_to_i32(2147483520.0f), 2147483520);  // the largest float below 2^31
}

using Ams2LapHeader = PageFixture;

// The header is built from the page. Surrounding spaces are trimmed from the track name, the sim
// id is fixed to "ams2", and a world record appears only once a fastest lap time is published.
TEST_F(Ams2LapHeader, FromTheCopy) {
  Ams2Sample s;
  s.track_location = " Spa-Francorchamps ";
  s.track_variation = "";
  s.car_class_name = "GT3";
  s.car_name = "";
  s.tyre_compounds = {"Soft", "Soft", "Medium", "Medium"};
  s.track_length = 7004;
  s.fuel_capacity = 120;
  writer.publish(s);
  auto h = ams2_lap_header(bytes());
  EXPECT_EQ(h.track_name, "Spa-Francorchamps");
  EXPECT_EQ(h.car_class, "GT3");
  EXPECT_EQ(h.tyre_compounds, (std::array<std::string, 4>{"Soft", "Soft", "Medium", "Medium"}));
  EXPECT_EQ(h.track_length, 7004.0f);
  EXPECT_EQ(h.fuel_capacity, 120.0f);
  // car_name is empty in this first sample, so no car is reported.
  EXPECT_EQ(h.car, std::nullopt);
  EXPECT_EQ(h.sim, "ams2");
  // No world fastest lap time has been set yet, so there is no record.
  EXPECT_EQ(h.world_record, std::nullopt);
  EXPECT_EQ(h.avg_ambient_temp, 0.0f);

  s.car_name = "Porsche";
  s.world_fastest_lap_time = 137.5f;
  s.world_fastest_sector_times = {40.0f, 50.0f, 47.5f};
  writer.publish(s);
  h = ams2_lap_header(bytes());
  EXPECT_EQ(h.car, "Porsche");
  EXPECT_EQ(h.world_record,
            (recorder::WorldRecord{137.5f, std::array<float, 3>{40.0f, 50.0f, 47.5f}}));

  // A single zero sector drops all three sector times while the lap time is kept.
  s.world_fastest_sector_times = {40.0f, 0.0f, 47.5f};
  writer.publish(s);
  EXPECT_EQ(ams2_lap_header(bytes()).world_record, (recorder::WorldRecord{137.5f, std::nullopt}));
}

using Ams2Frame = PageFixture;

// One sample gives every source field a distinct value, so a column read from the wrong field
// shows up as a mismatch.
TEST_F(Ams2Frame, EveryColumnFromItsField) {
  Ams2Sample s;
  s.track_length = 2000;
  s.lap_distance = 500;
  s.current_time = 12.5f;
  s.world_position = {1, 2, 3};
  s.orientation = {0.1f, 0.2f, 0.3f};
  s.speed = 55;
  s.world_velocity = {4, 5, 6};
  s.steering = -0.5f;
  s.throttle = 0.75f;
  s.brake = 0.25f;
  s.clutch = 0.125f;
  s.hand_brake = 1;
  s.gear = -1;
  s.rpm = 7321.9f;
  s.brake_bias = 0.56f;
  s.tyre_temp_left = {10, 11, 12, 13};
  s.tyre_temp_center = {20, 21, 22, 23};
  s.tyre_temp_right = {30, 31, 32, 33};
  s.tyre_grip = {0.9f, 0.8f, 0.7f, 0.6f};
  s.tyre_slip_speed = {1.1f, 1.2f, 1.3f, 1.4f};
  s.air_pressure = {180, 181, 182, 183};
  s.brake_temp_celsius = {400, 401, 402, 403};
  s.suspension_travel = {0.01f, 0.02f, 0.03f, 0.04f};
  s.suspension_velocity = {-1, -2, -3, -4};
  s.ride_height = {0.05f, 0.06f, 0.07f, 0.08f};
  s.ambient_temperature = 21;
  s.track_temperature = 35;
  s.rain_density = 0.3f;
  s.snow_density = 0.1f;
  s.wind_speed = 4;
  s.wind_direction_x = 0.6f;
  s.wind_direction_y = -0.8f;
  s.aero_damage = 0.2f;
  s.engine_damage = 0.4f;
  s.suspension_damage = {0.1f, 0.2f, 0.3f, 0.4f};
  s.boost_amount = 0.9f;
  // With this combined value both drs_available and drs_active hold. The edge case below shows
  // that 8 alone gives available but not active.
  s.drs_state = 8 | 16 | 1;
  s.fuel_level = 33;
  s.clutch_temp = 373.15f;
  s.clutch_wear = 0.05f;
  writer.publish(s);

  recorder::TelemetryFrame f{};
  // The 2.5 passed here is subtracted from current_time, so lap_time is 12.5 - 2.5 = 10. Distance
  // is lap_distance / track_length = 500 / 2000 = 0.25.
  fill_ams2_frame(f, bytes(), 2.5f);
  EXPECT_EQ(f.distance, 0.25);
  EXPECT_EQ(f.lap_time, 10.0f);
  // The X axis of both position and velocity is negated, while Y and Z pass through unchanged.
  EXPECT_EQ(f.pos_x, -1.0f);
  EXPECT_EQ(f.pos_y, 2.0f);
  EXPECT_EQ(f.pos_z, 3.0f);
  EXPECT_EQ(f.pitch, 0.1f);
  EXPECT_EQ(f.yaw, 0.2f);
  EXPECT_EQ(f.roll, 0.3f);
  EXPECT_EQ(f.speed, 55.0f);
  EXPECT_EQ(f.vel_x, -4.0f);
  EXPECT_EQ(f.vel_y, 5.0f);
  EXPECT_EQ(f.vel_z, 6.0f);
  EXPECT_EQ(f.steering, -0.5f);
  EXPECT_EQ(f.throttle, 0.75f);
  EXPECT_EQ(f.brake, 0.25f);
  EXPECT_EQ(f.clutch, 0.125f);
  EXPECT_EQ(f.hand_brake, 1.0f);
  EXPECT_EQ(f.gear, -1);
  EXPECT_EQ(f.rpm, 7321);
  EXPECT_EQ(f.brake_bias, 0.56f);
  EXPECT_EQ(f.tyre_temp_left_fl, 10.0f);
  EXPECT_EQ(f.tyre_temp_center_fr, 21.0f);
  EXPECT_EQ(f.tyre_temp_right_rl, 32.0f);
  EXPECT_EQ(f.tyre_temp_left_rr, 13.0f);
  EXPECT_EQ(f.tyre_temp_center_rr, 23.0f);
  EXPECT_EQ(f.tyre_temp_right_rr, 33.0f);
  EXPECT_EQ(f.tyre_grip_fl, 0.9f);
  EXPECT_EQ(f.tyre_grip_rr, 0.6f);
  EXPECT_EQ(f.tyre_slip_speed_fr, 1.2f);
  EXPECT_EQ(f.air_pressure_rl, 182.0f);
  EXPECT_EQ(f.brake_temp_rr, 403.0f);
  EXPECT_EQ(f.suspension_travel_fl, 0.01f);
  EXPECT_EQ(f.suspension_velocity_rr, -4.0f);
  EXPECT_EQ(f.ride_height_fr, 0.06f);
  EXPECT_EQ(f.ambient_temp, 21.0f);
  EXPECT_EQ(f.track_temp, 35.0f);
  EXPECT_EQ(f.rain_density, 0.3f);
  EXPECT_EQ(f.snow_density, 0.1f);
  EXPECT_EQ(f.wind_speed, 4.0f);
  EXPECT_EQ(f.wind_dir_x, 0.6f);
  EXPECT_EQ(f.wind_dir_y, -0.8f);
  EXPECT_EQ(f.aero_damage, 0.2f);
  EXPECT_EQ(f.engine_damage, 0.4f);
  EXPECT_EQ(f.suspension_damage_fl, 0.1f);
  EXPECT_EQ(f.suspension_damage_rr, 0.4f);
  EXPECT_EQ(f.boost_amount, 0.9f);
  EXPECT_TRUE(f.drs_available);
  EXPECT_TRUE(f.drs_active);
  EXPECT_EQ(f.fuel_level, 33.0f);
  // The page holds clutch temperature in kelvin: 373.15 - 273.15 = 100. The comparison uses a
  // tolerance because of float rounding.
  EXPECT_NEAR(f.clutch_temp, 100.0f, 1e-3);
  EXPECT_EQ(f.clutch_wear, 0.05f);

  // Edge values: no track length, lap time and clutch temperature never below 0, NaN rpm.
  s.track_length = 0;
  // current_time 1 minus 2.5 gives -1.5, which lap_time clamps to 0. A clutch temperature of 200 K
  // converts to about -73, which is also clamped to 0.
  s.current_time = 1;
  s.clutch_temp = 200;
  s.rpm = std::nanf("");
  s.drs_state = 8;
  writer.publish(s);
  fill_ams2_frame(f, bytes(), 2.5f);
  EXPECT_EQ(f.distance, 0.0);
  EXPECT_EQ(f.lap_time, 0.0f);
  EXPECT_EQ(f.clutch_temp, 0.0f);
  EXPECT_EQ(f.rpm, 0);
  EXPECT_TRUE(f.drs_available);
  EXPECT_FALSE(f.drs_active);
}

using Ams2SectorTime = PageFixture;

// Sector indices 0 to 2 are read from current_sector_times, while 3 and -1 are ignored. Zero and
// negative times are ignored too, so only 31.5 reaches the session.
TEST_F(Ams2SectorTime, ReportsOnlyPositiveTimesOfTheThreeSectors) {
  testing::LogCapture logs;
  testing::RecorderProbe probe;
  Ams2Sample s;
  s.current_sector_times = {31.5f, 0.0f, -1.0f};
  writer.publish(s);
  recorder::SessionHandle session;
  {
    // The session is started while the recorder's mutex is held, and the scope releases the lock
    // before the updates run.
    auto lock = std::unique_lock(probe.recorder->mutex());
    session = *probe.recorder->start_session(recorder::GameKind::Ams2, "", "", "", "",
                                             recorder::SessionType::Race);
  }
  for (int index : {0, 1, 2, 3, -1}) ams2_sector_time_update(session, index, bytes());
  EXPECT_EQ(session->sector_times(), (std::vector<float>{31.5f}));

  // Without a session, a log line is written only when there is a positive time to report, once
  // per such call.
  ams2_sector_time_update(nullptr, 1, bytes());  // no time: nothing to report
  EXPECT_FALSE(logs.contains("Sector time update without session"));
  ams2_sector_time_update(nullptr, 0, bytes());
  EXPECT_EQ(logs.count("Sector time update without session"), 1u);
}

}  // namespace
}  // namespace korvat::games::ams2
