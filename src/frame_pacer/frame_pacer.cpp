#include "frame_pacer/frame_pacer.h"

#include <algorithm>

#include "frame_pacer/poll_clock.h"
#include "runtime/log.h"

namespace korvat::frame_pacer {
namespace {
constexpr std::string_view TARGET = "korvat_agent::frame_pacer";
constexpr Nanos MISSED_TICK{25'000'000};
constexpr Nanos POLL_WINDOW_AFTER{2'000'000};
constexpr std::uint32_t HALF_RANGE = 2'147'483'648u;
constexpr std::uint32_t EARLY_WAKES_TO_SHRINK = 120;
}  // namespace

void FramePacer::advance_deadline(std::uint32_t id, Instant now) {
  last_frame_id_ = id;
  last_frame_time_ = now;
  // A frame after the poll window closed: one alone is a small delay, two in a row a game that
  // runs slower than the grid (59.94 Hz, say), whose frames would fall ever further behind the
  // deadlines and keep the collector polling between them.
  const bool late = deadline_ && now > *deadline_ + POLL_WINDOW_AFTER;
  late_frames_ = late ? late_frames_ + 1 : 0;
  // Small delays keep the grid's phase; after a long gap, or a drifting game, it restarts from
  // this frame.
  if (deadline_ && now <= *deadline_ + 2 * FRAME_PERIOD && late_frames_ < 2) {
    *deadline_ += FRAME_PERIOD;
  } else {
    deadline_ = now + FRAME_PERIOD;
    late_frames_ = 0;
  }
}

void FramePacer::on_frame(std::uint32_t id, Instant now) {
  const bool known = id != 0 && last_frame_id_ != 0;
  if (known && id == last_frame_id_) return;
  // Unsigned difference, so a counter that wraps around still counts as ahead.
  if (known && static_cast<std::uint32_t>(id - last_frame_id_) <= HALF_RANGE) {
    Nanos elapsed = FRAME_PERIOD;
    if (last_frame_time_) elapsed = now < *last_frame_time_ ? Nanos{0} : now - *last_frame_time_;
    advance_deadline(id, now);
    if (elapsed > MISSED_TICK) {
      log::debug(TARGET, "Missed 60 Hz recording tick: {:.1} ms elapsed since last record",
                 static_cast<double>(elapsed.count()) / 1e6);
      grow_margin(Nanos{500'000});
      early_wakes_ = 0;
    }
    return;
  }
  advance_deadline(id, now);
}

bool FramePacer::in_poll_window(Instant now) const {
  if (!deadline_) return true;
  const Instant lower =
      deadline_->time_since_epoch() < margin_ ? *deadline_ : *deadline_ - margin_;
  return lower <= now && now <= *deadline_ + POLL_WINDOW_AFTER;
}

std::optional<Nanos> FramePacer::time_until_wake(Instant now) const {
  if (!deadline_ || now >= *deadline_) return std::nullopt;
  const Nanos left = *deadline_ - now;
  if (left <= margin_) return std::nullopt;
  return left - margin_;
}

void FramePacer::after_wake(Instant now) {
  if (!deadline_) return;
  if (now >= *deadline_) {
    grow_margin(Nanos{400'000});
    early_wakes_ = 0;
    return;
  }
  const Nanos early = *deadline_ - now;
  if (early < Nanos{400'000}) {
    grow_margin(Nanos{200'000});
    early_wakes_ = 0;
  } else if (early >= Nanos{1'000'000}) {
    if (++early_wakes_ >= EARLY_WAKES_TO_SHRINK) {
      margin_ = std::max(margin_ - Nanos{50'000}, Nanos{0});
      if (margin_ < MIN_WAKE_MARGIN) margin_ = MIN_WAKE_MARGIN;
      early_wakes_ = 0;
    }
  }
}

void FramePacer::grow_margin(Nanos amount) { margin_ = std::min(margin_ + amount, MAX_WAKE_MARGIN); }

void FramePacer::wait(PollClock& clock) {
  const auto sleep = time_until_wake(clock.now());
  if (!sleep) return;
  clock.sleep(*sleep);
  after_wake(clock.now());
}

}  // namespace korvat::frame_pacer
