#pragma once
// The upload worker: turns every finished lap into a lap file and gets it to the service, at
// once when it can, else through the session store with a growing retry delay. Stored laps go
// out oldest first, one per idle step.
//
// A new lap is encoded and stored the moment it arrives, by the worker's store stage (thread
// "lap_store"), so that from then on it waits on disk, not in memory: through the pacing wait,
// behind the upload in progress, and while it is sent. It is sent from the store and deleted
// after the service's answer. The stage and the worker take the store's lock for each change,
// so a scan never sees a new lap before the worker has decided what to do with it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "runtime/clock.h"
#include "runtime/shutdown_token.h"
#include "synchronizer/backoff.h"
#include "synchronizer/disk_storage.h"
#include "synchronizer/lap_upload_job.h"
#include "synchronizer/throttled_reader.h"

namespace korvat::korvat_client {
class AuthState;
struct UploadCredentials;
}

namespace korvat::synchronizer {

inline constexpr const char* WORKER_TARGET = "korvat_agent::synchronizer::worker";

// The idle wait before the next scan while the store may hold laps to send (throttled).
inline constexpr std::chrono::milliseconds JOB_RECV_TIMEOUT{100};
// While signed out with laps in the store: how often the worker looks whether a sign-in lets
// them go (it does not follow the auth-change channel).
inline constexpr std::chrono::seconds SIGNED_OUT_RECHECK{1};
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

// The most bytes of lap files the worker holds in memory for laps it could not store (a full
// disk): some 40 laps of 100 s (about 850 KB each), an hour of driving. Beyond it the oldest is
// given up, with an Error.
inline constexpr std::size_t HELD_LAPS_MAX_BYTES = 32 * 1024 * 1024;

// A stored lap that cannot be read (another program holding it, a read error) is passed over
// for the laps after it and tried again on a delay of its own, from 5 s doubling up to an hour;
// one that has failed for a day is set aside ("lap_N.parquet.unreadable"), kept, never sent.
inline constexpr std::chrono::seconds UNREADABLE_RETRY_INITIAL{5};
inline constexpr std::chrono::hours UNREADABLE_RETRY_MAX{1};
inline constexpr std::chrono::hours UNREADABLE_LAP_LIMIT{24};

// A new lap once its lap file is made: on disk in the store, or, when storing failed, in memory.
struct NewLap {
  std::filesystem::path session_dir;
  recorder::SessionInfo info;
  recorder::Lap lap;
  recorder::LapHeader header;  // with its averages
  std::uint64_t size = 0;      // of the lap file
  bool stored = false;
  std::string file_name;            // its file in the session folder, once stored
  std::vector<std::uint8_t> bytes;  // the lap file, only when it is not stored
  std::string store_error;          // why not (logged already)
  // Its place among the laps in the order they finished: a lap of the same number that
  // finished later replaces it, stored or held.
  std::uint64_t finished = 0;
  // Folders above the session folder that storing it made; they go again when it leaves the
  // store at once, so a lap sent at once leaves the disk as it was.
  std::vector<std::filesystem::path> made_dirs;
  std::filesystem::path path() const { return session_dir / file_name; }
};
// A new lap, or the stop message.
using NewLapMessage = std::optional<NewLap>;

class UploadWorker {
 public:
  UploadWorker(std::filesystem::path sessions_dir, std::shared_ptr<korvat_client::AuthState> auth,
               ShutdownToken shutdown, JobReceiver jobs, UploadIndicators indicators,
               std::shared_ptr<FrameBufferPool> frame_buffers, bool full_speed,
               Clock& clock = system_clock());

  // The body of thread "upload_worker": starts the store stage, runs until the stop message or
  // until every sender is gone, then handles what is still queued.
  void run();

  // One pass of the loop (a new lap, or an idle step); false when the loop ends. Without the
  // store stage (tests, or a stage that could not start) the pass takes the job itself.
  bool run_pass();
  // Handles every lap still queued, without waiting.
  void drain();

  // Stores the job's lap, then sends it (or leaves it stored), all on the calling thread.
  void process_new_lap(LapUploadJob job);
  // Fills the averages, encodes the lap file, gives the frames back and stores the lap; nothing
  // when the lap cannot be encoded (logged). Takes the store's lock.
  std::optional<NewLap> store_new_lap(LapUploadJob job);
  // Paces a new lap, then sends it at once when nothing is waiting before it, else leaves it
  // for the idle scans.
  void send_new_lap(NewLap lap);
  void upload_saved_lap(PendingLap lap);
  // The lap waits in the store for a later try (stored now when storing it failed before);
  // records a failure.
  void save_lap_for_retry(NewLap& lap);
  void report_saved_lap_failure(std::uint32_t lap_number, std::string_view error);
  void pace_upload(double seconds);
  UploadControl upload_control() const;
  bool unthrottled() const { return full_speed_ || fast_game_; }

