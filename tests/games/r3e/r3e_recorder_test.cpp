/*
 * Tests the RaceRoom recorder layer against a real shared-memory page: each case writes an
 * R3eSample into the fake game's page, then either calls a page reader directly or feeds the page
 * to an R3eRecorder, whose events the probe drains as summary strings such as "frames N", "lap N
 * time valid [sectors]", "drop" and "end". Each frame is published and then processed before the
 * next, so the exact order of events can be asserted. The cases cover when the page counts as
 * driving, which values start a new session, how a lap's time and sectors are taken or estimated,
 * and how raw fields are converted and clamped.
 */
#include "games/r3e/r3e_recorder.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "fixtures/shm_r3e.h"
#include "fixtures/shm_recorder_events.h"
#include "support/log_capture.h"

namespace korvat::games::r3e {
namespace {

using testing::R3eGame;
using testing::R3eLapTrace;
using testing::R3eSample;
using testing::RecorderProbe;
using testing::ShmPrefix;
using Summary = std::vector<std::string>;

// Session-start summary for a default sample: track, layout, car, class and session type joined by
// '|'.
const std::string START = "start Zolder|Grand Prix|BMW M6 GT3|GTR 3|practice";

// The page in real shared memory and a recorder fed straight from it, frame by frame.
struct R3eRecorderHarness {
  testing::LogCapture logs;
  ShmPrefix prefix;
  R3eGame game;
  RecorderProbe probe;
  // Initialised after probe, whose recorder it uses, because members are built in declaration
  // order.
  R3eRecorder recorder{probe.recorder};

