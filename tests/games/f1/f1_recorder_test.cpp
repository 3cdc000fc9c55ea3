#include "games/f1/f1_recorder.h"

#include <gtest/gtest.h>

#include "fixtures/f1_recorder_harness.h"
#include "games/f1/f1_tables.h"
#include "support/log_capture.h"

namespace korvat::games::f1 {
namespace {

using testing::f1::Datagram;
using testing::f1::F1FrameStream;
using testing::f1::F1LapTrace;
using testing::f1::F1PacketBuilder;
using testing::f1::F1PacketHeader;
using testing::f1::F1RecorderHarness;
using testing::f1::F1TraceOptions;
using testing::f1::FrameParts;
using Texts = std::vector<std::string>;

// Parameterized on the packet format, so the same trace is checked for both 2025 and 2026.
class F1RecorderTrace : public ::testing::TestWithParam<const F1Format*> {};

TEST_P(F1RecorderTrace, ThreeCleanLapsAndSendGiveTheExactEvents) {
  F1RecorderHarness h;
  F1TraceOptions o;
  o.format = GetParam();
  const F1LapTrace trace = testing::f1::make_lap_trace(o);
  for (const auto& frame : trace.frames) h.feed(frame);
  const auto events = h.take_events();
  Texts texts;
  for (const auto& e : events) texts.push_back(testing::f1::describe_event(e));
  EXPECT_EQ(texts, testing::f1::expected_trace_texts(trace, o));
  // The trace ends the session, so nothing may remain open afterwards.
  EXPECT_TRUE(h.f1->session_ended());
  EXPECT_FALSE(h.f1->session());

  int laps = 0;
  for (const auto& e : events) {
    const auto* lap = std::get_if<recorder::LapCompleteEvent>(&e);
    if (!lap) continue;
    ++laps;
    const recorder::LapHeader& hd = *lap->header;
    EXPECT_EQ(hd.track_name, "Monza");
    EXPECT_EQ(hd.car_class, "F1 Modern");
    EXPECT_EQ(hd.tyre_compounds, (std::array<std::string, 4>{"C3", "C3", "C3", "C3"}));
    EXPECT_EQ(hd.track_length, 5793.0f);
    EXPECT_EQ(hd.fuel_capacity, 110.0f);
    EXPECT_EQ(hd.car, "McLaren");
    EXPECT_EQ(hd.sim, std::string(GetParam()->sim_id));
    EXPECT_FALSE(hd.world_record);
    // The expected ambient temperature is 0.
    EXPECT_EQ(hd.avg_ambient_temp, 0.0f);
  }
  EXPECT_EQ(laps, 3);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, F1RecorderTrace,
                         ::testing::Values(&F1_FORMAT_2025, &F1_FORMAT_2026),
                         [](const auto& p) { return std::to_string(p.param->packet_format); });

TEST(F1Recorder, UnsupportedFormatWarnsOncePerChangeOfTheValue) {
  testing::LogCapture logs;
  F1RecorderHarness h;
  const auto datagram = [](std::uint16_t format) {
    return F1PacketBuilder(F1_FORMAT_2025, packet_id::LAP_DATA, F1PacketHeader{}).packet_format(format).build();
  };
  // Sequence 2024, 2024, 2024, 2023, 2025, 2023, 2024 gives warnings for 2024, 2023 and 2024 only.
  // Repeats are silent, and the supported 2025 in between does not cause the second 2023 to be
  // warned about again. A warning comes only when the unsupported value differs from the one last
  // warned about.
  for (std::uint16_t f : {2024, 2024, 2024, 2023, 2025, 2023, 2024}) h.feed(datagram(f));
  std::vector<std::string> warnings;
  for (const auto& r : logs.records())
    if (r.level == log::Level::Warn) {
      warnings.push_back(r.message);
      // The logging target is part of what is checked.
      EXPECT_EQ(r.target, "korvat_agent::games::f1::f1_recorder");
    }
  EXPECT_EQ(warnings, (Texts{"F1: UDP format 2024 is not supported, set it to 2025 or 2026 in the game",
                             "F1: UDP format 2023 is not supported, set it to 2025 or 2026 in the game",
                             "F1: UDP format 2024 is not supported, set it to 2025 or 2026 in the game"}));
}

TEST(F1Recorder, IgnoresShortJunkAndSessionUidZero) {
  F1RecorderHarness h;
  const Datagram full = F1PacketBuilder(F1_FORMAT_2025, packet_id::LAP_DATA, F1PacketHeader{}).build();
  // A truncated header, an empty datagram and 2000 bytes of junk must not fix a format.
  h.feed(Datagram(full.begin(), full.begin() + 28));
  h.feed(Datagram{});
  h.feed(Datagram(2000, 0xFF));
  EXPECT_EQ(h.f1->format(), nullptr);
  F1PacketHeader zero;
  zero.session_uid = 0;
  // A well-formed packet whose session uid is 0 is ignored as well. It neither sets the format nor
  // marks lap data as seen.
  h.feed(F1PacketBuilder(F1_FORMAT_2025, packet_id::LAP_DATA, zero).build());
  EXPECT_EQ(h.f1->format(), nullptr);
  EXPECT_FALSE(h.f1->values().lap_data_seen);
}

// Drives one session frame by frame with values a test changes between frames.
struct SessionDriver {
  explicit SessionDriver(const F1Format& format = F1_FORMAT_2025, std::uint8_t player = 2)
      : stream(format, 77, player) {
    v = testing::f1::race_car_values();
    // Lap numbers start at 1, as the expected texts `lap 1` show.
    v.lap.current_lap_num = 1;
  }
  // The next frame; the first carries Session and Participants.
  void frame() {
    FrameParts parts;
    // Session and Participants packets are sent only in the first frame, unless `resend_session`
    // is set. Tests set it when they change session or participant values mid-run, since those
    // values only reach the recorder in such packets.
    parts.session = parts.participants = first || resend_session;
    first = false;
    h.feed(stream.frame(v, parts));
  }
  // Frames at `step_ms` through the lap timer from `from_ms` up to `to_ms`.
  void run(std::uint32_t from_ms, std::uint32_t to_ms, std::uint32_t step_ms = 100) {
    // The range includes both ends, e.g. `run(0, 300)` sends 0, 100, 200 and 300 ms.
    for (std::uint32_t t = from_ms; t <= to_ms; t += step_ms) {
      v.lap.current_lap_time_ms = t;
      // The distance follows the timer: 2000 ms gives 20 m.
      v.lap.lap_distance = static_cast<float>(t) / 100.0f;
      frame();
    }
  }
  // Starts the next lap the way the game reports it: the lap number goes up, the finished lap's
  // time is set, and the timer, distance and sector are reset.
  void next_lap(std::uint32_t last_lap_ms) {
    v.lap.current_lap_num++;
    v.lap.last_lap_time_ms = last_lap_ms;
    v.lap.current_lap_time_ms = 0;
    v.lap.lap_distance = 0;
    v.lap.sector = 0;
  }
  // Texts without the frames.
  Texts laps() {
    Texts out;
    for (auto& t : h.take_texts())
      if (t.rfind("frame", 0) != 0) out.push_back(t);
    return out;
  }

