/*
 * Checks AceRecorder by writing AceSample values into fake game pages and running
 * process_ace_frame on their bytes, one poll at a time. RecorderProbe collects the events that
 * result as a summary of start, frames, lap and drop lines, along with headers. The Processor
 * fixture opens a session with thirty identical polls and then drives a KunosLapTrace forward.
 * Other tests call the free helpers directly: the session type mapping, the fixed-size name field,
 * the track and layout split, and fill_ace_frame's column mapping.
 */
#include "games/kunos/ace_recorder.h"

#include <functional>

#include <gtest/gtest.h>

#include "fixtures/shm_kunos.h"
#include "fixtures/shm_recorder_events.h"

namespace korvat::games::ace {
namespace {

using testing::AceGamePages;
using testing::AceSample;
using testing::KunosLapTrace;
using testing::RecorderProbe;
using testing::ShmPrefix;
using Summary = std::vector<std::string>;

// Members are built in declaration order, so probe exists before the constructor hands
// probe.recorder to recorder.
struct Processor {
  Processor() : recorder(probe.recorder) {}
  // Views over the writer's physics, graphics and static pages, in the order AcePages takes them.
  AcePages pages() {
    auto& w = game.writer();
    return {w.physics().bytes(), w.graphics().bytes(), w.static_page().bytes()};
  }
  // Publishes the current sample, then processes it and expects an ok status.
  void poll() {
    game.publish(sample);
    EXPECT_TRUE(process_ace_frame(recorder, pages()).ok());
  }
  // Thirty polls of one unchanged lap sample. The tests below expect the session start line after
  // them.
  void open() {
    sample.lap = trace.lap();
    for (int i = 0; i < 30; ++i) poll();
  }
  // Steps are counted from 1, so at = 0 never applies a change. Otherwise change is applied at
  // step at and undo at step at + 1, which limits the change to exactly one poll.
  void drive(int steps, int at = 0, const std::function<void(AceSample&)>& change = {},
             const std::function<void(AceSample&)>& undo = {}) {
    for (int i = 1; i <= steps; ++i) {
      sample.lap = trace.advance();
      if (i == at && change) change(sample);
      if (i == at + 1 && undo) undo(sample);
      poll();
    }
  }
  // Keeps the start, lap and drop lines and leaves out every "frames" line. rfind with position 0
  // tests for the prefix.
  Summary laps() {
    Summary out;
    for (auto& s : probe.drain().summary)
      if (s.rfind("frames", 0) != 0) out.push_back(s);
    return out;
  }

