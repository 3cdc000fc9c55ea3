/*
 * Runs the RaceRoom collector: run_r3e_reader opens the page every 2 s until it appears, then
 * builds an R3eReader over it. It calls turn until turn returns false or the token is cancelled,
 * then waits 2 s and opens the page again. Each turn either idles while the frame counter stands
 * still, or copies the page, checks its layout and driving state, and passes driving copies to
 * R3eRecorder, which holds the session. The paused, status-logged and start-failed flags carry
 * over from turn to turn and decide what is logged and which frames are tried again.
 */
#include "games/r3e/r3e_reader.h"

#include <cstring>
#include <memory>
#include <optional>

#include "games/shared_memory/game_views.h"
#include "runtime/log.h"

namespace korvat::games::r3e {
namespace {

namespace page = shared_memory::r3e_page;
using namespace std::chrono_literals;
using shared_memory::load_counter;
using shared_memory::read_field;

// The log target given to every log call in this file.
constexpr std::string_view TARGET = "korvat_agent::games::r3e::r3e_reader";

}  // namespace

R3eReader::R3eReader(shared_memory::SharedMemoryView view, RecorderHandle recorder,
                     frame_pacer::PollClock& clock, ShutdownToken token)
    : view_(std::move(view)),
      recorder_(std::move(recorder)),
      clock_(clock),
      token_(std::move(token)),
      last_driving_frame_(clock.now()) {}

bool R3eReader::turn() {
  if (!view_.still_published()) return false;
  // The counter is read from the live page, not from the copy. When it equals the pacer's last
  // frame and either a session runs or the last start failed, nothing new is recorded. After a
  // full second with no driving frame, the loop switches to 100 ms pause waits, logged once on
  // entry.
  const PageBytes live = view_.bytes();
  // A frame whose session failed to open is not tried again until the game publishes the next.
  if ((recorder_.session_running() || start_failed_) &&
      static_cast<std::uint32_t>(load_counter(live, page::frame_counter)) ==
          pacer_.last_frame_id()) {
    const frame_pacer::Instant now = clock_.now();
    if (now - last_driving_frame_ >= 1s) {
      if (!paused_) log::info(TARGET, "RaceRoom: Inactive, entering pause mode");
      paused_ = true;
      clock_.wait(token_, 100ms);
    } else {
      pacer_.idle(clock_, now);
    }
    return true;
  }

  std::memcpy(copy_.data(), live.data(), copy_.size());
  // The page shrank while it was copied: the copy is not the game's.
  if (view_.lost_bytes()) return false;
  // Only the major version and the driver array offset are checked. A mismatch also clears
  // start_failed_, so the next turn copies the page again.
  if (read_field(copy(), page::layout_major_version) != page::SUPPORTED_MAJOR_VERSION ||
      read_field(copy(), page::driver_array_offset) != page::SUPPORTED_DRIVER_ARRAY_OFFSET) {
    start_failed_ = false;
    check_layout_failed();
    return true;
  }

  if (r3e_driving(copy())) {
    const frame_pacer::Instant now = clock_.now();
    last_driving_frame_ = now;
    // Leaving a pause or a logged status resets both flags, so the next sleep or layout status is
    // logged again.
    if (paused_ || status_logged_) {
      log::info(TARGET, "RaceRoom: Entering recording mode");
      paused_ = false;
      status_logged_ = false;
    }
    pacer_.on_frame(static_cast<std::uint32_t>(read_field(copy(), page::frame_counter)), now);
    if (auto processed = recorder_.process_r3e_frame(copy()); !processed) {
      report_failure(processed.error());
    } else {
      logged_error_.reset();
    }
    // No session after processing means the start failed, so the following turns skip the copy
    // until the game's frame counter moves.
    start_failed_ = !recorder_.session_running();
    pacer_.wait(clock_);
    return true;
  }

  start_failed_ = false;

  // One non-driving frame is handed to a running session, and process_r3e_frame then closes that
  // session.
  if (recorder_.session_running()) {
    if (auto finished = recorder_.process_r3e_frame(copy()); !finished)
      log::error(TARGET, "RaceRoom: Failed to finish session: {}", finished.error().what());
  }
  log_status_once(NOT_DRIVING_STATUS);
  clock_.wait(token_, 1s);
  return true;
}

void R3eReader::check_layout_failed() {
  if (!layout_error_logged_) {
    log::error(TARGET, "Unsupported RaceRoom shared memory version {}.{} (drivers offset {})",
               read_field(copy(), page::layout_major_version),
               read_field(copy(), page::layout_minor_version),
               read_field(copy(), page::driver_array_offset));
    layout_error_logged_ = true;
  }
  log_status_once(LAYOUT_STATUS);
  clock_.wait(token_, 1s);
}

void R3eReader::report_failure(const Error& error) {
  // A failure that repeats at every frame (a session that cannot open) is one state, logged once.
  if (logged_error_ && *logged_error_ == error.what()) return;
  log::error(TARGET, "RaceRoom: Failed to process telemetry frame: {}", error.what());
  logged_error_ = error.what();
}

void R3eReader::log_status_once(std::string_view status) {
  if (status_logged_) return;
  log::info(TARGET, "RaceRoom: {}", status);
  status_logged_ = true;
}

void run_r3e_reader(ShutdownToken token, RecorderHandle recorder, frame_pacer::PollClock* clock) {
  log::info(TARGET, "Waiting for RaceRoom...");
  std::unique_ptr<frame_pacer::SystemPollClock> system_clock;
  while (!token.is_cancelled()) {
    std::optional<shared_memory::SharedMemoryView> view;
    while (!token.is_cancelled()) {
      auto opened = shared_memory::open_r3e_shared_memory();
      if (opened) {
        view = std::move(*opened);
        break;
      }
      // Without a clock, the token's own timed wait is used. A true result from either wait ends
      // the search, and with no view the run returns.
      if (clock != nullptr ? clock->wait(token, 2s) : token.wait_timeout(2s)) break;
    }
    if (!view) return;
    log::info(TARGET, "RaceRoom shared memory connected");

    // The system clock is made at the first connection and then reused, since clock stays set from
    // there on.
    if (clock == nullptr) {
      system_clock = std::make_unique<frame_pacer::SystemPollClock>();
      clock = system_clock.get();
    }
    auto reader = std::make_unique<R3eReader>(std::move(*view), recorder, *clock, token);
    while (!token.is_cancelled() && reader->turn()) {
    }
    // Releasing the reader ends a running session and unmaps the page.
    reader.reset();
    // The game left: its page shrank, or its name now names another page.
    if (token.is_cancelled()) break;
    log::info(TARGET, "RaceRoom shared memory released");
    // Its return is looked for at the pace of the first wait.
    if (clock->wait(token, 2s)) break;
  }
}

void run_r3e_collector(ShutdownToken token, RecorderHandle recorder) {
  // No clock is passed, so run_r3e_reader makes its own system clock.
  run_r3e_reader(std::move(token), std::move(recorder));
}

}  // namespace korvat::games::r3e