  F1RecorderHarness h;
  F1FrameStream stream;
  F1Values v;
  bool first = true;
  bool resend_session = false;
};

TEST(F1Recorder, SpectatingOpensNoSessionUntilItEnds) {
  SessionDriver d;
  d.resend_session = true;
  d.v.session.is_spectating = true;
  d.run(0, 300);
  EXPECT_FALSE(d.h.f1->session());
  EXPECT_TRUE(d.h.take_texts().empty());
  d.v.session.is_spectating = false;
  // The frame built at 400 ms only appears once the 500 ms frame arrives, so the texts end with
  // `frame 0.4`.
  d.run(400, 400);  // its Session packet ends spectating; the frame closes with the next one
  d.run(500, 500);
  EXPECT_TRUE(d.h.f1->session());
  EXPECT_EQ(d.h.take_texts(), (Texts{"start F1 25|McLaren|F1 Modern|Monza||race", "frame 0.4"}));
}

TEST(F1Recorder, SessionNeedsParticipantAndSessionData) {
  SessionDriver d;
  // Without Session and Participants packets, lap data alone opens no session.
  d.first = false;
  d.run(0, 500);
  EXPECT_FALSE(d.h.f1->session());
  d.first = true;
  d.run(600, 700);
  EXPECT_TRUE(d.h.f1->session());
}

TEST(F1Recorder, SendEndsTheSessionWithoutAPlayerAndANewUidStartsTheNext) {
  testing::LogCapture logs;
  SessionDriver d;
  d.run(0, 1000);
  F1PacketHeader hd = d.stream.header();
  // A player index of 255 comes with SEND. The session must still end.
  hd.player_car_index = 255;
  hd.packet_version = 0;
  d.h.feed(testing::f1::event_packet(F1_FORMAT_2025, hd, "SEND"));
  EXPECT_TRUE(d.h.f1->session_ended());
  EXPECT_FALSE(d.h.f1->lap());
  const Texts texts = d.h.take_texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "end");
  // Still stored, but nothing happens until the next session.
  d.run(1100, 2000);
  EXPECT_TRUE(d.h.take_texts().empty());
  EXPECT_EQ(d.h.f1->values().lap.current_lap_time_ms, 2000u);
  // Other event codes change nothing.
  SessionDriver e;
  e.run(0, 300);
  e.h.feed(testing::f1::event_packet(F1_FORMAT_2025, e.stream.header(), "SSTA"));
  EXPECT_FALSE(e.h.f1->session_ended());
  // A new sessionUID ends the open session and opens the next.
  F1FrameStream next(F1_FORMAT_2026, 78, 2);
  FrameParts all;
  all.session = all.participants = true;
  // The first frame with the new uid ends the old session. The second frame lets the new session
  // start, so the texts end with `end` and then `start F1 26|…`.
  e.h.feed(next.frame(e.v, all));
  e.h.feed(next.frame(e.v, all));
  const Texts t = e.h.take_texts();
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[t.size() - 2], "end");
  EXPECT_EQ(t.back(), "start F1 26|McLaren|F1 Modern|Monza||race");
  EXPECT_EQ(e.h.f1->format(), &F1_FORMAT_2026);
}

