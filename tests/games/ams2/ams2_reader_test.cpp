#include "games/ams2/ams2_reader.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/shm_ams2.h"
#include "fixtures/shm_poll_clock.h"
#include "fixtures/shm_recorder_events.h"
#include "games/shared_memory/game_views.h"
#include "support/event_timeout.h"
#include "support/joining_thread.h"
#include "support/log_capture.h"

namespace korvat::games::ams2 {
namespace {

using namespace std::chrono_literals;
using testing::Ams2LapTrace;
using testing::Ams2PageWriter;
using testing::Ams2Sample;
using testing::Ams2TraceOptions;
using testing::FakePollClock;
using testing::LogCapture;
using testing::RecorderProbe;
using testing::ShmPrefix;
using Summary = std::vector<std::string>;

const std::string START = "start Interlagos|Historic|Formula Vintage|F-Vintage_Gen2|race";

// The page, a reader over it with a clock that moves only when the reader waits, and the
// recorder's events. Each publish is followed by one turn of the loop: lock-step, so nothing
// depends on timing.
struct Ams2Harness {
  LogCapture logs;
  ShmPrefix prefix;
  Ams2PageWriter writer;
  RecorderProbe probe;
  FakePollClock clock;
  ShutdownToken token;
  std::unique_ptr<Ams2Reader> reader;

