#include "frame_pacer/frame_pacer.h"

#include <algorithm>

#include <fmt/format.h>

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

std::string missed_tick_text(Nanos elapsed) {
  return fmt::format("Missed 60 Hz recording tick: {:.1f} ms elapsed since last record",
                     static_cast<double>(elapsed.count()) / 1e6);
}

Nanos FramePacer::period() const {
  if (interval_count_ == 0) return FRAME_PERIOD;
  const auto end = intervals_.begin() + static_cast<std::ptrdiff_t>(interval_count_);
  return std::max(*std::min_element(intervals_.begin(), end), FRAME_PERIOD);
}

Nanos FramePacer::longest_period() const {
  if (interval_count_ == 0) return FRAME_PERIOD;
  const auto end = intervals_.begin() + static_cast<std::ptrdiff_t>(interval_count_);
  return std::max(*std::max_element(intervals_.begin(), end), FRAME_PERIOD);
}

void FramePacer::measure(Nanos interval) {
  intervals_[interval_next_] = interval;
  interval_next_ = (interval_next_ + 1) % intervals_.size();
  interval_count_ = std::min(interval_count_ + 1, intervals_.size());
}

bool FramePacer::arrival_observed(Instant now) const {
  if (!last_empty_poll_ || *last_empty_poll_ > now || now - *last_empty_poll_ > OBSERVED_WITHIN)
    return false;
  return !last_frame_time_ || *last_empty_poll_ >= *last_frame_time_;
}

void FramePacer::advance_deadline(std::uint32_t id, Instant now) {
  last_frame_id_ = id;
  last_frame_time_ = now;
  const Nanos p = period();
  if (!deadline_ || now > *deadline_ - ahead_ + 2 * p) {
    // The first frame, or the first after a long gap: the grid restarts from it.
    deadline_ = now + p;
    lag_ = Nanos{0};
    back_on_grid();
    found_count_ = 0;
    found_next_ = 0;
    mean_period_.reset();
  } else if (observed_) {
    // Seen as it came (after the last empty poll): the next one comes a game period later. The
    // deadline goes a little past that, so the collector wakes to a frame already there instead
    // of waiting for it.
    lag_ = margin_ + SAMPLE_AFTER;
    deadline_ = std::max(*deadline_ - ahead_ + FRAME_PERIOD, *last_empty_poll_ + p + lag_);
    back_on_grid();
  } else {
    // Already there when the collector looked: the grid keeps its phase, a 60 Hz frame on, as
    // a game a little slower or jittering can publish the next one that soon.
    // A game measured slower is met nearer where its mean puts the next frame.
    *deadline_ += FRAME_PERIOD - ahead_;
    ahead_ = next_ahead(p);
    *deadline_ += ahead_;
  }
}

void FramePacer::back_on_grid() {
  ahead_ = Nanos{0};
  ahead_falling_ = false;
}

Nanos FramePacer::next_ahead(Nanos p) {
  const Nanos slower = mean_period_ ? std::max(*mean_period_ - FRAME_PERIOD, Nanos{0}) : Nanos{0};
  if (slower == Nanos{0}) return Nanos{0};
  const Nanos room = ahead_room(p);
  if (!ahead_falling_ && ahead_ + slower < room) return ahead_ + slower;
  ahead_falling_ = true;
  if (ahead_ > slower) return std::min(ahead_ - slower, room);
  ahead_falling_ = false;
  mean_period_.reset();
  return Nanos{0};
}

Nanos FramePacer::ahead_room(Nanos p) const {
  // On the grid the collector wakes SAMPLE_AFTER and a period (p) past frames seen as it came,
  // each a 60 Hz frame on; the frame after the one it wakes for comes two 60 Hz frames on, less
  // both ends' jitter, at the earliest, and the wake-up may come a look's slack late.
  return std::max(2 * FRAME_PERIOD - p - SAMPLE_AFTER - 2 * GAME_JITTER - look_slack(), Nanos{0});
}

Instant FramePacer::next_look(Instant now) const {
  // The next frame was not there at `now` and comes a spacing after the last one at the
  // earliest; the one that would overwrite it a spacing after that, and two of the game's
  // periods less its jitter after the last one.
  Instant next = now;
  if (came_after_) next = std::max(now, *came_after_ + look_spacing_);
  Instant after_next = next + look_spacing_;
  if (came_after_) after_next = std::max(after_next, *came_after_ + look_pair_spacing_);
  return after_next - look_slack();
}