TEST(F1Recorder, PlayerIndexOutOfRangeCopiesNothing) {
  // Player index 255, so no per-car value is taken from any packet.
  SessionDriver d(F1_FORMAT_2025, 255);
  d.run(0, 500);
  EXPECT_FALSE(d.h.f1->values().lap_data_seen);
  EXPECT_FALSE(d.h.f1->values().has_session);
  EXPECT_FALSE(d.h.f1->session());
}

TEST(F1Recorder, LapJoinedLateIsDroppedWithItsFlags) {
  testing::LogCapture logs;
  SessionDriver d;
  // A lap first seen 40 s in is marked discard and, at the next lap, dropped with `rows true`.
  d.run(40000, 41000);
  ASSERT_TRUE(d.h.f1->lap());
  EXPECT_TRUE(d.h.f1->lap()->discard);
  d.next_lap(90000);
  d.run(0, 200);
  EXPECT_EQ(d.laps(), (Texts{"start F1 25|McLaren|F1 Modern|Monza||race", "drop"}));
  EXPECT_TRUE(logs.contains("  Lap 1 dropped: discard true, rows true, pit lane false"));
}

TEST(F1Recorder, LapWithoutFramesIsDroppedWithRowsFalse) {
  testing::LogCapture logs;
  SessionDriver d;
  // Paused for the whole lap, so no frame is recorded and the drop logs `rows false`.
  d.v.session.game_paused = true;
  d.resend_session = true;
  d.run(0, 1000);
  d.next_lap(90000);
  d.run(0, 200);
  EXPECT_EQ(d.laps(), (Texts{"start F1 25|McLaren|F1 Modern|Monza||race", "drop"}));
  EXPECT_TRUE(logs.contains("  Lap 1 dropped: discard false, rows false, pit lane false"));
}

