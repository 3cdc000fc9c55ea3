#pragma once
// Paces one shared-memory collector's looks at its game's page.
// While a game is live the collector looks every LOOK_SPACING, whatever its rate: a frame is found
// at most a spacing (and the timer's lateness) after it came, so only frames closer together than
// that can be overwritten unseen, for at most 200 wake-ups a second, about 0.5 % of a core.
// A game plainly faster than 60 Hz is looked at once a tick instead, and each tick's look records
// the newest frame. Plainly faster: FAST_RUN frames in a row, seen at the spacing, came in fewer
// ticks than frames, sooner by more than their spread about their line could make them (a frame's
// spread counts the spacing it was seen within, so the run must be sooner by more than 5 ms).
// A tick look that finds nothing new goes back to the spacing; the frame found then brings the
// tick looks back, a tick after it, unless the first tick look after the last such return found
// nothing either, or the verdict is older than VERDICT_LIFE: then a new run must tell.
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
// A few milliseconds: a 60 Hz frame that strays a few ms still gets a look of its own, and a
// wake-up costs about 25 us, so 200 a second stay well under 1 % of a core.
inline constexpr Nanos LOOK_SPACING{5'000'000};
// Enough frames that a game at 72 Hz whose frames stray 5 ms either way comes sooner than its
// spread could make it; few enough to tell a fast game in a fifth of a second.
inline constexpr std::size_t FAST_RUN = 12;
// Tick looks cannot tell a game that slowed to 60 Hz from a faster one, so a run tells again now
// and then: about one wake-up a second more at a fast game whose tick looks now and then find
// nothing.
inline constexpr Nanos VERDICT_LIFE{10'000'000'000};

class PollClock;

// The debug line of a missed recording tick, `elapsed` after the last frame.
std::string missed_tick_text(Nanos elapsed);

class FramePacer {
 public:
  // Registers the game frame `id`, found at `now`.
  void on_frame(std::uint32_t id, Instant now);
  // Whether a look at the page is due at `now`.
  bool in_poll_window(Instant now) const;
  // Sleeps until the next look (the sleep after a processed frame).
  void wait(PollClock& clock);
  // A look at `now` that found no new frame: sleeps until the next one.
  void idle(PollClock& clock, Instant now);
  // The page's frame id moves on by `step` with every update the game writes (0: it does not
  // tell), so a frame found more than one update after the last tells of frames lost.
  void count_updates(std::uint32_t step) { update_step_ = step; }
  // The 60 Hz recording grid: keeps its phase across small delays, starts again after a gap.
  void advance_deadline(std::uint32_t id, Instant now);

  // The next tick of the recording grid.
  std::optional<Instant> deadline() const { return deadline_; }
  // When the next look is due.
  std::optional<Instant> next_look() const { return next_look_; }
  std::optional<Instant> last_frame_time() const { return last_frame_time_; }
  std::uint32_t last_frame_id() const { return last_frame_id_; }
  // The recording ticks missed so far (each one logged).
  std::uint32_t missed_ticks() const { return missed_ticks_; }
  // The frames the page's update count says were lost between two looks at the spacing.
  std::uint32_t lost_frames() const { return lost_frames_; }
  // Whether the game is looked at once a tick.
  bool ticking() const { return ticking_; }

 private:
  // A frame seen at the spacing came after `after` (the look before) and by `by`.
  struct Sighting {
    Instant after;
    Instant by;
  };
  bool plainly_faster() const;
  void fall_back(Instant now);

  std::optional<Instant> last_frame_time_;
  std::optional<Instant> deadline_;
  std::optional<Instant> next_look_;
  std::optional<Instant> last_look_;
  std::uint32_t last_frame_id_ = 0;
  std::uint32_t missed_ticks_ = 0;
  std::uint32_t lost_frames_ = 0;
  std::uint32_t update_step_ = 0;
  std::array<Sighting, FAST_RUN> run_{};  // the last frames in a row seen at the spacing, a ring
  std::size_t run_length_ = 0;
  bool fast_ = false;     // the last full run said plainly faster
  Instant fast_since_{};  // at this frame
  bool ticking_ = false;  // looks come once a tick
  bool tick_found_ = false;  // a tick look found a frame since the tick looks last came back
};

}  // namespace korvat::frame_pacer
