#include "frame_pacer/frame_pacer.h"

#include <algorithm>
#include <cmath>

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
// Frames in a row seen between two polls before the pacer measures the game.
constexpr std::size_t FRAMES_SEEN_COMING = 3;
// Frames since the grid started again that it is fitted to (twice as many for a new period).
constexpr std::size_t FRAMES_TO_MEASURE = 8;
// Frames in a row outside the band on one side: the game's grid moved.
constexpr int OFF_BAND_TO_RESTART = 3;
// How much of a frame's distance from the grid moves the grid, and its period.
constexpr double PHASE_GAIN = 0.25;
constexpr double PERIOD_GAIN = 1.0 / 64;
// A period that drifts: a curve through the last CURVE_WINDOW frames (once CURVE_FRAMES since a
// pause), each period longer than the one before by as much, stands in for the grid once the grid
// lags its frames by LAGGING on one side and the curve foretold them CURVE_ADVANTAGE times better,
// and while the curve foretells them better, both over about MISS_FADE frames.
constexpr std::size_t CURVE_FRAMES = 16;
constexpr std::size_t CURVE_WINDOW = 24;
constexpr Nanos LAGGING{1'000'000};
constexpr double CURVE_ADVANTAGE = 4;
constexpr double MISS_FADE = 8;
// The band's edges are looked at on one frame in this many, in every other one while the grid
// is young.
constexpr std::int64_t FRAMES_BETWEEN_PROBES = 8;
constexpr std::int64_t YOUNG_FRAMES_BETWEEN_PROBES = 2;
// When the probes alone catch a step up in rate, they come at most this many frames apart.
constexpr std::int64_t MOST_FRAMES_BETWEEN_PROBES = 16;
// The looks a probe adds to a frame's, about (one on a full band, two on its middle half).
constexpr double PROBE_LOOKS = 1.25;

double ns(Nanos d) { return static_cast<double>(d.count()); }
Nanos nanos(double v) { return Nanos{static_cast<std::int64_t>(std::llround(v))}; }

}  // namespace

std::string missed_tick_text(Nanos elapsed) {
  return fmt::format("Missed 60 Hz recording tick: {:.1f} ms elapsed since last record",
                     static_cast<double>(elapsed.count()) / 1e6);
}

Nanos FramePacer::period() const {
  if (period_ns_ <= 0) return FRAME_PERIOD;
  return std::max(fitted_period(), FRAME_PERIOD);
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

Nanos FramePacer::look_slack() const { return std::min(worst_late_ + LOOK_ROOM, MAX_LOOK_SLACK); }

void FramePacer::note_lateness(Nanos late) {
  worst_late_ = std::max(late, worst_late_ - worst_late_ / LATENESS_FADE);
}

Instant FramePacer::grid_at(std::int64_t index) const {
  return origin_ + nanos(static_cast<double>(index - origin_index_) * period_ns_);
}

Instant FramePacer::curve_at(std::int64_t index) const {
  const auto n = static_cast<double>(index - curve_.index);
  return curve_.origin + nanos(n * curve_.period + curve_.drift * n * (n - 1) / 2);
}

Instant FramePacer::on_grid(std::int64_t index) const { return on_curve_ ? curve_at(index) : grid_at(index); }

Nanos FramePacer::fitted_period() const {
  const double next =
      on_curve_ ? curve_.period + curve_.drift * static_cast<double>(index_ - curve_.index) : period_ns_;
  return Nanos{static_cast<std::int64_t>(std::max(next, 1.0))};
}

void FramePacer::fit_curve() {
  // The recent frames' times, least squares, each weighed by how closely it was seen.
  curve_.valid = false;
  const std::size_t count = std::min(curve_seen_, CURVE_WINDOW);
  if (count < CURVE_FRAMES) return;
  const Sighting& newest = seen_[(seen_next_ + WINDOW - 1) % WINDOW];
  double m[3][4] = {};
  for (std::size_t age = 0; age < count; ++age) {
    const Sighting& s = seen_[(seen_next_ + WINDOW - 1 - age) % WINDOW];
    const double k = static_cast<double>(s.index - newest.index);
    const Instant mid = middle(s);
    const double width = std::max(2 * ns(s.by - mid), ns(LOOK_ROOM)) / 1e6;
    const double w = 1 / (width * width);
    const double p[3] = {1, k, k * k};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) m[i][j] += w * p[i] * p[j];
      m[i][3] += w * p[i] * ns(mid - newest.by);
    }
  }
  // The normal equations by Cramer's rule: the determinant with column `col` replaced by the
  // right-hand side (none replaced for -1).
  const auto det = [&](int col) {
    double a[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) a[i][j] = j == col ? m[i][3] : m[i][j];
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det(-1);
  if (!(std::abs(d) > 0)) return;
  // t(k) = c0 + c1·k + c2·k², k counted from the newest frame.
  const double c0 = det(0) / d, c1 = det(1) / d, c2 = det(2) / d;
  if (c1 + c2 <= 0) return;
  curve_ = {newest.by + nanos(c0), newest.index, c1 + c2, 2 * c2, true};
}