Nanos FramePacer::look_slack() const {
  return std::clamp(worst_late_ + LOOK_JITTER_ROOM, LOOK_SLACK, MAX_LOOK_SLACK);
}

void FramePacer::note_lateness(Nanos late) {
  worst_late_ = std::max(late, worst_late_ - worst_late_ / LATENESS_FADE);
}

std::optional<Nanos> FramePacer::note_found(Instant now, std::optional<Instant> came_after) {
  // It came after `came_after`, and the one MEAN_SPAN frames before by the time it was found:
  // their distance over the frames between is at most the game's mean period.
  std::optional<Nanos> mean;
  if (came_after && found_count_ == MEAN_SPAN && *came_after > found_at_[found_next_])
    mean = (*came_after - found_at_[found_next_]) / static_cast<std::int64_t>(MEAN_SPAN);
  found_at_[found_next_] = now;
  found_next_ = (found_next_ + 1) % MEAN_SPAN;
  found_count_ = std::min(found_count_ + 1, MEAN_SPAN);
  return mean;
}

void FramePacer::set_look_spacing(Nanos least_period) {
  // Never wider than 60 Hz frames, which a game that gets faster publishes.
  least_period_ = least_period;
  look_spacing_ = std::clamp(least_period - 2 * GAME_JITTER, Nanos{0}, FRAME_PERIOD);
  look_pair_spacing_ = std::clamp(2 * least_period - 2 * GAME_JITTER, Nanos{0}, 2 * FRAME_PERIOD);
}

void FramePacer::on_frame_looking(std::uint32_t id, Instant now) {
  // Frames found at looks bound the mean period less tightly, but their bound may be the better.
  if (const auto mean = note_found(now, last_look_); mean && *mean > least_period_)
    set_look_spacing(*mean);
  last_frame_id_ = id;
  last_frame_time_ = now;
  // Not there at the last look.
  came_after_ = last_look_;
  last_look_ = now;
  if (++found_in_a_row_ < LOOKS_TO_FOLLOW) {
    deadline_ = next_look(now);
    return;
  }
  // Faster than the looks: the pacer follows the frames again and measures the period anew. The
  // look that found none before the run came less than the slack ahead of a frame, and at 60 Hz
  // each later frame a period after that one: the deadline goes a little past the next.
  looking_ = false;
  back_on_grid();
  interval_count_ = 0;
  interval_next_ = 0;
  if (run_start_) {
    lag_ = margin_ + SAMPLE_AFTER;
    deadline_ = *run_start_ + found_in_a_row_ * FRAME_PERIOD + look_slack() + lag_;
  } else {
    lag_ = Nanos{0};
    deadline_ = now + FRAME_PERIOD;
  }
  found_in_a_row_ = 0;
  run_start_.reset();
  last_look_.reset();
  came_after_.reset();
}

Nanos FramePacer::missed_tick_after(Nanos slowest) const {
  // Half a period more than the slowest recent frame: 25 ms after a 60 Hz run.
  return MISSED_TICK + (std::max(slowest, longest_period()) - FRAME_PERIOD) * 3 / 2;
}