TEST(F1Recorder, FlashbackDropsTheLapButARestartNearTheLineGoesOn) {
  SessionDriver d;
  d.run(0, 2000);
  // Moving the session time 1.5 s back drops the lap. A new lap with the same number 1 then opens.
  d.stream.set_time(d.stream.time() - 1.5f);  // session time goes back
  d.run(100, 300);
  EXPECT_EQ(d.laps(), (Texts{"start F1 25|McLaren|F1 Modern|Monza||race", "drop"}));
  ASSERT_TRUE(d.h.f1->lap());
  EXPECT_EQ(d.h.f1->lap()->number, 1u);

  // The timer restarting at 95% of the lap with the session time running on: same lap.
  SessionDriver e;
  e.v.session.track_length = 1000;
  e.run(0, 2000);
  // 950 m of a 1000 m track is 95%. A timer restart here, with the session time still running
  // forward, counts as the same lap, so nothing is dropped.
  e.v.lap.lap_distance = 950;
  e.frame();
  e.v.lap.lap_distance = 0;
  e.v.lap.current_lap_time_ms = 100;
  e.frame();
  e.frame();
  EXPECT_EQ(e.laps(), (Texts{"start F1 25|McLaren|F1 Modern|Monza||race"}));
}

TEST(F1Recorder, LapNumberGoingBackDropsAndRestarts) {
  SessionDriver d;
  d.v.lap.current_lap_num = 3;
  d.run(0, 500);
  d.v.lap.current_lap_num = 2;
  d.run(600, 700);
  EXPECT_EQ(d.laps(), (Texts{"start F1 25|McLaren|F1 Modern|Monza||race", "drop"}));
  EXPECT_EQ(d.h.f1->lap()->number, 2u);
}

TEST(F1Recorder, LapTimeTakesTheGamesLastLapTimeOrTheLargestTimeSeen) {
  struct Case { std::uint32_t reported; const char* expected; };
  // The lap runs 0..89,900 ms; the largest time seen is 89,900.
  for (const Case& c : {Case{90000, "lap 1 90 valid [30,31,29]"},
                        Case{90900, "lap 1 90.9 valid [30,31,29.9]"},
                        Case{91500, "lap 1 89.9 valid [30,31,28.9]"},  // too far away
                        Case{0, "lap 1 89.9 valid [30,31,28.9]"}}) {  // not updated
    SessionDriver d;
    d.v.lap.last_lap_time_ms = 0;
    d.run(0, 29900, 1000);
    d.v.lap.sector = 1;
    d.v.lap.sector1_time_ms = 30000;
    d.run(30000, 60900, 1000);
    d.v.lap.sector = 2;
    d.v.lap.sector2_time_ms = 31000;
    d.run(61000, 89900, 100);
    d.next_lap(c.reported);
    d.run(0, 100);
    const Texts t = d.laps();
    ASSERT_EQ(t.size(), 2u) << c.reported;
    EXPECT_EQ(t[1], c.expected) << c.reported;
  }
}

TEST(F1Recorder, OnlyReportedSectorsAreSent) {
  SessionDriver d;
  d.run(0, 29900, 1000);
  d.v.lap.sector = 1;
  d.v.lap.sector1_time_ms = 30000;
  // Only sector 1's time is set, so the text lists one sector although the lap ends in sector 1.
  d.run(30000, 90000, 1000);
  d.next_lap(90000);
  d.run(0, 100);
  EXPECT_EQ(d.laps().at(1), "lap 1 90 valid [30]");
}