Nanos FramePacer::band_before_widening() const {
  return settled_ || band_before_ == Nanos{0} ? half_band_ : std::min(half_band_, band_before_);
}

Nanos FramePacer::held_half_band() const { return std::max(half_band_, narrowed_from_); }

Nanos FramePacer::spacing_half_band() const {
  // A band just narrowed has not held yet: the looks keep to the one before until it has.
  return young() ? held_half_band() : half_band_;
}

Nanos FramePacer::closest() const {
  // A slower game may get faster at any frame, up to 60 Hz, its frames as far off their grid;
  // the band, a measure that errs, is taken a little wider.
  const Nanos h = spacing_half_band();
  const Nanos band = 2 * h + h / 4;
  return std::max(std::min(fitted_period(), FRAME_PERIOD) - band, Nanos{0});
}

Nanos FramePacer::closest_two() const {
  // Two spacings of frames that keep to one rate, up to 60 Hz, their band about it.
  const Nanos h = spacing_half_band();
  const Nanos band = 2 * h + h / 4;
  return std::max(2 * std::min(fitted_period(), FRAME_PERIOD) - band, 2 * closest());
}

Nanos FramePacer::spaced_looks() const {
  // With room for the band's edges looked at now and then, at most 200 looks a second.
  return std::max(closest() - look_slack(), LEAST_LOOK_SPACING + LEAST_LOOK_SPACING / 4);
}

// A look a frame rests on the band alone, which seldom sees a frame stray early: it keeps to the
// band before the last narrowing, which frames have held to.
Instant FramePacer::find_look(std::int64_t index) const { return on_grid(index) + held_half_band() + LOOK_ROOM; }

bool FramePacer::on_its_grid() const {
  // A grid measured and kept to for a while, with room between one frame's band and the next for
  // a look that wakes as late as the timer lately has.
  return settled_ && !young() && index_ - widened_at_ >= static_cast<std::int64_t>(WINDOW) &&
         fitted_period() - 2 * held_half_band() - LOOK_ROOM - look_slack() > LOOK_ROOM;
}

std::int64_t FramePacer::frames_a_step_leaves() const {
  // After a step to 60 Hz each frame comes one period's difference earlier on the grid than the
  // one before: a look on the band's early edge (the slack before it) sees it once it is that far
  // past the band, and a frame is lost once one comes past the room a find look leaves. Probes
  // that many frames apart land between the two.
  const Nanos drift = fitted_period() - FRAME_PERIOD;
  const Nanos h = held_half_band();
  const Nanos room = FRAME_PERIOD - 4 * h - 2 * LOOK_ROOM - look_slack() - (h + look_slack());
  if (room <= Nanos{0}) return 0;
  if (drift <= room / MOST_FRAMES_BETWEEN_PROBES) return MOST_FRAMES_BETWEEN_PROBES;
  return room / drift;
}