  ShmPrefix prefix;
  AceGamePages game;
  RecorderProbe probe;
  AceRecorder recorder;
  AceSample sample;
  KunosLapTrace trace;
};

TEST(AceRecorder, EveryInvalidationSourceMakesTheLapInvalid) {
  using Change = std::function<void(AceSample&)>;
  const std::tuple<const char*, Change, Change, bool> cases[] = {
      {"clean", {}, {}, true},
      {"flag 6", [](AceSample& s) { s.flag = 6; }, [](AceSample& s) { s.flag = 0; }, false},
      {"flag 9", [](AceSample& s) { s.flag = 9; }, [](AceSample& s) { s.flag = 0; }, false},
      {"flag 5", [](AceSample& s) { s.flag = 5; }, [](AceSample& s) { s.flag = 0; }, true},
      {"lap-valid flag 0", [](AceSample& s) { s.lap_valid = 0; },
       [](AceSample& s) { s.lap_valid = 1; }, false},
      {"invalidation flag", [](AceSample& s) { s.invalidation_flag = 1; },
       [](AceSample& s) { s.invalidation_flag = 0; }, false},
      {"three tyres off", [](AceSample& s) { s.tyres_out = 3; },
       [](AceSample& s) { s.tyres_out = 0; }, false},
      {"two tyres off", [](AceSample& s) { s.tyres_out = 2; },
       [](AceSample& s) { s.tyres_out = 0; }, true},
      {"a penalty", [](AceSample& s) { s.penalty = 1; }, [](AceSample& s) { s.penalty = 0; }, false},
  };
  for (const auto& [name, change, undo, valid] : cases) {
    SCOPED_TRACE(name);
    Processor p;
    p.open();
    // The first lap is always clean. The second carries the one-poll change at step 30, halfway
    // round.
    p.drive(60);
    p.drive(60, 30, change, undo);
    const Summary laps = p.laps();
    // The start line plus the two completed laps.
    ASSERT_EQ(laps.size(), 3u);
    EXPECT_EQ(laps[1], "lap 1 15 valid []");
    EXPECT_EQ(laps[2], valid ? "lap 2 15 valid []" : "lap 2 15 invalid []");
  }
}

TEST(AceRecorder, LapNumbersStartAtOneAndLateJoinIsDropped) {
  // Each case is the completed lap count and the join time in ms. A trace step is 250 ms, so 1000
  // ms starts at step 4 and is still recorded, while 1250 ms starts at step 5 and the lap is
  // dropped.
  const std::tuple<std::int32_t, std::int32_t, Summary> cases[] = {
      {-3, 0, {"lap 1 15 valid []"}},
      {0, 1000, {"lap 1 15 valid []"}},
      {4, 0, {"lap 5 15 valid []"}},
      {0, 1250, {"drop"}},  // joined 1.25 s into the lap
  };
  for (const auto& [completed, time, expected] : cases) {
    SCOPED_TRACE(completed);
    Processor p;
    p.trace = KunosLapTrace(testing::KunosTraceOptions{.start_step = time / 250});
    p.trace.lap().completed_laps = completed;
    p.open();
    // A positive count gives count + 1 (4 gives lap 5). Zero or a negative count gives lap 1.
    EXPECT_EQ(p.recorder.current_lap(), completed > 0 ? static_cast<std::uint32_t>(completed) + 1 : 1u);
    if (completed < 0) p.trace.lap().completed_laps = 0;
    // Drives the steps left before the line, for example 60 - 5 = 55 for the 1250 ms case.
    p.drive(60 - time / 250);
    const Summary laps = p.laps();
    ASSERT_EQ(laps.size(), 2u);
    EXPECT_EQ(laps[1], expected[0]);
  }
}

TEST(AceRecorder, MissingRearCompoundsRepeatTheFrontOnes) {
  Processor p;
  // Names are trimmed of spaces, and empty rear names take the front ones, so the result is Hard,
  // Wet, Hard, Wet.
  p.sample.tyre_compounds = {"Hard", " Wet ", "", ""};
  p.sample.air_temp = 0;
  p.open();
  p.drive(60);
  auto drained = p.probe.drain();
  ASSERT_EQ(drained.headers.size(), 1u);
  EXPECT_EQ(drained.headers[0].tyre_compounds,
            (std::array<std::string, 4>{"Hard", "Wet", "Hard", "Wet"}));
  EXPECT_EQ(drained.headers[0].avg_ambient_temp, 17.0f);  // the static page's
  EXPECT_EQ(drained.headers[0].avg_track_temp, 29.0f);
}

TEST(AceRecorder, TimerRestartedBeforeTheLineKeepsTheCrossingFromHolding) {
  Processor p;
  p.open();
  // Step 57 of 60 puts the car at 0.95 of the lap.
  p.drive(57);
  // The game restarts the lap timer at 0.95, before the line: the base moves there.
  p.sample.lap = p.trace.advance();
  p.sample.lap.current_time_ms = 0;
  p.poll();
  // Held for 30 frames as a restart, then confirmed: the lap is dropped.
  for (int i = 0; i < 30; ++i) {
    p.sample.lap.position += 0.0001f;
    p.sample.lap.current_time_ms += 16;
    p.poll();
  }
  EXPECT_EQ(p.laps(), (Summary{"start Imola|GP|lotus_emira|Assetto Corsa Evo|race", "drop"}));
  // Across the line no frame is held: each is sent in its poll.
  p.sample.lap.position = 0.001f;
  p.sample.lap.current_time_ms += 16;
  p.poll();
  EXPECT_EQ(p.probe.drain().summary, (Summary{"frames 1"}));
  EXPECT_FALSE(p.recorder.detector().holding());
}

TEST(AceRecorder, SessionTypesAndTrackLayout) {
  using recorder::SessionType;
  // 0 maps to TimeAttack and 1 to Race; every other value, -1 included, maps to Practice.
  EXPECT_EQ(ace_session_type(0), SessionType::TimeAttack);
  EXPECT_EQ(ace_session_type(1), SessionType::Race);
  EXPECT_EQ(ace_session_type(2), SessionType::Practice);
  EXPECT_EQ(ace_session_type(-1), SessionType::Practice);
  // Reading stops at the first NUL and the result is trimmed, so " ab \0c" gives "ab".
  EXPECT_EQ(c_field33_to_string({' ', 'a', 'b', ' ', '\0', 'c'}), "ab");
  std::array<char, 33> full{};
  // With no NUL anywhere, all 33 characters are kept.
  full.fill('x');
  EXPECT_EQ(c_field33_to_string(full), std::string(33, 'x'));

  ShmPrefix prefix;
  AceGamePages game;
  AceSample s;
  // The track name is cut at " - " and the layout comes from the trimmed configuration, giving
  // Monza and Junior.
  s.track = "Monza - Default";
  s.track_configuration = " Junior ";
  game.write(s);
  const auto names = split_track_layout(game.writer().static_page().bytes());
  EXPECT_EQ(names.track, "Monza");
  EXPECT_EQ(names.layout, "Junior");
}

TEST(AceRecorder, FrameColumns) {
  ShmPrefix prefix;
  AceGamePages game;
  AceSample s;
  s.lap.current_time_ms = 30500;
  s.drs_available_flag = 1;
  s.drs_position = 0.75f;
  s.road_temp = 0;
  game.write(s);
  auto& w = game.writer();
  const AcePages pages{w.physics().bytes(), w.graphics().bytes(), w.static_page().bytes()};
  recorder::TelemetryFrame f;
  // The third argument becomes the frame's distance as given. The lap time is converted from ms to
  // s, 30500 to 30.5.
  fill_ace_frame(f, pages, 0.25, 0.0);
  EXPECT_EQ(f.distance, 0.25);
  EXPECT_EQ(f.lap_time, 30.5f);
  EXPECT_EQ(f.pos_x, -3.0f);  // entry 2 carries the player's id
  EXPECT_EQ(f.speed, 40.0f);
  EXPECT_EQ(f.clutch, 0.0f);
  EXPECT_EQ(f.brake_bias, 0.58f);
  EXPECT_EQ(f.rpm, 7000);
  EXPECT_EQ(f.tyre_temp_left_fl, 80.0f);
  EXPECT_EQ(f.tyre_temp_right_fl, 90.0f);
  EXPECT_EQ(f.tyre_temp_left_fr, 91.0f);
  EXPECT_EQ(f.tyre_temp_right_fr, 81.0f);
  EXPECT_EQ(f.tyre_temp_center_rl, 87.0f);
  EXPECT_EQ(f.tyre_temp_left_rr, 93.0f);
  EXPECT_EQ(f.tyre_temp_right_rr, 83.0f);
  // A pressure of 25 on the page is scaled by 6.894757, the psi-to-kPa factor.
  EXPECT_EQ(f.air_pressure_rl, 25.0f * 6.894757f);
  EXPECT_EQ(f.brake_temp_fr, 310.0f);
  EXPECT_EQ(f.suspension_damage_rr, 0.2f);
  EXPECT_EQ(f.ride_height_fr, 0.06f);
  EXPECT_EQ(f.ride_height_rr, 0.08f);
  EXPECT_EQ(f.ambient_temp, 21.0f);
  EXPECT_EQ(f.track_temp, 24.0f);
  EXPECT_EQ(f.aero_damage, 0.5f);
  EXPECT_EQ(f.engine_damage, 0.25f);
  EXPECT_TRUE(f.drs_available);
  EXPECT_TRUE(f.drs_active);
  EXPECT_EQ(f.fuel_level, 0.5f);

  // A player id that is all zero, or that no entry carries, gives entry 0.
  for (auto id : {std::array<std::uint64_t, 2>{0, 0}, std::array<std::uint64_t, 2>{5, 5}}) {
    // Rewrites only the player id in the graphics page, then reuses the same pages and frame.
    w.graphics().write(games::shared_memory::kunos_pages::ace_graphics::playerCarId, id);
    fill_ace_frame(f, pages, 0.25, 0.0);
    EXPECT_EQ(f.pos_x, -1.0f);
  }
}

}  // namespace
}  // namespace korvat::games::ace