  // The offset goes to the probe; std::nullopt makes every session start fail.
  explicit R3eRecorderHarness(std::optional<int> utc_offset = 0) : probe(utc_offset) {}
  PageBytes bytes() { return game.page().bytes(); }
  // Publishes and processes in one step, so each call hands the recorder exactly one new frame;
  // the Status carries a failed session start.
  Status process(const R3eSample& sample) {
    game.publish(sample);
    return recorder.process_r3e_frame(bytes());
  }
  void drive(R3eLapTrace& trace, int steps) {
    for (int i = 0; i < steps; ++i) EXPECT_TRUE(process(trace.advance()).ok());
  }
  // Draining empties the probe, so each call sees only the events since the previous one.
  Summary summary() { return probe.drain().summary; }
};

TEST(R3eDriving, NeedsLayoutLapsSessionFreeCarAndNoStateAtOne) {
  struct Case {
    const char* what;
    std::function<void(R3eSample&)> change;
    bool driving;
  };
  // Each case changes one field of a default sample. Driving needs a positive layout length (0.5
  // passes), non-negative completed laps and session type, drive_blocked at 0 and neither state at
  // exactly 1; 2 and -1 in the states still count as driving.
  const Case cases[] = {
      {"on track", [](R3eSample&) {}, true},
      {"no layout length", [](R3eSample& s) { s.layout_length = 0; }, false},
      {"negative layout length", [](R3eSample& s) { s.layout_length = -1; }, false},
      {"tiny layout length", [](R3eSample& s) { s.layout_length = 0.5f; }, true},
      {"negative completed laps", [](R3eSample& s) { s.completed_laps = -1; }, false},
      {"many completed laps", [](R3eSample& s) { s.completed_laps = 40; }, true},
      {"negative session type", [](R3eSample& s) { s.session_type = -1; }, false},
      {"race", [](R3eSample& s) { s.session_type = 2; }, true},
      {"car blocked", [](R3eSample& s) { s.drive_blocked = 1; }, false},
      {"car blocked otherwise", [](R3eSample& s) { s.drive_blocked = -1; }, false},
      {"first state 1", [](R3eSample& s) { s.first_state = 1; }, false},
      {"second state 1", [](R3eSample& s) { s.second_state = 1; }, false},
      {"first state 2", [](R3eSample& s) { s.first_state = 2; }, true},
      {"second state -1", [](R3eSample& s) { s.second_state = -1; }, true},
  };
  ShmPrefix prefix;
  R3eGame game;
  // One page serves every case; each sample starts from defaults, so no change carries over from
  // the case before.
  for (const Case& c : cases) {
    R3eSample s;
    c.change(s);
    game.publish(s);
    EXPECT_EQ(r3e_driving(game.page().bytes()), c.driving) << c.what;
  }
}

TEST(R3eSessionType, TimeAttackModeFirstThenSessionType) {
  using recorder::SessionType;
  struct Case {
    std::int32_t mode;
    std::int32_t session_type;
    SessionType type;
  };
  // Mode 1 gives TimeAttack whatever the session type; otherwise 0, 1 and 2 give Practice, Qualify
  // and Race, 3 gives Practice too, and other values Unknown. Mode -1 with session type 2 still
  // gives Race, so only mode 1 overrides.
  const Case cases[] = {
      {1, 0, SessionType::TimeAttack}, {1, 2, SessionType::TimeAttack},
      {1, -1, SessionType::TimeAttack}, {0, 0, SessionType::Practice},
      {0, 1, SessionType::Qualify},    {0, 2, SessionType::Race},
      {0, 3, SessionType::Practice},   {0, 4, SessionType::Unknown},
      {2, -1, SessionType::Unknown},   {-1, 2, SessionType::Race},
  };
  for (const Case& c : cases)
    EXPECT_EQ(r3e_session_type(c.mode, c.session_type), c.type) << c.mode << "/" << c.session_type;
}

TEST(R3eRecorder, EachOfTheSixIdentityValuesStartsANewSession) {
  struct Case {
    const char* what;
    std::function<void(R3eSample&)> change;
    Summary after;
  };
  // Mode, track, layout, car model, session type, session value and a fall in completed laps each
  // end the session and start another; the class id and track name do not. A rise in completed
  // laps is a lap change, and the lap in progress was joined mid-way, so it is dropped.
  const Case cases[] = {
      {"mode", [](R3eSample& s) { s.mode = 1; },
       {"end", "start Zolder|Grand Prix|BMW M6 GT3|GTR 3|time_attack", "frames 1"}},
      {"track id", [](R3eSample& s) { s.track_id = 9; }, {"end", START, "frames 1"}},
      {"layout id", [](R3eSample& s) { s.layout_id = 9; }, {"end", START, "frames 1"}},
      {"car model id", [](R3eSample& s) { s.car_model_id = 4551; },
       {"end", "start Zolder|Grand Prix|Mercedes-Benz SLS AMG GT3|GTR 3|practice", "frames 1"}},
      {"session type", [](R3eSample& s) { s.session_type = 2; },
       {"end", "start Zolder|Grand Prix|BMW M6 GT3|GTR 3|race", "frames 1"}},
      {"session value", [](R3eSample& s) { s.session_value = 3; }, {"end", START, "frames 1"}},
      {"fewer completed laps", [](R3eSample& s) { s.completed_laps = 1; },
       {"end", START, "frames 1"}},
      // Not part of the identity: the session goes on.
      {"car class id", [](R3eSample& s) { s.car_class_id = 1704; }, {"frames 1"}},
      {"track name", [](R3eSample& s) { s.track_name = "Zolder 2"; }, {"frames 1"}},
      {"more completed laps", [](R3eSample& s) { s.completed_laps = 3; },
       {"drop", "frames 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    R3eRecorderHarness h;
    R3eSample s;
    s.completed_laps = 2;
    ASSERT_TRUE(h.process(s).ok());
    // The second identical frame shows the session is kept: both merge into "frames 2".
    ASSERT_TRUE(h.process(s).ok());
    EXPECT_EQ(h.summary(), (Summary{START, "frames 2"}));
    c.change(s);
    ASSERT_TRUE(h.process(s).ok());
    EXPECT_EQ(h.summary(), c.after);
  }
}

TEST(R3eRecorder, FirstLapIsDroppedEvenWhenJoinedOnTheLine) {
  // 0 joins exactly on the line, 12 joins twelve steps into lap 1; lap 1 must be dropped either
  // way.
  for (int start_step : {0, 12}) {
    SCOPED_TRACE(start_step);
    R3eRecorderHarness h;
    R3eLapTrace trace({}, {.lap_steps = {36, 30}, .start_step = start_step});
    ASSERT_TRUE(h.process(trace.sample()).ok());
    // Steps to finish lap 1 and then lap 2. With start_step 12 the first frame plus 54 steps makes
    // 55 frames, seen as 24 for lap 1, 30 for lap 2 and the line frame of lap 3.
    h.drive(trace, 36 - start_step + 30);
    EXPECT_EQ(h.summary(), (Summary{START, fmt::format("frames {}", 36 - start_step), "drop",
                                    "frames 30", "lap 2 15 valid [5,5,5]", "frames 1"}));
  }
}

TEST(R3eRecorder, NotDrivingEndsTheSessionAndAWaitingPageStartsNone) {
  R3eRecorderHarness h;
  R3eSample s;
  s.second_state = 1;
  // A page that is not driving at the first frame starts nothing, so there are no events.
  ASSERT_TRUE(h.process(s).ok());
  EXPECT_TRUE(h.summary().empty());
  s.second_state = 0;
  ASSERT_TRUE(h.process(s).ok());
  s.first_state = 1;
  // first_state at 1 ends the running session at once with "end".
  ASSERT_TRUE(h.process(s).ok());
  EXPECT_FALSE(h.recorder.session_running());
  EXPECT_EQ(h.summary(), (Summary{START, "frames 1", "end"}));
}

// Lap 1 (dropped) ends at 115 s; lap 2 runs to the frame at 129.5 s (14.5 s into it), and the
// count moves on the frame at 130 s, 0.25 s into lap 3: the simulation clock says 14.75 s.
TEST(R3eRecorder, LapTimeFromTheGameOrEstimatedUntilItIsPublished) {
  struct Case {
    const char* what;
    std::function<void(R3eSample&)> before_line;  // the last frame of lap 2
    std::function<void(R3eSample&)> at_line;      // the first frame of lap 3
    const char* lap;
  };
  const auto unchanged = [](R3eSample&) {};
  // Lap 1's time and splits (15 s; 5, 10, 15) stay on the page. When the time or a split differs
  // at the line, the game's values are used and sectors are split differences: 4.5, 9.5, 14.875
  // gives 4.5, 5, 5.375. Otherwise the time is estimated from the simulation clock with no
  // sectors: 130 - 0.25 - 115 = 14.75.
  const Case cases[] = {
      {"published with the count", unchanged,
       [](R3eSample& s) {
         s.last_lap_time = 14.875f;
         s.last_lap_sector_splits = {4.5f, 9.5f, 14.875f};
       },
       "lap 2 14.875 valid [4.5,5,5.375]"},
      {"not published yet", unchanged, unchanged, "lap 2 14.75 valid []"},
      {"one split published", unchanged,
       [](R3eSample& s) { s.last_lap_sector_splits = {5.0f, 10.5f, 15.0f}; },
       "lap 2 15 valid [5,5.5,4.5]"},
      {"cleared time", unchanged,
       [](R3eSample& s) {
         // -1 in both counts as not published, so the estimate is used.
         s.last_lap_time = -1;
         s.last_lap_sector_splits = {-1, -1, -1};
       },
       "lap 2 14.75 valid []"},
      {"empty sector not reported", unchanged,
       [](R3eSample& s) {
         // A zero-length second sector is reported as -1, and the third is measured from the last
         // real split: 15 - 5 = 10.
         s.last_lap_time = 15.0f;
         s.last_lap_sector_splits = {5.0f, 5.0f, 15.0f};
       },
       "lap 2 15 valid [5,-1,10]"},
      {"no lap time before the line: from the lap start",
       [](R3eSample& s) { s.current_lap_time = -1; }, unchanged, "lap 2 14.75 valid []"},
      {"game says invalid", unchanged,
       [](R3eSample& s) {
         s.last_lap_time = 14.875f;
         s.last_lap_sector_splits = {4.5f, 9.5f, 14.875f};
         // The game's verdict applies only together with its published time; with the time
         // unchanged it is ignored.
         s.last_lap_valid = 0;
       },
       "lap 2 14.875 invalid [4.5,5,5.375]"},
      {"game's verdict unused without its time", unchanged,
       [](R3eSample& s) { s.last_lap_valid = 0; }, "lap 2 14.75 valid []"},
      {"running lap invalidated", [](R3eSample& s) { s.running_lap_valid = 0; }, unchanged,
       "lap 2 14.75 invalid []"},
      {"running lap dropped", [](R3eSample& s) { s.drop_running_lap = 1; }, unchanged, "drop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    R3eRecorderHarness h;
    R3eSample s;
    s.simulation_time = 100;
    ASSERT_TRUE(h.process(s).ok());
    s.simulation_time = 115;
    // Lap 1 ends here and is dropped; its time and splits are what lap 2's must differ from to
    // count as published.
    s.completed_laps = 1;
    s.last_lap_time = 15;
    s.last_lap_sector_splits = {5, 10, 15};
    ASSERT_TRUE(h.process(s).ok());
    s.simulation_time = 129.5;
    // Last frame of lap 2, 14.5 s in; where current_lap_time is -1 the estimate still uses the
    // lap's start at 115 s.
    s.current_lap_time = 14.5f;
    c.before_line(s);
    ASSERT_TRUE(h.process(s).ok());
    // Back to defaults, so only the fields set here and by at_line differ at the line frame.
    s = R3eSample{};
    s.simulation_time = 130;
    s.current_lap_time = 0.25f;
    s.completed_laps = 2;
    s.last_lap_time = 15;
    s.last_lap_sector_splits = {5, 10, 15};
    c.at_line(s);
    ASSERT_TRUE(h.process(s).ok());
    // The 100 s frame, the drop, the 115 s and 129.5 s frames of lap 2, its lap event, then the
    // line frame that opens lap 3.
    EXPECT_EQ(h.summary(), (Summary{START, "frames 1", "drop", "frames 2", c.lap, "frames 1"}));
  }
}

TEST(R3eRecorder, LapThatEndsBeforeItsTimeIsPublishedGetsTheEstimateAndNoSectors) {
  R3eRecorderHarness h;
  // A 30-step lap takes 15 s, so each step is 0.5 s and a 36-step lap 18 s.
  R3eLapTrace trace({}, {.lap_steps = {30, 36}});
  ASSERT_TRUE(h.process(trace.sample()).ok());
  h.drive(trace, 30);
  trace.set_publish_lag(3);
  h.drive(trace, 36);  // lap 2 ends while the page still shows lap 1's time
  h.drive(trace, 3);   // and shows its own 18 s three frames later: nothing more happens
  trace.set_publish_lag(0);
  h.drive(trace, 27);
  h.drive(trace, 36);
  const auto drained = h.probe.drain();
  EXPECT_EQ(drained.summary, (Summary{START, "frames 30", "drop", "frames 36",
                                      "lap 2 18 valid []", "frames 30", "lap 3 15 valid [5,5,5]",
                                      "frames 36", "lap 4 18 valid [6,6,6]", "frames 1"}));
  // Laps 2, 3 and 4; lap 2 was closed with the estimate, so its later publication adds no sectors.
  ASSERT_EQ(drained.laps.size(), 3u);
  EXPECT_TRUE(drained.laps[0].sector_times.empty());
  // Exactly one line reports a 5 s first sector, from lap 3.
  EXPECT_EQ(h.logs.count("  Sector 0 time: 5"), 1u);
}

TEST(R3eRecorder, UnknownAndNegativeIdsGiveTheirDecimalText) {
  struct Case {
    std::int32_t car_model_id;
    std::int32_t car_class_id;
    const char* car;
    const char* car_class;
  };
  // Unknown, negative and zero ids fall back to decimal text; a known id gives its table name
  // unchanged, trailing space included.
  const Case cases[] = {
      {999'999, 1703, "999999", "GTR 3"},
      {-7, -1703, "-7", "-1703"},
      {0, 0, "0", "0"},
      {2417, 1921, "BMW M3 DTM ", "DTM 2013"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.car);
    R3eRecorderHarness h;
    R3eSample s;
    s.car_model_id = c.car_model_id;
    s.car_class_id = c.car_class_id;
    ASSERT_TRUE(h.process(s).ok());
    const auto drained = h.probe.drain();
    ASSERT_EQ(drained.sessions.size(), 1u);
    EXPECT_EQ(drained.sessions[0].car, c.car);
    EXPECT_EQ(drained.sessions[0].car_class, c.car_class);
    EXPECT_EQ(drained.sessions[0].game, recorder::GameKind::RaceRoom);
    // The lap header names the car and class the same way as the session.
    const recorder::LapHeader header = r3e_lap_header(h.bytes());
    EXPECT_EQ(header.car, c.car);
    EXPECT_EQ(header.car_class, c.car_class);
  }
}

TEST(R3eRecorder, FailedSessionStartIsReturnedAndRetriedOnTheNextFrame) {
  R3eRecorderHarness h(std::nullopt);  // every session start fails
  R3eSample s;
  // The first frame's failed start comes back as the error.
  const Status first = h.process(s);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().what(), "The system's UTC offset could not be determined");
  EXPECT_FALSE(h.recorder.session_running());
  // The next frame tries again and fails the same way; no lap is started and no events are sent.
  EXPECT_FALSE(h.process(s).ok());
  EXPECT_EQ(h.logs.count(" Start Lap 1"), 0u);
  EXPECT_TRUE(h.summary().empty());
}

TEST(R3eLapHeader, FromTheCopy) {
  ShmPrefix prefix;
  R3eGame game;
  R3eSample s;
  // Track and layout names are trimmed, tab included, and joined by one space.
  s.track_name = "  Spa-Francorchamps ";
  s.layout_name = "\tCombined";
  s.layout_length = 7004;
  s.fuel_capacity = -1;
  // The front type fills both front compounds and the rear type with its subtype both rear ones:
  // here Soft and Prime.
  s.front_tyre_type = 2;
  s.rear_tyre_type = 7;
  s.rear_tyre_subtype = 1;
  game.publish(s);
  recorder::LapHeader h = r3e_lap_header(game.page().bytes());
  EXPECT_EQ(h.track_name, "Spa-Francorchamps Combined");
  EXPECT_EQ(h.car_class, "GTR 3");
  EXPECT_EQ(h.car, "BMW M6 GT3");
  EXPECT_EQ(h.tyre_compounds, (std::array<std::string, 4>{"Soft", "Soft", "Prime", "Prime"}));
  EXPECT_EQ(h.track_length, 7004.0f);
  EXPECT_EQ(h.fuel_capacity, 0.0f);
  EXPECT_EQ(h.avg_ambient_temp, 0.0f);
  EXPECT_EQ(h.avg_wind_dir_y, 0.0f);
  EXPECT_EQ(h.sim, "r3e");
  EXPECT_EQ(h.world_record, std::nullopt);

  // An empty layout name leaves the track name alone, with no trailing space.
  s.layout_name = "";
  s.fuel_capacity = 110;
  s.rear_tyre_subtype = 2;
  game.publish(s);
  h = r3e_lap_header(game.page().bytes());
  EXPECT_EQ(h.track_name, "Spa-Francorchamps");
  EXPECT_EQ(h.fuel_capacity, 110.0f);
  EXPECT_EQ(h.tyre_compounds[3], "");
}

TEST(R3eFixedField, EndsAtTheFirstNulReplacesBadBytesAndTrims) {
  const auto field = [](std::string_view text) {
    std::array<char, 64> chars{};
    std::copy(text.begin(), text.end(), chars.begin());
    return fixed_field_to_string(chars);
  };
  // Trimming also removes the trailing UTF-8 non-breaking space, not just ASCII spaces.
  EXPECT_EQ(field(" Nürburgring\xC2\xA0"), "Nürburgring");
  EXPECT_EQ(field(std::string_view("Brands\0Hatch", 12)), "Brands");
  // The invalid byte becomes the UTF-8 replacement character; the space before it lies inside the
  // text and stays.
  EXPECT_EQ(field("Monza \xFF"), "Monza \xEF\xBF\xBD");
  // A field with no NUL at all is read to its full width.
  EXPECT_EQ(fixed_field_to_string(std::array<char, 4>{'A', 'B', 'C', 'D'}), "ABCD");
  EXPECT_EQ(field(""), "");
}

TEST(R3eFrame, EveryColumnFromItsField) {
  ShmPrefix prefix;
  R3eGame game;
  R3eSample s;
  s.lap_distance_fraction = 0.25f;
  s.current_lap_time = 12.5f;
  s.position = {1.5, -2.25, 1e300};
  s.orientation = {0.1f, -1.5f, 0.25f};
  s.car_speed = 40.0f;
  s.velocity = {30.5, -0.5, 2.0};
  s.steering = -0.5f;
  s.throttle = 0.75f;
  s.brake = -0.1f;
  s.clutch = 0.5f;
  s.gear = 5;
  s.engine_speed = 700.0f;  // 6684.51 rpm
  s.brake_bias = 0.375f;
  s.tyre_temperatures = {{{80, 85, 90}, {81, -5, 91}, {70, 75, 79}, {71, 76, 78}}};
  s.tyre_grip = {1.0f, 0.9f, -0.5f, 0.8f};
  s.tyre_speed = {41.0f, -43.0f, 38.0f, 40.0f};
  s.tyre_pressure = {180, 181, -1, 183};
  s.brake_temperatures = {400, 410, -20, 300};
  s.suspension_travel = {0.01, 0.02, 0.03, 0.04};
  s.suspension_velocity = {-0.5, 0.5, 0.25, -0.25};
  s.ride_height = {0.05, 0.0625, 0.07, 0.08};
  s.aerodynamics_state = 0.75f;
  s.engine_state = 1.5f;
  s.suspension_state = 0.5f;
  s.turbo_pressure = 1.25f;
  s.drs_available = 1;
  s.drs_engaged = 2;
  s.fuel_left = 30;
  s.fuel_capacity = 120;
  game.publish(s);

  recorder::TelemetryFrame f{};
  fill_r3e_frame(f, game.page().bytes());
  EXPECT_EQ(f.distance, 0.25);
  EXPECT_EQ(f.lap_time, 12.5f);
  EXPECT_EQ(f.pos_x, 1.5f);
  EXPECT_EQ(f.pos_y, -2.25f);
  EXPECT_TRUE(std::isinf(f.pos_z));
  EXPECT_EQ(f.pitch, 0.1f);
  EXPECT_EQ(f.yaw, -1.5f);
  EXPECT_EQ(f.roll, 0.25f);
  EXPECT_EQ(f.speed, 40.0f);
  EXPECT_EQ(f.vel_x, 30.5f);
  EXPECT_EQ(f.vel_y, -0.5f);
  EXPECT_EQ(f.vel_z, 2.0f);
  EXPECT_EQ(f.steering, -0.5f);
  EXPECT_EQ(f.throttle, 0.75f);
  // A brake below 0 is clamped to 0.
  EXPECT_EQ(f.brake, 0.0f);
  EXPECT_EQ(f.clutch, 0.5f);
  EXPECT_EQ(f.hand_brake, 0.0f);
  EXPECT_EQ(f.gear, 5);
  // Engine speed in rad/s times 60 / 2π, rounded: 700 gives 6684.51, so 6685.
  EXPECT_EQ(f.rpm, 6685);
  // The bias is stored as 1 minus the game's value: 1 - 0.375 = 0.625.
  EXPECT_EQ(f.brake_bias, 0.625f);
  EXPECT_EQ(f.tyre_temp_left_fl, 80.0f);
  EXPECT_EQ(f.tyre_temp_center_fl, 85.0f);
  EXPECT_EQ(f.tyre_temp_right_fl, 90.0f);
  EXPECT_EQ(f.tyre_temp_center_fr, 0.0f);
  EXPECT_EQ(f.tyre_temp_right_fr, 91.0f);
  EXPECT_EQ(f.tyre_temp_left_rl, 70.0f);
  EXPECT_EQ(f.tyre_temp_right_rr, 78.0f);
  EXPECT_EQ(f.tyre_grip_fl, 1.0f);
  EXPECT_EQ(f.tyre_grip_rl, 0.0f);
  EXPECT_EQ(f.tyre_grip_rr, 0.8f);
  // Slip is the gap between the wheel's speed magnitude and the car's 40: 41 gives 1, -43 gives 43
  // - 40 = 3, 38 gives 2.
  EXPECT_EQ(f.tyre_slip_speed_fl, 1.0f);
  EXPECT_EQ(f.tyre_slip_speed_fr, 3.0f);
  EXPECT_EQ(f.tyre_slip_speed_rl, 2.0f);
  EXPECT_EQ(f.tyre_slip_speed_rr, 0.0f);
  EXPECT_EQ(f.air_pressure_fl, 180.0f);
  EXPECT_EQ(f.air_pressure_rl, 0.0f);
  EXPECT_EQ(f.brake_temp_fr, 410.0f);
  EXPECT_EQ(f.brake_temp_rl, 0.0f);
  EXPECT_EQ(f.brake_temp_rr, 300.0f);
  EXPECT_EQ(f.suspension_travel_fl, 0.01f);
  EXPECT_EQ(f.suspension_travel_rr, 0.04f);
  EXPECT_EQ(f.suspension_velocity_fr, 0.5f);
  EXPECT_EQ(f.suspension_velocity_rr, -0.25f);
  // Ride height goes from metres to centimetres: 0.0625 gives 6.25.
  EXPECT_EQ(f.ride_height_fl, 5.0f);
  EXPECT_EQ(f.ride_height_fr, 6.25f);
  EXPECT_EQ(f.ride_height_rr, 8.0f);
  // Damage is 1 minus the state: 0.75 gives 0.25, 0.5 gives 0.5.
  EXPECT_EQ(f.aero_damage, 0.25f);
  EXPECT_EQ(f.engine_damage, 0.0f);  // a state above 1 is no damage
  EXPECT_EQ(f.suspension_damage_fl, 0.5f);
  EXPECT_EQ(f.suspension_damage_rr, 0.5f);
  EXPECT_EQ(f.boost_amount, 1.25f);
  EXPECT_TRUE(f.drs_available);
  EXPECT_FALSE(f.drs_active);  // only 1 means engaged
  // Fuel as a fraction of capacity: 30 / 120 = 0.25.
  EXPECT_EQ(f.fuel_level, 0.25f);
  EXPECT_EQ(f.ambient_temp, 0.0f);
  EXPECT_EQ(f.rain_density, 0.0f);
  EXPECT_EQ(f.clutch_temp, 0.0f);
}

TEST(R3eFrame, LimitsOfConvertedValues) {
  struct Case {
    const char* what;
    std::function<void(R3eSample&)> change;
    std::function<void(const recorder::TelemetryFrame&)> check;
  };
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"no gear", [](R3eSample& s) { s.gear = -2; },
       [](const recorder::TelemetryFrame& f) { EXPECT_EQ(f.gear, 0); }},
      {"reverse", [](R3eSample& s) { s.gear = -1; },
       [](const recorder::TelemetryFrame& f) { EXPECT_EQ(f.gear, -1); }},
      {"engine backwards", [](R3eSample& s) { s.engine_speed = -50; },
       [](const recorder::TelemetryFrame& f) { EXPECT_EQ(f.rpm, 0); }},
      {"engine NaN", [nan](R3eSample& s) { s.engine_speed = nan; },
       [](const recorder::TelemetryFrame& f) { EXPECT_EQ(f.rpm, 0); }},
      {"engine beyond 32 bits", [](R3eSample& s) { s.engine_speed = 1e30f; },
       [](const recorder::TelemetryFrame& f) {
         // The rpm saturates at the int32 maximum; 100 rad/s is 954.93 and rounds to 955, 10 rad/s
         // is 95.49 and rounds to 95, and a negative or NaN speed gives 0.
         EXPECT_EQ(f.rpm, std::numeric_limits<std::int32_t>::max());
       }},
      {"engine rounds up", [](R3eSample& s) { s.engine_speed = 100; },
       [](const recorder::TelemetryFrame& f) { EXPECT_EQ(f.rpm, 955); }},
      {"engine rounds down", [](R3eSample& s) { s.engine_speed = 10; },
       [](const recorder::TelemetryFrame& f) { EXPECT_EQ(f.rpm, 95); }},
      {"negative brake bias", [](R3eSample& s) { s.brake_bias = -1; },
       [](const recorder::TelemetryFrame& f) { EXPECT_EQ(f.brake_bias, 0.0f); }},
      {"damage states", [](R3eSample& s) {
         // A negative state gives no damage, 0; a state of exactly 0 gives full damage, 1.
         s.aerodynamics_state = -1;
         s.engine_state = 0.0f;
         s.suspension_state = -0.5f;
       },
       [](const recorder::TelemetryFrame& f) {
         EXPECT_EQ(f.aero_damage, 0.0f);
         EXPECT_EQ(f.engine_damage, 1.0f);
         EXPECT_EQ(f.suspension_damage_rl, 0.0f);
       }},
      {"no fuel capacity", [](R3eSample& s) { s.fuel_capacity = 0; },
       [](const recorder::TelemetryFrame& f) { EXPECT_EQ(f.fuel_level, 0.0f); }},
      {"negative fuel", [](R3eSample& s) { s.fuel_left = -3; },
       [](const recorder::TelemetryFrame& f) { EXPECT_EQ(f.fuel_level, 0.0f); }},
      {"before the line", [](R3eSample& s) {
         // Both -1 values, as before the line, become 0 in their columns.
         s.lap_distance_fraction = -1;
         s.current_lap_time = -1;
       },
       [](const recorder::TelemetryFrame& f) {
         EXPECT_EQ(f.distance, 0.0);
         EXPECT_EQ(f.lap_time, 0.0f);
       }},
  };
  ShmPrefix prefix;
  R3eGame game;
  // Each case starts from a default sample and a zeroed frame, so only its own change is checked;
  // a negative bias, zero capacity or negative fuel all give 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    R3eSample s;
    c.change(s);
    game.publish(s);
    recorder::TelemetryFrame f{};
    fill_r3e_frame(f, game.page().bytes());
    c.check(f);
  }
}

}  // namespace
}  // namespace korvat::games::r3e
