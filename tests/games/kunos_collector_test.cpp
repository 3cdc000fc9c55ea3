#include "games/kunos_collector.h"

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

}  // namespace
}  // namespace korvat::games::kunos_collector
