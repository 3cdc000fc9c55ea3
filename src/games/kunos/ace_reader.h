#pragma once
// The Assetto Corsa EVO poll loop: waits for the three pages, then reads them in place on the
// 60 Hz grid for the rest of the run and hands each poll to AceRecorder.
#include <optional>
#include <string>

#include "frame_pacer/frame_pacer.h"
#include "frame_pacer/poll_clock.h"
#include "games/collectors.h"
#include "games/kunos/ace_recorder.h"
#include "games/shared_memory/game_views.h"

namespace korvat::games::ace {

class AceReader {
 public:
  AceReader(shared_memory::KunosViews views, RecorderHandle recorder,
            frame_pacer::PollClock& clock, ShutdownToken token);

  // One turn of the loop: the new frame, the poll step, the pause or the sleep state. False
  // when the game no longer publishes through the views (they are then to be released).
  bool turn();

  bool paused() const { return paused_; }
  bool sleeping() const { return sleeping_; }
  const frame_pacer::FramePacer& pacer() const { return pacer_; }
  const AceRecorder& recorder() const { return recorder_; }

 private:
  void report_failure(const Error& error);

  shared_memory::KunosViews views_;
  AcePages pages_;
  AceRecorder recorder_;
  frame_pacer::PollClock& clock_;
  ShutdownToken token_;
  frame_pacer::FramePacer pacer_;
  frame_pacer::Instant last_processed_;
  bool paused_ = false;
  bool sleeping_ = false;
  // The last live poll had enough live polls behind it but no session could be opened.
  bool start_failed_ = false;
  // The last processing error logged; the same error again is not logged again.
  std::optional<std::string> logged_error_;
};

// The whole run; `clock` is the system clock with a high-resolution timer when null.
void run_ace_reader(ShutdownToken token, RecorderHandle recorder,
                    frame_pacer::PollClock* clock = nullptr);

}  // namespace korvat::games::ace
