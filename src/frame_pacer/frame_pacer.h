#pragma once
// Keeps one collector on the game's frames, at most 60 a second.
// At first the pacer keeps the first frame's 60 Hz grid: it sleeps to a margin before each
// deadline and polls in a window about it, and after a frame that came while it polled it wakes a
// little past the next one's time. Once a few frames in a row were not there by then, it measures
// the game from its own recent frames, each of which came after the last poll that did not show
// it and by the one that did. Those since the game last paused, stuttered or changed its rate give
// its period (the grid they lie on) and the band about the grid they keep to: a frame seen outside
// the band, or a look past it that finds none, widens it at once; frames found in a row within
// its middle half, by looks on that half's edges, narrow it, never below where recent frames were
// seen, and the looks keep to the band before until the narrower one has held. Two frames come
// at least the period less the band apart, and a slower game may get faster at any frame: at
// least a 60 Hz frame less the band; three frames keep to one rate. Where the period drifts and
// the grid lags its frames, a curve through the recent ones stands in for it while it foretells
// them far better. The pacer then only looks, a sleep each: each frame came after the look before
// it and no sooner than those spacings after the frames before it, and the next look comes as
// late as they leave room for the timer's worst recent lateness (with looks on the band's edges
// now and then).
// Once a game keeps to its grid, a look just past each frame's band finds it wherever it came in
// the band; where looks on the band's early edge every few frames see a step up in rate before it
// could cost a frame, those are all the looks. A game faster than 60 Hz is looked at once a tick.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace korvat::frame_pacer {

using Instant = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;
static_assert(std::is_same_v<Instant::duration, Nanos>, "instants need nanosecond resolution");