bool FramePacer::finds_only() const {
  // Cheaper than spaced looks: a look a frame and the probes' looks, where probes on the band's
  // edges alone catch a step up in rate before it costs a frame.
  if (!on_its_grid()) return false;
  const std::int64_t between = std::min(frames_a_step_leaves(), MOST_FRAMES_BETWEEN_PROBES);
  if (between < 1) return false;
  const double period = ns(fitted_period());
  // A look on a full band's early edge every `between` frames, two on its middle half's edges
  // every fourth time.
  const double finds = (1.0 + 1.5 / static_cast<double>(between)) / period;
  const double spaced = 1.0 / ns(spaced_looks()) + PROBE_LOOKS / (static_cast<double>(FRAMES_BETWEEN_PROBES) * period);
  return finds < spaced;
}

bool FramePacer::finds_between_spaced_looks() const {
  // Spaced looks that a late wake-up can bring past the closest two frames: a look between every
  // two bands as well.
  return !finds_only() && on_its_grid() && spaced_looks() > closest() - look_slack();
}

Nanos FramePacer::closest_spacing() const {
  if (!looking_) return late_step_.value_or(FRAME_PERIOD);
  if (ticks_only()) return FRAME_PERIOD - look_slack();
  // A look each frame, and two more for a probe's edges.
  if (finds_only()) return nanos(ns(fitted_period()) / (1.0 + 2.0 / static_cast<double>(frames_between_probes())));
  if (finds_between_spaced_looks()) {
    const double per_second = 1.0 / ns(spaced_looks()) + (1.0 + 2.0 / static_cast<double>(frames_between_probes())) /
                                                             ns(fitted_period());
    return nanos(1.0 / per_second);
  }
  // With one look more for the band's edges on each frame that has them.
  const auto between_probes = static_cast<double>(frames_between_probes());
  const double per_second = 1.0 / ns(spaced_looks()) + 1.0 / (between_probes * ns(fitted_period()));
  return nanos(1.0 / per_second);
}

bool FramePacer::young() const {
  return guessed_ || seen_count_ < WINDOW || index_ - narrowed_at_ < static_cast<std::int64_t>(WINDOW);
}

std::int64_t FramePacer::frames_between_probes() const {
  if (finds_only()) return std::min(frames_a_step_leaves(), MOST_FRAMES_BETWEEN_PROBES);
  // A slow game's band is looked at on every young frame: it has several looks a frame anyway.
  if (young()) return fitted_period() > 2 * FRAME_PERIOD ? 1 : YOUNG_FRAMES_BETWEEN_PROBES;
  return FRAMES_BETWEEN_PROBES;
}

bool FramePacer::probing() const { return probed_half_band() > Nanos{0}; }

Nanos FramePacer::probed_half_band() const {
  const std::int64_t between = frames_between_probes();
  const std::int64_t next = index_ + 1;
  if (!finds_only()) {
    // Every other band looked at is its middle half, which tells whether the band may narrow;
    // three in four while the band is young, so that it comes down to the game's spread soon.
    if (next % between != 0) return Nanos{0};
    return next / between % (young() ? 4 : 2) == 0 ? half_band_ : half_band_ / 2;
  }
  // The whole band on the step's count from the last one, which catches the step however the
  // count changes; its middle half between every fourth pair, which keeps the grid on the frames
  // and tells whether the band may narrow.
  if (next - whole_probed_at_ >= between) return half_band_;
  if (between >= 2 && next % (4 * between) == between / 2) return half_band_ / 2;
  return Nanos{0};
}

bool FramePacer::ticks_only() const {
  // Faster than a tick even with its frames off their grid: one look a tick finds one.
  return fitted_period() + half_band_ < FRAME_PERIOD;
}