TEST(F1Recorder, OutLapSetsPitLaneUnlessTimeTrial) {
  struct Case { std::uint8_t session_type; Texts expected; };
  const Case cases[] = {
      {15, {"drop", "lap 2 2.1 invalid []"}},
      {18, {"lap 1 2 valid []", "lap 2 2.1 valid []"}},
  };
  for (const Case& c : cases) {
    testing::LogCapture logs;
    SessionDriver d;
    d.v.session.session_type = c.session_type;
    d.v.lap.driver_status = 3;
    d.run(0, 1900);
    d.next_lap(2000);
    d.run(0, 1900);
    d.next_lap(2100);
    d.run(0, 100);
    Texts t = d.laps();
    // Removes the session's start text, leaving only the laps.
    t.erase(t.begin());
    EXPECT_EQ(t, c.expected) << int(c.session_type);
    if (c.session_type == 15) {
      EXPECT_TRUE(logs.contains("  Lap 1 dropped: discard false, rows true, pit lane true"));
    }
  }
}

TEST(F1Recorder, ValidityRules) {
  struct Case {
    const char* name;
    std::function<void(F1Values&, std::uint32_t)> change;
    bool valid;
  };
  const Case cases[] = {
      {"clean", [](F1Values&, std::uint32_t) {}, true},
      {"invalid flag in the first 500 ms",
       [](F1Values& v, std::uint32_t t) { v.lap.current_lap_invalid = t <= 500; }, true},
      {"invalid flag later", [](F1Values& v, std::uint32_t t) { v.lap.current_lap_invalid = t == 600; },
       false},
      {"two wheels on grass",
       [](F1Values& v, std::uint32_t t) { v.telemetry.surface_type = t == 800 ? std::array<std::uint8_t, 4>{4, 4, 0, 0} : std::array<std::uint8_t, 4>{}; },
       true},
      {"three wheels on grass for one frame",
       [](F1Values& v, std::uint32_t t) { v.telemetry.surface_type = t == 800 ? std::array<std::uint8_t, 4>{4, 8, 3, 0} : std::array<std::uint8_t, 4>{}; },
       false},
      {"kerb and tarmac",
       [](F1Values& v, std::uint32_t) { v.telemetry.surface_type = {0, 1, 2, 9}; }, true},
  };
  for (const Case& c : cases) {
    SessionDriver d;
    for (std::uint32_t t = 0; t <= 1900; t += 100) {
      d.v.lap.current_lap_time_ms = t;
      c.change(d.v, t);
      d.frame();
    }
    // The flag and surfaces are cleared before the next lap, so they cannot affect how lap 1 is
    // judged at the moment it closes.
    d.v.lap.current_lap_invalid = false;
    d.v.telemetry.surface_type = {};
    d.next_lap(2000);
    d.run(0, 100);
    EXPECT_EQ(d.laps().at(1), c.valid ? "lap 1 2 valid []" : "lap 1 2 invalid []") << c.name;
  }
}

TEST(F1Recorder, LapEndsByResultStatus) {
  struct Case { std::uint8_t status; std::uint32_t last; const char* expected; };
  // Lap 1 ends at 1500 ms. In the second lap the status changes with a new last lap time. Status 3
  // with 2000 records lap 2, while status 3 with the old 1500, or status 7 or 4, drops it. In
  // every case no lap remains open.
  for (const Case& c : {Case{3, 2000, "lap 2 2 valid []"}, Case{3, 1500, "drop"},
                        Case{7, 2000, "drop"}, Case{4, 2000, "drop"}}) {
    SessionDriver d;
    d.run(0, 1400);
    d.next_lap(1500);
    d.run(0, 1900);
    d.v.lap.result_status = c.status;
    d.v.lap.last_lap_time_ms = c.last;
    // Two frames, because the second closes the first.
    d.frame();
    d.frame();
    const Texts t = d.laps();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[2], c.expected) << int(c.status) << " " << c.last;
    EXPECT_FALSE(d.h.f1->lap());
  }
}

TEST(F1Recorder, AiControlDiscardsTheLap) {
  SessionDriver d;
  d.run(0, 500);
  d.v.participant.ai_controlled = true;
  // `ai_controlled` only reaches the recorder in a Participants packet, so those packets must be
  // resent.
  d.resend_session = true;
  d.run(600, 700);
  EXPECT_TRUE(d.h.f1->lap()->discard);
}

