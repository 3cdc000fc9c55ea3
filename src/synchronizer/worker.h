#pragma once
// The upload worker: turns every finished lap into a lap file and gets it to the service, at
// once when it can, else through the session store with a growing retry delay. Stored laps go
// out oldest first, one per idle step.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/shutdown_token.h"
#include "synchronizer/backoff.h"
#include "synchronizer/disk_storage.h"
#include "synchronizer/lap_upload_job.h"
#include "synchronizer/throttled_reader.h"

namespace korvat::korvat_client {
class AuthState;
}

namespace korvat::synchronizer {

inline constexpr const char* WORKER_TARGET = "korvat_agent::synchronizer::worker";

inline constexpr std::chrono::milliseconds JOB_RECV_TIMEOUT{100};
inline constexpr double NEW_LAP_PACE_SECS = 5.0;
inline constexpr double SAVED_LAP_PACE_SECS = 2.0;
inline constexpr std::chrono::milliseconds PACE_SLEEP{50};

// The worker's three indicators, shared cells written with atomic operations.
struct UploadIndicators {
  std::shared_ptr<std::atomic<bool>> uploading = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::size_t>> pending_laps =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<bool>> backing_off = std::make_shared<std::atomic<bool>>(false);
};

// What a body reader is built from: the shutdown token and whether the rate limit is off.
struct UploadControl {
  ShutdownToken shutdown;
  bool unthrottled = false;
  ThrottleLimits limits() const { return unthrottled ? UNTHROTTLED : THROTTLED; }
};

// Each of the seven weather averages becomes the mean of its frame column (summed in f64);
// with no frames the header keeps its values.
void fill_weather_averages(recorder::LapHeader& header, std::span<const recorder::TelemetryFrame> frames);

class UploadWorker {
 public:
  UploadWorker(std::filesystem::path sessions_dir, std::shared_ptr<korvat_client::AuthState> auth,
               ShutdownToken shutdown, JobReceiver jobs, UploadIndicators indicators,
               std::shared_ptr<FrameBufferPool> frame_buffers, bool full_speed,
               Clock& clock = system_clock());

  // The body of thread "upload_worker": runs until the stop message or until every sender is
  // gone, then handles what is still queued.
  void run();

  // One pass of the loop (a job, or an idle step); false when the loop ends.
  bool run_pass();
  // Handles every job still queued, without waiting.
  void drain();

  void process_new_lap(LapUploadJob job);
  void upload_saved_lap(PendingLap lap);
  // Stores the lap file in the buffer for the job's lap and records a failure.
  void save_lap_for_retry(const LapUploadJob& job);
  void report_saved_lap_failure(std::uint32_t lap_number, std::string_view error);
  void pace_upload(double seconds);
  UploadControl upload_control() const;
  bool unthrottled() const { return full_speed_ || fast_game_; }

  // The scan's memory of logged problems, shared with the start-up scan.
  void set_scan_notes(std::shared_ptr<ScanNotes> notes) { scan_notes_ = std::move(notes); }
  // Tests shorten the idle wait; the rules do not change.
  void set_job_recv_timeout(std::chrono::nanoseconds timeout) { job_recv_timeout_ = timeout; }

  const Backoff& backoff() const { return backoff_; }
  const UploadIndicators& indicators() const { return indicators_; }
  bool fast_game() const { return fast_game_; }
  const std::vector<std::uint8_t>& lap_file_buffer() const { return lap_file_buffer_; }

 private:
  void idle_step();
  void record_failure_warning();

  std::filesystem::path sessions_dir_;
  std::vector<std::uint8_t> lap_file_buffer_;
  Backoff backoff_;
  std::shared_ptr<korvat_client::AuthState> auth_;
  ShutdownToken shutdown_;
  JobReceiver jobs_;
  UploadIndicators indicators_;
  std::shared_ptr<FrameBufferPool> frame_buffers_;
  bool full_speed_;
  bool fast_game_ = false;
  Clock* clock_;
  std::shared_ptr<ScanNotes> scan_notes_ = std::make_shared<ScanNotes>();
  std::chrono::nanoseconds job_recv_timeout_ = JOB_RECV_TIMEOUT;
  // Session folders whose stored lap failed in this round; each waits until the others had
  // their turn.
  std::set<std::string> failed_this_round_;
};

}  // namespace korvat::synchronizer