inline constexpr Nanos FRAME_PERIOD{16'666'666};
inline constexpr Nanos INITIAL_WAKE_MARGIN{1'200'000};
inline constexpr Nanos MIN_WAKE_MARGIN{800'000};
inline constexpr Nanos MAX_WAKE_MARGIN{3'500'000};
// On the first frames' grid a poll that found nothing spins at most SPIN_LIMIT after each sleep
// inside the window (long enough for a page the game is writing), then sleeps POLL_STEP; after
// the window, when the frame is late, it sleeps at least LATE_STEP, the longer the later.
inline constexpr Nanos SPIN_LIMIT{5'000};
inline constexpr Nanos POLL_STEP{500'000};
inline constexpr Nanos LATE_STEP{5'000'000};
// Looks never come closer than this: at most 200 wake-ups a second.
inline constexpr Nanos LEAST_LOOK_SPACING{5'000'000};
// Room a look leaves beyond the timer's worst recent lateness, which fades by a LATENESS_FADE-th
// at each wake-up.
inline constexpr Nanos LOOK_ROOM{250'000};
inline constexpr Nanos MAX_LOOK_SLACK{8'000'000};
inline constexpr std::int64_t LATENESS_FADE = 1024;

class PollClock;

// The debug line of a missed recording tick, `elapsed` after the last frame.
std::string missed_tick_text(Nanos elapsed);

// What a poll that found no new frame does next.
struct PollStep {
  bool spin = false;
  Nanos sleep{0};  // when not spinning
  bool operator==(const PollStep&) const = default;
};

class FramePacer {
 public:
  explicit FramePacer(Nanos wake_margin = INITIAL_WAKE_MARGIN) : margin_(wake_margin) {}

  // Registers the game frame `id`, seen at `now`.
  void on_frame(std::uint32_t id, Instant now);
  // Whether `now` lies in the window where the next frame is expected.
  bool in_poll_window(Instant now) const;
  // Sleeps until shortly before the next deadline, then adapts the margin.
  void wait(PollClock& clock);
  // One poll turn that found no new frame, at `now`: a short spin or a short sleep.
  void idle(PollClock& clock, Instant now);
  // The page's frame id moves on by `step` with every update the game writes (0: it does not
  // tell), so a frame found more than one update after the last tells of frames lost.
  void count_updates(std::uint32_t step) { update_step_ = step; }

  // The steps the operations above are made of.
  std::optional<Nanos> time_until_wake(Instant now) const;
  PollStep next_poll_step(Instant now) const;
  void after_wake(Instant now);
  void grow_margin(Nanos amount);
  void advance_deadline(std::uint32_t id, Instant now);

  // The game's frame period as measured, never below FRAME_PERIOD; FRAME_PERIOD until measured.
  Nanos period() const;
  Nanos wake_margin() const { return margin_; }
  std::optional<Instant> deadline() const { return deadline_; }
  std::optional<Instant> last_frame_time() const { return last_frame_time_; }
  std::uint32_t last_frame_id() const { return last_frame_id_; }
  std::uint32_t early_wakes() const { return early_wakes_; }
  // The recording ticks missed so far (each one logged).
  std::uint32_t missed_ticks() const { return missed_ticks_; }
  // The frames the page's update count says were lost.
  std::uint32_t lost_frames() const { return lost_frames_; }
  // Whether the pacer has measured the game and looks at its page (deadline() is then the next
  // look) instead of keeping the first frames' grid.
  bool looking() const { return looking_; }
  // How far the game's frames stray from their grid, either way, as measured.
  Nanos spread() const { return half_band_; }
  // How long before a frame could be overwritten a look comes; the worst recent lateness of a
  // wake-up it leaves room for.
  Nanos look_slack() const;
  Nanos worst_lateness() const { return worst_late_; }
  // What the looks must beat: the closest two frames of the game may come, less the slack the
  // looks leave (one look more for the band's edges now and then); while the first frames' grid
  // is kept, a 60 Hz frame, or the poll step once its window opened.
  Nanos closest_spacing() const;
  // A wake-up `late` past the time the pacer slept to.
  void note_lateness(Nanos late);

 private:
  // Each frame came after `after` and by `by`; `index` counts the game's frames.
  struct Sighting {
    Instant after;
    Instant by;
    std::int64_t index = 0;
  };
  static constexpr std::size_t WINDOW = 32;
  // The band narrows to its half once so many frames in a row were found within its middle half
  // by looks on that half's edges.
  static constexpr std::uint32_t KEPT_TO_NARROW = 8;

  void add_sighting(const Sighting& s);
  // How far off the grid the frames since it started again were seen, at least.
  Nanos strayed() const;
  void fit();
  Instant middle(const Sighting& s) const;
  // Where the grid puts frame `index`.
  Instant on_grid(std::int64_t index) const;
  Nanos fitted_period() const;
  // Where the measured grid puts frame `index`, and where the curve does.
  Instant grid_at(std::int64_t index) const;
  Instant curve_at(std::int64_t index) const;
  void fit_curve();
  // The band the frames kept to before it last narrowed, or the band, the wider.
  Nanos held_half_band() const;
  // While the grid starts again, the band as it was before the frames that unsettled it widened
  // it (seen outside it, or looked for past it); the band once it settles.
  Nanos band_before_widening() const;
  // The band the looks' spacing leaves room for.
  Nanos spacing_half_band() const;
  Nanos closest() const;
  // The closest three frames may come, from the first to the last.
  Nanos closest_two() const;
  Nanos spaced_looks() const;
  bool ticks_only() const;
  // The look that finds frame `index` just past its band.
  Instant find_look(std::int64_t index) const;
  // Whether the frames keep to a measured grid with room for a look between their bands.
  bool on_its_grid() const;
  // How many frames after a step up to 60 Hz go by before one is lost; 0: not even one.
  std::int64_t frames_a_step_leaves() const;
  // Whether one look a frame, and the probes, are all the looks.
  bool finds_only() const;
  // Whether spaced looks get a look between every two bands besides.
  bool finds_between_spaced_looks() const;
  // Whether the next frame's band has looks at its edges.
  bool probing() const;
  // Whether the grid started again or its band narrowed so lately that the band is looked at on
  // every frame.
  bool young() const;
  Nanos probed_half_band() const;
  std::int64_t frames_between_probes() const;
  Instant schedule(Instant now) const;
  void missed_tick(Nanos elapsed);
  Instant window_open() const;

  Nanos margin_;
  std::optional<Instant> last_frame_time_;
  std::optional<Instant> deadline_;
  std::uint32_t last_frame_id_ = 0;
  std::uint32_t early_wakes_ = 0;
  std::uint32_t missed_ticks_ = 0;
  std::uint32_t lost_frames_ = 0;
  std::uint32_t update_step_ = 0;
  std::optional<Instant> last_empty_;     // the last poll that found no new frame
  std::optional<Instant> spinning_since_;
  std::optional<Nanos> late_step_;        // while polling for a frame in or after its window
  Nanos worst_late_{0};

  // The measured game.
  bool looking_ = false;
  bool settled_ = false;  // the grid's period trusted since the grid last started again
  bool trusted_ = false;  // a period to hold the next grid's frames to
  bool guessed_ = false;  // the band is the first guess, not yet measured
  std::array<Sighting, WINDOW> seen_{};
  std::size_t seen_count_ = 0;
  std::size_t seen_next_ = 0;
  std::size_t observed_ = 0;  // frames in a row that came between two polls, before looking
  std::size_t waited_ = 0;    // and frames in a row since that were there when it woke
  std::int64_t index_ = 0;
  Instant origin_{};       // where the grid puts frame origin_index_
  std::int64_t origin_index_ = 0;
  double period_ns_ = 0;   // 0 until measured
  // Frames of a period that drifts: frame `index` at `origin`, the period after it `period`, each
  // one after that `drift` longer than the one before.
  struct Curve {
    Instant origin{};
    std::int64_t index = 0;
    double period = 0;
    double drift = 0;
    bool valid = false;
  };
  Curve curve_;
  std::size_t curve_seen_ = 0;  // the recent frames it may go through, since a pause or stutter
  bool on_curve_ = false;  // the curve stands in for the grid
  double grid_lag_ = 0;    // how far after (+) or before (-) the grid the recent frames came, ns
  double grid_miss_ = 0;   // how far the grid foretold them, either way
  double curve_miss_ = 0;  // and how far the curve did
  Nanos half_band_{0};
  int off_side_ = 0;       // frames in a row outside the band, on one side (its sign)
  Nanos band_before_{0};   // the band before the first of frames in a row that widened a settled grid's
  std::uint32_t kept_to_half_ = 0;  // frames in a row found within the band's middle half
  std::int64_t narrowed_at_ = 0;    // the frame at which the band last narrowed
  std::int64_t widened_at_ = 0;     // and last widened
  std::int64_t whole_probed_at_ = 0;  // the frame whose whole band was last looked at
  Nanos narrowed_from_{0};          // the band before it last narrowed
  Instant after_{};        // the frame last found came after this
  Instant earliest_{};     // and after this, from the frames before it too
  Instant earliest_before_{};  // the same for the frame before it
};

}  // namespace korvat::frame_pacer
