/*
 * Waits for a game's shared memory, attaches to it and polls it until the game leaves or the token
 * is cancelled. run_kunos_collector asks the spec's opener for views, builds one KunosCollector
 * per attachment and calls turn() until it returns false. Each turn checks that the views are
 * still published, that the graphics status has not been 0 too long, that a live packet id keeps
 * moving and that the static page belongs to the spec's game; any failed check detaches. A live
 * poll with a new packet id goes to the processor and then to the frame pacer. A poll that is not
 * live still goes to the processor, which decides the session's end, and is followed by a fixed
 * wait.
 */
#include "games/kunos/kunos_collector.h"

#include <algorithm>
#include <memory>

#include "games/shared_memory/kunos_pages.h"
#include "games/shared_memory/page_text.h"
#include "runtime/log.h"

namespace korvat::games::kunos_collector {
namespace {

namespace graphics = shared_memory::kunos_pages::ac_graphics;
using namespace std::chrono_literals;
using shared_memory::read_field;

// PAUSE_WAIT is the wait used while paused or inactive, SLEEP_WAIT while not live, OPEN_WAIT
// between failed opens, and INACTIVE_AFTER is how long a live status may repeat one packet id
// before pause waits replace pacer idling.
constexpr std::string_view TARGET = "korvat_agent::games::kunos_collector";
constexpr std::chrono::milliseconds PAUSE_WAIT{100};
constexpr std::chrono::seconds SLEEP_WAIT{1};
constexpr std::chrono::seconds OPEN_WAIT{2};
constexpr std::chrono::seconds INACTIVE_AFTER{1};

}  // namespace

// The static page always comes from the shared views; physics and graphics switch to the larger
// views only when both exist.
KunosPages KunosAttachment::pages() const {
  return {acc_physics_ ? acc_physics_->bytes() : kunos_.physics.bytes(),
          acc_graphics_ ? acc_graphics_->bytes() : kunos_.graphics.bytes(),
          kunos_.static_page.bytes()};
}

bool KunosAttachment::still_published() const {
  // Without both larger views this is an Assetto Corsa attachment, and the shared views decide
  // alone.
  if (!acc_physics_ || !acc_graphics_) return kunos_.still_published();
  // Competizione's larger views map the same objects as the shorter ones read to tell the games
  // apart: checking them is enough.
  return kunos_.static_page.still_published() && acc_physics_->still_published() &&
         acc_graphics_->still_published();
}

KunosGameSpec assetto_corsa_spec() {
  return {"Assetto Corsa", shared_memory::KunosGame::AssettoCorsa,
          []() -> std::optional<KunosAttachment> {
            // A failed open yields nullopt, and the run loop then waits OPEN_WAIT before trying
            // again.
            auto views = shared_memory::open_ac_views();
            if (!views) return std::nullopt;
            return KunosAttachment(std::move(*views));
          }};
}

KunosGameSpec competizione_spec() {
  return {"Assetto Corsa Competizione", shared_memory::KunosGame::Competizione,
          []() -> std::optional<KunosAttachment> {
            auto views = shared_memory::open_acc_views();
            if (!views) return std::nullopt;
            return KunosAttachment(std::move(*views));
          }};
}

// pages_ is built from attachment_ after it has been moved in, which relies on attachment_ being
// declared before pages_.
KunosCollector::KunosCollector(const KunosGameSpec& spec, KunosAttachment attachment,
                               KunosProcessor& processor, frame_pacer::PollClock& clock,
                               ShutdownToken token)
    : spec_(spec),
      attachment_(std::move(attachment)),
      pages_(attachment_.pages()),
      processor_(processor),
      clock_(clock),
      token_(std::move(token)),
      last_processed_(clock.now()),
      last_packet_change_(last_processed_) {
  log::info(TARGET, "{} shared memory connected, smVersion: {}", spec_.name,
            shared_memory::utf16_field_to_string(
                read_field(pages_.static_page, shared_memory::kunos_pages::ac_static::smVersion)));
}

bool KunosCollector::turn() {
  // A page that shrank or whose name names another page now: the game left.
  if (!attachment_.still_published()) {
    detach();
    return false;
  }
  // off_since_ marks the first poll of an unbroken run of status 0, and any other status clears
  // it. Example: status 0 at 0 s and still 0 at 2 s makes off_too_long true, because OFF_TIMEOUT
  // is 2 s.
  const std::int32_t status = read_field(pages_.graphics, graphics::status);
  const frame_pacer::Instant now = clock_.now();
  if (status != 0) {
    off_since_.reset();
  } else if (!off_since_) {
    off_since_ = now;
  }
  const bool off_too_long = off_since_ && now - *off_since_ >= OFF_TIMEOUT;

  const std::int32_t packet = read_field(pages_.graphics, graphics::packetId);
  // Only a live status that repeats the last packet id counts toward staleness; any other status
  // or a new id restarts the stale timer. off_too_long is therefore checked in both branches.
  if (status == graphics::STATUS_LIVE && packet == last_packet_id_) {
    if (now - last_packet_change_ >= STALE_PACKET_TIMEOUT || off_too_long) {
      detach();
      return false;
    }
  } else {
    last_packet_id_ = packet;
    last_packet_change_ = now;
    if (off_too_long) {
      detach();
      return false;
    }
  }

  // An Assetto Corsa collector lets go when a Competizione-like static page appears, and the
  // Competizione collector lets go when it disappears.
  const bool competizione_like = shared_memory::competizione_like_static(pages_.static_page);
  if (competizione_like != (spec_.game == shared_memory::KunosGame::Competizione)) {
    detach();
    return false;
  }

  if (status == graphics::STATUS_LIVE) {
    // A negative packet id becomes frame id 0.
    const auto frame_id = static_cast<std::uint32_t>(std::max(packet, 0));
    if (frame_id != pacer_.last_frame_id()) {
      last_processed_ = now;
      log_recording_resumed();
      pacer_.on_frame(frame_id, now);
      if (auto processed = processor_.process(pages_); !processed) {
        report_failure(processed.error());
      } else {
        // Success forgets the logged error, so a later failure with the same text is logged again.
        logged_error_.reset();
      }
      pacer_.wait(clock_);
    } else if (now - last_processed_ < INACTIVE_AFTER) {
      pacer_.idle(clock_, now);
    } else {
      if (!paused_) log::info(TARGET, "{}: Inactive, entering pause mode", spec_.name);
      paused_ = true;
      clock_.wait(token_, PAUSE_WAIT);
    }
    return true;
  }

  // Not live: the processor decides whether the session ends; its errors do not matter here.
  (void)processor_.process(pages_);
  if (status == graphics::STATUS_PAUSE) {
    if (!paused_) log::info(TARGET, "{}: Entering pause mode", spec_.name);
    paused_ = true;
    clock_.wait(token_, PAUSE_WAIT);
  } else {
    if (!sleeping_) log::info(TARGET, "{}: Not live, entering sleep mode", spec_.name);
    sleeping_ = true;
    clock_.wait(token_, SLEEP_WAIT);
  }
  return true;
}

void KunosCollector::report_failure(const Error& error) {
  // A failure that repeats at every poll (a session that cannot open) is one state, logged once.
  if (logged_error_ && *logged_error_ == error.what()) return;
  log::error(TARGET, "{}: Failed to process telemetry frame: {}", spec_.name, error.what());
  logged_error_ = error.what();
}

// A message is logged only on the way out of pause or sleep, not on every live frame.
void KunosCollector::log_recording_resumed() {
  if (paused_ || sleeping_) log::info(TARGET, "{}: Entering recording mode", spec_.name);
  paused_ = false;
  sleeping_ = false;
}

// Only the processor's session ends here; the views are released when the collector is destroyed
// at the end of its scope in the run loop.
void KunosCollector::detach() { processor_.detach(); }

void run_kunos_collector(ShutdownToken token, const KunosGameSpec& spec,
                         KunosProcessor& processor, frame_pacer::PollClock* clock) {
  log::info(TARGET, "Waiting for {}...", spec.name);
  // The system clock is owned here only when the caller gave none, and it lives until the run
  // returns.
  std::unique_ptr<frame_pacer::SystemPollClock> system_clock;
  if (clock == nullptr) {
    system_clock = std::make_unique<frame_pacer::SystemPollClock>();
    clock = system_clock.get();
  }
  while (!token.is_cancelled()) {
    std::optional<KunosAttachment> attachment = spec.open();
    if (!attachment) {
      clock->wait(token, OPEN_WAIT);
      continue;
    }
    {
      // The scope destroys the collector, and with it the attachment's views, before the next open
      // attempt.
      KunosCollector collector(spec, std::move(*attachment), processor, *clock, token);
      while (!token.is_cancelled() && collector.turn()) {
      }
      log::info(TARGET, "{} shared memory released", spec.name);
    }
  }
  // A collector returns without a running session.
  processor.detach();
}

}  // namespace korvat::games::kunos_collector

namespace korvat::games {

// The processor owns the recorder handle for the whole run, and the default clock argument selects
// the system clock.
void run_ac_collector(ShutdownToken token, RecorderHandle recorder) {
  kunos_collector::AcRecorder processor(std::move(recorder));
  const kunos_collector::KunosGameSpec spec = kunos_collector::assetto_corsa_spec();
  kunos_collector::run_kunos_collector(std::move(token), spec, processor);
}

void run_acc_collector(ShutdownToken token, RecorderHandle recorder) {
  kunos_collector::AccRecorder processor(std::move(recorder));
  const kunos_collector::KunosGameSpec spec = kunos_collector::competizione_spec();
  kunos_collector::run_kunos_collector(std::move(token), spec, processor);
}

}  // namespace korvat::games
