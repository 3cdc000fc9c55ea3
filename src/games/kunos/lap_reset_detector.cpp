/*
 * Decides from the running lap time, frame by frame, whether a fall of that time is a lap restart,
 * and then sends, re-times or releases the frames held meanwhile. update drives the hold state and
 * start_holding opens a hold from outside. flush_pending_frames and clamp_pending_lap_times act on
 * the held frames.
 */
#include "games/kunos/lap_reset_detector.h"

#include <algorithm>
#include <limits>

#include "runtime/thread_util.h"

namespace korvat::games::ac {

// After a fall the call gives Hold at once and for 29 more frames (count 1 to 30), then
// ResetConfirmed on the next frame. A lap change at any point ends the hold with Normal.
ResetDecision LapResetDetector::update(std::int32_t lap_time_ms, bool lap_changed) {
  const bool had_previous = has_previous_;
  const std::int32_t previous = previous_ms_;
  has_previous_ = true;
  previous_ms_ = lap_time_ms;
  if (lap_changed) {
    holding_ = false;
    triggered_ = false;
    frames_since_change_ = 0;
    return ResetDecision::Normal;
  }
  if (frames_since_change_ < std::numeric_limits<std::uint32_t>::max()) ++frames_since_change_;
  // A second fall inside an open hold does not restart the window, because triggered_ stays set
  // until the hold ends.
  if (had_previous && lap_time_ms < previous && !triggered_) {
    triggered_ = true;
    holding_ = true;
    window_ = RESET_WINDOW;
    held_count_ = 1;
    return ResetDecision::Hold;
  }
  if (!holding_) return ResetDecision::Normal;
  if (held_count_ < window_) {
    ++held_count_;
    return ResetDecision::Hold;
  }
  holding_ = false;
  const bool was_triggered = triggered_;
  triggered_ = false;
  return was_triggered ? ResetDecision::ResetConfirmed : ResetDecision::HoldEndedWithoutReset;
}

void LapResetDetector::start_holding(std::uint32_t window) {
  holding_ = true;
  held_count_ = 0;
  window_ = window;
}

void LapResetDetector::clear() {
  held_.clear();
  has_previous_ = false;
  previous_ms_ = 0;
  holding_ = false;
  held_count_ = 0;
  window_ = 0;
  frames_since_change_ = 0;
  triggered_ = false;
}

Status flush_pending_frames(LapResetDetector& detector, const recorder::SessionHandle& session) {
  auto& held = detector.held_frames();
  if (held.empty()) return {};
  Status result;
  if (session) {
    auto lock = lock_unpoisoned(session->mutex());
    for (auto& frame : held) {
      if (auto sent = session->send_frame(std::move(frame)); !sent) {
        result = std::move(sent);
        break;
      }
    }
  }
  held.clear();
  return result;
}

void clamp_pending_lap_times(std::vector<recorder::PooledFrame>& held, std::int32_t last_lap_ms,
                             std::int32_t current_lap_ms) {
  // Negative times count as 0. With a last lap of 90000 ms and a current time of 500 ms, a frame
  // at 90.3 s becomes 0.3 s and one at 91.0 s is capped at 0.5 s. NaN times fail the test and are
  // kept as they are.
  const float current = static_cast<float>(std::max(current_lap_ms, 0)) / 1000.0f;
  const float last = static_cast<float>(std::max(last_lap_ms, 0)) / 1000.0f;
  for (auto& frame : held) {
    if (!(frame->lap_time > current)) continue;
    frame->lap_time = std::min(current, std::max(frame->lap_time - last, 0.0f));
  }
}

}  // namespace korvat::games::ac
