#pragma once
// The RaceRoom poll loop: waits for the page, copies it whenever the game may have published a
// frame, checks the layout and the driving state, and hands each driving copy to R3eRecorder on
// the 60 Hz grid.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "frame_pacer/frame_pacer.h"
#include "frame_pacer/poll_clock.h"
#include "games/collectors.h"
#include "games/r3e/r3e_recorder.h"
#include "games/shared_memory/r3e_page.h"
#include "games/shared_memory/shared_memory_view.h"

namespace korvat::games::r3e {

inline constexpr std::string_view NOT_DRIVING_STATUS = "Not driving, entering sleep mode";
inline constexpr std::string_view LAYOUT_STATUS = "Waiting for supported shared memory layout";

// The state of one collector run once the page is open.
class R3eReader {
 public:
  R3eReader(shared_memory::SharedMemoryView view, RecorderHandle recorder,
            frame_pacer::PollClock& clock, ShutdownToken token);

  // One turn of the loop: a poll step or the pause wait while the frame counter stands still,
  // else a copy and its frame, sleep or layout wait. False when the game no longer publishes
  // through the view (it is then to be released).
  bool turn();

  bool paused() const { return paused_; }
  bool status_logged() const { return status_logged_; }
  const frame_pacer::FramePacer& pacer() const { return pacer_; }
  const R3eRecorder& recorder() const { return recorder_; }

 private:
  // Logs "RaceRoom: {status}" unless a status was logged since the last recording frame.
  void log_status_once(std::string_view status);
  void check_layout_failed();
  void report_failure(const Error& error);
  PageBytes copy() const { return {copy_.data(), copy_.size()}; }

  // Declared first so that it goes last, after the sessions it fed.
  shared_memory::SharedMemoryView view_;
  R3eRecorder recorder_;
  frame_pacer::PollClock& clock_;
  ShutdownToken token_;
  frame_pacer::FramePacer pacer_;
  std::array<std::byte, shared_memory::r3e_page::SIZE> copy_{};
  frame_pacer::Instant last_driving_frame_;
  bool paused_ = false;
  bool status_logged_ = false;
  bool layout_error_logged_ = false;
  // The last driving frame was processed without a session running (its start failed).
  bool start_failed_ = false;
  // The last processing error logged; the same error again is not logged again.
  std::optional<std::string> logged_error_;
};

// The whole run; `clock` is the system clock with a high-resolution timer when null.
void run_r3e_reader(ShutdownToken token, RecorderHandle recorder,
                    frame_pacer::PollClock* clock = nullptr);

}  // namespace korvat::games::r3e
