#pragma once
// Keeps one collector on the game's frames, at most 60 a second: registers each new game frame,
// gives the next recording deadline and how long the collector may sleep, and adapts the wake
// margin so that the thread wakes shortly before the deadline. Every rule is a pure function of
// `now` and what the pacer has seen.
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
// A poll that found nothing: inside the window it spins at most SPIN_LIMIT after each sleep
// (long enough for a page the game is writing), then sleeps POLL_STEP; after the window, when
// the frame is late, it sleeps LATE_STEP.
inline constexpr Nanos SPIN_LIMIT{5'000};
inline constexpr Nanos POLL_STEP{250'000};
inline constexpr Nanos LATE_STEP{1'000'000};
// A frame found within this time of a poll that saw none arrived while the collector looked:
// its time is the game's, and its distance to the previous such frame is the game's period.
inline constexpr Nanos OBSERVED_WITHIN{2'000'000};
// After a frame seen as it came the collector wakes SAMPLE_AFTER past the next one's expected
// arrival, to find it waiting.
inline constexpr Nanos SAMPLE_AFTER{500'000};
// Longer gaps between frames are pauses, not the game's rate.
inline constexpr Nanos MAX_MEASURED_PERIOD{100'000'000};
// A game's frames come up to GAME_JITTER off their grid, earlier or later: two of them may come
// 2 x GAME_JITTER closer than its period, so a game a little slower than 60 Hz publishes frames
// closer than a 60 Hz frame apart. Such a game, whose mean period (the last MEAN_SPAN frames',
// a bound from below) is at most SLOW_GAME_PERIOD, is followed on the 60 Hz grid: a frame that was
// already there moves the deadline on by a 60 Hz frame, never by the measured period, so the
// collector never falls behind a game that gets faster or jitters, and a frame seen as it came
// puts the grid right behind the game again.
// On that grid a game a little slower falls behind the deadline every few frames, and the
// collector polls until its frame comes. So while its mean is above a 60 Hz frame, each frame
// that was already there puts the deadline that much further past the grid, up to the room the
// grid leaves before the frame after the next one could come (less the timer's slack); from
// there it walks back to the grid by as much a frame. A frame seen as it came puts the grid
// behind the game again; back on the grid with none seen, the game is no slower than the grid
// and its mean is forgotten.
// A game measured slower may get faster at any frame, up to 60 Hz, and a page it overwrites
// before the collector copied it is lost: the collector stops aiming at its frames and looks at
// the page just before a frame could be overwritten. The next frame comes at least a 60 Hz frame
// (or, closer, the game's least period less 2 x GAME_JITTER) after the last one, which came
// after the look before the one that found it, and after the last look; the one after it as
// much later again, and at least two of the game's periods less 2 x GAME_JITTER after the last
// one. The look comes at least LOOK_SLACK before that, room for the timer's jitter: every 15.2
// to 16.7 ms at 30 Hz on a machine whose timer is punctual, what a 60 Hz game costs. A run of
// LOOKS_TO_FOLLOW looks that each found a new frame is a game at 60 Hz again: the pacer follows
// its frames once more. A game that jumps to 60 Hz from just under it may not give that run, as
// the looks keep the slower spacing; it stays looked at, a little dearer than followed.
inline constexpr Nanos SLOW_GAME_PERIOD{17'000'000};
inline constexpr Nanos GAME_JITTER{2'000'000};
inline constexpr std::size_t MEAN_SPAN = 16;
inline constexpr Nanos LOOK_SLACK{1'500'000};
inline constexpr std::uint32_t LOOKS_TO_FOLLOW = 20;
// A look that wakes later than its slack may find the frame after the one it was for: on a
// machine whose timer wakes late, the looks leave room for it. The slack is then the worst
// recent lateness of a wake-up and LOOK_JITTER_ROOM more, up to MAX_LOOK_SLACK; the worst
// lateness fades by a 1024th at each wake-up (to half in about 11 s of 60 Hz looks). With more
// slack the looks come more often and a 60 Hz game's run of looks that find a frame is shorter:
// while the timer keeps waking late, a game back at 60 Hz may stay looked at (some 1.1 looks a
// frame at 3 ms), which loses no frame.
inline constexpr Nanos LOOK_JITTER_ROOM{1'000'000};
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

  // The steps the operations above are made of.
  std::optional<Nanos> time_until_wake(Instant now) const;
  PollStep next_poll_step(Instant now) const;
  void after_wake(Instant now);
  void grow_margin(Nanos amount);
  void advance_deadline(std::uint32_t id, Instant now);

  // The game's frame period as measured from frames that arrived while the collector looked
  // (the shortest of the recent lower bounds), never below FRAME_PERIOD; FRAME_PERIOD until
  // measured. While the pacer looks it keeps the period that made it look.
  Nanos period() const;
  Nanos wake_margin() const { return margin_; }
  std::optional<Instant> deadline() const { return deadline_; }
  std::optional<Instant> last_frame_time() const { return last_frame_time_; }
  std::uint32_t last_frame_id() const { return last_frame_id_; }
  std::uint32_t early_wakes() const { return early_wakes_; }
  // The recording ticks missed so far (each one logged).
  std::uint32_t missed_ticks() const { return missed_ticks_; }
  // Whether the pacer looks at the page before a frame could be overwritten (deadline() is
  // then the next look) instead of following the frames.
  bool looking() const { return looking_; }
  // How long before a frame could be overwritten a look comes; the worst recent lateness of a
  // wake-up it leaves room for.
  Nanos look_slack() const;
  Nanos worst_lateness() const { return worst_late_; }
  // The closest two frames of the game may come, as the pacer takes it: while it looks, the
  // spacing its looks leave; while it follows, a 60 Hz frame.
  Nanos closest_spacing() const { return looking_ ? look_spacing_ : FRAME_PERIOD; }
  // A wake-up `late` past the time the pacer slept to.
  void note_lateness(Nanos late);

 private:
  bool arrival_observed(Instant now) const;
  void measure(Nanos interval);
  Nanos longest_period() const;
  // A frame later than this after the one before missed a recording tick, the slowest recent
  // frames having taken `slowest` or what the measured ones took.
  Nanos missed_tick_after(Nanos slowest) const;
  void missed_tick(Nanos elapsed);
  void check_missed_tick_looking(Instant now);
  Instant window_open() const;
  Instant next_look(Instant now) const;
  void on_frame_looking(std::uint32_t id, Instant now);
  std::optional<Nanos> note_found(Instant now, std::optional<Instant> came_after);
  void set_look_spacing(Nanos least_period);
  // How far past the 60 Hz grid the deadline may lie, p being the period it was set by; the
  // next such distance after a frame that was already there.
  Nanos ahead_room(Nanos p) const;
  Nanos next_ahead(Nanos p);
  void back_on_grid();

  Nanos margin_;
  std::optional<Instant> last_frame_time_;
  std::optional<Instant> deadline_;
  std::uint32_t last_frame_id_ = 0;
  std::uint32_t early_wakes_ = 0;
  std::uint32_t missed_ticks_ = 0;
  std::optional<Instant> last_empty_poll_;
  std::optional<Instant> spinning_since_;
  bool observed_ = false;       // the frame being registered did
  Nanos lag_{0};                // how far the deadline lies past the next frame's expected arrival
  Nanos ahead_{0};              // how far past the 60 Hz grid the deadline lies
  bool ahead_falling_ = false;  // and whether it walks back to the grid
  std::array<Nanos, 4> intervals_{};
  std::size_t interval_count_ = 0;
  std::size_t interval_next_ = 0;
  bool looking_ = false;
  std::uint32_t found_in_a_row_ = 0;
  std::optional<Instant> run_start_;  // the look that found none before them
  std::optional<Instant> last_look_;
  std::optional<Instant> came_after_;  // the last frame did
  Nanos worst_late_{0};
  Nanos slowest_found_gap_{0};  // between frames found at looks, fading
  std::array<Instant, MEAN_SPAN> found_at_{};  // when the last frames were found
  std::size_t found_count_ = 0;
  std::size_t found_next_ = 0;
  std::optional<Nanos> mean_period_;  // measured while following
  Nanos least_period_ = FRAME_PERIOD;  // the least the looked-at game's period can be
  Nanos look_spacing_ = FRAME_PERIOD;  // the least two frames of that game lie apart
  Nanos look_pair_spacing_ = 2 * FRAME_PERIOD;  // and three
};

}  // namespace korvat::frame_pacer
