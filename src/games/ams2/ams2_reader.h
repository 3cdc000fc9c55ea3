#pragma once
// The Automobilista 2 poll loop: waits for the page, copies it consistently on the 60 Hz grid
// and hands each new page to Ams2Recorder.
#include <array>
#include <cstddef>
#include <cstdint>

#include "frame_pacer/frame_pacer.h"
#include "frame_pacer/poll_clock.h"
#include "games/ams2/ams2_recorder.h"
#include "games/collectors.h"
#include "games/shared_memory/ams2_page.h"
#include "games/shared_memory/shared_memory_view.h"

namespace korvat::games::ams2 {

// The state of one collector run once the page is open.
class Ams2Reader {
 public:
  Ams2Reader(shared_memory::SharedMemoryView view, RecorderHandle recorder,
             frame_pacer::PollClock& clock, ShutdownToken token);

  // One turn of the loop: the version test, at most 50 ms of polling, then the new frame, the
  // pause or the sleep state (each with its wait). False when the game no longer publishes
  // through the view (it is then to be released).
  bool turn();

  bool sleeping() const { return sleeping_; }
  bool paused() const { return paused_; }
  const frame_pacer::FramePacer& pacer() const { return pacer_; }
  const Ams2Recorder& recorder() const { return recorder_; }

 private:
  enum class Poll { NewCopy, NoNewCopy, GameNotRunning };
  Poll poll();
  void enter_sleep(std::string_view message);
  void handle_new_frame(std::uint32_t sequence);
  PageBytes copy() const { return {copy_.data(), copy_.size()}; }

  shared_memory::SharedMemoryView view_;
  Ams2Recorder recorder_;
  frame_pacer::PollClock& clock_;
  ShutdownToken token_;
  frame_pacer::FramePacer pacer_;
  std::array<std::byte, shared_memory::ams2_page::SIZE> copy_{};
  // The sequence number of the last consistent copy; a torn copy never counts as copied.
  std::uint32_t copied_sequence_ = 0;
  frame_pacer::Instant last_new_frame_;
  bool sleeping_ = false;
  bool paused_ = false;
};

// The whole run; `clock` is the system clock with a high-resolution timer when null.
void run_ams2_reader(ShutdownToken token, RecorderHandle recorder,
                     frame_pacer::PollClock* clock = nullptr);

}  // namespace korvat::games::ams2
