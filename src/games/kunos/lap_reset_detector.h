#pragma once
// Holds frames back while it is still open whether the running lap was restarted (the lap time
// fell without a lap change, or the car crossed the line before the game counted the lap), then
// sends, re-times or discards them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/result.h"
#include "recorder/frame_pool.h"
#include "recorder/telemetry_recorder.h"

namespace korvat::games::ac {

enum class ResetDecision : std::uint8_t {
  Normal = 0,
  Hold = 1,
  ResetConfirmed = 2,
  HoldEndedWithoutReset = 3,
};

// Frames held after a fall of the lap time.
inline constexpr std::uint32_t RESET_WINDOW = 30;
// Frames held after a line crossing that the lap counter has not followed yet.
inline constexpr std::uint32_t CROSSING_WINDOW = 600;

class LapResetDetector {
 public:
  LapResetDetector() { held_.reserve(CROSSING_WINDOW + 1); }

  ResetDecision update(std::int32_t lap_time_ms, bool lap_changed);

  // A line crossing: holds up to `window` frames (held count 0).
  void start_holding(std::uint32_t window);
  void set_window(std::uint32_t window) { window_ = window; }
  // No held frames, no previous time, not holding, window 0, counter 0, not triggered.
  void clear();

  bool holding() const { return holding_; }
  bool triggered() const { return triggered_; }
  std::uint32_t window() const { return window_; }
  std::uint32_t held_count() const { return held_count_; }
  std::uint32_t frames_since_lap_change() const { return frames_since_change_; }

  std::vector<recorder::PooledFrame>& held_frames() { return held_; }
  const std::vector<recorder::PooledFrame>& held_frames() const { return held_; }

 private:
  std::vector<recorder::PooledFrame> held_;
  bool has_previous_ = false;
  std::int32_t previous_ms_ = 0;
  bool holding_ = false;
  std::uint32_t held_count_ = 0;
  std::uint32_t window_ = 0;
  std::uint32_t frames_since_change_ = 0;
  bool triggered_ = false;
};

// Sends the held frames in order under the session's lock; the first send error releases the
// rest and is returned. Without a session every held frame is released.
Status flush_pending_frames(LapResetDetector& detector, const recorder::SessionHandle& session);

// Held frames timed after the line moves into the new lap: each frame whose lap time is above the
// current time gets min(current, its time minus the last lap time, not below 0).
void clamp_pending_lap_times(std::vector<recorder::PooledFrame>& held, std::int32_t last_lap_ms,
                             std::int32_t current_lap_ms);

}  // namespace korvat::games::ac
