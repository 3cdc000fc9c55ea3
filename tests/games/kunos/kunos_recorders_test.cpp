/*
 * Drives AcRecorder and AccRecorder through scripted laps and checks the events they send to a
 * RecorderProbe. The Processor helper publishes a KunosSample into fixture pages and calls process
 * once per poll. open() runs 30 polls at the trace's starting point. drive() advances the
 * KunosLapTrace one 250 ms step per poll, so a 60-step lap takes 15 s in three 5 s sectors and
 * ends as summaries like "lap 2 15 valid [5,5,5]". A change applied at one step is undone at the
 * next. The tests cover validity, pit and AI rules, late joins, lap-time choice, line-crossing
 * timing, session restarts, pause handling, track length and the distance base.
 */
#include "games/kunos/kunos_recorders.h"

#include <functional>

#include <gtest/gtest.h>

#include "fixtures/shm_kunos.h"
#include "fixtures/shm_kunos_harness.h"
#include "fixtures/shm_recorder_events.h"

namespace korvat::games::kunos_collector {
namespace {

using testing::KunosGamePages;
using testing::KunosLapTrace;
using testing::KunosLayout;
using testing::KunosSample;
using testing::KunosTraceOptions;
using testing::RecorderProbe;
using testing::ShmPrefix;
using Summary = std::vector<std::string>;

// A processor fed straight from the pages, one poll per publish, without the collector loop.
struct Processor {
  // Only the Competizione trace reports cumulative sector times, and each layout gets its own
  // fixture sample.
  explicit Processor(KunosLayout layout)
      : game(layout),
        sample(layout == KunosLayout::AssettoCorsa ? testing::assetto_corsa_sample()
                                                   : testing::competizione_sample()),
        trace(KunosTraceOptions{.cumulative_sector_times = layout == KunosLayout::Competizione}) {
    if (layout == KunosLayout::AssettoCorsa) {
      processor = std::make_unique<AcRecorder>(probe.recorder);
    } else {
      processor = std::make_unique<AccRecorder>(probe.recorder);
    }
  }
  // A non-ok status from process fails the test, but the poll sequence carries on.
  void poll() {
    game.publish(sample);
    EXPECT_TRUE(processor->process(game.pages()).ok());
  }
  void open() {
    // The lap is taken from the trace without advancing it, so all 30 polls publish the same
    // starting position.
    sample.lap = trace.lap();
    for (int i = 0; i < 30; ++i) poll();
  }
  // `steps` steps of the trace; `change` runs before the publish of step `at` (1-based).
  void drive(int steps, int at = 0, const std::function<void(KunosSample&)>& change = {},
             const std::function<void(KunosSample&)>& undo = {}) {
    // Steps are 1-based, so with at = 0 the change never runs. A given undo still runs at step 1.
    // Otherwise the change lasts exactly one poll, the one at step at.
    for (int i = 1; i <= steps; ++i) {
      sample.lap = trace.advance();
      if (i == at && change) change(sample);
      if (i == at + 1 && undo) undo(sample);
      poll();
    }
  }
  // The lap ends, not counting frames.
  Summary laps() {
    Summary out;
    // rfind at position 0 is a prefix test, so every "frames N" entry is skipped and only the
    // other summary entries remain.
    for (auto& s : probe.drain().summary)
      if (s.rfind("frames", 0) != 0) out.push_back(s);
    return out;
  }

  // prefix is declared first, so it is constructed before the pages and destroyed last. probe
  // precedes processor, so the recorder handed to the processor outlives it.
  ShmPrefix prefix;
  KunosGamePages game;
  RecorderProbe probe;
  std::unique_ptr<KunosProcessor> processor;
  KunosSample sample;
  KunosLapTrace trace;
};

struct LapRuleCase {
  const char* name;
  int lap;  // the lap that sees the change, at its 30th step
  std::function<void(KunosSample&)> change;
  std::function<void(KunosSample&)> undo;
  const char* expected;  // how that lap ends
};

// Each case opens, then drives two 60-step laps, with the change only at step 30 of c.lap. Three
// entries are expected, with entry 0 coming before lap 1, so all[c.lap] is how that lap ended.
void check_lap_rules(KunosLayout layout, const std::vector<LapRuleCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Processor p(layout);
    p.open();
    for (int lap = 1; lap <= 2; ++lap) p.drive(60, lap == c.lap ? 30 : 0, c.change, c.undo);
    const Summary all = p.laps();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[static_cast<std::size_t>(c.lap)], c.expected);
  }
}