  explicit Ams2Harness(std::optional<int> utc_offset = 0) : probe(utc_offset) {
    auto view = shared_memory::open_ams2_shared_memory();
    EXPECT_TRUE(view.ok());
    if (view.ok())
      reader = std::make_unique<Ams2Reader>(std::move(*view), probe.recorder, clock, token);
  }
  void publish(const Ams2Sample& sample) {
    writer.publish(sample);
    reader->turn();
  }
  // Drives the trace `steps` steps on, publishing each.
  void drive(Ams2LapTrace& trace, int steps) {
    for (int i = 0; i < steps; ++i) publish(trace.advance());
  }
  Summary summary() { return probe.drain().summary; }
};

TEST(Ams2Reader, SessionOfSeveralLapsGivesTheExactEventSequence) {
  Ams2Harness h;
  Ams2LapTrace trace;
  h.publish(trace.sample());  // on the line: the session starts
  h.drive(trace, 30);         // lap 1, and the line
  h.drive(trace, 14);
  trace.invalidate_lap();
  h.drive(trace, 16);  // lap 2 goes off track halfway, then the line
  h.drive(trace, 11);
  trace.reset_to_line();  // lap 3: back to the line at 40 %
  h.publish(trace.sample());
  h.drive(trace, 30);  // lap 4, and the line
  h.drive(trace, 4);

  auto first = h.probe.drain();
  const Summary expected_first = {START,   "frames 30", "lap 1 15 valid [5,5,5]",
                                  "frames 30", "lap 2 15 invalid [5,5,5]", "frames 12",
                                  "drop",    "frames 30", "lap 4 15 valid [5,5,5]",
                                  "frames 5"};
  EXPECT_EQ(first.summary, expected_first);
  ASSERT_EQ(first.frames.size(), 107u);
  EXPECT_EQ(first.frames[0].speed, 40.0f);
  EXPECT_EQ(first.frames[0].distance, 0.0);
  EXPECT_EQ(first.frames[15].lap_time, 7.5f);
  EXPECT_EQ(first.frames[15].distance, 0.5);
  EXPECT_EQ(first.frames[15].pos_x, -600.0f);
  EXPECT_EQ(first.frames[15].rpm, 5150);
  EXPECT_EQ(first.frames[30].lap_time, 0.0f);  // the line's frame belongs to the new lap
  EXPECT_EQ(first.frames[30].distance, 0.0);
  ASSERT_EQ(first.sessions.size(), 1u);
  EXPECT_EQ(first.sessions[0].game, recorder::GameKind::Ams2);
  ASSERT_EQ(first.headers.size(), 3u);
  EXPECT_EQ(first.headers[0].track_name, "Interlagos Historic");
  EXPECT_EQ(first.headers[0].car, "Formula Vintage");
  EXPECT_EQ(first.headers[0].car_class, "F-Vintage_Gen2");
  EXPECT_EQ(first.headers[0].track_length, 1200.0f);
  EXPECT_EQ(first.headers[0].sim, "ams2");

  // The game stops publishing: a pause, logged once, and no events.
  for (int i = 0; i < 30; ++i) h.reader->turn();
  EXPECT_TRUE(h.reader->paused());
  EXPECT_EQ(h.logs.count("Entering pause mode"), 1u);
  h.drive(trace, 1);
  EXPECT_EQ(h.logs.count("Entering recording mode"), 1u);
  EXPECT_FALSE(h.reader->paused());

  // The game's pause menu: new frames that are not playing end the session.
  trace.sample().game_state = 3;
  h.publish(trace.sample());
  h.publish(trace.sample());
  // Resumed 3 s into the lap: a new session whose first lap is dropped.
  trace.sample().game_state = 2;
  h.drive(trace, 24);
  h.drive(trace, 30);
  h.drive(trace, 2);
  // The game goes back to its menus, then exits.
  trace.sample().game_state = 1;
  h.publish(trace.sample());
  trace.sample().game_state = 0;
  h.publish(trace.sample());
  h.reader->turn();

  const Summary expected_second = {"frames 1", "end",       START, "frames 24", "drop",
                                   "frames 30", "lap 6 15 valid [5,5,5]", "frames 2", "end"};
  EXPECT_EQ(h.summary(), expected_second);
  EXPECT_EQ(h.logs.count("Game not running. Entering sleep mode"), 1u);
  EXPECT_TRUE(h.reader->sleeping());
  EXPECT_EQ(h.logs.count("Failed to process telemetry frame: "), 0u);
}

// The page's sequence number moves on by 2 with every update the game writes: an update the
// reader never copied is a frame lost, and the pacer counts it.
TEST(Ams2Reader, AnUpdateTheReaderNeverCopiedIsCountedAsALostFrame) {
  Ams2Harness h;
  Ams2LapTrace trace;
  h.drive(trace, 5);
  EXPECT_EQ(h.reader->pacer().lost_frames(), 0u);
  h.writer.set_sequence(h.writer.sequence() + 2);  // a write the reader missed
  h.drive(trace, 1);
  EXPECT_EQ(h.reader->pacer().lost_frames(), 1u);
  h.drive(trace, 3);
  EXPECT_EQ(h.reader->pacer().lost_frames(), 1u);
}

TEST(Ams2Reader, LateJoinDropsTheFirstLapOnlyAfterOneSecond) {
  const std::pair<int, const char*> cases[] = {{2, "lap 1 15 valid [5,5,5]"}, {3, "drop"}};
  for (auto [start_step, first_lap] : cases) {
    SCOPED_TRACE(start_step);
    Ams2Harness h;
    Ams2LapTrace trace({}, Ams2TraceOptions{.start_step = start_step});
    h.publish(trace.sample());
    h.drive(trace, 30 - start_step + 30);
    const Summary expected = {START, fmt::format("frames {}", 30 - start_step), first_lap,
                              "frames 30", "lap 2 15 valid [5,5,5]", "frames 1"};
    EXPECT_EQ(h.summary(), expected);
  }
}

TEST(Ams2Reader, DistanceWrapEndsLapAheadOfCountersWithoutRepeatingItsNumber) {
  Ams2Harness h;
  Ams2LapTrace trace;
  h.publish(trace.sample());
  h.drive(trace, 30);  // lap 1 ends with its counters
  trace.set_counters_lag(true);
  h.drive(trace, 30);  // lap 2 ends by the wrap; the counters still say 1
  trace.set_counters_lag(false);
  h.drive(trace, 1);   // the counters catch up: an empty lap
  h.drive(trace, 29);  // lap 3
  const Summary expected = {START,      "frames 30", "lap 1 15 valid [5,5,5]",
                            "frames 30", "lap 2 15 valid [5,5,5]", "frames 1",
                            "drop",     "frames 29", "lap 3 15 valid [5,5,5]",
                            "frames 1"};
  EXPECT_EQ(h.summary(), expected);
}

TEST(Ams2Reader, OnShortTrackOnlyCountersEndLapsAndAllCount) {
  Ams2Harness h;
  Ams2LapTrace trace({}, Ams2TraceOptions{.track_length = 100, .counters_lag = true});
  h.publish(trace.sample());
  h.drive(trace, 30);  // the wrap alone ends nothing on a 100 m track
  EXPECT_EQ(h.summary(), (Summary{START, "frames 31"}));
  h.drive(trace, 1);  // the counters end the lap, its distance before the end near 0
  EXPECT_EQ(h.summary(), (Summary{"lap 1 15 valid [5,5,5]", "frames 1"}));
}

TEST(Ams2Reader, LapTimeFallsBackToCurrentTimeSinceLapStart) {
  struct Case {
    float start_time;  // where the session joins (not late: up to 1 s)
    float end_time;    // mCurrentTime when the counters move
    float last_lap_time;
    const char* lap;
  };
  const Case cases[] = {
      {0.5f, 14.0f, 0.0f, "lap 1 13.5 valid []"},
      {0.5f, 14.0f, -1.0f, "lap 1 13.5 valid []"},
      {1.0f, 0.25f, 0.0f, "lap 1 0 valid []"},  // never negative
      {0.5f, 14.0f, 92.25f, "lap 1 92.25 valid []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lap);
    Ams2Harness h;
    Ams2Sample s;
    s.current_time = c.start_time;
    s.lap_distance = 950;  // past three quarters: the lap counts
    h.publish(s);
    s.current_time = c.end_time;
    s.laps_completed = 1;
    s.current_lap = 2;
    s.last_lap_time = c.last_lap_time;
    h.publish(s);
    EXPECT_EQ(h.summary(), (Summary{START, "frames 1", c.lap, "frames 1"}));
  }
}

TEST(Ams2Reader, ThreeWheelsOffTrackInvalidateTheLapTwoDoNot) {
  const std::pair<std::array<std::uint32_t, 4>, const char*> cases[] = {
      {{6, 12, 0, 0}, "lap 1 15 valid [5,5,5]"},
      {{6, 12, 49, 0}, "lap 1 15 invalid [5,5,5]"},
  };
  for (const auto& [terrain, lap] : cases) {
    SCOPED_TRACE(lap);
    Ams2Harness h;
    Ams2LapTrace trace;
    h.publish(trace.sample());
    h.drive(trace, 10);
    trace.sample().terrain = terrain;  // one frame only
    h.drive(trace, 1);
    trace.sample().terrain = {};
    h.drive(trace, 19);
    EXPECT_EQ(h.summary(), (Summary{START, "frames 30", lap, "frames 1"}));
  }
}

TEST(Ams2Reader, NegativeSectorReportsTheRunningSectorAndZeroTimesNever) {
  Ams2Harness h;
  Ams2Sample s;
  s.current_sector = 0;
  h.publish(s);
  s.current_sector = 1;  // sector 0 left without a time
  h.publish(s);
  s.current_sector = -1;
  s.current_sector_times = {0.0f, 4.5f, 0.0f};
  h.publish(s);  // reports sector 1
  s.current_sector = 2;
  h.publish(s);  // no sector was known: nothing to report
  s.laps_completed = 1;
  s.current_lap = 2;
  s.lap_distance = 1000;
  h.publish(s);
  EXPECT_EQ(h.summary(), (Summary{START, "frames 4", "drop", "frames 1"}));
  EXPECT_EQ(h.logs.count("  Sector 1 time: 4.5"), 1u);
  EXPECT_EQ(h.logs.count("  Sector 0 time: 0"), 0u);
  s.lap_distance = 1100;
  h.publish(s);
  s.current_sector = 0;
  s.current_sector_times = {0.0f, 0.0f, 6.25f};
  s.laps_completed = 2;
  s.current_lap = 3;
  s.lap_distance = 0;
  s.last_lap_time = 20;
  h.publish(s);
  EXPECT_EQ(h.summary(), (Summary{"frames 1", "lap 2 20 valid [-1,-1,6.25]", "frames 1"}));
}

TEST(Ams2Reader, NegativeCurrentTimeFrameIsSkippedButMovesThePacer) {
  Ams2Harness h;
  Ams2Sample s;
  h.publish(s);
  s.current_time = -1;
  s.game_state = 2;
  h.publish(s);
  EXPECT_EQ(h.reader->pacer().last_frame_id(), h.writer.sequence());
  s.game_state = 1;  // not even a non-playing frame with a negative time ends the session
  h.publish(s);
  EXPECT_TRUE(h.reader->recorder().session_active());
  EXPECT_EQ(h.summary(), (Summary{START, "frames 1"}));
  s.current_time = 0;
  h.publish(s);
  EXPECT_EQ(h.summary(), (Summary{"end"}));
}

TEST(Ams2Reader, UnsupportedVersionIsLoggedEveryTurnAndNeverRecorded) {
  Ams2Harness h;
  Ams2Sample s;
  s.version = 13;
  h.publish(s);
  h.publish(s);
  h.reader->turn();
  EXPECT_EQ(h.logs.count("Unsupported AMS2 shared memory version 13"), 3u);
  EXPECT_EQ(h.logs.count("Game not running. Entering sleep mode"), 1u);
  EXPECT_EQ(h.clock.waits, (std::vector<frame_pacer::Nanos>{1s, 1s, 1s}));
  EXPECT_TRUE(h.summary().empty());
  s.version = 14;
  h.publish(s);
  EXPECT_EQ(h.logs.count("Entering recording mode"), 1u);
  EXPECT_EQ(h.summary(), (Summary{START, "frames 1"}));
}

TEST(Ams2Reader, PageBeingWrittenIsNotCopied) {
  Ams2Harness h;
  Ams2Sample s;
  h.publish(s);
  h.writer.begin_update();  // odd sequence number: the game is writing
  s.speed = 99;
  testing::write_ams2_fields(h.writer.page(), s);
  h.reader->turn();
  EXPECT_EQ(h.summary(), (Summary{START, "frames 1"}));
  h.writer.end_update();
  h.reader->turn();
  auto drained = h.probe.drain();
  EXPECT_EQ(drained.summary, (Summary{"frames 1"}));
  EXPECT_EQ(drained.frames.at(0).speed, 99.0f);
}

TEST(Ams2Reader, WithoutAnyFrameTheGameIsNotRunning) {
  Ams2Harness h;
  // A page that says "playing" but was never published (sequence number 0).
  Ams2Sample s;
  testing::write_ams2_fields(h.writer.page(), s);
  h.reader->turn();
  h.reader->turn();
  EXPECT_EQ(h.logs.count("Game is not running"), 1u);
  EXPECT_TRUE(h.reader->sleeping());
  EXPECT_TRUE(h.summary().empty());
}

TEST(Ams2Reader, GameExitLeavesSessionOpenUntilTheRunEnds) {
  Ams2Harness h;
  Ams2Sample s;
  h.publish(s);
  s.game_state = 0;
  h.publish(s);
  EXPECT_EQ(h.logs.count("Game not running. Entering sleep mode"), 1u);
  EXPECT_EQ(h.summary(), (Summary{START, "frames 1"}));
  h.reader.reset();
  EXPECT_EQ(h.summary(), (Summary{"end"}));
}

TEST(Ams2Reader, FailedSessionStartIsNotRetriedUntilTheGameLeavesPlaying) {
  Ams2Harness h(std::nullopt);  // every session start fails
  Ams2Sample s;
  h.publish(s);
  EXPECT_EQ(h.logs.count("Failed to process telemetry frame: The system's UTC offset could not "
                         "be determined"),
            1u);
  s.current_sector = 1;
  s.current_sector_times = {3.0f, 0.0f, 0.0f};
  for (int i = 0; i < 5; ++i) h.publish(s);
  // Once for the whole stretch without a session, not at every frame.
  EXPECT_EQ(h.logs.count("Telemetry update without session"), 1u);
  EXPECT_EQ(h.logs.count("Sector time update without session"), 1u);
  s.game_state = 3;
  h.publish(s);
  s.game_state = 2;
  h.publish(s);
  EXPECT_EQ(h.logs.count("Failed to process telemetry frame: The system's UTC offset could not "
                         "be determined"),
            2u);
  h.publish(s);
  h.publish(s);
  EXPECT_EQ(h.logs.count("Telemetry update without session"), 2u);
  EXPECT_TRUE(h.summary().empty());
}

TEST(Ams2Reader, WaitsForTheGameWhileThePageIsMissingOrShort) {
  LogCapture logs;
  ShmPrefix prefix;
  RecorderProbe probe;
  FakePollClock clock;
  ShutdownToken token;
  std::optional<Ams2PageWriter> writer;
  int waits = 0;
  clock.on_wait = [&] {
    ++waits;
    if (waits == 2) writer.emplace(8'192);  // a page too small for the layout
    if (waits == 4) {
      writer->page().resize(shared_memory::ams2_page::SIZE);
      writer->publish(Ams2Sample{});
    }
    if (waits == 5) token.cancel();
  };
  run_ams2_reader(token, probe.recorder, &clock);
  EXPECT_EQ(logs.count("Waiting for AMS2..."), 1u);
  // Four open attempts 2 s apart, then the page: one frame and the pacer's sleep, and the
  // pause waits of the run until it is cancelled.
  ASSERT_GE(clock.waits.size(), 5u);
  EXPECT_EQ(std::vector<frame_pacer::Nanos>(clock.waits.begin(), clock.waits.begin() + 4),
            (std::vector<frame_pacer::Nanos>{2s, 2s, 2s, 2s}));
  EXPECT_EQ(probe.drain().summary, (Summary{START, "frames 1", "end"}));
}

TEST(Ams2Reader, CancelledBeforeThePageOpensReturns) {
  ShmPrefix prefix;
  RecorderProbe probe;
  ShutdownToken token;
  token.cancel();
  run_ams2_collector(token, probe.recorder);
  EXPECT_TRUE(probe.drain().summary.empty());
}

// A game that publishes as fast as it can, against turns with no time between them (the clock
// moves only when the reader waits), so many copies are taken while the game writes: each frame
// recorded is one page whole (fields at the page's start, middle and end agree) and a newer page
// than the frame before, never that frame's page again, also where a lap ends.
TEST(Ams2Reader, CopiesTakenWhileTheGameWritesRecordEachPageOnceWholeAndInOrder) {
  ShmPrefix prefix;
  Ams2PageWriter writer;
  RecorderProbe probe;
  FakePollClock clock;
  ShutdownToken token;
  std::atomic<bool> stop{false};

  Ams2Sample s;
  s.track_length = 50;  // a short track: only the lap counters end a lap
  auto page = [&s](std::uint32_t k) {
    const auto v = static_cast<float>(k);  // exact: k stays below 2^24
    s.world_position = {v, 0.0f, 0.0f};
    s.speed = v;
    s.clutch_wear = v;
    s.laps_completed = k / 1000;
    s.current_lap = s.laps_completed + 1;
    return s;
  };
  writer.publish(page(1));
  auto view = shared_memory::open_ams2_shared_memory();
  ASSERT_TRUE(view.ok());
  Ams2Reader reader(std::move(*view), probe.recorder, clock, token);
  testing::JoiningThread game(
      [&] {
        for (std::uint32_t k = 2; !stop && k < (1u << 24); ++k) {
          writer.publish(page(k));
          // Between updates a pause of up to about a copy's time, so copies fall both between and
          // across them.
          const auto pause = std::chrono::nanoseconds(k * 7919 % 2000);
          const auto until = std::chrono::steady_clock::now() + pause;
          while (std::chrono::steady_clock::now() < until) {
          }
        }
      },
      [&] { stop = true; });

  std::size_t frames = 0, laps = 0, torn = 0, repeated = 0;
  float last = 0;
  while (frames < 50'000 && torn + repeated == 0) {
    reader.turn();
    const auto drained = probe.drain();
    laps += drained.laps.size();
    for (const auto& f : drained.frames) {
      if (f.clutch_wear != f.speed || -f.pos_x != f.speed) ++torn;
      if (f.speed <= last) ++repeated;
      last = f.speed;
      ++frames;
    }
  }
  stop = true;
  game.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(repeated, 0u) << "a page recorded again or an older one after it, at speed " << last;
  EXPECT_GT(laps, 0u);
}

// The real loop on the system clock against a game thread that publishes at a high rate:
// every recorded frame must come from one page (its rpm twice its speed, its clutch wear equal to
// it), so a copy torn
// by a concurrent write is never recorded. Only the events are awaited, never a time.
TEST(Ams2Reader, RealLoopRecordsOnlyConsistentPages) {
  ShmPrefix prefix;
  Ams2PageWriter writer;
  RecorderProbe probe;
  ShutdownToken token;
  std::atomic<bool> stop{false};
  std::atomic<bool> seen_frames{false};

  testing::JoiningThread game(
      [&] {
        Ams2Sample s;
        for (std::uint32_t k = 1; !stop; ++k) {
          s.speed = static_cast<float>(k % 1000);
          s.rpm = 2 * s.speed;
          s.clutch_wear = s.speed;  // after the sequence number in the page, the others before it
          s.current_time = static_cast<float>(k % 1000) / 100.0f;
          s.lap_distance = static_cast<float>(k % 1000);
          s.game_state = seen_frames ? 1 : 2;
          writer.publish(s);
          // A game publishes once per frame of its own, far faster than 60 Hz. Not much shorter than
          // 1 ms: Windows rounds a shorter sleep down to none, and a writer that never pauses keeps the
          // page odd whenever the sleeping collector looks.
          std::this_thread::sleep_for(1ms);
        }
      },
      [&] { stop = true; });
  testing::JoiningThread collector([&] { run_ams2_collector(token, probe.recorder); }, [&] { token.cancel(); });

  std::vector<std::string> kinds;
  std::size_t frames = 0;
  bool consistent = true;
  while (auto event = probe.next(testing::EVENT_TIMEOUT)) {
    if (auto* frame = std::get_if<recorder::FrameEvent>(&*event)) {
      const auto& f = *frame->frame;
      if (f.rpm != static_cast<std::int32_t>(2 * f.speed) || f.clutch_wear != f.speed)
        consistent = false;
      if (++frames == 60) seen_frames = true;
      continue;
    }
    kinds.push_back(testing::describe_event(*event));
    if (kinds.back() == "end") break;
  }
  token.cancel();
  stop = true;
  collector.join();
  game.join();
  EXPECT_TRUE(consistent);
  EXPECT_GE(frames, 60u);
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds.front(), START);
  EXPECT_EQ(kinds.back(), "end");
}

}  // namespace
}  // namespace korvat::games::ams2
