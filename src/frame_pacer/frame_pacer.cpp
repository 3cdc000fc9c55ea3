#include "frame_pacer/frame_pacer.h"

#include <algorithm>

#include <fmt/format.h>

#include "frame_pacer/poll_clock.h"
#include "runtime/log.h"

namespace korvat::frame_pacer {
namespace {
constexpr std::string_view TARGET = "korvat_agent::frame_pacer";
// A gap this long since the last frame lost at least one recording tick.
constexpr Nanos MISSED_TICK{25'000'000};
// Ids this far ahead or less count as ahead, so a counter that wraps around still moves on.
constexpr std::uint32_t HALF_RANGE = 2'147'483'648u;
// Looks this far apart: the collector paused or stalled, and the game may have changed meanwhile.
constexpr Nanos STALLED{50'000'000};
}  // namespace

std::string missed_tick_text(Nanos elapsed) {
  return fmt::format("Missed 60 Hz recording tick: {:.1f} ms elapsed since last record",
                     static_cast<double>(elapsed.count()) / 1e6);
}

void FramePacer::advance_deadline(std::uint32_t id, Instant now) {
  last_frame_id_ = id;
  last_frame_time_ = now;
  if (deadline_ && now <= *deadline_ + 2 * FRAME_PERIOD) {
    *deadline_ += FRAME_PERIOD;
  } else {
    deadline_ = now + FRAME_PERIOD;
  }
}

void FramePacer::on_frame(std::uint32_t id, Instant now) {
  const bool known = id != 0 && last_frame_id_ != 0;
  if (known && id == last_frame_id_) return;
  const auto ahead_by = static_cast<std::uint32_t>(id - last_frame_id_);
  const bool ahead = known && ahead_by <= HALF_RANGE;
  Nanos elapsed = FRAME_PERIOD;
  if (last_frame_time_) elapsed = now < *last_frame_time_ ? Nanos{0} : now - *last_frame_time_;
  advance_deadline(id, now);
  if (ahead && elapsed > MISSED_TICK) {
    log::debug(TARGET, "{}", missed_tick_text(elapsed));
    ++missed_ticks_;
  }
  const std::optional<Instant> after = last_look_;
  last_look_ = now;

  if ((known && !ahead) || (after && now - *after > STALLED)) {
    // A restarted game, or one not looked at for a while: what its frames told no longer holds.
    fast_ = ticking_ = false;
    run_length_ = 0;
  } else if (ticking_) {
    tick_found_ = true;
  } else {
    if (ahead && update_step_ != 0 && ahead_by / update_step_ > 1) lost_frames_ += ahead_by / update_step_ - 1;
    if (fast_) {
      // Found after a tick look that found nothing: the tick looks come back, on probation, a
      // tick after this frame.
      ticking_ = true;
      tick_found_ = false;
      deadline_ = now + FRAME_PERIOD;
    } else if (after) {
      run_[run_length_ % FAST_RUN] = {*after, now};
      ++run_length_;
      if (run_length_ >= FAST_RUN && plainly_faster()) {
        fast_ = ticking_ = tick_found_ = true;
        fast_since_ = now;
      }
    }
  }
  if (ticking_) {
    // A fast game seen at the spacing ran the grid ahead of its frames.
    deadline_ = std::min(*deadline_, now + FRAME_PERIOD);
    next_look_ = deadline_;
  } else {
    next_look_ = now + LOOK_SPACING;
  }
}

bool FramePacer::plainly_faster() const {
  // The run's oldest frame is the next to be overwritten in the ring.
  const Sighting& first = run_[run_length_ % FAST_RUN];
  const Sighting& last = run_[(run_length_ - 1) % FAST_RUN];
  constexpr auto frames = static_cast<std::int64_t>(FAST_RUN - 1);
  // How much sooner than one a tick the run came, at the latest it may have.
  const Nanos margin = frames * FRAME_PERIOD - (last.by - first.after);
  // A game whose frames stray by s about their line may come 2 s sooner over the run than its rate.
  const auto middle = [](const Sighting& s) { return s.after + (s.by - s.after) / 2; };
  const Nanos step = (middle(last) - middle(first)) / frames;
  Nanos spread{0};
  for (std::size_t i = 0; i < FAST_RUN; ++i) {
    const Sighting& s = run_[(run_length_ + i) % FAST_RUN];
    const Nanos off = middle(s) - (middle(first) + step * static_cast<std::int64_t>(i));
    spread = std::max(spread, (off < Nanos{0} ? -off : off) + (s.by - s.after) / 2);
  }
  return margin > 2 * spread;
}

void FramePacer::fall_back(Instant now) {
  ticking_ = false;
  run_length_ = 0;
  // Two tick looks in a row that found nothing: the game may no longer be faster. Tick looks
  // cannot tell a 60 Hz game from a faster one, so the run tells again now and then.
  if (!tick_found_ || now - fast_since_ > VERDICT_LIFE) fast_ = false;
}

bool FramePacer::in_poll_window(Instant now) const { return !next_look_ || now >= *next_look_; }

void FramePacer::idle(PollClock& clock, Instant now) {
  if (ticking_ && next_look_ && now >= *next_look_) fall_back(now);
  last_look_ = now;
  if (!ticking_) next_look_ = now + LOOK_SPACING;
  wait(clock);
}

void FramePacer::wait(PollClock& clock) {
  const Instant now = clock.now();
  if (next_look_ && *next_look_ > now) clock.sleep(*next_look_ - now);
}

}  // namespace korvat::frame_pacer