// AssettoCorsa lap rules. More than two tyres out, a penalty, or flag 6 invalidates the lap, while
// flag 5 does not. Pit lane or pit box on lap 1 drops the lap. Pit lane on lap 2 only invalidates
// it.
TEST(AcRecorder, InvalidationAndPitRules) {
  check_lap_rules(
      KunosLayout::AssettoCorsa,
      {
          {"clean", 2, {}, {}, "lap 2 15 valid [5,5,5]"},
          {"two tyres out", 2, [](auto& s) { s.number_of_tyres_out = 2; },
           [](auto& s) { s.number_of_tyres_out = 0; }, "lap 2 15 valid [5,5,5]"},
          {"three tyres out", 2, [](auto& s) { s.number_of_tyres_out = 3; },
           [](auto& s) { s.number_of_tyres_out = 0; }, "lap 2 15 invalid [5,5,5]"},
          {"a penalty", 2, [](auto& s) { s.penalty_time = 5; }, [](auto& s) { s.penalty_time = 0; },
           "lap 2 15 invalid [5,5,5]"},
          {"flag 6", 2, [](auto& s) { s.flag = 6; }, [](auto& s) { s.flag = 0; },
           "lap 2 15 invalid [5,5,5]"},
          {"flag 5", 2, [](auto& s) { s.flag = 5; }, [](auto& s) { s.flag = 0; },
           "lap 2 15 valid [5,5,5]"},
          {"pit lane on lap 1", 1, [](auto& s) { s.is_in_pit_lane = 1; },
           [](auto& s) { s.is_in_pit_lane = 0; }, "drop"},
          {"pit box on lap 1", 1, [](auto& s) { s.is_in_pit = 1; }, [](auto& s) { s.is_in_pit = 0; },
           "drop"},
          {"pit lane on lap 2", 2, [](auto& s) { s.is_in_pit_lane = 1; },
           [](auto& s) { s.is_in_pit_lane = 0; }, "lap 2 15 invalid [5,5,5]"},
          {"tyres out on lap 1", 1, [](auto& s) { s.number_of_tyres_out = 4; },
           [](auto& s) { s.number_of_tyres_out = 0; }, "lap 1 15 invalid [5,5,5]"},
      });
}

// Competizione follows the game's own valid flag and ignores tyres out. The pit lane drops lap 1
// but only invalidates lap 2, as does the pit box on lap 2. One AI-controlled poll drops the lap.
TEST(AccRecorder, InvalidationPitAndDriverRules) {
  check_lap_rules(
      KunosLayout::Competizione,
      {
          {"clean", 2, {}, {}, "lap 2 15 valid [5,5,5]"},
          {"game marks the lap invalid", 2, [](auto& s) { s.is_valid_lap = 0; },
           [](auto& s) { s.is_valid_lap = 1; }, "lap 2 15 invalid [5,5,5]"},
          {"tyres out do not count", 2, [](auto& s) { s.number_of_tyres_out = 4; },
           [](auto& s) { s.number_of_tyres_out = 0; }, "lap 2 15 valid [5,5,5]"},
          {"pit lane on lap 1", 1, [](auto& s) { s.is_in_pit_lane = 1; },
           [](auto& s) { s.is_in_pit_lane = 0; }, "drop"},
          {"pit lane on lap 2", 2, [](auto& s) { s.is_in_pit_lane = 1; },
           [](auto& s) { s.is_in_pit_lane = 0; }, "lap 2 15 invalid [5,5,5]"},
          {"pit box on lap 2", 2, [](auto& s) { s.is_in_pit = 1; }, [](auto& s) { s.is_in_pit = 0; },
           "lap 2 15 invalid [5,5,5]"},
          {"the AI drives", 2, [](auto& s) { s.is_ai_controlled = 1; },
           [](auto& s) { s.is_ai_controlled = 0; }, "drop"},
      });
}

