#include "games/r3e/r3e_reader.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/shm_poll_clock.h"
#include "fixtures/shm_r3e.h"
#include "fixtures/shm_recorder_events.h"
#include "games/shared_memory/game_views.h"
#include "support/event_timeout.h"
#include "support/joining_thread.h"
#include "support/log_capture.h"

namespace korvat::games::r3e {
namespace {

using namespace std::chrono_literals;
using testing::FakePollClock;
using testing::LogCapture;
using testing::R3eGame;
using testing::R3eLapTrace;
using testing::R3eSample;
using testing::RecorderProbe;
using testing::ShmPrefix;
using Summary = std::vector<std::string>;
using Waits = std::vector<frame_pacer::Nanos>;

const std::string START = "start Zolder|Grand Prix|BMW M6 GT3|GTR 3|practice";
const std::string PAUSE = "RaceRoom: Inactive, entering pause mode";
const std::string RECORDING = "RaceRoom: Entering recording mode";
const std::string SLEEP = "RaceRoom: Not driving, entering sleep mode";
const std::string LAYOUT = "RaceRoom: Waiting for supported shared memory layout";

// The page, a reader over it with a clock that moves only when the reader waits, and the
// recorder's events. Each publish is followed by one turn of the loop: lock-step, so nothing
// depends on timing.
struct R3eHarness {
  LogCapture logs;
  ShmPrefix prefix;
  R3eGame game;
  RecorderProbe probe;
  FakePollClock clock;
  ShutdownToken token;
  std::unique_ptr<R3eReader> reader;

