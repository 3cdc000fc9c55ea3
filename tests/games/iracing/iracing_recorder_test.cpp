/*
 * Tests IracingRecorder's lap logic by feeding it encoded telemetry records and reading back what
 * it hands on. LapRig lays out records with IbtBuilder, binds each variable into IbtVars and
 * builds the recorder over a RecorderRig. feed encodes an IbtSample with that layout and passes it
 * to on_record. finish saves the last lap and drains the rig into a transcript of start, frames,
 * lap, drop and end lines. The tests compare that transcript or inspect the laps, frames and
 * headers the rig collected.
 */
#include "games/iracing/iracing_recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "fixtures/ibt_builder.h"
#include "fixtures/ibt_harness.h"
#include "support/log_capture.h"

namespace korvat::games::iracing {
namespace {

using testing::IbtSample;
using Transcript = std::vector<std::string>;

// Names a track but has no sector lines, drivers or sessions, so start lines read Unknown Car,
// Unknown Class and practice.
constexpr const char* NO_SECTORS = "WeekendInfo:\n TrackDisplayName: Oval\n";

// Feeds records straight into the lap logic, laid out as the builder lays out a file.
struct LapRig {
  // info is filled in the initializer list, while layout, declared first, is already built. Each
  // builder variable is then bound by name with its byte offset and type, and the recorder is made
  // last, over vars and info.
  explicit LapRig(std::string session_info = NO_SECTORS) : info(parse_session_info(session_info)) {
    for (const auto& v : layout.vars())
      assign_ibt_var(vars, v.name, IrsdkVarRef{true, static_cast<std::uint32_t>(v.offset), v.type});
    rec = std::make_unique<IracingRecorder>(*rig.recorder, vars, info);
  }

  // Without an explicit time, a record's time is a fixed base plus its session time rounded to
  // whole milliseconds, so a session time of 100.05 s lands 100050 ms after the base.
  void feed(const IbtSample& s, std::optional<recorder::UtcTime> at = std::nullopt) {
    auto bytes = layout.encode(s);
    auto time = at.value_or(recorder::UtcTime(std::chrono::seconds(1700000000)) +
                            std::chrono::milliseconds(std::llround(s.session_time * 1000)));
    auto st = rec->on_record(bytes, time);
    // A fatal assertion in this helper returns only from feed, not from the test that called it.
    ASSERT_TRUE(st.ok()) << st.error().message;
  }
  // Settles anything still pending before the rig is drained and its transcript read.
  Transcript finish() {
    rec->save_last_lap();
    rig.drain();
    return rig.transcript();
  }

