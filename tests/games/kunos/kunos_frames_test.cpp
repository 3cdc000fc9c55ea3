/*
 * Checks the helpers that turn Kunos shared-memory pages into recorder data: splitting a track
 * name into track and layout, mapping session numbers, looking up Competizione track lengths,
 * wrapping lap position around a base, and filling a TelemetryFrame from AssettoCorsa or
 * Competizione pages. Each frame test writes a KunosSample into fixture pages under a ShmPrefix,
 * calls fill_ac_frame or fill_acc_frame on them, and compares the fields with the values the
 * fixture publishes.
 */
#include "games/kunos/kunos_frames.h"

#include <gtest/gtest.h>

#include "fixtures/shm_kunos.h"

namespace korvat::games::kunos_collector {
namespace {

using testing::KunosGamePages;
using testing::KunosLayout;
using testing::KunosSample;
using testing::ShmPrefix;

// Surrounding whitespace is trimmed, including no-break and ideographic spaces. A " - " in the
// name splits it even when " / " comes earlier, and " / " splits only without a " - ". A bare
// hyphen does not split. A layout split from the name wins over the configuration unless that
// layout is "Default", in which case the configuration is used. A configuration of "default" in
// any case, padded or not, gives an empty layout.
TEST(KunosFrames, TrackAndLayoutRules) {
  const std::tuple<std::string, std::string, TrackLayout> cases[] = {
      {"ks_nordschleife", "endurance", {"ks_nordschleife", "endurance"}},
      {"  Spa - GP  ", "ignored", {"Spa", "GP"}},
      {"Monza / Junior", "", {"Monza", "Junior"}},
      {"A - B / C", "", {"A", "B / C"}},  // the first " - " wins over " / "
      {"A / B - C", "", {"A / B", "C"}},
      {"Imola - Default", "layout", {"Imola", "layout"}},
      {"Imola", " DEFAULT ", {"Imola", ""}},
      {"Imola", "", {"Imola", ""}},
      {"Imola-GP", "", {"Imola-GP", ""}},
      {"\u00a0Brands Hatch\u3000", "Indy", {"Brands Hatch", "Indy"}},
  };
  for (const auto& [track, configuration, expected] : cases)
    EXPECT_EQ(split_track_and_layout(track, configuration), expected) << track;
}

TEST(KunosFrames, SessionTypesAndTrackLengths) {
  using recorder::SessionType;
  // Only 0, 1, 2 and 4 have their own session types; 3, 5, -1 and any other value fall back to
  // practice.
  const std::pair<std::int32_t, SessionType> types[] = {
      {0, SessionType::Practice}, {1, SessionType::Qualify},    {2, SessionType::Race},
      {3, SessionType::Practice}, {4, SessionType::TimeAttack}, {5, SessionType::Practice},
      {-1, SessionType::Practice}};
  for (auto [value, type] : types) EXPECT_EQ(ac_session_type(value), type) << value;
  // Lookup ignores case ("Spa", "NURBURGRING"). A name with no table entry, such as "spa_2" or the
  // empty string, gives nullopt.
  EXPECT_EQ(acc_track_length("Spa"), 7004.0f);
  EXPECT_EQ(acc_track_length("NURBURGRING"), 5137.0f);
  EXPECT_EQ(acc_track_length("nurburgring_24h"), 25378.0f);
  EXPECT_EQ(acc_track_length("spa_2"), std::nullopt);
  EXPECT_EQ(acc_track_length(""), std::nullopt);
}

// The result is p minus base, wrapped into one lap: 0.05 from base 0.9 gives 0.05 - 0.9 + 1 =
// 0.15. Equal values give 0.
TEST(KunosFrames, DistanceFromBaseWrapsIntoOneLap) {
  const std::tuple<double, double, double> cases[] = {
      {0.25, 0.0, 0.25}, {0.95, 0.9, 0.05}, {0.05, 0.9, 0.15}, {0.9, 0.9, 0.0}};
  for (auto [p, base, expected] : cases)
    EXPECT_NEAR(distance_from_base(p, base), expected, 1e-12) << p << " " << base;
}

// The expected values show the conversions. lap_time is milliseconds over 1000 (61250 gives
// 61.25). speed is km/h over 3.6. Air pressure is psi times 6.894757. This layout leaves clutch
// and brake_bias at 0. A drs value of 0.75 sets both drs_available and drs_active.
TEST(KunosFrames, AssettoCorsaFrameColumns) {
  ShmPrefix prefix;
  KunosGamePages game(KunosLayout::AssettoCorsa);
  KunosSample s;
  s.lap.current_time_ms = 61250;
  s.drs = 0.75f;
  s.air_temp = 0;  // the static page's value stands in
  game.publish(s);
  recorder::TelemetryFrame f;
  fill_ac_frame(f, game.pages(), 0.25, false);
  EXPECT_EQ(f.lap_time, 61.25f);
  EXPECT_EQ(f.distance, 0.25);
  EXPECT_EQ(f.pos_x, 10.0f);
  EXPECT_EQ(f.pos_z, -5.0f);
  EXPECT_EQ(f.yaw, 1.5f);
  EXPECT_EQ(f.pitch, 0.01f);
  EXPECT_EQ(f.speed, 180.0f / 3.6f);
  EXPECT_EQ(f.vel_y, 0.5f);
  EXPECT_EQ(f.steering, 0.125f);
  EXPECT_EQ(f.throttle, 0.5f);
  EXPECT_EQ(f.brake, 0.25f);
  EXPECT_EQ(f.clutch, 0.0f);
  EXPECT_EQ(f.brake_bias, 0.0f);
  EXPECT_EQ(f.gear, 3);
  EXPECT_EQ(f.rpm, 6000);
  EXPECT_EQ(f.tyre_temp_center_rr, 83.0f);
  EXPECT_EQ(f.tyre_temp_left_fl, 0.0f);
  EXPECT_EQ(f.tyre_grip_rl, 0.3f);
  EXPECT_EQ(f.air_pressure_fr, 27.5f * 6.894757f);
  EXPECT_EQ(f.suspension_travel_rr, 0.04f);
  EXPECT_EQ(f.ride_height_fr, 0.05f);
  EXPECT_EQ(f.ride_height_rl, 0.07f);
  EXPECT_EQ(f.ambient_temp, 18.0f);
  EXPECT_EQ(f.track_temp, 31.0f);
  EXPECT_EQ(f.aero_damage, 1.0f);
  EXPECT_EQ(f.engine_damage, 2.0f);
  EXPECT_EQ(f.boost_amount, 1.25f);
  EXPECT_TRUE(f.drs_available);
  EXPECT_TRUE(f.drs_active);
  EXPECT_EQ(f.fuel_level, 0.25f);
  EXPECT_EQ(f.brake_temp_fl, 0.0f);

  // A held frame from before the line lies at the start of the new lap.
  recorder::TelemetryFrame held;
  // With held set, a position of 0.99 puts the frame at distance 0, while 0.01 keeps its own
  // position.
  fill_ac_frame(held, game.pages(), 0.99, true);
  EXPECT_EQ(held.distance, 0.0);
  fill_ac_frame(held, game.pages(), 0.01, true);
  EXPECT_EQ(held.distance, 0.01);
}

// Each case builds fresh pages. expected_x of 10 is the x the fixture writes for the player's
// entry. The -1 cases show that an entry beyond active_cars, or a player id that no entry carries,
// does not give the player's position. With zero active cars, entry 0 is still used.
TEST(KunosFrames, CompetizionePositionAndBrakeBias) {
  struct Case {
    const char* name;
    std::int32_t active_cars;
    std::int32_t player;
    std::size_t entry;
    float expected_x;
  };
  const Case positions[] = {
      {"the player's entry", 3, 7, 1, 10.0f},
      {"past the active cars", 1, 7, 1, -1.0f},
      {"no active cars", 0, 7, 0, 10.0f},
      {"no entry matches", 60, 999, 1, -1.0f},
  };
  for (const auto& c : positions) {
    SCOPED_TRACE(c.name);
    ShmPrefix prefix;
    KunosGamePages game(KunosLayout::Competizione);
    KunosSample s;
    s.active_cars = c.active_cars;
    s.player_entry = c.entry;
    s.player_car_id = 7;
    game.write(s);
    // A player id that no entry carries.
    if (c.player != 7) game.writer().graphics().write(
        games::shared_memory::kunos_pages::acc_graphics::playerCarID, c.player);
    recorder::TelemetryFrame f;
    fill_acc_frame(f, game.pages(), 0.5, 0.0);
    EXPECT_EQ(f.pos_x, c.expected_x);
  }

  // A bias above 1 is read as a percentage and capped (56 gives 0.56, 150 gives 1.0). Values
  // already in 0..1 pass through, and negatives become 0. Every case reads the fixture's clutch of
  // 0.75.
  const std::pair<float, float> biases[] = {
      {56.0f, 0.56f}, {150.0f, 1.0f}, {0.6f, 0.6f}, {1.0f, 1.0f}, {-3.0f, 0.0f}};
  for (auto [bias, expected] : biases) {
    ShmPrefix prefix;
    KunosGamePages game(KunosLayout::Competizione);
    KunosSample s;
    s.brake_bias = bias;
    game.write(s);
    recorder::TelemetryFrame f;
    fill_acc_frame(f, game.pages(), 0.5, 0.0);
    EXPECT_EQ(f.brake_bias, expected) << bias;
    EXPECT_EQ(f.clutch, 0.75f);
  }
}

}  // namespace
}  // namespace korvat::games::kunos_collector