TEST(F1Recorder, FramesOnlyWhileDrivingTheLap) {
  struct Case {
    const char* name;
    std::function<void(F1Values&)> change;
  };
  const Case cases[] = {
      {"in the garage", [](F1Values& v) { v.lap.driver_status = 0; }},
      {"formation lap", [](F1Values& v) { v.session.safety_car_status = 3; }},
      {"network paused", [](F1Values& v) { v.status.network_paused = true; }},
      {"game paused", [](F1Values& v) { v.session.game_paused = true; }},
      {"ai driving", [](F1Values& v) { v.participant.ai_controlled = true; }},
  };
  for (const Case& c : cases) {
    SessionDriver d;
    d.resend_session = true;
    // Every case stops frames after `frame 0.3`, the last frame before the change.
    d.run(0, 300);
    c.change(d.v);
    d.run(400, 800);
    Texts frames;
    for (auto& t : d.h.take_texts())
      if (t.rfind("frame", 0) == 0) frames.push_back(t);
    EXPECT_EQ(frames, (Texts{"frame 0.1", "frame 0.2", "frame 0.3"})) << c.name;
  }
}

TEST(F1Recorder, FrameNeedsMotionSinceTheLastFrame) {
  SessionDriver d;
  FrameParts no_motion;
  no_motion.motion = false;
  d.run(0, 200);
  d.v.lap.current_lap_time_ms = 300;
  // Frames without a Motion packet produce no new frame, leaving only `frame 0.1` and `frame 0.2`.
  d.h.feed(d.stream.frame(d.v, no_motion));
  d.v.lap.current_lap_time_ms = 400;
  d.h.feed(d.stream.frame(d.v, no_motion));
  Texts frames;
  for (auto& t : d.h.take_texts())
    if (t.rfind("frame", 0) == 0) frames.push_back(t);
  EXPECT_EQ(frames, (Texts{"frame 0.1", "frame 0.2"}));
}

TEST(F1TeamName, FormulaEqualPerformanceAndTeam) {
  // The arguments decide the name: a third argument of 2 gives `F2`; 0 with a true fourth gives
  // the passed name; a false fourth gives a team name that depends on the second argument. An id
  // of 300 gives its own number as text.
  EXPECT_EQ(f1_team_name(8, true, 2, true, "F1 2025"), "F2");
  EXPECT_EQ(f1_team_name(8, true, 0, true, "F1 2026"), "F1 2026");
  EXPECT_EQ(f1_team_name(8, true, 0, false, "F1 2025"), "McLaren");
  EXPECT_EQ(f1_team_name(8, false, 0, false, "F1 2025"), "Mercedes");
  EXPECT_EQ(f1_team_name(300, true, 0, false, "F1 2025"), "300");
}

TEST(F1Recorder, NamesFromTheTablesOrTheirIds) {
  SessionDriver d(F1_FORMAT_2026);
  // Ids with no table entry fall back to text. Track −1 gives `-1` and compound 0 gives empty
  // strings, while formula 2 names both car and class `F2`.
  d.v.session.track_id = -1;
  d.v.session.formula = 2;
  d.v.status.actual_tyre_compound = 0;
  d.run(0, 1900);
  d.next_lap(2000);
  d.run(0, 100);
  const auto events = d.h.take_events();
  EXPECT_EQ(testing::f1::describe_event(events.front()), "start F1 26|F2|F2|-1||race");
  for (const auto& e : events)
    if (const auto* lap = std::get_if<recorder::LapCompleteEvent>(&e)) {
      EXPECT_EQ(lap->header->tyre_compounds, (std::array<std::string, 4>{}));
      EXPECT_EQ(lap->header->track_name, "-1");
      EXPECT_EQ(lap->header->car, "F2");
      EXPECT_EQ(lap->header->sim, "f126");
    }
}