Instant FramePacer::schedule(Instant now) const {
  const Nanos slack = look_slack();
  if (ticks_only()) return now + FRAME_PERIOD - slack;
  // The next frame comes after this look and a closest spacing after the last one, which came
  // after `earliest_`: the one that would overwrite it a closest spacing after either.
  const Nanos spaced = spaced_looks();
  Instant next = std::max(earliest_ + closest_two() - slack, now + spaced);
  if (finds_only() || finds_between_spaced_looks()) {
    // The next frame is there once its band has passed, and the one after it cannot be yet: a
    // look then sees it whatever the frames' spread and the timer's lateness.
    const Instant find = find_look(index_ + 1);
    if (now < find && (finds_only() || next >= find)) next = find;
    // Room left after a spaced look for the one that finds the frame.
    else if (now < find && find - next < LEAST_LOOK_SPACING) next = std::max(now + LEAST_LOOK_SPACING, find - LEAST_LOOK_SPACING);
  }
  if (seen_count_ >= 2 && probing()) {
    // Now and then a look lands on each edge of the next frame's band, or of its middle half; on
    // the early one a little before it, so that a frame already there is seen as before it, and
    // on the whole band's as much before as the timer lately wakes late.
    const Nanos probed = probed_half_band();
    const Instant early_edge = on_grid(index_ + 1) - probed - (probed == half_band_ ? slack : LOOK_ROOM);
    const Instant late_edge = on_grid(index_ + 1) + probed;
    if (now < early_edge && next >= early_edge) next = std::max(early_edge, now + LEAST_LOOK_SPACING);
    // Too close before the edge to look on it next: a little earlier, to leave the room.
    else if (now < early_edge && next > early_edge - LEAST_LOOK_SPACING)
      next = std::max(early_edge - LEAST_LOOK_SPACING, now + LEAST_LOOK_SPACING);
    // The band's width apart, closer than the looks' least spacing: a pair now and then.
    else if (now >= early_edge && now < late_edge && next > late_edge) return late_edge;
  }
  return std::max(next, now + LEAST_LOOK_SPACING);
}