TEST(AccRecorder, InvalidLapFlagCountsOnlyAfterTheFirstHalfSecond) {
  const std::pair<int, const char*> cases[] = {
      {2, "lap 2 15 valid [5,5,5]"},    // 500 ms
      {3, "lap 2 15 invalid [5,5,5]"},  // 750 ms
  };
  for (auto [step, expected] : cases) {
    SCOPED_TRACE(step);
    Processor p(KunosLayout::Competizione);
    p.open();
    p.drive(60);
    // The flag is cleared for one step of lap 2. At step 2 (500 ms) it is ignored, and at step 3
    // (750 ms) the lap becomes invalid.
    p.drive(60, step, [](auto& s) { s.is_valid_lap = 0; }, [](auto& s) { s.is_valid_lap = 1; });
    EXPECT_EQ(p.laps().at(2), expected);
  }
}

TEST(KunosRecorders, LateJoinDropsTheFirstLapOnlyAfterOneSecond) {
  for (KunosLayout layout : {KunosLayout::AssettoCorsa, KunosLayout::Competizione}) {
    // Steps of 250 ms: step 4 is 1 s into the lap, step 5 is 1.25 s.
    const std::pair<int, const char*> cases[] = {{4, "lap 1 15 valid [5,5,5]"}, {5, "drop"}};
    for (auto [start_step, expected] : cases) {
      SCOPED_TRACE(start_step);
      Processor p(layout);
      // start_step makes the trace begin partway into lap 1, so the recorder joins late.
      p.trace = KunosLapTrace(KunosTraceOptions{
          .cumulative_sector_times = layout == KunosLayout::Competizione, .start_step = start_step});
      p.open();
      // 60 - start_step steps finish lap 1 from where the trace began, and the next 60 drive a
      // full lap 2.
      p.drive(60 - start_step);
      p.drive(60);
      const Summary all = p.laps();
      ASSERT_FALSE(all.empty());
      // Entry 0 is skipped. Joining 1 s in keeps lap 1, while 1.25 s drops it, and lap 2 is
      // unaffected.
      EXPECT_EQ(Summary(all.begin() + 1, all.end()),
                (Summary{expected, "lap 2 15 valid [5,5,5]"}));
    }
  }
}