TEST(F1FrameFill, MapsEveryColumn) {
  F1Values v;
  v.lap.current_lap_time_ms = 61234;
  v.lap.lap_distance = 2500;
  v.session.track_length = 5000;
  v.motion = F1Motion{{1, 2, 3}, {4, 5, 6}, 0.1f, 0.2f, 0.3f};
  v.telemetry.speed = 360;
  v.telemetry.steer = -0.5f;
  v.telemetry.throttle = 0.8f;
  v.telemetry.brake = 0.1f;
  v.telemetry.clutch = 50;
  v.telemetry.gear = -1;
  v.telemetry.engine_rpm = 11000;
  // The arrays are in the order rl, rr, fl, fr, as the mapping checked below shows.
  v.telemetry.tyres_surface_temperature = {80, 81, 90, 91};  // rl, rr, fl, fr
  v.telemetry.tyres_pressure = {20, 21, 22, 23};
  v.telemetry.brakes_temperature = {300, 301, 400, 401};
  v.telemetry.drs = true;
  v.status.front_brake_bias = 56;
  v.status.fuel_in_tank = 25;
  v.status.fuel_capacity = 100;
  v.status.ers_store_energy = 5'000'000;
  // Slip is the gap between each wheel's speed and the car's forward speed, in size: |70 − 70| = 0
  // for rl, |72 − 70| = 2 for rr, and 1 each for fl and fr.
  v.motion_ex.wheel_speed = {-70, 72, 69, 71};
  v.motion_ex.local_velocity_z = -70;
  v.motion_ex.suspension_position = {10, 20, 30, 40};
  v.motion_ex.suspension_velocity = {-10, -20, -30, -40};
  v.motion_ex.front_aero_height = 0.03f;
  v.motion_ex.rear_aero_height = 0.07f;
  v.session.air_temperature = 21;
  v.session.track_temperature = -2;
  v.session.weather = 4;
  v.damage = {35, 12};

  recorder::TelemetryFrame f{};
  fill_f1_frame(v, f);
  // Milliseconds to seconds: 61234 → 61.234. Speed 360 km/h becomes 100 m/s, and 2500 m of 5000 m
  // gives a distance of 0.5.
  EXPECT_FLOAT_EQ(f.lap_time, 61.234f);
  EXPECT_EQ(f.pos_x, 1);
  EXPECT_EQ(f.pos_z, 3);
  EXPECT_EQ(f.vel_y, 5);
  EXPECT_EQ(f.yaw, 0.1f);
  EXPECT_EQ(f.pitch, 0.2f);
  EXPECT_EQ(f.roll, 0.3f);
  EXPECT_FLOAT_EQ(f.speed, 100.0f);
  EXPECT_DOUBLE_EQ(f.distance, 0.5);
  EXPECT_EQ(f.steering, -0.5f);
  EXPECT_EQ(f.throttle, 0.8f);
  EXPECT_EQ(f.brake, 0.1f);
  EXPECT_FLOAT_EQ(f.clutch, 0.5f);
  EXPECT_EQ(f.gear, -1);
  EXPECT_EQ(f.rpm, 11000);
  EXPECT_FLOAT_EQ(f.brake_bias, 0.56f);
  EXPECT_EQ(f.tyre_temp_center_fl, 90);
  EXPECT_EQ(f.tyre_temp_center_fr, 91);
  EXPECT_EQ(f.tyre_temp_center_rl, 80);
  EXPECT_EQ(f.tyre_temp_center_rr, 81);
  EXPECT_FLOAT_EQ(f.tyre_slip_speed_rl, 0);
  EXPECT_FLOAT_EQ(f.tyre_slip_speed_rr, 2);
  EXPECT_FLOAT_EQ(f.tyre_slip_speed_fl, 1);
  EXPECT_FLOAT_EQ(f.tyre_slip_speed_fr, 1);
  // Pressure is converted from psi to kPa.
  EXPECT_FLOAT_EQ(f.air_pressure_fl, 22 * 6.894757f);
  EXPECT_FLOAT_EQ(f.air_pressure_rr, 21 * 6.894757f);
  EXPECT_EQ(f.brake_temp_fl, 400);
  EXPECT_EQ(f.brake_temp_rr, 301);
  // Suspension travel goes from mm to m, e.g. 30 → 0.03 for fl and 10 → 0.01 for rl. Ride height
  // goes from m to cm, 0.03 → 3, and the front value is used for both front wheels.
  EXPECT_FLOAT_EQ(f.suspension_travel_fl, 0.03f);
  EXPECT_FLOAT_EQ(f.suspension_travel_rl, 0.01f);
  EXPECT_FLOAT_EQ(f.suspension_velocity_fr, -0.04f);
  EXPECT_FLOAT_EQ(f.ride_height_fl, 3);
  EXPECT_FLOAT_EQ(f.ride_height_fr, 3);
  EXPECT_FLOAT_EQ(f.ride_height_rl, 7);
  EXPECT_FLOAT_EQ(f.ride_height_rr, 7);
  EXPECT_EQ(f.ambient_temp, 21);
  EXPECT_EQ(f.track_temp, -2);
  EXPECT_EQ(f.rain_density, 0.75f);
  // Damage of 35 and 12 percent become 0.35 and 0.12. Fuel is 25 of 100 litres, or 0.25. An ERS
  // store of 5,000,000 gives a boost of 100.
  EXPECT_FLOAT_EQ(f.aero_damage, 0.35f);
  EXPECT_FLOAT_EQ(f.engine_damage, 0.12f);
  EXPECT_EQ(f.boost_amount, 100.0f);
  // Without packet 16, DRS is never shown as available, and `drs_active` follows the telemetry
  // flag.
  EXPECT_FALSE(f.drs_available);
  EXPECT_TRUE(f.drs_active);
  EXPECT_FLOAT_EQ(f.fuel_level, 0.25f);
  EXPECT_EQ(f.hand_brake, 0);
  EXPECT_EQ(f.tyre_temp_left_fl, 0);
  EXPECT_EQ(f.tyre_grip_fl, 0);
  EXPECT_EQ(f.snow_density, 0);
  EXPECT_EQ(f.clutch_wear, 0);
}

