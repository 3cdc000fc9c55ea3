#pragma once
// The single consumer of the recorder's events: collects each open session's running lap and
// hands every finished lap to the upload worker, which it starts and, at shutdown, stops.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/result.h"
#include "recorder/telemetry_recorder.h"
#include "runtime/clock.h"
#include "runtime/shutdown_token.h"
#include "synchronizer/lap_upload_job.h"

namespace korvat::korvat_client {
class AuthState;
}

namespace korvat::synchronizer {

inline constexpr const char* SYNCHRONIZER_TARGET = "korvat_agent::synchronizer";

struct SessionEntry {
  recorder::SessionInfo info;
  std::filesystem::path session_dir;
  FrameBuffer frames;  // the running lap
  std::shared_ptr<FrameBufferPool> frame_buffers;
};

using SessionMap = std::unordered_map<std::uint32_t, SessionEntry>;

// "Session {} not found".
Error session_not_found_error(std::uint32_t session_id);

// Applies one event to the session map; a frame or lap-complete event for a session that is not
// held is the not-found error (its contents released).
Status handle_telemetry_event(SessionMap& sessions, recorder::TelemetryEvent event,
                              const JobSender& jobs,
                              const std::shared_ptr<FrameBufferPool>& frame_buffers);

struct SynchronizerOptions {
  // For tests: the worker's clock, and a cut on every idle wait of the worker.
  Clock* clock = nullptr;  // the system clock when null
  std::optional<std::chrono::nanoseconds> job_recv_timeout;
  // Called once every lap queued before the shutdown is in the store.
  std::function<void()> on_laps_stored;
};

// Body of thread "synchronizer". Counts the laps stored by earlier runs, starts thread
// "upload_worker", runs until the root token is cancelled or every event sender is gone, handles
// what is still queued, then stops the worker and waits for it.
void run_synchronizer(std::filesystem::path data_dir, ShutdownToken shutdown,
                      std::shared_ptr<korvat_client::AuthState> auth,
                      recorder::EventReceiver events, bool full_speed);
void run_synchronizer(std::filesystem::path data_dir, ShutdownToken shutdown,
                      std::shared_ptr<korvat_client::AuthState> auth,
                      recorder::EventReceiver events, bool full_speed,
                      const SynchronizerOptions& options);

}  // namespace korvat::synchronizer