TEST(KunosRecorders, LapTimeRules) {
  // Competizione's lap time: the game's last lap time when it agrees with the time it showed
  // at the end of the lap to within a second, else that time.
  const std::tuple<std::int32_t, std::int32_t, std::int32_t> acc[] = {
      {15000, 14750, 15000}, {15000, 14000, 15000}, {15001, 14000, 14000},
      {13000, 14000, 13000}, {12999, 14000, 14000}, {0, 14750, 14750},
      {-2147483647 - 1, 2147483647, 2147483647}};
  for (auto [last, observed, expected] : acc)
    EXPECT_EQ(acc_lap_time(last, observed), expected) << last << " " << observed;

  struct Case {
    KunosLayout layout;
    std::int32_t last_time;
    const char* expected;
  };
  // AssettoCorsa takes last_time as given, with 0 or negative giving 0. With 92125 the third
  // sector absorbs the rest (92.125 - 10 = 82.125). Competizione keeps 15500, which is within a
  // second of the observed 14750 (59 steps of 250 ms), and replaces 92125 and 0 with 14.75. Its
  // third sector is again the lap time minus 10.
  const Case cases[] = {
      {KunosLayout::AssettoCorsa, 0, "lap 1 0 valid [5,5,5]"},
      {KunosLayout::AssettoCorsa, -3, "lap 1 0 valid [5,5,5]"},
      {KunosLayout::AssettoCorsa, 92125, "lap 1 92.125 valid [5,5,82.125]"},
      {KunosLayout::Competizione, 15500, "lap 1 15.5 valid [5,5,5.5]"},
      {KunosLayout::Competizione, 92125, "lap 1 14.75 valid [5,5,4.75]"},  // the observed time
      {KunosLayout::Competizione, 0, "lap 1 14.75 valid [5,5,4.75]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Processor p(c.layout);
    p.open();
    p.drive(59);
    // Step 60 crosses the line by hand so last_time_ms can be overwritten before that poll.
    p.sample.lap = p.trace.advance();
    p.sample.lap.last_time_ms = c.last_time;
    p.poll();
    EXPECT_EQ(p.laps().at(1), c.expected);
  }
}

TEST(KunosRecorders, SectorIndexBackAtZeroAPollBeforeTheCountKeepsTheThreeSectors) {
  for (KunosLayout layout : {KunosLayout::AssettoCorsa, KunosLayout::Competizione}) {
    SCOPED_TRACE(static_cast<int>(layout));
    Processor p(layout);
    p.open();
    p.drive(60);
    p.drive(59);
    // The game shows sector 0 one poll before the car reaches the line and the count.
    p.sample.lap.sector_index = 0;
    p.poll();
    p.drive(1);
    // The early sector-0 reading does not cut the lap into extra sectors.
    EXPECT_EQ(p.laps().at(2), "lap 2 15 valid [5,5,5]");
  }
}

TEST(KunosRecorders, CrossingSoonAfterALapChangeDropsTheLapJustStarted) {
  for (KunosLayout layout : {KunosLayout::AssettoCorsa, KunosLayout::Competizione}) {
    SCOPED_TRACE(static_cast<int>(layout));
    Processor p(layout);
    p.open();
    p.drive(60);  // lap 1 ends with the count and the line together: nothing held
    EXPECT_EQ(p.laps().at(1), "lap 1 15 valid [5,5,5]");
    // The game counts the next lap 10 steps early, then the car crosses the line.
    p.drive(49);
    // Setting the trace's own counters makes every following step report the new count and last
    // time early.
    p.trace.lap().completed_laps = 2;
    p.trace.lap().last_time_ms = 12500;
    p.drive(10);
    p.sample.lap = p.trace.advance();
    p.sample.lap.completed_laps = 2;  // already counted, its timer running since
    p.sample.lap.current_time_ms = 15000;
    p.poll();  // the line, 10 frames after the count: the lap just started is dropped
    const Summary laps = p.laps();
    // Lap 1's entry was drained by the earlier laps() call, so only lap 2's end and the drop
    // remain.
    ASSERT_EQ(laps.size(), 2u);
    EXPECT_EQ(laps[0].substr(0, 6), "lap 2 ");
    EXPECT_EQ(laps[1], "drop");
  }
}

TEST(KunosRecorders, CrossingWithoutACountDropsTheLapWhenTheCarLeavesTheLine) {
  Processor p(KunosLayout::AssettoCorsa);
  p.open();
  p.drive(60);
  // From here the trace's lap counters lag behind its position.
  p.trace.set_counters_lag(true);
  p.drive(59);
  (void)p.probe.drain();
  // The game never counts this lap: the line is crossed, the counter stays.
  p.sample.lap = p.trace.advance();
  p.sample.lap.completed_laps = 1;
  p.sample.lap.last_time_ms = 15000;
  p.poll();
  // The position passes 0.02 (0.035, two polls on): the lap is dropped and the held frames go
  // into what follows.
  p.trace.set_counters_lag(false);
  // Each extra poll adds 1/60 to the position and 250 ms to the timer.
  for (int i = 0; i < 2; ++i) {
    p.sample.lap.position += 1.0f / 60.0f;
    p.sample.lap.current_time_ms += 250;
    p.poll();
  }
  auto drained = p.probe.drain();
  // The drop comes first, then the three frames held since the crossing.
  EXPECT_EQ(drained.summary, (Summary{"drop", "frames 3"}));
}

TEST(AccRecorder, SessionIdentityOrAFallingLapCountStartsANewSession) {
  const std::pair<const char*, std::function<void(KunosSample&)>> cases[] = {
      {"session index", [](KunosSample& s) { s.session_index = 4; }},
      {"session type", [](KunosSample& s) { s.session = 1; }},
      {"lap count", [](KunosSample& s) { s.lap.completed_laps = 0; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Processor p(KunosLayout::Competizione);
    p.open();
    p.drive(60);
    // The changes land 5 steps into lap 2, well away from the line.
    p.drive(5);
    (void)p.probe.drain();
    change(p.sample);
    p.poll();
    const Summary events = p.probe.drain().summary;
    // Exactly end, a start on the same track, and the triggering poll's frame in the new session.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], "end");
    EXPECT_EQ(events[1].substr(0, 12), "start monza|");
    EXPECT_EQ(events[2], "frames 1");
  }
}

TEST(AcRecorder, PauseEndsTheSessionWhereCompetizioneKeepsIt) {
  const std::pair<KunosLayout, Summary> cases[] = {
      {KunosLayout::AssettoCorsa, {"end"}},
      {KunosLayout::Competizione, {}},
  };
  for (const auto& [layout, expected] : cases) {
    Processor p(layout);
    p.open();
    (void)p.probe.drain();
    // Status 3 ends an AssettoCorsa session but leaves Competizione's running. Status 1 then ends
    // Competizione's with one event and adds nothing for AssettoCorsa, whose session has already
    // ended.
    p.sample.status = 3;
    p.poll();
    EXPECT_EQ(p.probe.drain().summary, expected);
    p.sample.status = 1;  // a replay ends both
    p.poll();
    EXPECT_EQ(p.probe.drain().summary.size(), expected.empty() ? 1u : 0u);
  }
}

// Table names match in any case. Other names, including "spa " with its trailing space, take the
// distance driven over the lap, 2500 - 1000 = 1500.
TEST(AccRecorder, TrackLengthFromTheTableOrTheDrivenDistance) {
  const std::pair<std::u16string, float> cases[] = {
      {u"monza", 5793.0f}, {u"SPA", 7004.0f}, {u"Nurburgring_24h", 25378.0f},
      {u"spa ", 1500.0f},  // the whole text must match
      {u"private_test_track", 1500.0f},
  };
  for (const auto& [track, length] : cases) {
    Processor p(KunosLayout::Competizione);
    p.sample.track = track;
    p.sample.distance_traveled = 1000.0f;
    p.open();
    p.drive(59);
    p.sample.distance_traveled = 2500.0f;
    p.drive(1);
    auto drained = p.probe.drain();
    ASSERT_EQ(drained.headers.size(), 1u);
    EXPECT_EQ(drained.headers[0].track_length, length);
    // The header's track name matches the session's track.
    EXPECT_EQ(drained.headers[0].track_name, drained.sessions.at(0).track);
  }
}

TEST(AccRecorder, DistanceIsMeasuredFromTheBase) {
  Processor p(KunosLayout::Competizione);
  // The session begins before the line (formation lap): distance counts from there.
  p.sample.lap.position = 0.9f;
  // The position stays at 0.9, so the session starts before the line and sets the base there.
  for (int i = 0; i < 30; ++i) p.poll();
  p.sample.lap.position = 0.95f;
  p.sample.lap.current_time_ms = 500;
  p.poll();
  // The lap timer restarts at 0.97: the base moves there.
  p.sample.lap.position = 0.97f;
  p.sample.lap.current_time_ms = 0;
  p.poll();
  auto drained = p.probe.drain();
  // The frames are the opening 0.9 at distance 0 and 0.95 at 0.05 from base 0.9. The 0.97 restart
  // frame is still held.
  ASSERT_EQ(drained.frames.size(), 2u);
  EXPECT_NEAR(drained.frames[0].distance, 0.0, 1e-9);
  EXPECT_NEAR(drained.frames[1].distance, 0.05, 1e-6);
  // The held frame of the restart is measured from the new base (0.97).
  ASSERT_EQ(p.processor->process(p.game.pages()).ok(), true);
  // The expected base is 0.97f widened to double, since the base keeps the game's float position.
  EXPECT_EQ(static_cast<AccRecorder&>(*p.processor).acc_state().distance_base.value_or(-1),
            static_cast<double>(0.97f));
}

}  // namespace
}  // namespace korvat::games::kunos_collector
