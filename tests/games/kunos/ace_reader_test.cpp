#include "games/kunos/ace_reader.h"

#include <gtest/gtest.h>

#include "fixtures/shm_kunos_harness.h"

namespace korvat::games::ace {
namespace {

using namespace std::chrono_literals;
using testing::AceGamePages;
using testing::AceHarness;
using testing::FakePollClock;
using testing::KunosLapTrace;
using testing::LogCapture;
using testing::RecorderProbe;
using testing::ShmPrefix;
using Summary = std::vector<std::string>;

const std::string START = "start Imola|GP|lotus_emira|Assetto Corsa Evo|race";

TEST(AceReader, SessionGivesTheExactEventSequence) {
  AceHarness h;
  KunosLapTrace trace;
  h.open_session(trace);
  h.drive(trace, 60);  // lap 1
  h.drive(trace, 30);
  h.sample.lap_valid = 0;
  h.drive(trace, 1);
  h.sample.lap_valid = 1;
  h.drive(trace, 29);  // lap 2 invalid
  h.drive(trace, 24);
  trace.restart_lap();  // lap 3 restarted at 40 %
  h.sample.lap = trace.lap();
  h.publish();
  h.drive(trace, 60);

  auto first = h.probe.drain();
  const Summary expected_first = {START,       "frames 60", "lap 1 15 valid []",
                                  "frames 60", "lap 2 15 invalid []",
                                  "frames 25", "drop",
                                  "frames 60", "lap 3 15 valid []",
                                  "frames 1"};
  EXPECT_EQ(first.summary, expected_first);
  ASSERT_EQ(first.frames.size(), 206u);
  EXPECT_FLOAT_EQ(first.frames[0].distance, 0.1 / 60);
  EXPECT_EQ(first.frames[0].pos_z, 40.0f);
  EXPECT_EQ(first.frames[30].lap_time, 7.5f);
  ASSERT_EQ(first.sessions.size(), 1u);
  EXPECT_EQ(first.sessions[0].game, recorder::GameKind::AssettoCorsaEvo);
  ASSERT_EQ(first.headers.size(), 3u);
  EXPECT_EQ(first.headers[0].track_name, "Imola GP");
  EXPECT_EQ(first.headers[0].car_class, "Assetto Corsa Evo");
  EXPECT_EQ(first.headers[0].car, "lotus_emira");
  EXPECT_EQ(first.headers[0].track_length, 4909.0f);
  EXPECT_EQ(first.headers[0].fuel_capacity, 50.0f);
  EXPECT_EQ(first.headers[0].sim, "ace");
  EXPECT_EQ(first.headers[0].tyre_compounds,
            (std::array<std::string, 4>{"Soft", "Soft", "Medium", "Medium"}));

  // The line before its count: the held frame is re-timed into the next lap.
  trace.set_counters_lag(true);
  h.drive(trace, 60);
  trace.set_counters_lag(false);
  h.drive(trace, 10);
  auto lagged = h.probe.drain();
  EXPECT_EQ(lagged.summary, (Summary{"frames 59", "lap 4 15 valid []", "frames 11"}));
  ASSERT_EQ(lagged.frames.size(), 70u);
  EXPECT_EQ(lagged.frames[59].lap_time, 0.0f);

  // A pause ends the session; resumed 2.5 s into the lap, the new session drops that lap.
  h.sample.status = 3;
  h.publish();
  h.publish();
  EXPECT_TRUE(h.reader->paused());
  h.sample.status = 2;
  h.open_session(trace);
  h.drive(trace, 50);
  h.drive(trace, 60);
  EXPECT_EQ(h.summary(), (Summary{"end", START, "frames 50", "drop", "frames 60",
                                  "lap 6 15 valid []", "frames 1"}));
  EXPECT_EQ(h.logs.count("Assetto Corsa Evo: Entering pause mode"), 1u);
  EXPECT_EQ(h.logs.count("Assetto Corsa Evo: Entering recording mode"), 1u);

  // The session restarts in the game: the count goes back, a new session opens at once.
  h.drive(trace, 5);
  KunosLapTrace restart;
  h.sample.lap = restart.lap();
  h.publish();
  h.drive(restart, 60);
  EXPECT_EQ(h.summary(),
            (Summary{"frames 5", "end", START, "frames 60", "lap 1 15 valid []", "frames 1"}));

  // The game leaves: the session ends, the pages stay mapped.
  h.sample.status = 0;
  h.publish();
  h.republish();
  h.republish();
  EXPECT_EQ(h.summary(), (Summary{"end"}));
  EXPECT_TRUE(h.reader->sleeping());
  EXPECT_EQ(h.logs.count("Assetto Corsa Evo: Not live, entering sleep mode"), 1u);
  EXPECT_EQ(h.clock.waits.back(), 1s);
  EXPECT_EQ(h.logs.count("Assetto Corsa Evo: Failed to process telemetry frame: "), 0u);
}

TEST(AceReader, PollsWithoutNewPacketCountUntilTheSessionStarts) {
  AceHarness h;
  h.sample.lap.position = 0.5f;
  for (int i = 0; i < 30; ++i) h.republish();  // one packet id, thirty polls
  EXPECT_EQ(h.summary(), (Summary{START, "frames 1"}));
  // With the session running, the same packet is not processed again: a pause after 1 s.
  const auto last_frame = h.clock.now();
  for (int i = 0; i < 5000 && !h.reader->paused(); ++i) h.republish();
  EXPECT_TRUE(h.reader->paused());
  EXPECT_GE(h.clock.now() - last_frame, 1s);
  EXPECT_EQ(h.logs.count("Assetto Corsa Evo: Inactive, entering pause mode"), 1u);
  EXPECT_TRUE(h.summary().empty());
  h.publish();
  EXPECT_EQ(h.logs.count("Assetto Corsa Evo: Entering recording mode"), 1u);
  EXPECT_EQ(h.summary(), (Summary{"frames 1"}));
}

TEST(AceReader, SessionThatCannotOpenIsLoggedOnce) {
  AceHarness h(std::nullopt);
  for (int i = 0; i < 40; ++i) h.publish();
  EXPECT_EQ(h.logs.count("Assetto Corsa Evo: Failed to process telemetry frame: The system's "
                         "UTC offset could not be determined"),
            1u);
  EXPECT_TRUE(h.summary().empty());
}

TEST(AceReader, SessionThatCannotOpenWithAStuckPacketWaitsLikeARunningOne) {
  AceHarness h(std::nullopt);
  for (int i = 0; i < 30; ++i) h.republish();  // the thirtieth poll fails to open the session
  // The same packet is not processed again: poll steps, then a pause 1 s after it.
  const auto since = h.clock.now();
  const std::size_t steps_before = h.clock.sleeps.size();
  for (int i = 0; i < 100; ++i) h.republish();
  EXPECT_EQ(h.clock.sleeps.size() - steps_before, 100u);
  for (int i = 0; i < 5000 && !h.reader->paused(); ++i) h.republish();
  EXPECT_TRUE(h.reader->paused());
  EXPECT_GE(h.clock.now() - since, 1s);
  EXPECT_EQ(h.logs.count("Assetto Corsa Evo: Inactive, entering pause mode"), 1u);
  // The game's next packet is tried again.
  h.publish();
  EXPECT_EQ(h.reader->recorder().live_frames(), 31u);
  EXPECT_EQ(h.logs.count("Assetto Corsa Evo: Failed to process telemetry frame: The system's "
                         "UTC offset could not be determined"),
            1u);
  EXPECT_TRUE(h.summary().empty());
}

TEST(AceReader, RunWaitsForThePagesAndEndsItsSessionOnCancel) {
  LogCapture logs;
  ShmPrefix prefix;
  RecorderProbe probe;
  FakePollClock clock;
  ShutdownToken token;
  std::optional<AceGamePages> game;
  testing::AceSample sample;
  sample.lap.position = 0.5f;
  int waits = 0;
  clock.on_wait = [&] {
    ++waits;
    if (waits == 3) {
      game.emplace();
      game->publish(sample);
    }
    if (waits == 4) token.cancel();
  };
  // Thirty polls of one packet open the session before the pause wait cancels the run.
  run_ace_reader(token, probe.recorder, &clock);
  EXPECT_EQ(logs.count("Waiting for Assetto Corsa Evo..."), 1u);
  EXPECT_EQ(logs.count("Assetto Corsa Evo shared memory connected"), 1u);
  EXPECT_EQ(std::vector<frame_pacer::Nanos>(clock.waits.begin(), clock.waits.begin() + 3),
            (std::vector<frame_pacer::Nanos>{2s, 2s, 2s}));
  EXPECT_EQ(probe.drain().summary, (Summary{START, "frames 1", "end"}));
}

TEST(AceReader, CancelledBeforeThePagesOpenReturns) {
  ShmPrefix prefix;
  RecorderProbe probe;
  ShutdownToken token;
  token.cancel();
  run_ace_collector(token, probe.recorder);
  EXPECT_TRUE(probe.drain().summary.empty());
}

}  // namespace
}  // namespace korvat::games::ace