  explicit R3eHarness(std::optional<int> utc_offset = 0) : probe(utc_offset) {
    auto view = shared_memory::open_r3e_shared_memory();
    EXPECT_TRUE(view.ok());
    if (view.ok())
      reader = std::make_unique<R3eReader>(std::move(*view), probe.recorder, clock, token);
  }
  void publish(const R3eSample& sample) {
    game.publish(sample);
    reader->turn();
  }
  void drive(R3eLapTrace& trace, int steps) {
    for (int i = 0; i < steps; ++i) publish(trace.advance());
  }
  Summary summary() { return probe.drain().summary; }
};

TEST(R3eReader, SessionOfSeveralLapsGivesTheExactEventSequence) {
  R3eHarness h;
  R3eLapTrace trace({}, {.lap_steps = {30, 36}});
  h.publish(trace.sample());  // on the line, yet joined in progress
  h.drive(trace, 30);         // lap 1, dropped
  trace.set_publish_lag(2);
  h.drive(trace, 36);  // lap 2: the line before its time is on the page
  trace.set_publish_lag(0);
  h.drive(trace, 10);
  trace.sample().running_lap_valid = 0;  // lap 3 off track for one frame
  h.drive(trace, 1);
  trace.sample().running_lap_valid = 1;
  h.drive(trace, 19);
  h.drive(trace, 5);
  trace.sample().drop_running_lap = 1;  // lap 4 through the pits
  h.drive(trace, 1);
  trace.sample().drop_running_lap = 0;
  h.drive(trace, 30);
  h.drive(trace, 30);  // lap 5
  h.drive(trace, 3);

  auto first = h.probe.drain();
  const Summary expected_first = {
      START,       "frames 30", "drop",      "frames 36", "lap 2 18 valid []",
      "frames 30", "lap 3 15 invalid [5,5,5]", "frames 36", "drop", "frames 30",
      "lap 5 15 valid [5,5,5]", "frames 4"};
  EXPECT_EQ(first.summary, expected_first);
  ASSERT_EQ(first.frames.size(), 166u);
  EXPECT_EQ(first.frames[0].speed, 50.0f);
  EXPECT_EQ(first.frames[15].lap_time, 7.5f);
  EXPECT_EQ(first.frames[15].distance, 0.5);
  EXPECT_EQ(first.frames[15].pos_x, 2000.0f);
  EXPECT_EQ(first.frames[15].rpm, 5730);
  EXPECT_EQ(first.frames[15].gear, 4);
  EXPECT_EQ(first.frames[30].lap_time, 0.0f);  // the line's frame belongs to the new lap
  ASSERT_EQ(first.sessions.size(), 1u);
  EXPECT_EQ(first.sessions[0].game, recorder::GameKind::RaceRoom);
  EXPECT_EQ(first.sessions[0].session_type, recorder::SessionType::Practice);
  ASSERT_EQ(first.headers.size(), 3u);
  EXPECT_EQ(first.headers[0].track_name, "Zolder Grand Prix");
  EXPECT_EQ(first.headers[0].car, "BMW M6 GT3");
  EXPECT_EQ(first.headers[0].car_class, "GTR 3");
  EXPECT_EQ(first.headers[0].tyre_compounds[0], "Primary");
  EXPECT_EQ(first.headers[0].track_length, 4000.0f);
  EXPECT_EQ(first.headers[0].fuel_capacity, 120.0f);
  EXPECT_EQ(first.headers[0].sim, "r3e");
  EXPECT_EQ(h.logs.count(RECORDING), 0u);  // it was never anything else

  // The game stops publishing: poll steps for a second, then a pause, logged once.
  const std::size_t steps = h.clock.sleeps.size();
  h.reader->turn();
  EXPECT_FALSE(h.reader->paused());
  EXPECT_EQ(h.clock.sleeps.size(), steps + 1);
  h.clock.advance(1s);
  h.reader->turn();
  h.reader->turn();
  EXPECT_TRUE(h.reader->paused());
  EXPECT_EQ(h.logs.count(PAUSE), 1u);
  EXPECT_EQ(h.clock.waits, (Waits{100ms, 100ms}));
  h.drive(trace, 1);
  EXPECT_EQ(h.logs.count(RECORDING), 1u);
  EXPECT_FALSE(h.reader->paused());

  // Back to the menus: the session ends at once, the reader sleeps.
  trace.sample().first_state = 1;
  h.publish(trace.sample());
  h.publish(trace.sample());
  EXPECT_EQ(h.logs.count(SLEEP), 1u);
  EXPECT_EQ(h.clock.waits, (Waits{100ms, 100ms, 1s, 1s}));
  // Out again, 2 s into the 36-step lap 6: a new session, its first lap dropped.
  trace.sample().first_state = 0;
  h.drive(trace, 32);
  h.drive(trace, 30);
  EXPECT_EQ(h.logs.count(RECORDING), 2u);
  // The game closes its session: the other state value.
  trace.sample().second_state = 1;
  h.publish(trace.sample());

  const Summary expected_second = {"frames 1", "end",  START,      "frames 31",
                                   "drop",     "frames 30", "lap 7 15 valid [5,5,5]",
                                   "frames 1", "end"};
  EXPECT_EQ(h.summary(), expected_second);
  EXPECT_EQ(h.logs.count(SLEEP), 2u);
  EXPECT_EQ(h.logs.count("RaceRoom: Failed to process telemetry frame: "), 0u);
}

TEST(R3eReader, CarChangeStartsANewSessionWhoseFirstLapIsDropped) {
  R3eHarness h;
  R3eLapTrace trace;
  h.publish(trace.sample());
  h.drive(trace, 30);
  h.drive(trace, 30);  // lap 2 counts
  h.drive(trace, 10);
  trace.sample().car_model_id = 9575;  // McLaren 720S GT3, same class
  h.drive(trace, 20);                  // lap 3 belongs to no session and is dropped
  h.drive(trace, 30);
  h.drive(trace, 1);
  const auto drained = h.probe.drain();
  // Every lap takes 15 s, so the game's last lap time never changes: each lap is estimated.
  const Summary expected = {START,       "frames 30", "drop", "frames 30", "lap 2 15 valid []",
                            "frames 11", "end",
                            "start Zolder|Grand Prix|McLaren 720S GT3|GTR 3|practice",
                            "frames 19", "drop", "frames 30", "lap 4 15 valid []",
                            "frames 2"};
  EXPECT_EQ(drained.summary, expected);
  ASSERT_EQ(drained.sessions.size(), 2u);
  EXPECT_EQ(drained.sessions[1].car, "McLaren 720S GT3");
  ASSERT_EQ(drained.headers.size(), 2u);
  EXPECT_EQ(drained.headers[1].car, "McLaren 720S GT3");
}

TEST(R3eReader, GameThatStopsPublishingPausesAndTheRunEndsTheSession) {
  LogCapture logs;
  ShmPrefix prefix;
  RecorderProbe probe;
  FakePollClock clock;
  ShutdownToken token;
  std::optional<R3eGame> game;
  int waits = 0;
  clock.on_wait = [&] {
    ++waits;
    if (waits == 2) {
      game.emplace();
      game->publish(R3eSample{});
    }
    if (waits == 5) token.cancel();
  };
  run_r3e_reader(token, probe.recorder, &clock);
  EXPECT_EQ(logs.count("Waiting for RaceRoom..."), 1u);
  EXPECT_EQ(logs.count("RaceRoom shared memory connected"), 1u);
  EXPECT_EQ(logs.count(PAUSE), 1u);
  // Two open attempts 2 s apart, then the page: one frame, a second of poll steps, and the
  // pause waits until the run is cancelled.
  EXPECT_EQ(clock.waits, (Waits{2s, 2s, 100ms, 100ms, 100ms}));
  EXPECT_GE(clock.sleeps.size(), 90u);
  EXPECT_EQ(probe.drain().summary, (Summary{START, "frames 1", "end"}));
}

TEST(R3eReader, UnsupportedLayoutIsLoggedOncePerRunAndWaitsASecond) {
  R3eHarness h;
  R3eSample s;
  s.major_version = 2;
  h.publish(s);
  s.major_version = 3;
  s.driver_array_offset = 2'000;
  h.publish(s);
  h.publish(s);
  EXPECT_EQ(h.logs.count("Unsupported RaceRoom shared memory version 2.12 (drivers offset 2008)"),
            1u);
  EXPECT_EQ(h.logs.count("Unsupported RaceRoom shared memory version 3.12 (drivers offset 2000)"),
            0u);
  EXPECT_EQ(h.logs.count(LAYOUT), 1u);
  EXPECT_EQ(h.clock.waits, (Waits{1s, 1s, 1s}));
  EXPECT_TRUE(h.summary().empty());

  s.driver_array_offset = 2'008;
  h.publish(s);
  EXPECT_EQ(h.logs.count(RECORDING), 1u);
  EXPECT_EQ(h.summary(), (Summary{START, "frames 1"}));
  // Wrong again while a session runs: no new error, the status once more, the session kept.
  s.major_version = 4;
  h.publish(s);
  h.publish(s);
  EXPECT_EQ(h.logs.count("Unsupported RaceRoom shared memory version 4.12 (drivers offset 2008)"),
            0u);
  EXPECT_EQ(h.logs.count(LAYOUT), 2u);
  EXPECT_TRUE(h.reader->recorder().session_running());
  EXPECT_TRUE(h.summary().empty());
}

TEST(R3eReader, TheTwoStatusesShareOneFlagBetweenRecordingPhases) {
  R3eHarness h;
  R3eSample s;
  s.drive_blocked = 1;
  h.publish(s);
  s.major_version = 9;
  h.publish(s);  // the layout error, but no second status
  EXPECT_EQ(h.logs.count("Unsupported RaceRoom shared memory version 9.12 (drivers offset 2008)"),
            1u);
  EXPECT_EQ(h.logs.count(SLEEP), 1u);
  EXPECT_EQ(h.logs.count(LAYOUT), 0u);
  EXPECT_TRUE(h.reader->status_logged());
  s.major_version = 3;
  s.drive_blocked = 0;
  h.publish(s);
  EXPECT_EQ(h.logs.count(RECORDING), 1u);
  EXPECT_FALSE(h.reader->status_logged());
  s.major_version = 9;
  h.publish(s);
  EXPECT_EQ(h.logs.count(LAYOUT), 1u);
}

TEST(R3eReader, FrameWithAFrozenCounterIsRecordedWhileNoSessionRuns) {
  R3eHarness h;
  R3eSample s;
  s.first_state = 1;
  h.publish(s);
  // Driving again, but the counter has not moved: without a session the copy is still read.
  s.first_state = 0;
  write_r3e_fields(h.game.page(), s);
  h.reader->turn();
  EXPECT_EQ(h.summary(), (Summary{START, "frames 1"}));
  h.reader->turn();  // now a session runs and the counter stands still
  EXPECT_TRUE(h.summary().empty());
}

TEST(R3eReader, FailedSessionStartIsLoggedOnceAndRetriedAtEveryNewFrame) {
  R3eHarness h(std::nullopt);  // every session start fails
  R3eSample s;
  h.publish(s);
  // Until the game publishes again the reader polls as it does with a running session,
  // neither copying nor logging at every turn.
  const std::size_t steps_before = h.clock.sleeps.size();
  for (int i = 0; i < 100; ++i) h.reader->turn();
  EXPECT_EQ(h.clock.sleeps.size() - steps_before, 100u);
  h.publish(s);
  h.publish(s);
  EXPECT_EQ(h.reader->pacer().last_frame_id(), static_cast<std::uint32_t>(h.game.frame_counter()));
  EXPECT_EQ(h.logs.count("RaceRoom: Failed to process telemetry frame: The system's UTC offset "
                         "could not be determined"),
            1u);
  // A second without new frames is a pause, as for a running session.
  h.clock.advance(1s);
  h.reader->turn();
  EXPECT_TRUE(h.reader->paused());
  EXPECT_FALSE(h.reader->recorder().session_running());
  EXPECT_TRUE(h.summary().empty());
}

TEST(R3eReader, CancelledBeforeThePageOpensReturns) {
  ShmPrefix prefix;
  RecorderProbe probe;
  ShutdownToken token;
  token.cancel();
  run_r3e_collector(token, probe.recorder);
  EXPECT_TRUE(probe.drain().summary.empty());
}

// The reader's own poll sequence against a game that publishes at its instants: a frame found
// late after a 60 Hz run is a missed tick; one a little late is none.
TEST(R3eReader, AFrameLateAfterASixtyHertzRunIsAMissedTickInThePollLoop) {
  struct Case {
    frame_pacer::Nanos gap;
    bool missed;
  };
  const Case cases[] = {{40ms, true}, {frame_pacer::Nanos{33'333'333}, true}, {20ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap.count());
    R3eHarness h;
    R3eLapTrace trace;
    std::vector<frame_pacer::Nanos> publish;
    for (int i = 0; i < 120; ++i) publish.push_back(i * frame_pacer::Nanos{16'666'667});
    const frame_pacer::Nanos late = publish.back() + c.gap;
    for (int i = 0; i < 30; ++i) publish.push_back(late + i * frame_pacer::Nanos{16'666'667});
    const frame_pacer::Instant start = h.clock.now();
    std::size_t next = 0;
    std::uint32_t missed_before = 0;
    bool late_frame_processed = false;
    while (next < publish.size()) {
      // The page holds what the game published last by the time the reader looks.
      const bool late_one = start + publish[next] <= h.clock.now() && publish[next] == late;
      while (next < publish.size() && start + publish[next] <= h.clock.now()) {
        h.game.publish(trace.advance());
        ++next;
      }
      if (late_one) missed_before = h.reader->pacer().missed_ticks();
      h.reader->turn();
      if (late_one) {
        late_frame_processed = true;
        EXPECT_EQ(h.reader->pacer().missed_ticks() - missed_before, c.missed ? 1u : 0u);
      }
    }
    EXPECT_TRUE(late_frame_processed);
    EXPECT_EQ(h.reader->pacer().missed_ticks(), c.missed ? 1u : 0u);
  }
}

// The real loop on the system clock against a game thread that publishes far faster than
// 60 Hz: it records, and the game's return to its menus ends the session. Only the events are
// awaited, never a time.
TEST(R3eReader, RealLoopRecordsUntilTheGameLeaves) {
  ShmPrefix prefix;
  R3eGame game;
  RecorderProbe probe;
  ShutdownToken token;
  std::atomic<bool> stop{false};
  std::atomic<bool> seen_frames{false};

  testing::JoiningThread publisher(
      [&] {
        R3eLapTrace trace;
        for (; !stop;) {
          R3eSample& s = trace.sample();
          s.first_state = seen_frames ? 1 : 0;
          game.publish(s);
          trace.advance();
          std::this_thread::sleep_for(200us);
        }
      },
      [&] { stop = true; });
  testing::JoiningThread collector([&] { run_r3e_collector(token, probe.recorder); }, [&] { token.cancel(); });

  std::vector<std::string> kinds;
  std::size_t frames = 0;
  while (auto event = probe.next(testing::EVENT_TIMEOUT)) {
    if (std::holds_alternative<recorder::FrameEvent>(*event)) {
      if (++frames == 60) seen_frames = true;
      continue;
    }
    kinds.push_back(testing::describe_event(*event));
    if (kinds.back() == "end") break;
  }
  token.cancel();
  stop = true;
  collector.join();
  publisher.join();
  EXPECT_GE(frames, 60u);
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds.front(), START);
  EXPECT_EQ(kinds.back(), "end");
}

}  // namespace
}  // namespace korvat::games::r3e