  testing::IbtBuilder layout;
  IbtVars vars;
  IbtSessionInfo info;
  testing::RecorderRig rig;
  // Declared last, so it is destroyed first, before the rig, vars and info it was built over.
  std::unique_ptr<IracingRecorder> rec;
};

// Both lap times default to 0, which the session change test treats as the sim not having reported
// yet.
IbtSample at(std::int32_t lap, double pct, double now, double lct = 0, double llt = 0) {
  IbtSample s;
  s.lap = lap;
  s.lap_dist_pct = pct;
  s.session_time = now;
  s.lap_current_lap_time = lct;
  s.lap_last_lap_time = llt;
  return s;
}

// The start line for NO_SECTORS; its time stamp follows from the first record, fed at session time
// 10 s.
const std::string OVAL_START = "start 20231114-221330.0000-iRacing Oval||Unknown Car|Unknown Class|practice";

// From 0.95 at 100.0 to 0.05 at 100.1 the line lies halfway, at 100.05, so lap 1 takes 100.05 -
// 10.0 = 90.05 s. The record at 103.2 comes more than 3 s after the crossing record and settles
// the lap without a lap time from the sim.
TEST(IracingRecorder, LineCrossingBetweenRecordsIsInterpolated) {
  LapRig r;
  r.feed(at(1, 0.0, 10.0));
  r.feed(at(1, 0.95, 100.0));
  r.feed(at(1, 0.05, 100.1));  // same lap number: the line lies at 100.05
  r.feed(at(1, 0.1, 103.2));   // more than 3 s after the crossing record
  EXPECT_EQ(r.finish(), (Transcript{OVAL_START, "frames 2", "lap 1 90.050 valid [90.050]",
                                    "frames 2", "end"}));
}

// The current lap time of 0.02 at 200.0 puts the crossing at 199.98, which would give 199.98 -
// 108.67 = 91.31 s. The sim's own last lap time of 91.3 arrives in the same record and is taken at
// once, so the lap is written with only one frame after it.
TEST(IracingRecorder, CurrentLapTimeGivesTheCrossingAndTheSimsLapTimeCompletesAtOnce) {
  LapRig r;
  r.feed(at(1, 0.0, 108.67));
  r.feed(at(1, 0.99, 199.9));
  r.feed(at(2, 0.001, 200.0, 0.02, 91.3));  // crossing 199.98, computed 91.31
  auto t = r.finish();
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[2], "lap 1 91.300 valid [91.300]");
  EXPECT_EQ(t[3], "frames 1");
  auto laps = r.rig.laps();
  ASSERT_EQ(laps.size(), 1u);
  EXPECT_EQ(laps[0]->lap->time, 91.3f);
}

// The last lap time stays at 50.0, so it is not a new report and the lap waits. It settles only
// once a record comes more than 3 s after the crossing record at 100.1, which is the one at 104.1.
// It then takes the computed 90.05 s, followed by the five frames buffered since the line.
TEST(IracingRecorder, UnchangedSimLapTimeSettlesAfterThreeSecondsWithTheBufferedFrames) {
  LapRig r;
  r.feed(at(1, 0.0, 10.0, 0, 50.0));
  r.feed(at(1, 0.95, 100.0, 0, 50.0));
  r.feed(at(1, 0.05, 100.1, 0, 50.0));
  r.feed(at(1, 0.06, 101.1, 0, 50.0));
  r.feed(at(1, 0.07, 102.1, 0, 50.0));
  r.feed(at(1, 0.08, 103.1, 0, 50.0));  // exactly 3 s: not yet
  r.feed(at(1, 0.09, 104.1, 0, 50.0));
  EXPECT_EQ(r.finish(), (Transcript{OVAL_START, "frames 2", "lap 1 90.050 valid [90.050]",
                                    "frames 5", "end"}));
  auto frames = r.rig.frames();
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_NEAR(frames[2]->frame->lap_time, 0.05f, 1e-4);  // the new lap began at the line
  // 104.1 - 100.05 = 4.05 s into the new lap.
  EXPECT_NEAR(frames[6]->frame->lap_time, 4.05f, 1e-4);
}

// A recording that begins mid-lap (lap 3 at 0.75) yields a lap that never started at the line. Lap
// 0 is dropped too, even though it starts at 0.0. Both are logged as pit lane exit laps that
// crossed no intermediate sectors.
TEST(IracingRecorder, LateStartAndLapZeroAreDropped) {
  testing::LogCapture logs;
  LapRig r;
  r.feed(at(3, 0.75, 500.0, 45.0));
  r.feed(at(3, 0.99, 514.4, 59.4));
  r.feed(at(4, 0.01, 514.6, 0.1));
  auto t = r.finish();
  EXPECT_EQ(t[1], "frames 2");
  EXPECT_EQ(t[2], "drop");
  EXPECT_TRUE(logs.contains("Dropping pit lane exit lap #3 (intermediate sectors: 0)"));

  LapRig zero;
  zero.feed(at(0, 0.0, 10.0));
  zero.feed(at(0, 0.9, 60.0, 50.0));
  zero.feed(at(1, 0.01, 60.2, 0.1));
  EXPECT_EQ(zero.finish()[2], "drop");
  EXPECT_TRUE(logs.contains("Dropping pit lane exit lap #0 (intermediate sectors: 0)"));
}

// sectors picks session info with sector lines, pit puts the first two records on pit road, and
// dropped is the expected outcome.
struct PitExitCase {
  const char* name;
  bool sectors;
  bool pit;
  bool dropped;
  // Failure reports name the case, not its bytes.
  friend void PrintTo(const PitExitCase& c, std::ostream* os) { *os << c.name; }
};

class IracingRecorderPitExit : public ::testing::TestWithParam<PitExitCase> {};

// The first lap is seen only from 0.85 to 0.97, past both sector lines of the default info. With
// sector lines it is dropped whether or not it touched pit road; without them, only pit road drops
// it.
TEST_P(IracingRecorderPitExit, FirstLapWithoutSectorLines) {
  const auto& c = GetParam();
  LapRig r(c.sectors ? testing::default_session_info() : NO_SECTORS);
  for (int i = 0; i < 5; ++i) {
    auto s = at(1, 0.85 + i * 0.03, 10.0 + i);
    s.on_pit_road = c.pit && i < 2;
    r.feed(s);
  }
  r.feed(at(2, 0.01, 15.0, 0.3));
  auto t = r.finish();
  ASSERT_GE(t.size(), 3u);
  // t[2] is the line after the start line and the first frames line: either drop or a lap line.
  EXPECT_EQ(t[2] == "drop", c.dropped) << t[2];
}

INSTANTIATE_TEST_SUITE_P(Cases, IracingRecorderPitExit,
                         ::testing::Values(PitExitCase{"SectorsFromPit", true, true, true},
                                           PitExitCase{"SectorsNoPit", true, false, true},
                                           PitExitCase{"NoSectorsFromPit", false, true, true},
                                           PitExitCase{"NoSectorsNoPit", false, false, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// mid_lap edits the one record halfway through the lap under test, and valid is that lap's
// expected validity.
struct ValidityCase {
  const char* name;
  std::function<void(IbtSample&)> mid_lap;
  bool valid;
  // Failure reports name the case, not its bytes.
  friend void PrintTo(const ValidityCase& c, std::ostream* os) { *os << c.name; }
};

class IracingRecorderValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(IracingRecorderValidity, LapValidity) {
  // A clean first lap, so the lap under test is not the session's first crossing.
  LapRig r;
  auto with_incidents = [](IbtSample s, std::int32_t n) {
    s.incidents = n;
    return s;
  };
  // Every record starts at 2 incidents, so only a rise during the lap under test can count against
  // it.
  r.feed(with_incidents(at(1, 0.0, 10.0), 2));
  r.feed(with_incidents(at(1, 0.95, 70.0), 2));
  r.feed(with_incidents(at(2, 0.01, 70.1, 0.05), 2));
  auto mid = with_incidents(at(2, 0.5, 100.0, 29.95), 2);
  GetParam().mid_lap(mid);
  r.feed(mid);
  // The later records carry the mid-lap incident count forward, so the count never falls back.
  r.feed(with_incidents(at(2, 0.95, 130.0, 59.95), mid.incidents));
  r.feed(with_incidents(at(3, 0.01, 130.1, 0.1), mid.incidents));
  // The comma operator runs finish and throws away its transcript before the laps are read.
  auto laps = (r.finish(), r.rig.laps());
  ASSERT_EQ(laps.size(), 2u);
  EXPECT_TRUE(laps[0]->lap->valid);
  // The crossings at 70.05 (0.05 s into lap 2 at 70.1) and 130.0 (0.1 s into lap 3 at 130.1) give
  // 59.95 s.
  EXPECT_NEAR(laps[1]->lap->time, 59.95f, 1e-3);
  EXPECT_EQ(laps[1]->lap->valid, GetParam().valid);
}

// Each of these makes the lap invalid: incidents rising from 2 to 4, session flag bits 16, 17 or
// 19, a track surface of -1 or 1, or pit road. Bit 18 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, IracingRecorderValidity,
    ::testing::Values(
        ValidityCase{"Clean", [](IbtSample&) {}, true},
        ValidityCase{"Incidents", [](IbtSample& s) { s.incidents = 4; }, false},
        ValidityCase{"FlagBit16", [](IbtSample& s) { s.session_flags = 0x10000; }, false},
        ValidityCase{"FlagBit17", [](IbtSample& s) { s.session_flags = 0x20000; }, false},
        ValidityCase{"FlagBit19", [](IbtSample& s) { s.session_flags = 0x80000; }, false},
        ValidityCase{"FlagBit18IsHarmless", [](IbtSample& s) { s.session_flags = 0x40000; }, true},
        ValidityCase{"OffWorld", [](IbtSample& s) { s.track_surface = -1; }, false},
        ValidityCase{"PitStall", [](IbtSample& s) { s.track_surface = 1; }, false},
        ValidityCase{"PitRoad", [](IbtSample& s) { s.on_pit_road = true; }, false}),
    [](const auto& p) { return std::string(p.param.name); });

// The new session number ends the wait for the sim, so lap 1 is written with its computed 60.05 s
// (70.05 - 10.0). The old session then ends, and a new start line follows, stamped with the
// explicit time including its 250 ms.
TEST(IracingRecorder, SessionChangeSettlesThePendingLapAndOpensTheNextSession) {
  LapRig r;
  r.feed(at(1, 0.0, 10.0));
  r.feed(at(1, 0.95, 70.0));
  r.feed(at(2, 0.01, 70.1, 0.05, 0.0));  // pending: the sim has not reported yet
  auto next = at(1, 0.0, 0.5);
  next.session_num = 1;
  r.feed(next, recorder::UtcTime(std::chrono::seconds(1700000100)) + std::chrono::milliseconds(250));
  EXPECT_EQ(r.finish(),
            (Transcript{OVAL_START, "frames 2", "lap 1 60.050 valid [60.050]", "frames 1", "end",
                        "start 20231114-221500.2500-iRacing Oval||Unknown Car|Unknown Class|practice",
                        "frames 1", "end"}));
}

TEST(IracingRecorder, SectorLinesAreInterpolatedAndTheLastSectorFillsTheLap) {
  LapRig r(testing::default_session_info());
  testing::LapTrace trace(10, 100.0);
  trace.drive(1, 0.0, 1.0, 60.0, 60.0).drive(2, 0.0, 0.2, 60.0);
  for (const auto& s : trace.samples()) r.feed(s);
  auto laps = (r.finish(), r.rig.laps());
  ASSERT_EQ(laps.size(), 1u);
  EXPECT_EQ(laps[0]->lap->time, 60.0f);
  ASSERT_EQ(laps[0]->lap->sector_times.size(), 3u);
  EXPECT_NEAR(laps[0]->lap->sector_times[0], 21.06, 1e-3);
  EXPECT_NEAR(laps[0]->lap->sector_times[1], 21.06, 1e-3);
  EXPECT_NEAR(laps[0]->lap->sector_times[2], 17.88, 1e-3);
}

TEST(IracingRecorder, FrameColumns) {
  LapRig r("WeekendInfo:\n TrackLatitude: 10 m\n TrackLongitude: 20 m\n TrackAltitude: 100 m\n");
  auto s = at(1, 1.25, 12.0);
  s.extra = {{"Lat", 10.001},       {"Lon", 20.002},         {"Alt", 105.0},
             {"Speed", 30.0},       {"LFspeed", 31.0},       {"RRspeed", 28.5},
             {"SteeringWheelAngle", -3.0}, {"SteeringWheelAngleMax", 2.0},
             {"dcBrakeBias", 56.0}, {"LFrideHeight", 0.05},  {"WindDir", std::numbers::pi / 2},
             {"Precipitation", 1.7}, {"EngineWarnings", 0x10}, {"DRSStatus", 3},
             {"Gear", 4},           {"RPM", 6543.9},         {"Throttle", 0.75},
             {"AirTemp", 21.0},     {"LRbrakeTemp", 300.0},  {"RFshockDefl", 0.02}};
  r.feed(s);
  r.finish();
  auto frames = r.rig.frames();
  ASSERT_EQ(frames.size(), 1u);
  const auto& f = *frames[0]->frame;
  // A lap fraction of 1.25 gives a distance of 1.0.
  EXPECT_EQ(f.distance, 1.0);
  // A latitude 0.001 degrees past the origin, in radians, times 6378137 m, the WGS 84 equatorial
  // radius.
  EXPECT_NEAR(f.pos_z, 0.001 * std::numbers::pi / 180 * 6378137, 1e-2);
  // The longitude offset shrinks with the cosine of the origin's latitude of 10 degrees.
  EXPECT_NEAR(f.pos_x, 0.002 * std::numbers::pi / 180 * std::cos(10 * std::numbers::pi / 180) * 6378137, 1e-2);
  // 105 m altitude minus the origin's 100 m.
  EXPECT_FLOAT_EQ(f.pos_y, 5.0f);
  // An angle of -3 over a maximum of 2 is expected as 1.0 rather than -1.5.
  EXPECT_FLOAT_EQ(f.steering, 1.0f);
  EXPECT_FLOAT_EQ(f.brake_bias, 0.56f);
  // |31 - 30| = 1.0 here and |28.5 - 30| = 1.5 for the rear right wheel.
  EXPECT_FLOAT_EQ(f.tyre_slip_speed_fl, 1.0f);
  EXPECT_FLOAT_EQ(f.tyre_slip_speed_rr, 1.5f);
  EXPECT_FLOAT_EQ(f.tyre_slip_speed_fr, 30.0f);  // present but 0: |0 - speed|
  // 0.05 becomes 5.0, a factor of 100.
  EXPECT_FLOAT_EQ(f.ride_height_fl, 5.0f);
  EXPECT_NEAR(f.wind_dir_x, 0.0f, 1e-6);
  EXPECT_FLOAT_EQ(f.wind_dir_y, 1.0f);
  // A precipitation of 1.7 is held at 1.0.
  EXPECT_FLOAT_EQ(f.rain_density, 1.0f);
  // Warning bits 0x10 leave damage at 0, unlike 0x40 in the next test.
  EXPECT_EQ(f.engine_damage, 0.0f);
  EXPECT_TRUE(f.drs_available);
  EXPECT_TRUE(f.drs_active);
  EXPECT_EQ(f.gear, 4);
  // 6543.9 is cut to 6543, not rounded.
  EXPECT_EQ(f.rpm, 6543);
  EXPECT_FLOAT_EQ(f.throttle, 0.75f);
  EXPECT_FLOAT_EQ(f.ambient_temp, 21.0f);
  EXPECT_FLOAT_EQ(f.brake_temp_rl, 300.0f);
  EXPECT_FLOAT_EQ(f.suspension_travel_fr, 0.02f);
  EXPECT_FLOAT_EQ(f.speed, 30.0f);
}

// SteeringWheelAngleMax is present but 0, so the raw angle is kept; with no wheel speed variables,
// slip stays 0; warning bits 0x40 give damage 1; a negative BrakeBias gives 0.
TEST(IracingRecorder, SteeringWithoutMaximumIsTheRawAngleAndWheelsWithoutSpeedSlipNothing) {
  LapRig r;
  r.layout.clear_vars()
      .add_var("SessionTime", testing::IBT_DOUBLE)
      .add_var("SteeringWheelAngle", testing::IBT_FLOAT)
      .add_var("SteeringWheelAngleMax", testing::IBT_FLOAT)
      .add_var("Speed", testing::IBT_FLOAT)
      .add_var("EngineWarnings", testing::IBT_BITFIELD)
      .add_var("BrakeBias", testing::IBT_FLOAT);
  // vars and the recorder were bound to the old layout's offsets, so both are rebuilt for the new
  // one.
  r.vars = IbtVars{};
  for (const auto& v : r.layout.vars())
    assign_ibt_var(r.vars, v.name, IrsdkVarRef{true, static_cast<std::uint32_t>(v.offset), v.type});
  r.rec = std::make_unique<IracingRecorder>(*r.rig.recorder, r.vars, r.info);
  auto s = at(0, 0, 1.0);
  s.extra = {{"SteeringWheelAngle", -2.5}, {"Speed", 12.0}, {"EngineWarnings", 0x40},
             {"BrakeBias", -0.2}};
  r.feed(s);
  r.finish();
  const auto& f = *r.rig.frames().at(0)->frame;
  EXPECT_FLOAT_EQ(f.steering, -2.5f);
  EXPECT_EQ(f.tyre_slip_speed_fl, 0.0f);
  EXPECT_EQ(f.engine_damage, 1.0f);
  EXPECT_EQ(f.brake_bias, 0.0f);
}

TEST(IracingRecorder, KeptLapHeader) {
  LapRig r(testing::default_session_info());
  testing::LapTrace trace(10, 100.0);
  trace.drive(1, 0.0, 1.0, 60.0, 60.0).drive(2, 0.0, 0.2, 60.0);
  auto samples = trace.samples();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i].extra["PlayerTireCompound"] = 1;
    // The first 300 samples are dry and the rest are at 0.5, while the header averages only the
    // lap's own frames.
    samples[i].extra["Precipitation"] = i < 300 ? 0.0 : 0.5;
    r.feed(samples[i]);
  }
  auto laps = (r.finish(), r.rig.laps());
  ASSERT_EQ(laps.size(), 1u);
  const auto& h = *laps[0]->header;
  // The display name and the config name, joined by a space.
  EXPECT_EQ(h.track_name, "Watkins Glen International Boot");
  EXPECT_EQ(h.car_class, "MX5 Cup");
  EXPECT_EQ(h.car, "Mazda MX-5");
  EXPECT_EQ(h.sim, "iracing");
  EXPECT_EQ(h.tyre_compounds, (std::array<std::string, 4>{"Soft", "Wet", "Wet", "Wet"}));
  EXPECT_FLOAT_EQ(h.track_length, 5430.0f);
  EXPECT_FLOAT_EQ(h.fuel_capacity, 40.0f);
  EXPECT_FLOAT_EQ(h.avg_ambient_temp, 24.5f);
  EXPECT_FLOAT_EQ(h.avg_track_temp, 31.0f);
  EXPECT_FLOAT_EQ(h.avg_wind_speed, 2.0f);
  EXPECT_FLOAT_EQ(h.avg_wind_dir_x, 1.0f);
  EXPECT_NEAR(h.avg_rain_density, 0.25f, 1e-3);  // 300 of the lap's 600 frames at 0.5
  EXPECT_FALSE(h.world_record);
}

// Each optional time prints as Some(value) or None, with at least one decimal, so 45 prints as
// 45.0.
TEST(IracingRecorder, LapTimingDebugText) {
  EXPECT_EQ(debug_text(IracingLapTiming{91.3, 0.02}),
            "IracingLapTiming { last_lap_time: Some(91.3), current_lap_time: Some(0.02) }");
  EXPECT_EQ(debug_text(IracingLapTiming{std::nullopt, 45.0}),
            "IracingLapTiming { last_lap_time: None, current_lap_time: Some(45.0) }");
}

}  // namespace
}  // namespace korvat::games::iracing
