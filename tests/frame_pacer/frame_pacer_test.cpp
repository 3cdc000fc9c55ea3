#include "frame_pacer/frame_pacer.h"

#include <gtest/gtest.h>

#include "fixtures/shm_poll_clock.h"

namespace korvat::frame_pacer {
namespace {

using namespace std::chrono_literals;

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

TEST(FramePacer, AGameSlowerThanTheGridPullsTheGridAlong) {
  // 59.94 Hz: each frame 16.7 us later than the grid. Kept in phase, the deadlines would run up to
  // two periods ahead of the frames and the collector would poll through the gap every frame.
  constexpr Nanos GAME_PERIOD{16'683'350};
  FramePacer pacer;
  Nanos worst{0};
  for (std::uint32_t id = 1; id <= 3000; ++id) {
    const Instant at = T0 + (id - 1) * GAME_PERIOD;
    if (pacer.deadline() && at > *pacer.deadline()) worst = std::max(worst, at - *pacer.deadline());
    pacer.on_frame(id, at);
  }
  EXPECT_LE(worst, 2 * MS + 2 * (GAME_PERIOD - FRAME_PERIOD));
  EXPECT_EQ(pacer.wake_margin(), INITIAL_WAKE_MARGIN);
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
