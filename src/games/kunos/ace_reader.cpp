#include "games/kunos/ace_reader.h"

#include <algorithm>
#include <memory>

#include "games/kunos/kunos_recorders.h"
#include "games/shared_memory/kunos_pages.h"
#include "runtime/log.h"

namespace korvat::games::ace {
namespace {

namespace graphics = shared_memory::kunos_pages::ace_graphics;
using namespace std::chrono_literals;
using shared_memory::read_field;

constexpr std::string_view TARGET = "korvat_agent::games::ace::ace_reader";
constexpr std::int32_t STATUS_LIVE = 2;
constexpr std::int32_t STATUS_PAUSE = 3;

}  // namespace

AceReader::AceReader(shared_memory::KunosViews views, RecorderHandle recorder,
                     frame_pacer::PollClock& clock, ShutdownToken token)
    : views_(std::move(views)),
      pages_{views_.physics.bytes(), views_.graphics.bytes(), views_.static_page.bytes()},
      recorder_(std::move(recorder)),
      clock_(clock),
      token_(std::move(token)),
      last_processed_(clock.now()) {}

bool AceReader::turn() {
  if (!views_.still_published()) return false;
  const std::int32_t status = read_field(pages_.graphics, graphics::status);
  if (status == STATUS_LIVE) {
    const auto frame_id =
        static_cast<std::uint32_t>(std::max(read_field(pages_.graphics, graphics::packetId), 0));
    const frame_pacer::Instant now = clock_.now();
    // Until a session runs every poll counts towards opening one; once opening it failed, the
    // next try waits for the next packet as a running session would.
    if (frame_id != pacer_.last_frame_id() || (!recorder_.session_active() && !start_failed_)) {
      if (paused_ || sleeping_) log::info(TARGET, "Assetto Corsa Evo: Entering recording mode");
      pacer_.on_frame(frame_id, now);
      if (auto processed = process_ace_frame(recorder_, pages_); !processed) {
        report_failure(processed.error());
      } else {
        logged_error_.reset();
      }
      start_failed_ = !recorder_.session_active() &&
                      recorder_.live_frames() >= kunos_collector::LIVE_POLLS_TO_START;
      last_processed_ = now;
      pacer_.wait(clock_);
      paused_ = false;
      sleeping_ = false;
    } else if (now - last_processed_ < 1s) {
      pacer_.idle(clock_, now);
    } else {
      if (!paused_) log::info(TARGET, "Assetto Corsa Evo: Inactive, entering pause mode");
      paused_ = true;
      clock_.wait(token_, 100ms);
    }
    return true;
  }

  // Not live: every such status ends the session; errors do not matter here.
  (void)process_ace_frame(recorder_, pages_);
  start_failed_ = false;
  if (status == STATUS_PAUSE) {
    if (!paused_) log::info(TARGET, "Assetto Corsa Evo: Entering pause mode");
    paused_ = true;
    clock_.wait(token_, 100ms);
  } else {
    if (!sleeping_) log::info(TARGET, "Assetto Corsa Evo: Not live, entering sleep mode");
    sleeping_ = true;
    clock_.wait(token_, 1s);
  }
  return true;
}

void AceReader::report_failure(const Error& error) {
  // A failure that repeats at every poll (a session that cannot open) is one state, logged once.
  if (logged_error_ && *logged_error_ == error.what()) return;
  log::error(TARGET, "Assetto Corsa Evo: Failed to process telemetry frame: {}", error.what());
  logged_error_ = error.what();
}

void run_ace_reader(ShutdownToken token, RecorderHandle recorder, frame_pacer::PollClock* clock) {
  log::info(TARGET, "Waiting for Assetto Corsa Evo...");
  std::unique_ptr<frame_pacer::SystemPollClock> system_clock;
  while (!token.is_cancelled()) {
    std::optional<shared_memory::KunosViews> views;
    while (!token.is_cancelled()) {
      auto opened = shared_memory::open_ace_views();
      if (opened) {
        views = std::move(*opened);
        break;
      }
      if (clock != nullptr ? clock->wait(token, 2s) : token.wait_timeout(2s)) break;
    }
    if (!views) return;
    log::info(TARGET, "Assetto Corsa Evo shared memory connected");

    if (clock == nullptr) {
      system_clock = std::make_unique<frame_pacer::SystemPollClock>();
      clock = system_clock.get();
    }
    auto reader = std::make_unique<AceReader>(std::move(*views), recorder, *clock, token);
    while (!token.is_cancelled() && reader->turn()) {
    }
    // Releasing the reader ends a running session, releases the held frames and unmaps the
    // pages.
    reader.reset();
    // The game left: a page shrank, or its name now names another page.
    if (token.is_cancelled()) break;
    log::info(TARGET, "Assetto Corsa Evo shared memory released");
    // Its return is looked for at the pace of the first wait.
    if (clock->wait(token, 2s)) break;
  }
}

void run_ace_collector(ShutdownToken token, RecorderHandle recorder) {
  run_ace_reader(std::move(token), std::move(recorder));
}

}  // namespace korvat::games::ace
