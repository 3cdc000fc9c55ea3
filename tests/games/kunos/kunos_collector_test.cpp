#include "games/kunos/kunos_collector.h"

#include <gtest/gtest.h>

#include "fixtures/shm_kunos_harness.h"
#include "games/shared_memory/kunos_pages.h"

namespace korvat::games::kunos_collector {
namespace {

using namespace std::chrono_literals;
using testing::KunosGamePages;
using testing::KunosHarness;
using testing::KunosLapTrace;
using testing::KunosLayout;
using testing::KunosTraceOptions;
using testing::FakePollClock;
using testing::LogCapture;
using testing::RecorderProbe;
using testing::ShmPrefix;
using Summary = std::vector<std::string>;

const std::string AC_START = "start monza||ks_ferrari_488_gt3|Assetto Corsa|race";
const std::string ACC_START =
    "start monza||ferrari_488_gt3_evo|Assetto Corsa Competizione|race";

TEST(KunosCollector, AssettoCorsaSessionGivesTheExactEventSequence) {
  KunosHarness h(KunosLayout::AssettoCorsa);
  KunosLapTrace trace;
  h.open_session(trace);
  h.drive(trace, 60);  // lap 1
  h.drive(trace, 30);
  h.sample.number_of_tyres_out = 3;
  h.drive(trace, 1);
  h.sample.number_of_tyres_out = 0;
  h.drive(trace, 29);  // lap 2 goes off the track
  h.drive(trace, 20);
  h.sample.is_in_pit_lane = 1;
  h.drive(trace, 1);
  h.sample.is_in_pit_lane = 0;
  h.drive(trace, 39);  // lap 3 visits the pit lane
  h.drive(trace, 24);
  trace.restart_lap();  // lap 4 restarted at 40 %: its time falls without a lap change
  h.sample.lap = trace.lap();
  h.publish();
  h.drive(trace, 60);

  auto first = h.probe.drain();
  const Summary expected_first = {AC_START,    "frames 60", "lap 1 15 valid [5,5,5]",
                                  "frames 60", "lap 2 15 invalid [5,5,5]",
                                  "frames 60", "lap 3 15 invalid [5,5,5]",
                                  "frames 25", "drop",
                                  "frames 60", "lap 4 15 valid [5,5,5]",
                                  "frames 1"};
  EXPECT_EQ(first.summary, expected_first);
  ASSERT_EQ(first.frames.size(), 266u);
  EXPECT_FLOAT_EQ(first.frames[0].distance, 0.1 / 60);
  EXPECT_EQ(first.frames[30].lap_time, 7.5f);
  EXPECT_EQ(first.frames[60].lap_time, 0.0f);  // the line's frame belongs to the new lap
  // The restarted lap: the 30 held frames follow the drop, timed from the restart.
  EXPECT_EQ(first.frames[205].lap_time, 0.0f);
  EXPECT_EQ(first.frames[235].lap_time, 7.5f);
  ASSERT_EQ(first.sessions.size(), 1u);
  EXPECT_EQ(first.sessions[0].game, recorder::GameKind::AssettoCorsa);
  ASSERT_EQ(first.headers.size(), 4u);
  EXPECT_EQ(first.headers[0].track_name, "monza");
  EXPECT_EQ(first.headers[0].car_class, "Assetto Corsa");
  EXPECT_EQ(first.headers[0].car, "ks_ferrari_488_gt3");
  EXPECT_EQ(first.headers[0].track_length, 5793.0f);
  EXPECT_EQ(first.headers[0].sim, "ac");

  // The line before its count: the frame past the line is held, then re-timed into lap 6.
  trace.set_counters_lag(true);
  h.drive(trace, 60);
  trace.set_counters_lag(false);
  h.drive(trace, 10);
  auto lagged = h.probe.drain();
  EXPECT_EQ(lagged.summary, (Summary{"frames 59", "lap 5 15 valid [5,5,5]", "frames 11"}));
  ASSERT_EQ(lagged.frames.size(), 70u);
  EXPECT_EQ(lagged.frames[59].lap_time, 0.0f);
  EXPECT_FLOAT_EQ(lagged.frames[59].distance, 0.1 / 60);
  EXPECT_EQ(lagged.frames[60].lap_time, 0.25f);

  // The pause menu ends the session; resumed 2.5 s into the lap, the new session drops it.
  h.sample.status = 3;
  h.publish();
  h.publish();
  EXPECT_TRUE(h.collector->paused());
  h.sample.status = 2;
  h.open_session(trace);
  h.drive(trace, 50);
  h.drive(trace, 60);
  EXPECT_EQ(h.summary(), (Summary{"end", AC_START, "frames 50", "drop", "frames 60",
                                  "lap 7 15 valid [5,5,5]", "frames 1"}));
  EXPECT_EQ(h.logs.count("Assetto Corsa: Entering pause mode"), 1u);
  EXPECT_EQ(h.logs.count("Assetto Corsa: Entering recording mode"), 1u);

  // The session restarts in the game and the count goes back: a new session, not a lap 1 in
  // the old one.
  h.drive(trace, 5);
  KunosLapTrace restart;
  h.sample.lap = restart.lap();
  h.publish();
  h.drive(restart, 60);
  EXPECT_EQ(h.summary(),
            (Summary{"frames 5", "end", AC_START, "frames 60", "lap 1 15 valid [5,5,5]", "frames 1"}));

  // The game leaves: the session ends at once, the pages are let go after 2 s.
  h.sample.status = 0;
  EXPECT_TRUE(h.publish());
  EXPECT_TRUE(h.republish());
  EXPECT_FALSE(h.republish());
  EXPECT_EQ(h.summary(), (Summary{"end"}));
  EXPECT_EQ(h.logs.count("Assetto Corsa: Not live, entering sleep mode"), 1u);
  EXPECT_EQ(h.logs.count("Assetto Corsa: Failed to process telemetry frame: "), 0u);
}

TEST(KunosCollector, CompetizioneSessionGivesTheExactEventSequence) {
  KunosHarness h(KunosLayout::Competizione);
  KunosLapTrace trace(KunosTraceOptions{.cumulative_sector_times = true});
  h.open_session(trace);
  h.drive(trace, 60);  // lap 1
  h.drive(trace, 1);
  h.sample.is_valid_lap = 0;  // inside the first 500 ms: does not count
  h.drive(trace, 1);
  h.sample.is_valid_lap = 1;
  h.drive(trace, 58);  // lap 2
  h.drive(trace, 30);
  h.sample.is_valid_lap = 0;
  h.drive(trace, 1);
  h.sample.is_valid_lap = 1;
  h.drive(trace, 29);  // lap 3 invalid
  h.drive(trace, 20);
  h.sample.is_in_pit_lane = 1;
  h.drive(trace, 1);
  h.sample.is_in_pit_lane = 0;
  h.drive(trace, 39);  // lap 4 through the pit lane
  h.drive(trace, 20);
  h.sample.is_ai_controlled = 1;
  h.drive(trace, 1);
  h.sample.is_ai_controlled = 0;
  h.drive(trace, 39);  // lap 5 driven by the AI for a moment: dropped
  auto first = h.probe.drain();
  const Summary expected_first = {ACC_START,   "frames 60", "lap 1 15 valid [5,5,5]",
                                  "frames 60", "lap 2 15 valid [5,5,5]",
                                  "frames 60", "lap 3 15 invalid [5,5,5]",
                                  "frames 60", "lap 4 15 invalid [5,5,5]",
                                  "frames 60", "drop",
                                  "frames 1"};
  EXPECT_EQ(first.summary, expected_first);
  ASSERT_EQ(first.frames.size(), 301u);
  EXPECT_FLOAT_EQ(first.frames[0].distance, 0.1 / 60);
  EXPECT_EQ(first.frames[0].pos_x, 10.0f);  // the player's entry, not entry 0
  EXPECT_EQ(first.frames[0].clutch, 0.75f);
  EXPECT_EQ(first.frames[0].brake_bias, 0.56f);
  ASSERT_EQ(first.sessions.size(), 1u);
  EXPECT_EQ(first.sessions[0].game, recorder::GameKind::AssettoCorsaCompetizione);
  ASSERT_EQ(first.headers.size(), 4u);
  EXPECT_EQ(first.headers[0].track_name, "monza");
  EXPECT_EQ(first.headers[0].car_class, "Assetto Corsa Competizione");
  EXPECT_EQ(first.headers[0].track_length, 5793.0f);
  EXPECT_EQ(first.headers[0].sim, "acc");
  EXPECT_EQ(first.headers[0].tyre_compounds[3], "DHF");

  // The pause menu keeps the session and its lap.
  h.drive(trace, 10);
  h.sample.status = 3;
  h.publish();
  h.publish();
  EXPECT_TRUE(h.collector->paused());
  h.sample.status = 2;
  h.drive(trace, 50);
  EXPECT_EQ(h.summary(), (Summary{"frames 59", "lap 6 15 valid [5,5,5]", "frames 1"}));
  EXPECT_EQ(h.logs.count("Assetto Corsa Competizione: Entering pause mode"), 1u);
  EXPECT_EQ(h.logs.count("Assetto Corsa Competizione: Entering recording mode"), 1u);

  // The next session of the weekend begins in the same poll; joined mid-lap, its lap is dropped.
  h.drive(trace, 10);
  h.sample.session_index = 1;
  h.sample.session = 0;
  h.drive(trace, 50);
  h.drive(trace, 60);
  EXPECT_EQ(h.summary(),
            (Summary{"frames 10", "end",
                     "start monza||ferrari_488_gt3_evo|Assetto Corsa Competizione|practice",
                     "frames 49", "drop", "frames 60", "lap 8 15 valid [5,5,5]", "frames 1"}));

  // The game leaves.
  h.sample.status = 0;
  EXPECT_TRUE(h.publish());
  EXPECT_TRUE(h.republish());
  EXPECT_FALSE(h.republish());
  EXPECT_EQ(h.summary(), (Summary{"end"}));
  EXPECT_EQ(h.logs.count("Assetto Corsa Competizione: Not live, entering sleep mode"), 1u);
}

TEST(KunosCollector, EachCollectorAttachesOnlyToItsOwnGamesPages) {
  struct Case {
    const char* name;
    KunosLayout layout;
    std::int32_t status;
    std::u16string car;
    bool assetto_corsa;
    bool competizione;
  };
  const Case cases[] = {
      {"assetto corsa", KunosLayout::AssettoCorsa, 2, u"ks_ferrari", true, false},
      {"competizione", KunosLayout::Competizione, 2, u"ferrari_488_gt3", false, true},
      {"assetto corsa replay", KunosLayout::AssettoCorsa, 1, u"ks_ferrari", true, false},
      {"menus", KunosLayout::AssettoCorsa, 0, u"ks_ferrari", false, false},
      {"competizione menus", KunosLayout::Competizione, 0, u"ferrari_488_gt3", false, false},
      {"no car", KunosLayout::Competizione, 2, u"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShmPrefix prefix;
    KunosGamePages game(c.layout);
    testing::KunosSample sample;
    sample.status = c.status;
    sample.car_model = c.car;
    game.publish(sample);
    EXPECT_EQ(assetto_corsa_spec().open().has_value(), c.assetto_corsa);
    EXPECT_EQ(competizione_spec().open().has_value(), c.competizione);
  }
}

TEST(KunosCollector, SessionOpensOnTheThirtiethConsecutiveLivePoll) {
  for (KunosLayout layout : {KunosLayout::AssettoCorsa, KunosLayout::Competizione}) {
    SCOPED_TRACE(static_cast<int>(layout));
    KunosHarness h(layout);
    for (int i = 0; i < 29; ++i) h.publish();
    EXPECT_TRUE(h.summary().empty());
    h.sample.status = 1;  // a replay poll restarts the count
    h.publish();
    h.sample.status = 2;
    for (int i = 0; i < 29; ++i) h.publish();
    EXPECT_TRUE(h.summary().empty());
    h.publish();
    EXPECT_EQ(h.summary().at(0).substr(0, 11), "start monza");
  }
}

TEST(KunosCollector, StalePacketIdPausesAfterOneSecondAndDetachesAfterThirty) {
  KunosHarness h(KunosLayout::AssettoCorsa);
  KunosLapTrace trace;
  h.open_session(trace);
  h.drive(trace, 5);
  EXPECT_EQ(h.summary(), (Summary{AC_START, "frames 6"}));
  const frame_pacer::Instant stalled = h.clock.now();
  int turns = 0;
  while (h.republish()) ++turns;
  const auto stale_for = h.clock.now() - stalled;
  EXPECT_GE(stale_for, 29s + 900ms);
  EXPECT_LT(stale_for, 30s + 200ms);
  EXPECT_GT(turns, 290);
  EXPECT_TRUE(h.collector->paused());
  EXPECT_EQ(h.logs.count("Assetto Corsa: Inactive, entering pause mode"), 1u);
  // Polling stops being busy once paused: the rest are 100 ms waits.
  EXPECT_GE(h.clock.waits.size(), 290u);
  EXPECT_EQ(h.clock.waits.back(), 100ms);
  EXPECT_EQ(h.summary(), (Summary{"end"}));
  // Attached again, the session opens after thirty new live polls.
  ASSERT_TRUE(h.attach());
  h.open_session(trace);
  EXPECT_EQ(h.summary(), (Summary{AC_START, "frames 1"}));
}

TEST(KunosCollector, DetachesWhenThePagesTurnIntoTheOtherGames) {
  KunosHarness h(KunosLayout::AssettoCorsa);
  KunosLapTrace trace;
  h.open_session(trace);
  h.game.set_layout(KunosLayout::Competizione);
  EXPECT_FALSE(h.publish());
  EXPECT_EQ(h.summary(), (Summary{AC_START, "frames 1", "end"}));
  EXPECT_FALSE(h.attach());
  EXPECT_TRUE(competizione_spec().open().has_value());
}

TEST(KunosCollector, SessionThatCannotOpenIsLoggedOnce) {
  KunosHarness h(KunosLayout::AssettoCorsa, std::nullopt);
  for (int i = 0; i < 40; ++i) h.publish();
  EXPECT_EQ(h.logs.count("Assetto Corsa: Failed to process telemetry frame: The system's UTC "
                         "offset could not be determined"),
            1u);
  EXPECT_TRUE(h.summary().empty());
}

// The whole run: waiting for the pages, attaching, letting go when the game leaves, attaching
// again, and ending the session when cancelled.
TEST(KunosCollector, RunWaitsAttachesReleasesAndEndsOnCancel) {
  LogCapture logs;
  ShmPrefix prefix;
  RecorderProbe probe;
  FakePollClock clock;
  ShutdownToken token;
  std::optional<KunosGamePages> game;
  testing::KunosSample sample;
  sample.lap.position = 0.5f;
  int waits = 0;
  clock.on_wait = [&] {
    ++waits;
    if (waits == 2) {
      game.emplace(KunosLayout::AssettoCorsa);
      game->publish(sample);
    }
    // The game publishes a poll at every wait of the collector.
    if (waits >= 3 && waits < 40) game->publish(sample);
    if (waits == 40) {
      sample.status = 0;
      game->publish(sample);
    }
    if (waits == 60) {
      sample.status = 2;
      game->publish(sample);
    }
    if (waits >= 61 && waits < 100) game->publish(sample);
    if (waits == 100) token.cancel();
  };
  // Every processed poll sleeps on the pacer; make it wait on the token instead so the game
  // publishes.
  struct WaitingClock final : frame_pacer::PollClock {
    FakePollClock& inner;
    ShutdownToken token;
    WaitingClock(FakePollClock& c, ShutdownToken t) : inner(c), token(std::move(t)) {}
    frame_pacer::Instant now() override { return inner.now(); }
    void sleep(frame_pacer::Nanos d) override { inner.wait(token, d); }
    bool wait(const ShutdownToken& t, frame_pacer::Nanos d) override { return inner.wait(t, d); }
  } waiting(clock, token);
  AcRecorder processor(probe.recorder);
  run_kunos_collector(token, assetto_corsa_spec(), processor, &waiting);
  EXPECT_EQ(logs.count("Waiting for Assetto Corsa..."), 1u);
  EXPECT_EQ(logs.count("Assetto Corsa shared memory connected, smVersion: 1.7"), 2u);
  EXPECT_EQ(logs.count("Assetto Corsa shared memory released"), 2u);
  EXPECT_EQ(std::vector<frame_pacer::Nanos>(clock.waits.begin(), clock.waits.begin() + 2),
            (std::vector<frame_pacer::Nanos>{2s, 2s}));
  auto first = probe.drain();
  EXPECT_EQ(first.summary,
            (Summary{AC_START, "frames 9", "end", AC_START, "frames 11", "end"}));
  EXPECT_EQ(first.sessions.size(), 2u);
}

}  // namespace
}  // namespace korvat::games::kunos_collector