void FramePacer::missed_tick(Nanos elapsed) {
  log::debug(TARGET, "{}", missed_tick_text(elapsed));
  ++missed_ticks_;
  grow_margin(Nanos{500'000});
  early_wakes_ = 0;
}

Instant FramePacer::middle(const Sighting& s) const {
  // A frame found long after the look before came within a period of being found, if the game
  // kept its period.
  const Instant after = period_ns_ > 0 ? std::max(s.after, s.by - fitted_period()) : s.after;
  return after + (s.by - after) / 2;
}

Nanos FramePacer::strayed() const {
  Nanos most{0};
  for (std::size_t age = 0; age < seen_count_; ++age) {
    const Sighting& s = seen_[(seen_next_ + WINDOW - 1 - age) % WINDOW];
    const Instant at = on_grid(s.index);
    most = std::max({most, s.after - at, at - s.by});
  }
  return most;
}

void FramePacer::add_sighting(const Sighting& s) {
  if (curve_seen_ == 0) {
    curve_.valid = false;
    on_curve_ = false;
    grid_lag_ = grid_miss_ = curve_miss_ = 0;
  }
  if (seen_count_ != 0 && period_ns_ > 0) {
    // Where the frame lay, at least, from a place for it: none when its interval holds it.
    const auto off_from = [&](Instant at) {
      const Nanos lo = s.after - at;
      const Nanos hi = s.by - at;
      return lo > Nanos{0} ? lo : hi < Nanos{0} ? hi : Nanos{0};
    };
    const Instant at = on_grid(s.index);
    const Nanos lo = s.after - at;
    const Nanos hi = s.by - at;
    const Nanos off = off_from(at);
    // How far each foretold the frame: the grid's error keeps its sign, which a drifting period
    // keeps, and the grid lags.
    const Nanos grid_off = off_from(grid_at(s.index));
    grid_lag_ += (ns(grid_off) - grid_lag_) / MISS_FADE;
    grid_miss_ += (std::abs(ns(grid_off)) - grid_miss_) / MISS_FADE;
    if (curve_.valid) curve_miss_ += (std::abs(ns(off_from(curve_at(s.index)))) - curve_miss_) / MISS_FADE;
    const Nanos far = half_band_ + fitted_period() / 2;
    const int side = off >= half_band_ && off > Nanos{0} ? 1 : off <= -half_band_ && off < Nanos{0} ? -1 : 0;
    if (side != 0) {
      kept_to_half_ = 0;
      // Off the band: the grid is not trusted alone again until it holds once more.
      if (settled_ && s.index - widened_at_ > 1) band_before_ = half_band_;
      widened_at_ = s.index;
      guessed_ = false;
      const Nanos beyond = off < Nanos{0} ? -off : off;
      half_band_ = std::min(std::max(half_band_ + half_band_ / 4, beyond + LOOK_ROOM), fitted_period() / 2);
      off_side_ = off_side_ * side > 0 ? off_side_ + side : side;
    } else {
      off_side_ = 0;
      // Frames found within the band's middle half, looked for on both its edges, tell that the
      // band may narrow; one seen outside it that it may not yet.
      const Nanos half = half_band_ / 2;
      if (lo >= -half - LOOK_ROOM && hi <= half + LOOK_ROOM) {
        if (++kept_to_half_ >= KEPT_TO_NARROW) {
          // Never narrower than the recent frames were seen off the grid, which a game that
          // strays only now and then keeps to a band of its strays.
          const Nanos narrower = std::max({half_band_ / 2, strayed() + LOOK_ROOM, LOOK_ROOM});
          if (narrower <= half_band_ * 3 / 4) {
            narrowed_from_ = half_band_;
            guessed_ = false;
            half_band_ = narrower;
            kept_to_half_ = 0;
            narrowed_at_ = s.index;
          }
        }
      } else if (lo > half || hi < -half) {
        kept_to_half_ = 0;
      }
    }
    if (off > far || off < -far || std::abs(off_side_) >= OFF_BAND_TO_RESTART) {
      // A pause, a stutter or a new rate: the grid starts again from this frame. A rate that
      // drifts away from the grid leaves the curve the frames before.
      if (off > far || off < -far) curve_seen_ = 0;
      seen_count_ = 0;
      off_side_ = 0;
      settled_ = false;
    } else {
      origin_ += nanos(PHASE_GAIN * ns(grid_off));
      period_ns_ = std::max(period_ns_ + PERIOD_GAIN * ns(grid_off), 1.0);
    }
  }
  seen_[seen_next_] = s;
  seen_next_ = (seen_next_ + 1) % WINDOW;
  seen_count_ = std::min(seen_count_ + 1, WINDOW);
  curve_seen_ = std::min(curve_seen_ + 1, WINDOW);
  if (seen_count_ == 1) {
    origin_ = middle(s);
    origin_index_ = s.index;
  } else if (seen_count_ == 2) {
    // Two frames since the grid started again: the period between them.
    const Sighting& a = seen_[(seen_next_ + WINDOW - 2) % WINDOW];
    const Instant mid_a = middle(a);
    const Instant mid_b = middle(s);
    // The period the game had still holds unless these two frames cannot lie on it.
    if (s.index > a.index && mid_b > mid_a) {
      const double frames = static_cast<double>(s.index - a.index);
      const double between = ns(mid_b - mid_a) / frames;
      // The band a new rate's first frames widened is no room for them.
      const double room =
          (ns(a.by - a.after) + ns(s.by - s.after)) / 2 / frames + 2 * ns(band_before_widening());
      if (period_ns_ <= 0 || std::abs(between - period_ns_) > room) period_ns_ = between;
    }
    origin_ = mid_b;
    origin_index_ = s.index;
  }
  if (looking_ && !settled_ && seen_count_ % FRAMES_TO_MEASURE == 0) fit();
  // Keep the grid's origin near the newest frame, so its period's rounding never adds up.
  if (s.index - origin_index_ > static_cast<std::int64_t>(WINDOW)) {
    origin_ = grid_at(s.index);
    origin_index_ = s.index;
  }
  // The curve stands in for a grid that lags its frames, while it foretold them far better. It is
  // fitted only while the grid is off its frames by more than a look can tell (or stood in for),
  // and starts no better than the grid.
  const double lag = std::abs(grid_lag_);
  if (looking_ && (lag > ns(LOOK_ROOM) || on_curve_)) {
    if (!curve_.valid) curve_miss_ = lag;
    fit_curve();
  } else {
    curve_.valid = false;
  }
  // Once it stands in, it stays while it foretells them better than the grid, which stops lagging
  // on one side where the drift turns.
  if (on_curve_) on_curve_ = curve_.valid && curve_miss_ < grid_miss_;
  else on_curve_ = curve_.valid && lag > ns(LAGGING) && curve_miss_ * CURVE_ADVANTAGE < lag;
}

void FramePacer::fit() {
  // The frames since the grid started, least squares: the game's period, unless the one it had
  // holds them within the band and as closely as their own line does, and their grid's phase.
  const Sighting& newest = seen_[(seen_next_ + WINDOW - 1) % WINDOW];
  const auto at_age = [&](std::size_t age) -> const Sighting& {
    return seen_[(seen_next_ + WINDOW - 1 - age) % WINDOW];
  };
  double n = 0, sk = 0, st = 0, skk = 0, skt = 0;
  for (std::size_t age = 0; age < seen_count_; ++age) {
    const Sighting& s = at_age(age);
    const double k = static_cast<double>(s.index - newest.index);
    const double t = ns(middle(s) - newest.by);
    n += 1;
    sk += k;
    st += t;
    skk += k * k;
    skt += k * t;
  }
  const double det = n * skk - sk * sk;
  if (det <= 0) return;
  const auto line_at = [&](double period) { return (st - period * sk) / n; };
  // How far outside its sighting the line of `period` puts the frame it misses most.
  const auto worst_miss = [&](double period) {
    double worst = 0;
    for (std::size_t age = 0; age < seen_count_; ++age) {
      const Sighting& s = at_age(age);
      const double at = line_at(period) + static_cast<double>(s.index - newest.index) * period;
      worst = std::max({worst, ns(s.after - newest.by) - at, at - ns(s.by - newest.by)});
    }
    return worst;
  };
  const double slope = (n * skt - sk * st) / det;
  const double missed = trusted_ && period_ns_ > 0 ? worst_miss(period_ns_) : 0;
  bool holds = trusted_ && period_ns_ > 0 && missed <= ns(half_band_);
  // The band may be one that a new rate's first frames widened.
  if (holds && slope > 0) holds = missed <= worst_miss(slope);
  if (!holds && slope > 0) period_ns_ = slope;
  // A new period is fitted again over more frames before the grid is trusted.
  settled_ = holds || seen_count_ >= 2 * FRAMES_TO_MEASURE;
  trusted_ = settled_;
  origin_ = newest.by + nanos(line_at(period_ns_));
  origin_index_ = newest.index;
}

void FramePacer::on_frame(std::uint32_t id, Instant now) {
  const bool known = id != 0 && last_frame_id_ != 0;
  if (known && id == last_frame_id_) return;
  late_step_.reset();
  // Unsigned difference, so a counter that wraps around still counts as ahead.
  const std::uint32_t ahead_by = static_cast<std::uint32_t>(id - last_frame_id_);
  const bool ahead = known && ahead_by <= HALF_RANGE;
  std::int64_t updates = 1;
  if (ahead && update_step_ != 0) updates = std::max<std::int64_t>(ahead_by / update_step_, 1);
  // The last poll that did not show it, if it came after the last frame.
  std::optional<Instant> after;
  if (last_empty_ && *last_empty_ <= now && (!last_frame_time_ || *last_empty_ >= *last_frame_time_))
    after = last_empty_;
  const std::optional<Instant> before = last_frame_time_;

  if (!looking_) {
    Nanos elapsed = FRAME_PERIOD;
    if (before) elapsed = now < *before ? Nanos{0} : now - *before;
    advance_deadline(id, now);
    if (ahead && elapsed > MISSED_TICK) missed_tick(elapsed);
    // Seen as it came: the next one comes a 60 Hz frame later, and the collector wakes a little
    // after that, to find it waiting instead of polling for it.
    if (after && before && now - *before <= 2 * FRAME_PERIOD)
      deadline_ = now + FRAME_PERIOD + margin_ + LOOK_ROOM;
    // Found long after the poll before it (the collector waited out a pause): where the game's
    // frames lie is not known, and the collector polls for the next one at once.
    else if (after && before && now - *after > FRAME_PERIOD)
      deadline_ = now + margin_;
  } else {
    // Found at the first look after it, so it came after the look before: a tick is missed when
    // that look came later after the last frame than the game's own frames take, half a period
    // more than a tick.
    const Nanos missed_after = MISSED_TICK + (std::max(fitted_period(), FRAME_PERIOD) - FRAME_PERIOD) * 3 / 2;
    if (ahead && after && before && *after - *before > missed_after) missed_tick(*after - *before);
    last_frame_id_ = id;
    last_frame_time_ = now;
  }
  if (known && !ahead) seen_count_ = curve_seen_ = 0;  // a restarted game
  if (updates > 1) {
    // Frames came and went between two looks: the looks tighten at once.
    lost_frames_ += static_cast<std::uint32_t>(updates - 1);
    half_band_ = std::min(std::max(2 * half_band_, half_band_ + Nanos{1'000'000}), FRAME_PERIOD / 2);
  }
  after_ = after.value_or(before.value_or(now - FRAME_PERIOD));
  // It came after the look before it, and no sooner than two frames can come after the frame
  // before it, or three after the one before that.
  // Where the chain starts again (frames lost, or one sooner than they allow), the frame before
  // it is not known to have come any later than that.
  const Instant chained = std::max(earliest_ + closest(), earliest_before_ + closest_two());
  const bool chains = looking_ && before && updates == 1 && chained <= now;
  earliest_before_ = chains ? earliest_ : after_ - closest_two();
  earliest_ = chains ? std::max(after_, chained) : after_;
  if (looking_ && half_band_ > Nanos{0} && probed_half_band() == half_band_) whole_probed_at_ = index_ + 1;
  index_ += updates;
  const bool seen_coming = after.has_value() && before.has_value();
  if (!looking_) {
    // Only frames seen as they came tell the grid; a run of them, each not yet there when the
    // collector woke past its time, that the game is not at 60 Hz.
    // One found waiting among them is a slower game's frame that came just before the wake-up.
    if (!before || !seen_coming) {
      if (!before || ++waited_ >= 3) observed_ = 0;
      return;
    }
    waited_ = 0;
    add_sighting({after_, now, index_});
    if (++observed_ < FRAMES_SEEN_COMING) return;
    // Looked at closely from now on while the grid is fitted, as if its frames strayed widely.
    looking_ = true;
    half_band_ = FRAME_PERIOD / 4;
    guessed_ = true;
  } else {
    add_sighting({after_, now, index_});
  }
  deadline_ = schedule(now);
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
  if (looking_) return {false, (now < *deadline_ ? *deadline_ : schedule(now)) - now};
  if (now < window_open()) return {false, window_open() - now};
  // A late frame is polled for less often the later it is, never so seldom that two 60 Hz
  // frames could come between two polls.
  if (now > *deadline_ + POLL_WINDOW_AFTER)
    return {false, std::clamp((now - *deadline_) / 2, LATE_STEP, FRAME_PERIOD / 2)};
  if (!spinning_since_ || now - *spinning_since_ < SPIN_LIMIT) return {true, Nanos{0}};
  return {false, POLL_STEP};
}

void FramePacer::idle(PollClock& clock, Instant now) {
  last_empty_ = now;
  if (looking_ && deadline_ && now >= *deadline_ && seen_count_ != 0 && period_ns_ > 0) {
    // Past the next frame's band and not there: the band is already too narrow, and the looks
    // that follow leave room for the frame coming this late.
    const Nanos late = now - on_grid(index_ + 1);
    if (late > half_band_ && late < fitted_period() / 4) {
      if (settled_ && index_ + 1 - widened_at_ > 1) band_before_ = half_band_;
      half_band_ = late + LOOK_ROOM;
      widened_at_ = index_ + 1;
      guessed_ = false;
    }
  }
  const PollStep step = next_poll_step(now);
  if (looking_ && now >= *deadline_) {
    // A look that found nothing; one before the one due leaves that one due.
    deadline_ = now + step.sleep;
  }
  late_step_.reset();
  if (!looking_ && deadline_ && now >= window_open()) late_step_ = step.spin ? POLL_STEP : step.sleep;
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