void FramePacer::missed_tick(Nanos elapsed) {
  log::debug(TARGET, "{}", missed_tick_text(elapsed));
  ++missed_ticks_;
  grow_margin(Nanos{500'000});
  early_wakes_ = 0;
}

void FramePacer::check_missed_tick_looking(Instant now) {
  // Found at the first look after it, so it came after the look before: a tick is missed when
  // that look already came later after the last frame than the game's slowest recent frames,
  // as the looks found them, took.
  const Nanos found_gap = now - *last_frame_time_;
  if (last_look_ && *last_look_ > *last_frame_time_ &&
      *last_look_ - *last_frame_time_ > missed_tick_after(slowest_found_gap_))
    missed_tick(*last_look_ - *last_frame_time_);
  if (found_gap <= MAX_MEASURED_PERIOD)
    slowest_found_gap_ = std::max(found_gap, slowest_found_gap_ - slowest_found_gap_ / 8);
}

void FramePacer::on_frame(std::uint32_t id, Instant now) {
  const bool known = id != 0 && last_frame_id_ != 0;
  if (known && id == last_frame_id_) return;
  if (looking_) {
    if (known && static_cast<std::uint32_t>(id - last_frame_id_) <= HALF_RANGE && last_frame_time_)
      check_missed_tick_looking(now);
    on_frame_looking(id, now);
    return;
  }
  observed_ = arrival_observed(now);
  // Unsigned difference, so a counter that wraps around still counts as ahead.
  if (known && static_cast<std::uint32_t>(id - last_frame_id_) <= HALF_RANGE) {
    Nanos elapsed = FRAME_PERIOD;
    if (last_frame_time_) elapsed = now < *last_frame_time_ ? Nanos{0} : now - *last_frame_time_;
    // Judged by the frames before this one, so a frame late after a 60 Hz run is a missed tick
    // before its own gap is measured.
    const Nanos missed_after = missed_tick_after(FRAME_PERIOD);
    if (observed_ && last_frame_time_) {
      // It came after the last empty poll and the previous frame before its own registration:
      // the interval is at least their distance, and a period measured short only costs polls.
      const Nanos at_least = *last_empty_poll_ - *last_frame_time_;
      if (at_least > Nanos{0} && elapsed <= MAX_MEASURED_PERIOD) measure(at_least);
    } else if (!observed_ && lag_ == Nanos{0}) {
      // There before it was due: the game can be faster than measured.
      measure(FRAME_PERIOD);
    }
    advance_deadline(id, now);
    if (const auto mean = note_found(now, observed_ ? last_empty_poll_ : std::nullopt))
      mean_period_ = mean;
    if (elapsed > missed_after) missed_tick(elapsed);
  } else {
    advance_deadline(id, now);
  }
  // The shortest recent bound tells a slower game at once; its mean, once known, whether it is
  // slower than its jitter, which the bounds of the frames seen as they came overstate.
  if (period() > SLOW_GAME_PERIOD && (!mean_period_ || *mean_period_ > SLOW_GAME_PERIOD)) {
    looking_ = true;
    back_on_grid();
    slowest_found_gap_ = Nanos{0};
    // The least the game's period can be: its mean, or until that is known the shortest recent
    // lower bound less the jitter that bound may hold.
    set_look_spacing(mean_period_ ? *mean_period_ : period() - 2 * GAME_JITTER);
    found_in_a_row_ = 0;
    run_start_.reset();
    last_look_ = now;
    came_after_.reset();
    if (observed_) came_after_ = last_empty_poll_;
    deadline_ = next_look(now);
  }
}

Instant FramePacer::window_open() const {
  return deadline_->time_since_epoch() < margin_ ? *deadline_ : *deadline_ - margin_;
}

bool FramePacer::in_poll_window(Instant now) const {
  if (!deadline_) return true;
  if (looking_) return now >= *deadline_;
  return window_open() <= now && now <= *deadline_ + POLL_WINDOW_AFTER;
}

PollStep FramePacer::next_poll_step(Instant now) const {
  if (!deadline_) return {false, LATE_STEP};
  if (looking_) return {false, (now < *deadline_ ? *deadline_ : next_look(now)) - now};
  if (now < window_open()) return {false, window_open() - now};
  if (now > *deadline_ + POLL_WINDOW_AFTER) return {false, LATE_STEP};
  if (!spinning_since_ || now - *spinning_since_ < SPIN_LIMIT) return {true, Nanos{0}};
  return {false, POLL_STEP};
}

void FramePacer::idle(PollClock& clock, Instant now) {
  last_empty_poll_ = now;
  const PollStep step = next_poll_step(now);
  if (looking_) {
    found_in_a_row_ = 0;
    run_start_ = now;
    last_look_ = now;
    // A look before the one due leaves that one due.
    if (now >= *deadline_) deadline_ = next_look(now);
  }
  if (step.spin) {
    if (!spinning_since_) spinning_since_ = now;
    clock.spin();
  } else {
    spinning_since_.reset();
    const Instant before = clock.now();
    clock.sleep(step.sleep);
    note_lateness(clock.now() - (before + step.sleep));
  }
}

std::optional<Nanos> FramePacer::time_until_wake(Instant now) const {
  if (!deadline_ || now >= *deadline_) return std::nullopt;
  const Nanos left = *deadline_ - now;
  // A look needs no margin: it finds the frame that came since the last one.
  if (looking_) return left;
  if (left <= margin_) return std::nullopt;
  return left - margin_;
}

void FramePacer::after_wake(Instant now) {
  if (!deadline_ || looking_) return;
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
  const Instant before = clock.now();
  const auto sleep = time_until_wake(before);
  if (!sleep) return;
  spinning_since_.reset();
  clock.sleep(*sleep);
  const Instant woke = clock.now();
  note_lateness(woke - (before + *sleep));
  after_wake(woke);
}

}  // namespace korvat::frame_pacer
