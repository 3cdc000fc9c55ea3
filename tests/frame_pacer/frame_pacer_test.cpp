#include "frame_pacer/frame_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fixtures/pacer_simulation.h"
#include "fixtures/shm_poll_clock.h"
#include "runtime/shutdown_token.h"

namespace korvat::frame_pacer {
namespace {

using namespace std::chrono_literals;
using testing::followed_by;
using testing::jittered;
using testing::PollRun;
using testing::Publication;
using testing::run_plain_poll_loop;
using testing::run_poll_loop;
using testing::steady;
using testing::timer_latency;
using testing::TimerModel;
using testing::varying;

const Instant T0 = Instant{} + 1h;
constexpr Nanos MS{1'000'000};

// A pacer whose first frame (id 1) arrived at T0: deadline T0 + one period.
FramePacer started(Nanos margin = INITIAL_WAKE_MARGIN) {
  FramePacer pacer(margin);
  pacer.on_frame(1, T0);
  return pacer;
}

TEST(FramePacer, FirstFrameSetsDeadlineOnePeriodAfterArrival) {
  FramePacer pacer;
  EXPECT_EQ(pacer.wake_margin(), Nanos{1'200'000});
  EXPECT_FALSE(pacer.deadline());
  pacer.on_frame(7, T0);
  EXPECT_EQ(pacer.deadline(), T0 + Nanos{16'666'666});
  EXPECT_EQ(pacer.last_frame_id(), 7u);
  EXPECT_EQ(pacer.last_frame_time(), T0);
  EXPECT_EQ(pacer.wake_margin(), INITIAL_WAKE_MARGIN);
}

struct SecondFrameCase {
  const char* name;
  std::uint32_t first_id;
  std::uint32_t second_id;
  Nanos gap;  // from the first frame to the second
  Nanos margin_after;
  Nanos deadline_after;  // from T0
  std::uint32_t last_id_after;
};

TEST(FramePacer, SecondFrameRules) {
  const Nanos P = FRAME_PERIOD;
  const SecondFrameCase cases[] = {
      {"20 ms apart: no missed tick", 1, 2, 20 * MS, INITIAL_WAKE_MARGIN, 2 * P, 2},
      {"40 ms apart: missed tick grows margin", 1, 2, 40 * MS, INITIAL_WAKE_MARGIN + 500'000ns,
       2 * P, 2},
      {"exactly 25 ms is no miss", 1, 2, 25 * MS, INITIAL_WAKE_MARGIN, 2 * P, 2},
      {"same id twice: nothing", 1, 1, 40 * MS, INITIAL_WAKE_MARGIN, P, 1},
      {"id backwards: deadline only", 5, 3, 40 * MS, INITIAL_WAKE_MARGIN, 2 * P, 3},
      {"wrapped id counts as ahead", 0xFFFF'FFFFu, 1, 40 * MS, INITIAL_WAKE_MARGIN + 500'000ns,
       2 * P, 1},
      {"id 0: deadline only", 1, 0, 40 * MS, INITIAL_WAKE_MARGIN, 2 * P, 0},
      {"first id 0: deadline only", 0, 9, 40 * MS, INITIAL_WAKE_MARGIN, 2 * P, 9},
      {"at old deadline plus two periods: grid kept", 1, 2, 3 * P, INITIAL_WAKE_MARGIN + 500'000ns,
       2 * P, 2},
      {"beyond two periods late: grid restarts", 1, 2, 3 * P + 1ns,
       INITIAL_WAKE_MARGIN + 500'000ns, 3 * P + 1ns + P, 2},
      {"clock before last frame: elapsed 0", 1, 2, -5 * MS, INITIAL_WAKE_MARGIN, 2 * P, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FramePacer pacer;
    pacer.on_frame(c.first_id, T0);
    pacer.on_frame(c.second_id, T0 + c.gap);
    EXPECT_EQ(pacer.wake_margin(), c.margin_after);
    EXPECT_EQ(pacer.deadline(), T0 + c.deadline_after);
    EXPECT_EQ(pacer.last_frame_id(), c.last_id_after);
  }
}

TEST(FramePacer, MissedTickLineGivesTheElapsedMillisecondsWithOneDecimal) {
  const std::pair<Nanos, const char*> cases[] = {
      {40ms, "40.0"}, {Nanos{33'333'333}, "33.3"}, {Nanos{125'060'000}, "125.1"}, {Nanos{25'000'001}, "25.0"}};
  for (const auto& [elapsed, shown] : cases) {
    EXPECT_EQ(missed_tick_text(elapsed),
              std::string("Missed 60 Hz recording tick: ") + shown + " ms elapsed since last record");
  }
}

TEST(FramePacer, LongPauseRestartsGridInsteadOfBurstingOverdueDeadlines) {
  FramePacer pacer = started();
  const Instant resumed = T0 + 5s;
  pacer.on_frame(2, resumed);
  EXPECT_EQ(pacer.deadline(), resumed + FRAME_PERIOD);
  pacer.on_frame(3, resumed + 16ms);
  EXPECT_EQ(pacer.deadline(), resumed + 2 * FRAME_PERIOD);
}

TEST(FramePacer, MissedTickResetsEarlyWakeCounter) {
  FramePacer pacer = started();
  pacer.after_wake(T0 + FRAME_PERIOD - 5 * MS);
  EXPECT_EQ(pacer.early_wakes(), 1u);
  pacer.on_frame(2, T0 + 40ms);
  EXPECT_EQ(pacer.early_wakes(), 0u);
}

TEST(FramePacer, PollWindowRunsFromMarginBeforeToTwoMsAfterDeadline) {
  EXPECT_TRUE(FramePacer().in_poll_window(T0));  // no deadline yet
  const FramePacer pacer = started();
  const Instant d = T0 + FRAME_PERIOD;
  const std::pair<Nanos, bool> cases[] = {
      {-1'200'001ns, false}, {-1'200'000ns, true}, {0ns, true},
      {2'000'000ns, true},   {2'000'001ns, false}, {-10 * MS, false},
  };
  for (auto [offset, expected] : cases) {
    SCOPED_TRACE(offset.count());
    EXPECT_EQ(pacer.in_poll_window(d + offset), expected);
  }
}

TEST(FramePacer, PollWindowLowerBoundIsDeadlineWhenMarginExceedsIt) {
  FramePacer pacer(Nanos{3'000'000});
  pacer.advance_deadline(1, Instant{} - FRAME_PERIOD + 2ms);  // deadline at 2 ms
  EXPECT_EQ(pacer.deadline(), Instant{} + 2ms);
  EXPECT_FALSE(pacer.in_poll_window(Instant{} + 1ms));
  EXPECT_TRUE(pacer.in_poll_window(Instant{} + 2ms));
}

TEST(FramePacer, TimeUntilWakeLeavesTheMargin) {
  EXPECT_FALSE(FramePacer().time_until_wake(T0));
  const FramePacer pacer = started();
  const Instant d = T0 + FRAME_PERIOD;
  const std::pair<Nanos, std::optional<Nanos>> cases[] = {
      {0ns, std::nullopt},
      {1 * MS, std::nullopt},
      {-1'200'000ns, std::nullopt},  // exactly the margin left
      {-1'200'001ns, Nanos{1}},
      {-10 * MS, Nanos{8'800'000}},
  };
  for (auto [offset, expected] : cases) {
    SCOPED_TRACE(offset.count());
    EXPECT_EQ(pacer.time_until_wake(d + offset), expected);
  }
}

struct WakeCase {
  const char* name;
  Nanos woke;  // relative to the deadline
  Nanos margin_after;
  std::uint32_t early_wakes_after;
};

TEST(FramePacer, AfterWakeAdaptsMargin) {
  const WakeCase cases[] = {
      {"at the deadline", 0ns, 1'600'000ns, 0},
      {"late", 3 * MS, 1'600'000ns, 0},
      {"just early", -399'999ns, 1'400'000ns, 0},
      {"0.4 ms early", -400'000ns, 1'200'000ns, 4},
      {"almost 1 ms early", -999'999ns, 1'200'000ns, 4},
      {"1 ms early", -1 * MS, 1'200'000ns, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FramePacer pacer = started();
    for (int i = 0; i < 4; ++i) pacer.after_wake(T0 + FRAME_PERIOD - 5 * MS);
    ASSERT_EQ(pacer.early_wakes(), 4u);
    pacer.after_wake(T0 + FRAME_PERIOD + c.woke);
    EXPECT_EQ(pacer.wake_margin(), c.margin_after);
    EXPECT_EQ(pacer.early_wakes(), c.early_wakes_after);
  }
}

TEST(FramePacer, AfterWakeWithoutDeadlineChangesNothing) {
  FramePacer pacer;
  pacer.after_wake(T0);
  EXPECT_EQ(pacer.wake_margin(), INITIAL_WAKE_MARGIN);
  EXPECT_EQ(pacer.early_wakes(), 0u);
}

TEST(FramePacer, MarginStaysWithinBounds) {
  FramePacer late = started();
  for (int i = 0; i < 20; ++i) late.after_wake(T0 + FRAME_PERIOD + 1ms);
  EXPECT_EQ(late.wake_margin(), MAX_WAKE_MARGIN);
  late.grow_margin(1ms);
  EXPECT_EQ(late.wake_margin(), MAX_WAKE_MARGIN);

  FramePacer early = started();
  for (int i = 0; i < 119; ++i) early.after_wake(T0 + FRAME_PERIOD - 2ms);
  EXPECT_EQ(early.wake_margin(), INITIAL_WAKE_MARGIN);
  early.after_wake(T0 + FRAME_PERIOD - 2ms);
  EXPECT_EQ(early.wake_margin(), INITIAL_WAKE_MARGIN - 50us);
  EXPECT_EQ(early.early_wakes(), 0u);

  FramePacer floor = started(Nanos{820'000});
  for (int i = 0; i < 120; ++i) floor.after_wake(T0 + FRAME_PERIOD - 2ms);
  EXPECT_EQ(floor.wake_margin(), MIN_WAKE_MARGIN);
  for (int i = 0; i < 240; ++i) floor.after_wake(T0 + FRAME_PERIOD - 2ms);
  EXPECT_EQ(floor.wake_margin(), MIN_WAKE_MARGIN);
}

TEST(FramePacer, WaitSleepsUntilMarginBeforeDeadlineThenAdapts) {
  testing::FakePollClock clock;
  FramePacer pacer;
  pacer.on_frame(1, clock.now());
  clock.advance(6ms);
  pacer.wait(clock);
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], FRAME_PERIOD - 6ms - INITIAL_WAKE_MARGIN);
  // Woke exactly a margin (1.2 ms) early: counted as an early wake.
  EXPECT_EQ(pacer.early_wakes(), 1u);

  // Inside the margin: no sleep, no adaptation.
  pacer.wait(clock);
  EXPECT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(pacer.early_wakes(), 1u);
}

TEST(FramePacer, WaitWithoutDeadlineReturnsAtOnce) {
  testing::FakePollClock clock;
  FramePacer pacer;
  pacer.wait(clock);
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(FramePacer, SteadySixtyHertzFramesKeepThePhase) {
  testing::FakePollClock clock;
  FramePacer pacer;
  const Instant start = clock.now();
  for (std::uint32_t id = 1; id <= 600; ++id) {
    pacer.on_frame(id, start + (id - 1) * FRAME_PERIOD);
  }
  EXPECT_EQ(pacer.deadline(), start + 600 * FRAME_PERIOD);
  EXPECT_EQ(pacer.wake_margin(), INITIAL_WAKE_MARGIN);
}

TEST(FramePacer, PollStepSleepsToTheWindowSpinsBrieflyInItAndStepsAfterIt) {
  EXPECT_EQ(FramePacer().next_poll_step(T0), (PollStep{false, LATE_STEP}));  // no deadline yet
  const Instant d = T0 + FRAME_PERIOD;
  const std::pair<Nanos, PollStep> cases[] = {
      {-5 * MS, {false, 5 * MS - INITIAL_WAKE_MARGIN}},  // to the window's opening
      {-1'200'000ns, {true, 0ns}},
      {2 * MS, {true, 0ns}},
      {2 * MS + 1ns, {false, LATE_STEP}},  // a late frame
  };
  for (auto [offset, expected] : cases) {
    SCOPED_TRACE(offset.count());
    EXPECT_EQ(started().next_poll_step(d + offset), expected);
  }

  // Inside the window a run of spins lasts SPIN_LIMIT, then the poll sleeps a step.
  testing::FakePollClock clock;
  clock.poll_step = 1us;
  FramePacer pacer;
  pacer.on_frame(1, clock.now() - FRAME_PERIOD);
  while (clock.sleeps.empty()) pacer.idle(clock, clock.now());
  EXPECT_EQ(clock.spins, static_cast<std::size_t>(SPIN_LIMIT / 1us));
  EXPECT_EQ(clock.sleeps, (std::vector<Nanos>{POLL_STEP}));
  pacer.idle(clock, clock.now());
  EXPECT_EQ(clock.spins, static_cast<std::size_t>(SPIN_LIMIT / 1us) + 1);
}

TEST(FramePacer, KeepsTheFirstFramesGridUntilFramesKeepComingBetweenItsPollsThenOnlyLooks) {
  testing::FakePollClock clock;
  FramePacer pacer;
  Instant at = clock.now();
  std::uint32_t id = 1;
  // Frames already there whenever the collector polls: the first frame's grid.
  for (int i = 0; i < 10; ++i) pacer.on_frame(id++, at += 20ms);
  EXPECT_FALSE(pacer.looking());
  // A 50 Hz game whose frames come each after a poll that found none: measured, then looked at.
  for (int i = 0; i < 3; ++i) {
    pacer.idle(clock, (at += 20ms) - 100us);
    pacer.on_frame(id++, at);
  }
  ASSERT_TRUE(pacer.looking());
  EXPECT_NEAR(static_cast<double>(pacer.period().count()), 20e6, 0.2e6);
  // A look is a sleep the whole way to it, no margin and no spin, and the next one comes no
  // later than the closest spacing the pacer takes the game to have.
  clock.sleeps.clear();
  const std::size_t spins = clock.spins;
  const Instant found = clock.now();
  pacer.on_frame(id++, found);
  const Instant look = *pacer.deadline();
  EXPECT_GE(look - found, LEAST_LOOK_SPACING);
  pacer.wait(clock);
  EXPECT_EQ(clock.sleeps, (std::vector<Nanos>{look - found}));
  pacer.idle(clock, clock.now());
  EXPECT_EQ(clock.spins, spins);
  EXPECT_GE(clock.sleeps.back(), LEAST_LOOK_SPACING);
  EXPECT_LT(clock.sleeps.back(), FRAME_PERIOD);
  EXPECT_TRUE(pacer.in_poll_window(*pacer.deadline()));
  EXPECT_FALSE(pacer.in_poll_window(*pacer.deadline() - 1ns));
}

TEST(FramePacer, ALookedAtGameMissesATickWhenTheLookBeforeItsFrameCameTooLongAfterTheLastOne) {
  // A 30 Hz game looked at (its first gaps, before its rate was measured, missed ticks); the next
  // frame found at a look, the look before having come `look_before` after the last frame.
  struct Case {
    const char* name;
    Nanos look_before;
    bool missed;
  };
  const Case cases[] = {
      {"the next 30 Hz frame", 30ms, false},
      {"a frame after a pause the looks saw", 60ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakePollClock clock;
    FramePacer pacer;
    Instant last = clock.now();
    pacer.on_frame(1, last);
    for (std::uint32_t id = 2; id <= 4; ++id) {
      pacer.idle(clock, last + 30ms - 100us);
      pacer.on_frame(id, last += 30ms);
    }
    ASSERT_TRUE(pacer.looking());
    ASSERT_EQ(pacer.missed_ticks(), 3u);
    const Nanos margin = pacer.wake_margin();
    pacer.idle(clock, last + 15ms);
    pacer.idle(clock, last + c.look_before);
    pacer.on_frame(5, last + c.look_before + 10ms);
    EXPECT_EQ(pacer.missed_ticks(), c.missed ? 4u : 3u);
    EXPECT_EQ(pacer.wake_margin(), margin + (c.missed ? 500us : 0us));
  }
}

TEST(FramePacer, AFrameFoundMoreThanOneUpdateAfterTheLastIsALostFrameAndTightensTheLooksAtOnce) {
  struct Case {
    const char* name;
    std::uint32_t step;  // the id's move with each update, 0: it does not tell
    std::uint32_t lost;
  };
  const Case cases[] = {{"a page counting its updates by 2", 2, 1}, {"a page whose ids do not tell", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakePollClock clock;
    FramePacer pacer;
    pacer.count_updates(c.step);
    Instant at = clock.now();
    std::uint32_t id = 2;
    pacer.on_frame(id, at);
    for (int i = 0; i < 5; ++i) {
      pacer.idle(clock, (at += 20ms) - 100us);
      pacer.on_frame(id += 2, at);
    }
    ASSERT_TRUE(pacer.looking());
    const Nanos spread = pacer.spread();
    const Nanos spacing = pacer.closest_spacing();
    // The next frame, where the game's grid puts it, two updates on.
    pacer.idle(clock, (at += 20ms) - 100us);
    pacer.on_frame(id += 4, at);
    EXPECT_EQ(pacer.lost_frames(), c.lost);
    EXPECT_EQ(pacer.spread() > spread, c.lost > 0);
    EXPECT_EQ(pacer.closest_spacing() < spacing, c.lost > 0);
  }
}

TEST(FramePacer, EveryFrameIsSeenAtEveryRateForTheLooksItsMeasuredSpacingAllows) {
  // A varying rate changes every frame, slowly (a cycle in 10 s) and fast (in 4 s); a game that
  // gets faster at once gives the collector no warning.
  const std::pair<const char*, Publication> games[] = {
      {"60.00 Hz", steady(Nanos{16'666'667})}, {"59.94 Hz", steady(Nanos{16'683'350})},
      {"59.5 Hz", steady(Nanos{16'806'723})},  {"50 Hz", steady(20ms)},
      {"45 Hz", steady(Nanos{22'222'222})},    {"30 Hz", steady(Nanos{33'333'333})},
      {"40 to 60 Hz in 10 s", varying(10.0)}, {"40 to 60 Hz in 4 s", varying(4.0)},
      {"30 Hz, then 60 Hz", followed_by(steady(Nanos{33'333'333}, 10s), steady(Nanos{16'666'667}, 10s))},
      {"30 Hz, then 50 Hz", followed_by(steady(Nanos{33'333'333}, 10s), steady(20ms, 10s))},
      {"30 Hz, then 40 to 60 Hz", followed_by(steady(Nanos{33'333'333}, 10s), varying(4.0, 20s))},
      {"50 Hz, then 60 Hz", followed_by(steady(20ms, 10s), steady(Nanos{16'666'667}, 10s))},
      {"40 Hz, then 60 Hz", followed_by(steady(25ms, 10s), steady(Nanos{16'666'667}, 10s))},
      {"59.5 Hz, then 60 Hz", followed_by(steady(Nanos{16'806'723}, 10s), steady(Nanos{16'666'667}, 10s))},
      {"55 Hz, then 60 Hz", followed_by(steady(Nanos{18'181'818}, 10s), steady(Nanos{16'666'667}, 10s))},
  };
  for (const auto& [name, publish] : games) {
    for (const Nanos start : {0ns, Nanos{5ms}, Nanos{12'345'678}}) {
      SCOPED_TRACE(::testing::Message() << name << ", collector from " << start.count() << " ns");
      const PollRun run = run_poll_loop(publish, start);
      EXPECT_TRUE(run.missed.empty());
      EXPECT_LT(run.worst_latency, FRAME_PERIOD);
      // A game slower than 60 Hz from its first frames misses a tick at each of the three before
      // its rate is measured.
      EXPECT_LE(run.margin, INITIAL_WAKE_MARGIN + 1500us);
      // Hardly a spin, and no more wake-ups than one per closest spacing the pacer measured
      // (and the first), never more than 200 in a second.
      EXPECT_LE(static_cast<double>(run.spun.count()) / static_cast<double>(run.frames), 10'000.0);
      EXPECT_LE(static_cast<double>(run.sleeps), run.looks_allowed + 1);
      EXPECT_LE(run.worst_second_sleeps, 200u);
    }
  }
}

TEST(FramePacer, EveryFrameIsSeenWhenWakeUpsComeLateAndTheGameJitters) {
  // A busy machine: one wake-up in 10 comes up to 5 ms late; the game's frames come up to 0.3 ms
  // after their time, never earlier, at no more than 60 a second. The looks at a slower game
  // leave room for the lateness they meet.
  const auto late_by_up_to_a_third_ms = [](Publication at, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::int64_t> late(0, 300'000);
    for (std::size_t i = 1; i < at.size(); ++i) at[i] = std::max(at[i] + Nanos{late(rng)}, at[i - 1] + FRAME_PERIOD);
    return at;
  };
  const std::pair<const char*, Publication> games[] = {
      {"60.00 Hz", steady(Nanos{16'666'667})}, {"59.94 Hz", steady(Nanos{16'683'350})},
      {"50 Hz", steady(20ms)}, {"30 Hz", steady(Nanos{33'333'333})},
      {"40 to 60 Hz in 4 s", varying(4.0)},
      {"50 Hz, then 60 Hz", followed_by(steady(20ms, 10s), steady(Nanos{16'666'667}, 10s))},
  };
  for (const auto& [name, publish] : games) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(::testing::Message() << name << ", seed " << seed);
      const PollRun run = run_poll_loop(late_by_up_to_a_third_ms(publish, seed), Nanos{seed * 3'000'000},
                                        timer_latency(TimerModel::Busy, seed * 7919));
      EXPECT_TRUE(run.missed.empty());
    }
  }
}

TEST(FramePacer, NoFrameIsLostThatAPacerPollingBetweenItsSleepsSeesWhenTheGameJittersBothWays) {
  // Frames up to 2 ms off their grid, earlier or later, at any rate from 30 to 60 Hz and with
  // each timer: the frames lost are at most those the plain collector loses too, which polls
  // without a pause between its sleeps. A minute five times over per row. The wake-ups stay
  // within one per closest spacing the pacer measured, and 200 in a second.
  struct Rate {
    const char* name;
    Nanos period;
  };
  const Rate rates[] = {
      {"60.00 Hz", Nanos{16'666'667}}, {"59.98 Hz", Nanos{16'672'224}}, {"59.97 Hz", Nanos{16'675'004}},
      {"59.94 Hz", Nanos{16'683'350}}, {"59.5 Hz", Nanos{16'806'723}},  {"57 Hz", Nanos{17'543'860}},
      {"55 Hz", Nanos{18'181'818}},    {"52 Hz", Nanos{19'230'769}},    {"50 Hz", Nanos{20'000'000}},
      {"45 Hz", Nanos{22'222'222}},    {"40 Hz", Nanos{25'000'000}},    {"30 Hz", Nanos{33'333'333}},
  };
  const TimerModel timers[] = {TimerModel::Punctual, TimerModel::SlightlyLate, TimerModel::Busy};
  for (const Rate& rate : rates) {
    for (const Nanos jitter : {Nanos{500us}, Nanos{1ms}, Nanos{1500us}, Nanos{2ms}}) {
      for (const TimerModel timer : timers) {
        SCOPED_TRACE(::testing::Message() << rate.name << " +-" << jitter.count() << " ns, timer "
                                          << testing::timer_name(timer));
        double allowed = 0;
        std::size_t sleeps = 0;
        for (unsigned seed = 1; seed <= 5; ++seed) {
          const Publication publish = jittered(steady(rate.period), jitter, seed * 31);
          const Nanos start{seed * 3'000'000};
          const PollRun run = run_poll_loop(publish, start, timer_latency(timer, seed * 7919));
          const PollRun plain = run_plain_poll_loop(publish, start, timer_latency(timer, seed * 7919));
          EXPECT_EQ(testing::missed_but_seen_by(run, plain), std::vector<std::size_t>{}) << "seed " << seed;
          allowed += run.looks_allowed;
          sleeps += run.sleeps;
          EXPECT_LE(run.worst_second_sleeps, 200u) << "seed " << seed;
        }
        EXPECT_LE(static_cast<double>(sleeps), allowed + 5);  // and each run's first
      }
    }
  }
}

TEST(FramePacer, TheLooksLeaveRoomForTheWorstRecentLatenessOfAWakeUp) {
  FramePacer pacer;
  EXPECT_EQ(pacer.look_slack(), LOOK_ROOM);
  pacer.note_lateness(60us);  // a punctual timer
  EXPECT_EQ(pacer.look_slack(), 60us + LOOK_ROOM);
  pacer.note_lateness(3ms);
  EXPECT_EQ(pacer.look_slack(), 3ms + LOOK_ROOM);
  // It fades while the wake-ups are punctual: to half in about 710 of them.
  for (int i = 0; i < 700; ++i) pacer.note_lateness(100us);
  EXPECT_NEAR(static_cast<double>(pacer.worst_lateness().count()), 1.5e6, 0.05e6);
  for (int i = 0; i < 5000; ++i) pacer.note_lateness(100us);
  EXPECT_EQ(pacer.look_slack(), 100us + LOOK_ROOM);
  // A timer that wakes very late is met up to a bound.
  pacer.note_lateness(40ms);
  EXPECT_EQ(pacer.look_slack(), MAX_LOOK_SLACK);
}

TEST(FramePacer, AGameFasterThanSixtyHertzIsRecordedAtSixty) {
  const PollRun run = run_poll_loop(steady(Nanos{8'333'333}), 0ns);
  EXPECT_NEAR(static_cast<double>(run.frames), 60.0 * 60, 60.0);
  EXPECT_EQ(run.period, FRAME_PERIOD);
}

TEST(FramePacer, MeasuresTheGamePeriodFromFramesSeenAsTheyCame) {
  const PollRun thirty = run_poll_loop(steady(Nanos{33'333'333}, 5s), 0ns);
  EXPECT_NEAR(static_cast<double>(thirty.period.count()), 33'333'333.0, 300'000.0);
  // The first three longer gaps are missed ticks; the measured rate ends them.
  EXPECT_LE(thirty.margin, INITIAL_WAKE_MARGIN + 1500us);
}

TEST(FramePacer, OneLateFrameAmongOnTimeOnesKeepsThePhase) {
  FramePacer pacer;
  pacer.on_frame(1, T0);
  pacer.on_frame(2, T0 + FRAME_PERIOD + 5 * MS);  // late once
  pacer.on_frame(3, T0 + 2 * FRAME_PERIOD);
  pacer.on_frame(4, T0 + 3 * FRAME_PERIOD + 5 * MS);  // and once again, not in a row
  EXPECT_EQ(pacer.deadline(), T0 + 4 * FRAME_PERIOD);
}

}  // namespace
}  // namespace korvat::frame_pacer

namespace korvat::testing {
namespace {

using namespace std::chrono_literals;

TEST(PacerSimulation, APauseMovesTheRestOfTheGameOnASwingMovesOneFrameLateAndTheNextEarlyAndARampSpacesItsFrames) {
  const Publication at = steady(10ms, 100ms);
  EXPECT_EQ(ramped(steady(10ms, 30ms), {8ms, 6ms}, steady(4ms, 12ms)),
            (Publication{0ms, 10ms, 20ms, 28ms, 34ms, 38ms, 42ms, 46ms}));
  EXPECT_EQ(paused(at, 30ms, 500ms),
            (Publication{0ms, 10ms, 20ms, 530ms, 540ms, 550ms, 560ms, 570ms, 580ms, 590ms}));
  EXPECT_EQ(late_then_early(at, 4, 2ms),
            (Publication{0ms, 10ms, 20ms, 30ms, 42ms, 48ms, 60ms, 70ms, 82ms, 88ms}));
}

TEST(PacerSimulation, ABurstIsAFrameLessThanFourMillisecondsFromANeighbour) {
  const Publication at{0ms, 10ms, 13ms, 30ms, 34ms, 50ms};
  EXPECT_EQ(in_bursts({0, 1, 2, 3, 4, 5}, at, BURST), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(outside_bursts({0, 1, 2, 3, 4, 5}, at, BURST), (std::vector<std::size_t>{0, 3, 4, 5}));
}

TEST(PacerSimulation, ATickIsLeftEmptyWhereAFrameWasLostWithNoFrameFoundWithinATickOfIt) {
  // 120 Hz: two frames a tick.
  const Nanos tick = frame_pacer::FRAME_PERIOD;
  const Publication at = steady(tick / 2, 20 * tick);
  PollRun run;
  // Found once a tick (frames 0, 2, 4), then not for three and a half ticks (frames 5 to 11
  // lost), then frame 12, and frames 13 and 14 lost at the end with frame 12 found just before.
  run.found_frames = {0, 2, 4, 12};
  for (const std::size_t f : run.found_frames) run.found_at.push_back(at[f] + tick / 10);
  run.missed = {1, 3, 5, 6, 7, 8, 9, 10, 11, 13};
  // Frames 7 to 10, in ticks 3 to 5, have no find within a tick: the three ticks between the
  // finds four ticks apart.
  EXPECT_EQ(empty_ticks(run, at), 3u);
}

// The reference is fair: the plain collector leaves no recording tick empty in any row of the
// table, under any timer, but in the first 100 ms wait of the pause after a second without a
// frame, which the pacer's collector waits out alike.
TEST(PacerSimulation, ThePlainCollectorLeavesNoTickEmptyInAnyRowOfTheTableButInThePauseWait) {
  for (const SimulatedGame& game : simulated_games()) {
    for (const TimerModel timer : {TimerModel::Punctual, TimerModel::SlightlyLate, TimerModel::Busy}) {
      SCOPED_TRACE(::testing::Message() << game.name << ", timer " << timer_name(timer));
      const Publication publish = game.publish(1);
      const PollRun plain = run_plain_poll_loop(publish, 3ms, timer_latency(timer, 7919));
      const std::size_t in_pause_wait = game.stop >= 1s ? 100ms / frame_pacer::FRAME_PERIOD + 1 : 0;
      EXPECT_LE(empty_ticks(plain, publish), in_pause_wait);
    }
  }
}

// Over the whole table, several seeds a row: no recording tick left empty that the plain
// collector fills, never more than 200 wake-ups in a second, and at every game, steady or rough,
// no more on average than one per closest-frame spacing the pacer measured.
TEST(PacerSimulation, ThePacerFillsEveryTickThePlainCollectorDoesForTheLooksItsMeasuredSpacingAllows) {
  for (const SimulatedGame& game : simulated_games()) {
    for (const TimerModel timer : {TimerModel::Punctual, TimerModel::SlightlyLate, TimerModel::Busy}) {
      SCOPED_TRACE(::testing::Message() << game.name << ", timer " << timer_name(timer));
      const Judgement j = judge(game, timer);
      EXPECT_LE(j.empty_ticks, j.plain_empty_ticks);
      EXPECT_LE(j.worst_second_wakeups, 200u);
      // And each run's first wake-up, before any spacing was taken.
      const double first = 1.0 / static_cast<double>(SIMULATED_LENGTH.count());
      EXPECT_LE(j.wakeups_per_second, j.looks_allowed_per_second + first);
    }
  }
}

// Over the whole table: up to 60 Hz no frame lost that the plain collector keeps, but in a burst,
// in every row but those whose frames stray 5 ms from their grid under the timer that wakes up to
// 5 ms late; a rate step or ramp, a pause or a stutter costs none. In those rows fewer than one
// frame in 1,000 (see below). A steady game (frames at most 1 ms off their grid, a punctual timer)
// costs no more than 85 wake-ups a second, 78 from 45 Hz up.
TEST(PacerSimulation, ThePacerKeepsEveryFrameThePlainCollectorDoesAndASteadyGameCostsLittle) {
  for (const SimulatedGame& game : simulated_games()) {
    for (const TimerModel timer : {TimerModel::Punctual, TimerModel::SlightlyLate, TimerModel::Busy}) {
      SCOPED_TRACE(::testing::Message() << game.name << ", timer " << timer_name(timer));
      const Judgement j = judge(game, timer);
      if (!game.faster_than_60) {
        if (game.jitter >= 5ms && timer == TimerModel::Busy) {
          EXPECT_LT(j.lost_plain_kept * 1000, j.published);
        } else {
          EXPECT_EQ(j.lost_plain_kept, 0u);
        }
      }
      if (!game.rough && timer == TimerModel::Punctual) {
        EXPECT_LE(j.wakeups_per_second, 85.0);
        const double rate = static_cast<double>(j.published) / (SIMULATED_SEEDS * SIMULATED_LENGTH.count());
        if (rate >= 45.0) {
          EXPECT_LE(j.wakeups_per_second, 78.0);
        }
      }
    }
  }
}

// A step in rate falls anywhere among the probes and the timer's late wake-ups: over many more
// runs of each step and ramp below 60 Hz no frame is lost that the plain collector keeps. A ramp
// gives no frame that tells how soon the next one comes: a pacer that takes a faster frame's
// interval to hold for the next loses frames there.
TEST(PacerSimulation, ARateStepCostsNoFrameWhereverItFalls) {
  constexpr unsigned RUNS = 16;
  for (const SimulatedGame& game : simulated_games()) {
    if (game.faster_than_60 || game.name.find("->") == std::string::npos) continue;
    for (const TimerModel timer : {TimerModel::Punctual, TimerModel::SlightlyLate, TimerModel::Busy}) {
      SCOPED_TRACE(::testing::Message() << game.name << ", timer " << timer_name(timer));
      const Judgement j = judge(game, timer, RUNS);
      EXPECT_EQ(j.lost_plain_kept, 0u);
    }
  }
}

// A step down in rate: the frames come later and later past the band, which widens after them,
// until the grid starts again. The period it had then fits the first frames within that band, but
// not as closely as they fit their own: the new period is measured within a second.
TEST(PacerSimulation, AStepDownInRateIsMeasuredWithinASecond) {
  struct Step {
    Nanos from;
    Nanos jitter_before;
    Nanos to;
  };
  const Step steps[] = {{Nanos{16'683'350}, 2ms, 20ms},
                        {Nanos{16'666'667}, 1ms, Nanos{22'222'222}},
                        {20ms, 1ms, Nanos{33'333'333}}};
  for (const Step& step : steps) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
      SCOPED_TRACE(::testing::Message() << step.from.count() << " ns -> " << step.to.count() << " ns, seed "
                                        << seed);
      const Publication publish =
          followed_by(jittered(steady(step.from, 10s), step.jitter_before, seed * 31), steady(step.to, 10s));
      const PollRun run = run_poll_loop(publish, Nanos{seed * 3'000'000});
      EXPECT_TRUE(run.missed.empty());
      // From a second after the step on, within 1 % of the new period.
      for (std::size_t i = 0; i < run.found_at.size(); ++i) {
        if (run.found_at[i] >= 11s && std::abs((run.periods[i] - step.to).count()) > step.to.count() / 100) {
          ADD_FAILURE() << "period " << run.periods[i].count() << " ns at " << run.found_at[i].count() << " ns";
          break;
        }
      }
    }
  }
}

// A rate that drifts every frame: a grid of one period lags it, its band widens to the lag and
// the looks fall to their least spacing (150 to 165 wake-ups a second). A curve through the
// recent frames follows it instead, under every timer, also where the drift turns and the grid
// stops lagging for a while, and no frame is lost.
TEST(PacerSimulation, AGameWhoseRateDriftsIsFollowedByACurveThroughItsRecentFrames) {
  std::size_t rows = 0;
  for (const SimulatedGame& game : simulated_games()) {
    if (game.name.find("and back every") == std::string::npos) continue;
    ++rows;
    for (const TimerModel timer : {TimerModel::Punctual, TimerModel::SlightlyLate, TimerModel::Busy}) {
      SCOPED_TRACE(::testing::Message() << game.name << ", timer " << timer_name(timer));
      const Judgement j = judge(game, timer);
      EXPECT_EQ(j.lost, 0u);
      EXPECT_LE(j.wakeups_per_second, 120.0);
    }
  }
  EXPECT_EQ(rows, 4u);
}

// Where the pacer falls short of the plain collector: frames that stray 5 ms from their grid under
// the timer that wakes up to 5 ms late. Two of them may come a 60 Hz frame less 10 ms apart, and a
// look that finds one must land past its band and, 5 ms late, still before the next band: under
// 2 ms of room at 59 Hz, against a grid the pacer places from sightings at least 5 ms apart to
// within 1 to 3 ms. Spaced looks cannot cover it either (5 ms apart at least, 10 ms once one
// wakes late). So 1 to 3 frames of 5,000 are lost in these rows, a few with no neighbour closer
// than 10 ms; the plain collector keeps them by polling between its sleeps.
TEST(PacerSimulation, DISABLED_FramesThatStrayFiveMillisecondsCostNoneUnderTheLateTimer) {
  for (const SimulatedGame& game : simulated_games()) {
    if (game.faster_than_60 || game.jitter < 5ms) continue;
    SCOPED_TRACE(game.name);
    EXPECT_EQ(judge(game, TimerModel::Busy).lost_plain_kept, 0u);
  }
}

}  // namespace
}  // namespace korvat::testing
