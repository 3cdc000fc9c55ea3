/*
 * Exercises LapResetDetector, which takes a lap timer and a lap-change flag per frame and answers
 * Normal, Hold, ResetConfirmed or HoldEndedWithoutReset. It also covers the helpers that fix held
 * frames' lap times and flush those frames to a RecordingSession. A falling timer starts a hold
 * that confirms a reset after 30 frames or ends on a lap change. start_holding opens a
 * line-crossing window that set_window or clear can close. rising() builds timers advancing 16 ms
 * per frame.
 */
#include "games/kunos/lap_reset_detector.h"

#include <gtest/gtest.h>

#include "fixtures/shm_recorder_events.h"
#include "runtime/thread_util.h"

namespace korvat::games::ac {
namespace {

using D = ResetDecision;

struct Step {
  std::int32_t time;
  bool lap_changed;
};

std::vector<D> run(LapResetDetector& detector, const std::vector<Step>& steps) {
  std::vector<D> out;
  for (const auto& s : steps) out.push_back(detector.update(s.time, s.lap_changed));
  return out;
}

// Timer values from, from + 16, from + 32 and so on, count frames, none with a lap change.
std::vector<Step> rising(std::int32_t from, int count) {
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) steps.push_back({from + 16 * i, false});
  return steps;
}

// Dropping from 1064 to 0 starts the hold. Thirty Hold answers follow, and the 31st frame confirms
// the reset and leaves neither holding nor triggered. The next time, 600, rises from the last of
// 480, so it is Normal.
TEST(LapResetDetector, FallingLapTimeHoldsThirtyFramesThenConfirmsTheReset) {
  LapResetDetector detector;
  EXPECT_EQ(run(detector, rising(1000, 5)), std::vector<D>(5, D::Normal));
  std::vector<D> decisions = run(detector, rising(0, 31));
  std::vector<D> expected(30, D::Hold);
  expected.push_back(D::ResetConfirmed);
  EXPECT_EQ(decisions, expected);
  EXPECT_FALSE(detector.holding());
  EXPECT_FALSE(detector.triggered());
  EXPECT_EQ(detector.update(600, false), D::Normal);
}

// A lap change on the third held frame returns Normal rather than HoldEndedWithoutReset. It resets
// frames_since_lap_change to 0, which then counts up one per update.
TEST(LapResetDetector, LapChangeInsideTheHoldEndsItWithoutAReset) {
  LapResetDetector detector;
  (void)run(detector, rising(1000, 3));
  EXPECT_EQ(detector.update(10, false), D::Hold);
  EXPECT_EQ(detector.update(26, false), D::Hold);
  EXPECT_EQ(detector.update(42, true), D::Normal);
  EXPECT_FALSE(detector.holding());
  EXPECT_EQ(detector.frames_since_lap_change(), 0u);
  EXPECT_EQ(detector.update(58, false), D::Normal);
  EXPECT_EQ(detector.frames_since_lap_change(), 1u);
}

// The first update has no earlier time to compare against, and a fall that comes with a lap change
// is not a reset.
TEST(LapResetDetector, FirstTimeAndTimeFallOnLapChangeNeverTrigger) {
  LapResetDetector detector;
  EXPECT_EQ(detector.update(90000, false), D::Normal);  // no previous time yet
  EXPECT_EQ(detector.update(0, true), D::Normal);       // a lap change may restart the time
  EXPECT_EQ(detector.update(16, false), D::Normal);
}

TEST(LapResetDetector, LineCrossingHoldWindows) {
  struct Case {
    const char* name;
    std::uint32_t window;
    // A close_after of 100 is beyond every expected list, so those windows are never closed early.
    std::uint32_t close_after;  // frames after which the window is set to 0 (none: never)
    std::vector<D> expected;
  };
  // start_holding(n) gives n Hold answers and then HoldEndedWithoutReset. Window 0 ends on the
  // first update. set_window(0) mid-hold ends the hold on that frame's update.
  const Case cases[] = {
      {"window 0 ends at once", 0, 100, {D::HoldEndedWithoutReset, D::Normal}},
      {"window of 3 holds three frames", 3, 100, {D::Hold, D::Hold, D::Hold, D::HoldEndedWithoutReset}},
      {"closing the window ends the hold", 600, 2, {D::Hold, D::Hold, D::HoldEndedWithoutReset, D::Normal}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LapResetDetector detector;
    (void)run(detector, rising(1000, 3));
    detector.start_holding(c.window);
    std::vector<D> decisions;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      if (i == c.close_after) detector.set_window(0);
      decisions.push_back(detector.update(2000 + 16 * static_cast<int>(i), false));
    }
    EXPECT_EQ(decisions, c.expected);
  }
}

TEST(LapResetDetector, ClearForgetsEverything) {
  LapResetDetector detector;
  (void)run(detector, rising(1000, 3));
  EXPECT_EQ(detector.update(0, false), D::Hold);
  detector.clear();
  EXPECT_FALSE(detector.holding());
  EXPECT_FALSE(detector.triggered());
  EXPECT_EQ(detector.window(), 0u);
  EXPECT_EQ(detector.frames_since_lap_change(), 0u);
  // After clear the next update is treated as the first, so a time of 0 is not a fall.
  EXPECT_EQ(detector.update(0, false), D::Normal);  // no previous time
}

TEST(LapResetDetector, ClampMovesFramesTimedAfterTheLineIntoTheNewLap) {
  struct Case {
    float frame_time;
    std::int32_t last_ms;
    std::int32_t current_ms;
    float expected;
  };
  // The rule these cases show: a lap_time above the current time loses the last lap's seconds
  // (90.5 - 90 = 0.5) and is then held between 0 and the current time. With no last lap time it is
  // only capped at the current time (5.0 becomes 1.0). A negative current time gives 0.
  const Case cases[] = {
      {90.5f, 90000, 1000, 0.5f},   // half a second into the new lap
      {90.5f, 90000, 250, 0.25f},   // never later than now
      {0.5f, 90000, 1000, 0.5f},    // already in the new lap: unchanged
      {1.0f, 90000, 1000, 1.0f},    // not above now: unchanged
      {80.0f, 90000, 1000, 0.0f},   // never below 0
      {5.0f, -1, 1000, 1.0f},       // no last lap time
      {5.0f, 90000, -20, 0.0f},     // negative current time counts as 0
  };
  auto pool = recorder::FramePool::create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame_time);
    std::vector<recorder::PooledFrame> held;
    held.push_back(pool->pull());
    held[0]->lap_time = c.frame_time;
    clamp_pending_lap_times(held, c.last_ms, c.current_ms);
    EXPECT_EQ(held[0]->lap_time, c.expected);
  }
}

