#pragma once
// Keeps one collector on a 60 Hz recording grid: registers each new game frame, gives the next
// recording deadline and how long the collector may sleep, and adapts the wake margin so that
// the thread wakes shortly before the deadline. Every rule is a pure function of `now`.
#include <chrono>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace korvat::frame_pacer {

using Instant = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;
static_assert(std::is_same_v<Instant::duration, Nanos>, "instants need nanosecond resolution");

inline constexpr Nanos FRAME_PERIOD{16'666'666};
inline constexpr Nanos INITIAL_WAKE_MARGIN{1'200'000};
inline constexpr Nanos MIN_WAKE_MARGIN{800'000};
inline constexpr Nanos MAX_WAKE_MARGIN{3'500'000};

class PollClock;

class FramePacer {
 public:
  explicit FramePacer(Nanos wake_margin = INITIAL_WAKE_MARGIN) : margin_(wake_margin) {}

  // Registers the game frame `id`, seen at `now`.
  void on_frame(std::uint32_t id, Instant now);
  // Whether a collector that found no new frame should keep polling busily.
  bool in_poll_window(Instant now) const;
  // Sleeps until shortly before the next deadline, then adapts the margin.
  void wait(PollClock& clock);

  // The steps the operations above are made of.
  std::optional<Nanos> time_until_wake(Instant now) const;
  void after_wake(Instant now);
  void grow_margin(Nanos amount);
  void advance_deadline(std::uint32_t id, Instant now);

  Nanos wake_margin() const { return margin_; }
  std::optional<Instant> deadline() const { return deadline_; }
  std::optional<Instant> last_frame_time() const { return last_frame_time_; }
  std::uint32_t last_frame_id() const { return last_frame_id_; }
  std::uint32_t early_wakes() const { return early_wakes_; }

 private:
  Nanos margin_;
  std::optional<Instant> last_frame_time_;
  std::optional<Instant> deadline_;
  std::uint32_t last_frame_id_ = 0;
  std::uint32_t early_wakes_ = 0;
  std::uint32_t late_frames_ = 0;  // frames in a row that came after the poll window
};

}  // namespace korvat::frame_pacer
