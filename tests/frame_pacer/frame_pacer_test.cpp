#include "frame_pacer/frame_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fixtures/pacer_simulation.h"
#include "fixtures/shm_poll_clock.h"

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
constexpr Nanos HZ_72{13'888'889};
constexpr Nanos HZ_144{6'944'444};

TEST(FramePacer, FirstFrameSetsDeadlineOnePeriodAfterArrival) {
  FramePacer pacer;
  EXPECT_FALSE(pacer.deadline());
  pacer.on_frame(7, T0);
  EXPECT_EQ(pacer.deadline(), T0 + Nanos{16'666'666});
  EXPECT_EQ(pacer.last_frame_id(), 7u);
  EXPECT_EQ(pacer.last_frame_time(), T0);
  EXPECT_EQ(pacer.missed_ticks(), 0u);
}

TEST(FramePacer, SecondFrameRules) {
  struct Case {
    const char* name;
    std::uint32_t first_id;
    std::uint32_t second_id;
    Nanos gap;  // from the first frame to the second
    std::uint32_t missed;
    Nanos deadline_after;  // from T0
    std::uint32_t last_id_after;
  };
  const Nanos P = FRAME_PERIOD;
  const Case cases[] = {
      {"20 ms apart: no missed tick", 1, 2, 20 * MS, 0, 2 * P, 2},
      {"40 ms apart: a missed tick", 1, 2, 40 * MS, 1, 2 * P, 2},
      {"exactly 25 ms is no miss", 1, 2, 25 * MS, 0, 2 * P, 2},
      {"same id twice: nothing", 1, 1, 40 * MS, 0, P, 1},
      {"id backwards: deadline only", 5, 3, 40 * MS, 0, 2 * P, 3},
      {"wrapped id counts as ahead", 0xFFFF'FFFFu, 1, 40 * MS, 1, 2 * P, 1},
      {"id 0: deadline only", 1, 0, 40 * MS, 0, 2 * P, 0},
      {"first id 0: deadline only", 0, 9, 40 * MS, 0, 2 * P, 9},
      {"at old deadline plus two periods: grid kept", 1, 2, 3 * P, 1, 2 * P, 2},
      {"beyond two periods late: grid restarts", 1, 2, 3 * P + 1ns, 1, 3 * P + 1ns + P, 2},
      {"clock before last frame: elapsed 0", 1, 2, -5 * MS, 0, 2 * P, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FramePacer pacer;
    pacer.on_frame(c.first_id, T0);
    pacer.on_frame(c.second_id, T0 + c.gap);
    EXPECT_EQ(pacer.missed_ticks(), c.missed);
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

TEST(FramePacer, TheRecordingGridKeepsItsPhaseAcrossSmallDelaysAndStartsAgainAfterALongPause) {
  FramePacer steady_game;
  for (std::uint32_t id = 1; id <= 600; ++id) steady_game.on_frame(id, T0 + (id - 1) * FRAME_PERIOD);
  EXPECT_EQ(steady_game.deadline(), T0 + 600 * FRAME_PERIOD);

  FramePacer late_now_and_then;
  late_now_and_then.on_frame(1, T0);
  late_now_and_then.on_frame(2, T0 + FRAME_PERIOD + 5 * MS);
  late_now_and_then.on_frame(3, T0 + 2 * FRAME_PERIOD);
  late_now_and_then.on_frame(4, T0 + 3 * FRAME_PERIOD + 5 * MS);
  EXPECT_EQ(late_now_and_then.deadline(), T0 + 4 * FRAME_PERIOD);

  FramePacer paused;
  paused.on_frame(1, T0);
  paused.on_frame(2, T0 + 5s);
  EXPECT_EQ(paused.deadline(), T0 + 5s + FRAME_PERIOD);
  paused.on_frame(3, T0 + 5s + 16ms);
  EXPECT_EQ(paused.deadline(), T0 + 5s + 2 * FRAME_PERIOD);
}

// Drives a pacer the way a collector does, a look at the page at each wake-up.
struct Collector {
  testing::FakePollClock clock;
  FramePacer pacer;
  std::uint32_t id = 0;
  void frame() {
    pacer.on_frame(++id, clock.now());
    pacer.wait(clock);
  }
  void nothing() { pacer.idle(clock, clock.now()); }
  Nanos last_sleep() const { return clock.sleeps.empty() ? Nanos{0} : clock.sleeps.back(); }
  // Frames that come at `at`, from now, each found at the first look after it came.
  void publish(const std::vector<Nanos>& at) {
    const Instant start = clock.now();
    for (const Nanos t : at) {
      while (clock.now() < start + t) nothing();
      frame();
    }
  }
  // Frames `interval` apart, each found at the first look after it came.
  void frames(int count, Nanos interval) {
    for (int i = 0; i < count; ++i) {
      const Instant due = pacer.last_frame_time().value_or(clock.now()) + interval;
      while (clock.now() < due) nothing();
      frame();
    }
  }
};

TEST(FramePacer, ALiveGameIsLookedAtEverySpacingAndALookIsDueOnceItsSleepEnds) {
  Collector c;
  c.frame();
  EXPECT_EQ(c.last_sleep(), LOOK_SPACING);
  c.nothing();
  EXPECT_EQ(c.last_sleep(), LOOK_SPACING);
  // The frame was processed 1 ms after it was found: the look still comes a spacing after it.
  c.pacer.on_frame(++c.id, c.clock.now());
  c.clock.advance(1ms);
  c.pacer.wait(c.clock);
  EXPECT_EQ(c.last_sleep(), LOOK_SPACING - 1ms);
  EXPECT_FALSE(c.pacer.in_poll_window(c.clock.now() - 1ns));
  EXPECT_TRUE(c.pacer.in_poll_window(c.clock.now()));
  EXPECT_TRUE(FramePacer().in_poll_window(T0));
}

TEST(FramePacer, AGamePlainlyFasterIsLookedAtOnceATickAndATickLookThatFindsNothingGoesBackToTheSpacing) {
  Collector c;
  c.frames(static_cast<int>(FAST_RUN) - 1, 10ms);
  EXPECT_FALSE(c.pacer.ticking());
  c.frames(1, 10ms);
  ASSERT_TRUE(c.pacer.ticking());
  EXPECT_EQ(c.pacer.next_look(), c.pacer.deadline());
  EXPECT_LE(c.last_sleep(), FRAME_PERIOD);
  // A look a tick, each finding the newest frame.
  for (int i = 0; i < 5; ++i) {
    c.frame();
    EXPECT_EQ(c.last_sleep(), FRAME_PERIOD);
  }
  // A tick look that finds nothing: the spacing, until the next frame brings the tick back.
  c.nothing();
  EXPECT_FALSE(c.pacer.ticking());
  EXPECT_EQ(c.last_sleep(), LOOK_SPACING);
  c.frame();
  EXPECT_TRUE(c.pacer.ticking());
  EXPECT_EQ(c.last_sleep(), FRAME_PERIOD);
  c.frame();
  c.nothing();
  c.frame();
  ASSERT_TRUE(c.pacer.ticking());
  // The first tick look after that finds nothing either: the game must tell again.
  c.nothing();
  c.frame();
  EXPECT_FALSE(c.pacer.ticking());
  EXPECT_EQ(c.last_sleep(), LOOK_SPACING);
  c.frames(static_cast<int>(FAST_RUN) - 2, 10ms);
  EXPECT_FALSE(c.pacer.ticking());
  c.frames(1, 10ms);
  EXPECT_TRUE(c.pacer.ticking());
}

// Plainly faster: the run came in fewer ticks than frames, sooner by more than its frames' spread
// about their line, the spacing each was seen within counted in, could make it.
TEST(FramePacer, ARunIsPlainlyFasterOnlyWhenItCameSoonerThanTicksByMoreThanItsSpreadCouldMakeIt) {
  const auto evenly = [](Nanos interval) {
    std::vector<Nanos> at;
    for (std::size_t i = 0; i < FAST_RUN; ++i) at.push_back(static_cast<std::int64_t>(i + 1) * interval);
    return at;
  };
  // 60 Hz, but the run's first frame 12 ms late and its last 12 ms early: 24 ms sooner over the
  // run than its ticks, all of it spread.
  std::vector<Nanos> strayed = evenly(FRAME_PERIOD);
  strayed.front() += 12ms;
  strayed.back() -= 12ms;
  const std::pair<const char*, std::vector<Nanos>> faster[] = {{"71 Hz", evenly(14ms)}, {"100 Hz", evenly(10ms)}};
  const std::pair<const char*, std::vector<Nanos>> not_faster[] = {
      {"63.3 Hz: sooner by less than the looks' spacing", evenly(Nanos{15'800'000})},
      {"60 Hz whose first and last frames stray", strayed},
      {"60 Hz", evenly(FRAME_PERIOD)}};
  for (const auto& [name, at] : faster) {
    SCOPED_TRACE(name);
    Collector c;
    c.publish(at);
    EXPECT_TRUE(c.pacer.ticking());
  }
  for (const auto& [name, at] : not_faster) {
    SCOPED_TRACE(name);
    Collector c;
    c.publish(at);
    EXPECT_FALSE(c.pacer.ticking());
  }
}

TEST(FramePacer, ARestartedGameOrACollectorThatStalledIsLookedAtTheSpacingUntilTheGameTellsAgain) {
  struct Case {
    const char* name;
    std::function<void(Collector&)> then;
  };
  const Case cases[] = {
      {"ids that go back", [](Collector& c) { c.id = 1; }},
      {"a 60 ms stall", [](Collector& c) { c.clock.advance(60ms); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Collector c;
    c.frames(static_cast<int>(FAST_RUN), 10ms);
    ASSERT_TRUE(c.pacer.ticking());
    k.then(c);
    c.frame();
    EXPECT_FALSE(c.pacer.ticking());
    EXPECT_EQ(c.last_sleep(), LOOK_SPACING);
  }
}

TEST(FramePacer, AFrameFoundMoreThanOneUpdateAfterTheLastIsALostFrame) {
  struct Case {
    const char* name;
    std::uint32_t step;  // the id's move with each update, 0: it does not tell
    std::uint32_t lost;
  };
  const Case cases[] = {{"a page counting its updates by 2", 2, 1}, {"a page whose ids do not tell", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FramePacer pacer;
    pacer.count_updates(c.step);
    pacer.on_frame(2, T0);
    pacer.on_frame(4, T0 + 5ms);
    pacer.on_frame(8, T0 + 10ms);
    EXPECT_EQ(pacer.lost_frames(), c.lost);
  }
}

// The looks, from a collector's view: at a game not plainly faster than 60 Hz every gap between
// two looks is the spacing (and the timer's lateness, and a frame's processing after a find);
// at one plainly faster, once it has told, the looks come a tick apart.
TEST(FramePacer, ALookComesEverySpacingWhileAFrameMayComeAndOnceATickAtAFasterGame) {
  const auto gaps = [](const PollRun& run, Nanos from) {
    std::vector<Nanos> out;
    for (std::size_t i = 1; i < run.looks.size(); ++i)
      if (run.looks[i - 1] >= from) out.push_back(run.looks[i] - run.looks[i - 1]);
    return out;
  };
  const std::pair<const char*, Publication> spaced[] = {
      {"60 Hz", steady(Nanos{16'666'667}, 20s)},
      {"59.94 Hz +-2 ms", jittered(steady(Nanos{16'683'350}, 20s), 2ms, 7)},
      {"61 Hz", steady(Nanos{16'393'443}, 20s)},
      {"60 Hz, its phase wandering up to 5 ms", testing::wandering(Nanos{16'666'667}, 500us, 5ms, 3, 20s)},
      {"30 Hz", steady(Nanos{33'333'333}, 20s)},
  };
  for (const auto& [name, publish] : spaced) {
    SCOPED_TRACE(name);
    for (const Nanos gap : gaps(run_poll_loop(publish, 1ms), 0ns)) {
      ASSERT_GE(gap, LOOK_SPACING);
      ASSERT_LE(gap, LOOK_SPACING + 60us + 300ns);
    }
  }
  const std::pair<const char*, Publication> ticked[] = {
      {"72 Hz", steady(HZ_72, 20s)}, {"144 Hz +-2 ms", jittered(steady(HZ_144, 20s), 2ms, 7)}};
  for (const auto& [name, publish] : ticked) {
    SCOPED_TRACE(name);
    const PollRun run = run_poll_loop(publish, 1ms);
    const std::vector<Nanos> after_a_second = gaps(run, 1s);
    const auto a_tick = std::count_if(after_a_second.begin(), after_a_second.end(),
                                      [](Nanos gap) { return gap >= FRAME_PERIOD - 1ms; });
    EXPECT_GT(a_tick * 100, static_cast<std::int64_t>(after_a_second.size()) * 95);
    // One frame a tick.
    const auto recorded = std::count_if(run.found_at.begin(), run.found_at.end(), [](Nanos at) { return at >= 1s; });
    EXPECT_LE(recorded, (publish.back() - 1s) / FRAME_PERIOD + 1);
  }
}

TEST(FramePacer, EveryFrameIsSeenAtEveryRateAndEveryStepInRate) {
  const std::pair<const char*, Publication> games[] = {
      {"60.00 Hz", steady(Nanos{16'666'667})}, {"59.94 Hz", steady(Nanos{16'683'350})},
      {"59.5 Hz", steady(Nanos{16'806'723})},  {"50 Hz", steady(20ms)},
      {"45 Hz", steady(Nanos{22'222'222})},    {"30 Hz", steady(Nanos{33'333'333})},
      {"40 to 60 Hz in 10 s", varying(10.0)}, {"40 to 60 Hz in 4 s", varying(4.0)},
      {"30 Hz, then 60 Hz", followed_by(steady(Nanos{33'333'333}, 10s), steady(Nanos{16'666'667}, 10s))},
      {"60 Hz, then 30 Hz", followed_by(steady(Nanos{16'666'667}, 10s), steady(Nanos{33'333'333}, 10s))},
      {"30 Hz, then 40 to 60 Hz", followed_by(steady(Nanos{33'333'333}, 10s), varying(4.0, 20s))},
      {"50 Hz, then 60 Hz", followed_by(steady(20ms, 10s), steady(Nanos{16'666'667}, 10s))},
      {"59.5 Hz, then 60 Hz", followed_by(steady(Nanos{16'806'723}, 10s), steady(Nanos{16'666'667}, 10s))},
  };
  for (const auto& [name, publish] : games) {
    for (const Nanos start : {0ns, Nanos{5ms}, Nanos{12'345'678}}) {
      SCOPED_TRACE(::testing::Message() << name << ", collector from " << start.count() << " ns");
      const PollRun run = run_poll_loop(publish, start);
      EXPECT_TRUE(run.missed.empty());
      EXPECT_LE(run.worst_latency, LOOK_SPACING + 60us);
      EXPECT_LE(run.worst_second_sleeps, 200u);
    }
  }
}

TEST(FramePacer, EveryFrameIsSeenWhenWakeUpsComeLateAndTheGameJitters) {
  // A busy machine: one wake-up in 10 comes up to 5 ms late; the game's frames come up to 0.3 ms
  // after their time, never earlier, at no more than 60 a second.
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

// Frames up to 2 ms off their grid, earlier or later, at any rate from 30 to 60 Hz, under timers
// up to 5 ms late: two frames are never closer than the looks and the lateness, so the pacer loses
// none that the plain collector keeps. A minute five times over per row.
class JitteringGame : public ::testing::TestWithParam<TimerModel> {};

INSTANTIATE_TEST_SUITE_P(UpToFiveMillisecondsLate, JitteringGame,
                         ::testing::Values(TimerModel::Punctual, TimerModel::SlightlyLate, TimerModel::Busy,
                                           TimerModel::NextMillisecond, TimerModel::Late),
                         [](const auto& param) { return testing::timer_test_name(param.param); });

TEST_P(JitteringGame, NoFrameIsLostThatAPacerPollingBetweenItsSleepsSees) {
  struct Rate {
    const char* name;
    Nanos period;
  };
  const Rate rates[] = {
      {"60.00 Hz", Nanos{16'666'667}}, {"59.98 Hz", Nanos{16'672'224}}, {"59.94 Hz", Nanos{16'683'350}},
      {"59.5 Hz", Nanos{16'806'723}},  {"57 Hz", Nanos{17'543'860}},    {"52 Hz", Nanos{19'230'769}},
      {"50 Hz", Nanos{20'000'000}},    {"45 Hz", Nanos{22'222'222}},    {"30 Hz", Nanos{33'333'333}},
  };
  const TimerModel timer = GetParam();
  for (const Rate& rate : rates) {
    for (const Nanos jitter : {Nanos{500us}, Nanos{1ms}, Nanos{2ms}}) {
      SCOPED_TRACE(::testing::Message() << rate.name << " +-" << jitter.count() << " ns");
      for (unsigned seed = 1; seed <= 5; ++seed) {
        const Publication publish = jittered(steady(rate.period), jitter, seed * 31);
        const Nanos start{seed * 3'000'000};
        const PollRun run = run_poll_loop(publish, start, timer_latency(timer, seed * 7919));
        const PollRun plain = run_plain_poll_loop(publish, start, timer_latency(timer, seed * 7919));
        EXPECT_EQ(testing::missed_but_seen_by(run, plain), std::vector<std::size_t>{}) << "seed " << seed;
      }
    }
  }
}

TEST(FramePacer, AGameFasterThanSixtyHertzIsRecordedAtSixty) {
  const PollRun run = run_poll_loop(steady(Nanos{8'333'333}), 0ns);
  EXPECT_NEAR(static_cast<double>(run.frames), 60.0 * 60, 60.0);
  EXPECT_LE(run.sleeps, 62u * 60);
}

// Tick looks cannot tell a game that slowed to 60 Hz from a faster one: a tick look that finds
// nothing new after the verdict's life has the game tell again. One whose frames keep in step
// with the ticks, so that no tick look is ever empty, may go on being looked at once a tick, and
// loses no frame to it: each look finds the one frame that came since the last.
TEST(FramePacer, AGameThatSlowsToSixtyHertzWhileLookedAtOnceATickLosesNoFrameOnceTheVerdictIsOld) {
  const Nanos fast_for = 5s;
  const Nanos settled = fast_for + VERDICT_LIFE + 6s;
  struct Case {
    const char* name;
    Publication publish;
    TimerModel timer;
    bool back_to_the_spacing;
  };
  const Case cases[] = {
      {"144 Hz, then 59.94 Hz", followed_by(steady(HZ_144, fast_for), steady(Nanos{16'683'350}, 30s)),
       TimerModel::Punctual, true},
      {"90 Hz, then 59.94 Hz +-1 ms",
       jittered(followed_by(steady(Nanos{11'111'111}, fast_for), steady(Nanos{16'683'350}, 30s)), 1ms, 9),
       TimerModel::Late, true},
      {"144 Hz, then 60 Hz +-1 ms",
       jittered(followed_by(steady(HZ_144, fast_for), steady(Nanos{16'666'667}, 30s)), 1ms, 5), TimerModel::Busy,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PollRun run = run_poll_loop(c.publish, 1ms, timer_latency(c.timer, 3));
    const PollRun plain = run_plain_poll_loop(c.publish, 1ms, timer_latency(c.timer, 3));
    for (const std::size_t lost : testing::outside_bursts(testing::missed_but_seen_by(run, plain), c.publish,
                                                          testing::burst(c.timer))) {
      EXPECT_LT(c.publish[lost], settled) << lost;
    }
    if (!c.back_to_the_spacing) continue;
    for (std::size_t i = 1; i < run.looks.size(); ++i) {
      if (run.looks[i - 1] < settled) continue;
      ASSERT_LE(run.looks[i] - run.looks[i - 1], LOOK_SPACING + testing::worst_lateness(c.timer) + 300ns)
          << "at " << run.looks[i].count() << " ns";
    }
  }
}

}  // namespace
}  // namespace korvat::frame_pacer

namespace korvat::testing {
namespace {

using namespace std::chrono_literals;

TEST(PacerSimulation, TheGamesOfTheTableComeAsTheirNamesSay) {
  const Publication at = steady(10ms, 100ms);
  EXPECT_EQ(ramped(steady(10ms, 30ms), {8ms, 6ms}, steady(4ms, 12ms)),
            (Publication{0ms, 10ms, 20ms, 28ms, 34ms, 38ms, 42ms, 46ms}));
  EXPECT_EQ(paused(at, 30ms, 500ms),
            (Publication{0ms, 10ms, 20ms, 530ms, 540ms, 550ms, 560ms, 570ms, 580ms, 590ms}));
  EXPECT_EQ(late_then_early(at, 4, 2ms),
            (Publication{0ms, 10ms, 20ms, 30ms, 42ms, 48ms, 60ms, 70ms, 82ms, 88ms}));
  EXPECT_EQ(alternating(4ms, 10ms, 30ms), (Publication{0ms, 4ms, 14ms, 18ms, 28ms}));
  const Nanos tick = frame_pacer::FRAME_PERIOD;
  EXPECT_EQ(vsynced(3, 7 * tick), (Publication{0 * tick, 1 * tick, 2 * tick, 4 * tick, 5 * tick, 6 * tick}));
  const Publication wanders = wandering(10ms, 1ms, 2ms, 1, 1s);
  for (std::size_t i = 0; i < wanders.size(); ++i) {
    EXPECT_LE(std::chrono::abs(wanders[i] - static_cast<std::int64_t>(i) * 10ms), 2ms);
    if (i > 0) {
      EXPECT_LE(std::chrono::abs(wanders[i] - wanders[i - 1] - 10ms), 2ms);
    }
  }
}

TEST(PacerSimulation, ABurstIsAFrameCloserToANeighbourThanTheLookSpacingAndTheTimersWorstLateness) {
  EXPECT_EQ(burst(TimerModel::Punctual), 5ms + 60us);
  EXPECT_EQ(burst(TimerModel::Busy), 10ms);
  const Publication at{0ms, 10ms, 13ms, 30ms, 34ms, 50ms};
  EXPECT_EQ(in_bursts({0, 1, 2, 3, 4, 5}, at, 4ms), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(outside_bursts({0, 1, 2, 3, 4, 5}, at, 4ms), (std::vector<std::size_t>{0, 3, 4, 5}));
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

// The whole table under one timer model.
class PacerTable : public ::testing::TestWithParam<TimerModel> {};

INSTANTIATE_TEST_SUITE_P(EveryTimer, PacerTable, ::testing::ValuesIn(TIMER_MODELS),
                         [](const auto& param) { return timer_test_name(param.param); });

// The reference is fair: the plain collector leaves no recording tick empty in any row of the
// table, but in the first 100 ms wait of the pause after a second without a frame, which the
// pacer's collector waits out alike, and across its own wake-ups later than a tick.
TEST_P(PacerTable, ThePlainCollectorLeavesNoTickEmptyButInThePauseWait) {
  const TimerModel timer = GetParam();
  for (const SimulatedGame& game : simulated_games()) {
    SCOPED_TRACE(game.name);
    const Publication publish = game.publish(1);
    const PollRun plain = run_plain_poll_loop(publish, 3ms, timer_latency(timer, 7919));
    const std::size_t in_pause_wait = game.stop >= 1s ? 100ms / frame_pacer::FRAME_PERIOD + 1 : 0;
    const std::size_t late = worst_lateness(timer) > frame_pacer::FRAME_PERIOD - 1ms ? plain.sleeps / 100 : 0;
    EXPECT_LE(empty_ticks(plain, publish), in_pause_wait + late);
  }
}

// Up to 60 Hz no frame is lost that the plain collector keeps, but in a burst: two frames closer
// together than the look spacing and the timer's worst lateness may both come between two looks.
// Above 60 Hz no recording tick is left empty that the plain collector fills, but across a
// wake-up later than a tick less the spacing, the only way looks come a tick apart.
TEST_P(PacerTable, ThePacerKeepsEveryFrameThePlainCollectorKeepsButInABurstAndFillsEveryTickItFills) {
  const TimerModel timer = GetParam();
  for (const SimulatedGame& game : simulated_games()) {
    SCOPED_TRACE(game.name);
    const Judgement j = judge(game, timer);
    if (game.faster_than_60) {
      EXPECT_LE(j.empty_ticks, j.plain_empty_ticks + j.very_late_wakeups);
    } else {
      EXPECT_EQ(j.lost_plain_kept, 0u);
    }
  }
}

// Never more than 200 wake-ups in any second; at a game at 72 Hz or faster, whenever it
// publishes, at most 65 a second.
TEST_P(PacerTable, ThePacerWakesAtMost200TimesInAnySecondAnd65ASecondAtAFastGame) {
  const TimerModel timer = GetParam();
  std::size_t fast_rows = 0;
  for (const SimulatedGame& game : simulated_games()) {
    SCOPED_TRACE(game.name);
    const Judgement j = judge(game, timer);
    EXPECT_LE(j.worst_second_wakeups, 200u);
    if (game.slowest_hz >= 72.0) {
      ++fast_rows;
      EXPECT_LE(j.wakeups_per_second, 65.0);
    }
  }
  EXPECT_GE(fast_rows, 30u);
}

// A step in rate falls anywhere among the looks and the timer's late wake-ups: over many more
// runs of each step and ramp below 60 Hz no frame is lost that the plain collector keeps.
TEST_P(PacerTable, ARateStepCostsNoFrameWhereverItFalls) {
  constexpr unsigned RUNS = 16;
  const TimerModel timer = GetParam();
  for (const SimulatedGame& game : simulated_games()) {
    if (game.faster_than_60 || game.name.find("->") == std::string::npos) continue;
    SCOPED_TRACE(game.name);
    EXPECT_EQ(judge(game, timer, RUNS).lost_plain_kept, 0u);
  }
}

}  // namespace
}  // namespace korvat::testing