TEST(LapResetDetector, FlushSendsHeldFramesInOrderOrReleasesThem) {
  testing::RecorderProbe probe;
  // start_session is called with the recorder's mutex held, taken through lock_unpoisoned.
  auto session = [&] {
    auto lock = lock_unpoisoned(probe.recorder->mutex());
    return probe.recorder->start_session(recorder::GameKind::AssettoCorsa, "car", "class", "track",
                                         "", recorder::SessionType::Race);
  }();
  ASSERT_TRUE(session.ok());
  (void)probe.drain();
  LapResetDetector detector;
  for (int i = 0; i < 3; ++i) {
    detector.held_frames().push_back((*session)->pull_frame());
    detector.held_frames().back()->lap_time = static_cast<float>(i);
  }
  // Frames go out in held order, so the third one sent carries lap_time 2.
  EXPECT_TRUE(flush_pending_frames(detector, *session).ok());
  EXPECT_TRUE(detector.held_frames().empty());
  auto drained = probe.drain();
  ASSERT_EQ(drained.frames.size(), 3u);
  EXPECT_EQ(drained.frames[2].lap_time, 2.0f);

  detector.held_frames().push_back((*session)->pull_frame());
  // Without a session the held frames are emptied and nothing reaches the probe.
  EXPECT_TRUE(flush_pending_frames(detector, nullptr).ok());
  EXPECT_TRUE(detector.held_frames().empty());
  EXPECT_TRUE(probe.drain().frames.empty());
}

TEST(LapResetDetector, FlushSendErrorReleasesTheRest) {
  auto pool = recorder::FramePool::create();
  auto [tx, rx] = make_channel<recorder::TelemetryEvent>();
  auto session = std::make_shared<recorder::RecordingSession>(pool, tx, 1);
  { auto dropped = std::move(rx); }  // no receiver: every send fails
  LapResetDetector detector;
  for (int i = 0; i < 3; ++i) detector.held_frames().push_back(pool->pull());
  // The flush reports the error, yet the held list still ends empty.
  EXPECT_FALSE(flush_pending_frames(detector, session).ok());
  EXPECT_TRUE(detector.held_frames().empty());
  // Every frame went back to the pool.
  EXPECT_EQ(pool->first_page()->free_mask.load(), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace korvat::games::ac
