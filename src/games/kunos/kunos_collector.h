#pragma once
// The collector of Assetto Corsa and of Assetto Corsa Competizione: both games publish the same
// three mappings, so each collector attaches only to pages of its own game, records them on the
// 60 Hz grid and lets go of them when the game leaves.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "frame_pacer/frame_pacer.h"
#include "frame_pacer/poll_clock.h"
#include "games/collectors.h"
#include "games/kunos/kunos_recorders.h"
#include "games/shared_memory/game_views.h"

namespace korvat::games::kunos_collector {

// The views of one attachment: Assetto Corsa's three, or Competizione's five.
class KunosAttachment {
 public:
  explicit KunosAttachment(shared_memory::KunosViews views) : kunos_(std::move(views)) {}
  explicit KunosAttachment(shared_memory::AccViews views)
      : kunos_(std::move(views.kunos)),
        acc_physics_(std::move(views.acc_physics)),
        acc_graphics_(std::move(views.acc_graphics)) {}

  // Competizione's physics and graphics are read through its larger views.
  KunosPages pages() const;
  // All of its views (SharedMemoryView::still_published).
  bool still_published() const;

 private:
  shared_memory::KunosViews kunos_;
  std::optional<shared_memory::SharedMemoryView> acc_physics_;
  std::optional<shared_memory::SharedMemoryView> acc_graphics_;
};

using KunosOpener = std::function<std::optional<KunosAttachment>()>;

// Which collector runs: its name in messages, which pages it keeps, how it opens them.
struct KunosGameSpec {
  std::string_view name;
  shared_memory::KunosGame game;
  KunosOpener open;
};
KunosGameSpec assetto_corsa_spec();
KunosGameSpec competizione_spec();

// Detaches after the graphics status has been 0 this long.
inline constexpr std::chrono::seconds OFF_TIMEOUT{2};
// Detaches after a live status without a new packet this long.
inline constexpr std::chrono::seconds STALE_PACKET_TIMEOUT{30};

// One attachment to the pages: the poll loop's turns until the collector detaches.
class KunosCollector {
 public:
  KunosCollector(const KunosGameSpec& spec, KunosAttachment attachment, KunosProcessor& processor,
                 frame_pacer::PollClock& clock, ShutdownToken token);

  // One turn of the loop; false once the collector has detached (the processor's session is
  // then ended).
  bool turn();

  bool paused() const { return paused_; }
  bool sleeping() const { return sleeping_; }
  const frame_pacer::FramePacer& pacer() const { return pacer_; }
  const KunosPages& pages() const { return pages_; }

 private:
  void detach();
  void log_recording_resumed();
  void report_failure(const Error& error);

  const KunosGameSpec& spec_;
  KunosAttachment attachment_;
  KunosPages pages_;
  KunosProcessor& processor_;
  frame_pacer::PollClock& clock_;
  ShutdownToken token_;
  frame_pacer::FramePacer pacer_;
  frame_pacer::Instant last_processed_;
  std::optional<frame_pacer::Instant> off_since_;
  std::int32_t last_packet_id_ = 0;
  frame_pacer::Instant last_packet_change_;
  bool paused_ = false;
  bool sleeping_ = false;
  // The last processing error logged; the same error again is not logged again.
  std::optional<std::string> logged_error_;
};

// The whole run: waits for the pages, attaches, records, detaches and waits again until the
// token is cancelled. `clock` is the system clock with a high-resolution timer when null.
void run_kunos_collector(ShutdownToken token, const KunosGameSpec& spec,
                         KunosProcessor& processor, frame_pacer::PollClock* clock = nullptr);

}  // namespace korvat::games::kunos_collector