TEST(F1FrameFill, EdgeValues) {
  struct Case { std::uint8_t bias; float expected; };
  // A bias of 1 stays 1.0 while 2 becomes 0.02, and anything from 100 up is capped at 1.0.
  for (const Case& c : {Case{0, 0.0f}, Case{1, 1.0f}, Case{2, 0.02f}, Case{100, 1.0f}, Case{200, 1.0f}}) {
    F1Values v;
    v.status.front_brake_bias = c.bias;
    recorder::TelemetryFrame f{};
    fill_f1_frame(v, f);
    EXPECT_FLOAT_EQ(f.brake_bias, c.expected) << int(c.bias);
    EXPECT_EQ(f.distance, 0.0);  // no track length
    EXPECT_EQ(f.fuel_level, 0.0f);
  }
  F1Values v;
  v.session.track_length = 1000;
  // The distance is clamped to 0..1: −20 m gives 0, and 1200 m on a 1000 m track gives 1.0. A
  // negative ERS store gives a boost of 0.
  v.lap.lap_distance = -20;  // before the line at the start
  v.status.ers_store_energy = -5;
  v.has_packet16 = true;
  v.packet16 = {false, true};
  v.telemetry.drs = true;
  recorder::TelemetryFrame f{};
  fill_f1_frame(v, f);
  EXPECT_EQ(f.distance, 0.0);
  EXPECT_EQ(f.boost_amount, 0.0f);
  EXPECT_FALSE(f.drs_active);  // packet 16 decides when present
  EXPECT_TRUE(f.drs_available);
  v.lap.lap_distance = 1200;
  fill_f1_frame(v, f);
  EXPECT_EQ(f.distance, 1.0);
}

}  // namespace
}  // namespace korvat::games::f1