  // The scan's memory of logged problems, shared with the start-up scan.
  void set_scan_notes(std::shared_ptr<ScanNotes> notes) { scan_notes_ = std::move(notes); }
  // Tests cut every idle wait short; the rules do not change. Without it the worker blocks
  // until a lap, the shutdown, or the next moment its rules have something to do.
  void set_job_recv_timeout(std::chrono::nanoseconds timeout) { job_recv_timeout_ = timeout; }
  // The idle wait the rules ask for now (before the tests' cut); nothing: until a lap or the
  // stop message arrives.
  std::optional<std::chrono::nanoseconds> idle_wait() const;
  // Set once the store stage has stored every lap queued before the stop message (or could
  // not start); a logoff waits for it before it lets the session end.
  void set_stored_signal(std::function<void()> on_stored) { on_stored_ = std::move(on_stored); }
  // Tests set a smaller bound for the laps held in memory.
  void set_held_laps_limit(std::size_t bytes) { held_limit_ = bytes; }
  // Laps that could not be stored, held in memory until they are stored or sent.
  std::size_t held_laps() const { return held_.size(); }

  const Backoff& backoff() const { return backoff_; }
  const UploadIndicators& indicators() const { return indicators_; }
  bool fast_game() const { return fast_game_; }
  const std::vector<std::uint8_t>& lap_file_buffer() const { return lap_file_buffer_; }

 private:
  void idle_step();
  // There may be new laps in the store to send.
  void want_scan();
  // A stored lap could not be read: tried again on its own delay, set aside once it has failed
  // for UNREADABLE_LAP_LIMIT.
  void unreadable_failure(const PendingLap& lap, const std::string& problem);
  void record_failure_warning();
  void run_store_stage();
  Status store_locked(NewLap& lap, std::span<const std::uint8_t> file);
  void remove_sent_lap(const NewLap& lap);
  // The lap in `lap_path` is no longer on its way; its file goes when a later lap of the same
  // number replaced it meanwhile.
  void done_with(const std::filesystem::path& lap_path, std::uint32_t lap_number);
  // Sends a new lap now; false when it failed (it is then left for a retry).
  bool upload_new_lap(NewLap& lap, const korvat_client::UploadCredentials& credentials);
  void hold_in_memory(NewLap lap);
  // Drops the held laps that a later lap of the same number has replaced. Under the store's lock.
  void drop_replaced_held_laps_locked();
  // A held lap leaves memory (stored, dropped or lost). Under the store's lock.
  void forget_held_locked(const NewLap& lap);
  // Stores what it can of the laps held in memory.
  void store_held_laps();
  void send_held_lap();
  void give_up_held_laps();
  void signal_stored();
  void take_queued();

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
  std::optional<std::chrono::nanoseconds> job_recv_timeout_;
  // The store stage hands stored laps to the worker through this channel.
  Sender<NewLapMessage> stored_tx_;
  Receiver<NewLapMessage> stored_rx_;
  bool store_stage_running_ = false;
  // Guards the store between the stage and the worker, and the count below.
  std::mutex store_mutex_;
  // Laps the stage stored that the worker has not taken yet; no scan runs while there are any.
  std::size_t queued_new_laps_ = 0;
  // The store may hold laps to send: at start, and after anything was stored or failed; a scan
  // that finds nothing clears it, and the worker then waits for a new lap alone.
  bool scan_wanted_ = true;
  std::function<void()> on_stored_;
  std::atomic<bool> stored_signalled_{false};
  ShutdownToken::Subscription wake_on_cancel_;
  // Stored laps that could not be read, each with its own delay, and, when every lap the last
  // scan found waits on its delay, the first moment one of them may be tried again.
  struct UnreadableLap {
    std::chrono::steady_clock::time_point first_failed;
    Backoff retry;
  };
  std::map<std::filesystem::path, UnreadableLap> unreadable_;
  std::optional<std::chrono::steady_clock::time_point> unreadable_hold_;
  // Session folders whose stored lap failed in this round; each waits until the others had
  // their turn.
  std::set<std::string> failed_this_round_;
  // Lap files whose lap is on its way (stored, not yet sent or left for a retry): a later lap
  // of the same number never takes their place. Guarded by the store's lock.
  std::set<std::filesystem::path> on_its_way_;
  // How many laps have finished; for each number (by session folder) of a lap held in memory,
  // how many such laps there are and the last lap of that number to finish, so that a held lap
  // never takes the place of one that finished after it. Guarded by the store's lock.
  using NumberKey = std::pair<std::string, std::uint32_t>;
  struct HeldNumber {
    std::size_t held = 0;
    std::uint64_t last_finished = 0;
  };
  std::uint64_t laps_finished_ = 0;
  std::map<NumberKey, HeldNumber> held_numbers_;
  // Laps that could not be stored, oldest first, and the bytes of their lap files.
  std::deque<NewLap> held_;
  std::size_t held_bytes_ = 0;
  std::size_t held_limit_ = HELD_LAPS_MAX_BYTES;
};

}  // namespace korvat::synchronizer
