#include "synchronizer/worker.h"

#include <algorithm>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/utf16.h"
#include "korvat_client/auth.h"
#include "korvat_client/uploader.h"
#include "recorder/telemetry_v2.h"
#include "runtime/log.h"
#include "runtime/thread_util.h"

namespace korvat::synchronizer {

namespace fs = std::filesystem;
using korvat_client::UploadAccepted;
using korvat_client::UploadRejected;

namespace {

double seconds_of(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// A mean of tiny negative values and zeros rounds to -0.0, which the header encoding refuses.
float without_negative_zero(float value) { return value == 0.0f ? 0.0f : value; }

std::string session_key(const PendingLap& lap) { return path_to_utf8(lap.session_dir); }

// A damaged stored lap is never sent and never deleted: it goes where the scans do not look.
void set_aside_damaged(const fs::path& lap_path, const std::string& problem, ScanNotes& notes) {
  if (auto aside = set_aside_damaged_lap(lap_path)) {
    log::error(WORKER_TARGET, "Stored lap file {} is damaged ({}); kept it as {} and will not send it",
               display_path(lap_path), problem, display_path(*aside));
  } else {
    log::error(WORKER_TARGET, "Stored lap file {} is damaged ({}) and cannot be moved aside: {}; it will not be sent",
               display_path(lap_path), problem, aside.error().message);
    notes.hold_damaged(lap_path);
  }
}

}  // namespace

void fill_weather_averages(recorder::LapHeader& header,
                           std::span<const recorder::TelemetryFrame> frames) {
  if (frames.empty()) return;
  double sums[7] = {};
  for (const auto& f : frames) {
    sums[0] += f.ambient_temp;
    sums[1] += f.track_temp;
    sums[2] += f.rain_density;
    sums[3] += f.snow_density;
    sums[4] += f.wind_speed;
    sums[5] += f.wind_dir_x;
    sums[6] += f.wind_dir_y;
  }
  const auto n = static_cast<double>(frames.size());
  auto mean = [n](double sum) { return without_negative_zero(static_cast<float>(sum / n)); };
  header.avg_ambient_temp = mean(sums[0]);
  header.avg_track_temp = mean(sums[1]);
  header.avg_rain_density = mean(sums[2]);
  header.avg_snow_density = mean(sums[3]);
  header.avg_wind_speed = mean(sums[4]);
  header.avg_wind_dir_x = mean(sums[5]);
  header.avg_wind_dir_y = mean(sums[6]);
}

UploadWorker::UploadWorker(fs::path sessions_dir, std::shared_ptr<korvat_client::AuthState> auth,
                           ShutdownToken shutdown, JobReceiver jobs, UploadIndicators indicators,
                           std::shared_ptr<FrameBufferPool> frame_buffers, bool full_speed,
                           Clock& clock)
    : sessions_dir_(std::move(sessions_dir)),
      backoff_(clock),
      auth_(std::move(auth)),
      shutdown_(std::move(shutdown)),
      jobs_(std::move(jobs)),
      indicators_(std::move(indicators)),
      frame_buffers_(std::move(frame_buffers)),
      full_speed_(full_speed),
      clock_(&clock) {
  lap_file_buffer_.reserve(recorder::LAP_FILE_BUFFER_CAPACITY);
  auto [tx, rx] = make_channel<NewLapMessage>();
  stored_tx_ = std::move(tx);
  stored_rx_ = std::move(rx);
  // The waits block on the channels; the shutdown ends them as well.
  wake_on_cancel_ = shutdown_.on_cancel([jobs = jobs_.waker(), stored = stored_rx_.waker()] {
    jobs.wake();
    stored.wake();
  });
}

void UploadWorker::run() {
  set_background_priority();
  auto stage = spawn_thread("lap_store", [this] { run_store_stage(); });
  store_stage_running_ = stage.ok();
  if (!stage.ok()) {
    // The worker then stores each lap itself when it takes it up.
    log::error(WORKER_TARGET, "Failed to start lap store thread: {}", stage.error().message);
  }
  while (run_pass()) {
  }
  if (stage.ok()) stage->join();
  drain();
  indicators_.uploading->store(false);
  jobs_.close();
  signal_stored();
}

void UploadWorker::run_store_stage() {
  const auto store_and_hand_over = [this](LapUploadJob job) {
    if (auto lap = store_new_lap(std::move(job))) (void)stored_tx_.send(std::move(lap));
  };
  for (;;) {
    auto received = jobs_.recv();
    if (received.status == RecvStatus::Timeout) continue;  // woken by the shutdown
    if (received.status == RecvStatus::Disconnected || !received.value->has_value()) break;
    store_and_hand_over(std::move(**received.value));
  }
  // What was queued behind the stop message is stored too.
  for (;;) {
    auto received = jobs_.try_recv();
    if (received.status != RecvStatus::Ok) break;
    if (received.value->has_value()) store_and_hand_over(std::move(**received.value));
  }
  signal_stored();
  (void)stored_tx_.send(NewLapMessage());
}

void UploadWorker::signal_stored() {
  if (stored_signalled_.exchange(true)) return;
  if (on_stored_) on_stored_();
}

std::optional<std::chrono::nanoseconds> UploadWorker::idle_wait() const {
  std::optional<std::chrono::nanoseconds> wait;
  if (shutdown_.is_cancelled()) {
    // Only the stop message is awaited now.
  } else if (!scan_wanted_) {
    // Nothing stored: only a new lap gives work.
  } else if (!auth_->is_authorized()) {
    wait = SIGNED_OUT_RECHECK;
  } else if (auto retry = backoff_.next_retry(); retry && clock_->now_steady() < *retry) {
    wait = *retry - clock_->now_steady();
  } else if (indicators_.pending_laps->load() > 0 && !indicators_.backing_off->load() &&
             unthrottled()) {
    wait = std::chrono::nanoseconds(0);
  } else {
    wait = JOB_RECV_TIMEOUT;
  }
  if (wait && *wait < std::chrono::nanoseconds(0)) wait = std::chrono::nanoseconds(0);
  return wait;
}

bool UploadWorker::run_pass() {
  auto wait = idle_wait();
  if (job_recv_timeout_ && (!wait || *wait > *job_recv_timeout_)) wait = job_recv_timeout_;
  const auto receive = [&](auto& channel) {
    if (!wait) return channel.recv();
    if (*wait == std::chrono::nanoseconds(0)) return channel.try_recv();
    return channel.recv_timeout(*wait);
  };
  if (store_stage_running_) {
    auto received = receive(stored_rx_);
    switch (received.status) {
      case RecvStatus::Ok:
        if (!received.value->has_value()) return false;  // the stop message
        take_queued();
        send_new_lap(std::move(**received.value));
        return true;
      case RecvStatus::Disconnected:
        return false;
      case RecvStatus::Timeout:
        idle_step();
        return true;
    }
    return true;
  }
  auto received = receive(jobs_);
  switch (received.status) {
    case RecvStatus::Ok:
      if (!received.value->has_value()) return false;  // the stop message
      process_new_lap(std::move(**received.value));
      return true;
    case RecvStatus::Disconnected:
      return false;
    case RecvStatus::Timeout:
      idle_step();
      return true;
  }
  return true;
}

void UploadWorker::idle_step() {
  // At shutdown no stored lap is taken up; the loop still waits for the stop message, so a job
  // the synchronizer hands over during its drain is not lost.
  if (shutdown_.is_cancelled()) return;
  if (auto retry = backoff_.next_retry(); retry && clock_->now_steady() < *retry) return;
  if (!auth_->is_authorized()) return;

  std::vector<PendingLap> laps;
  {
    auto lock = lock_unpoisoned(store_mutex_);
    // New laps already stored wait for their own turn, as if still queued.
    if (queued_new_laps_ > 0) return;
    laps = scan_pending_laps(sessions_dir_, scan_notes_.get());
  }
  indicators_.pending_laps->store(laps.size());
  if (laps.empty()) {
    failed_this_round_.clear();
    scan_wanted_ = false;
    return;
  }
  // A session whose lap failed waits until every other session has had its turn, so one lap
  // the service keeps refusing cannot hold back the rest; its own later laps wait with it, so
  // a session's laps still arrive in order.
  auto next = std::find_if(laps.begin(), laps.end(), [&](const PendingLap& p) {
    return !failed_this_round_.contains(session_key(p));
  });
  if (next == laps.end()) {
    failed_this_round_.clear();
    next = laps.begin();
  }
  upload_saved_lap(std::move(*next));
}

void UploadWorker::drain() {
  for (;;) {
    if (store_stage_running_) {
      auto received = stored_rx_.try_recv();
      if (received.status != RecvStatus::Ok) return;
      if (!received.value->has_value()) continue;
      take_queued();
      send_new_lap(std::move(**received.value));
    } else {
      auto received = jobs_.try_recv();
      if (received.status != RecvStatus::Ok) return;
      if (received.value->has_value()) process_new_lap(std::move(**received.value));
    }
  }
}

void UploadWorker::process_new_lap(LapUploadJob job) {
  auto lap = store_new_lap(std::move(job));
  if (!lap) return;
  take_queued();
  send_new_lap(std::move(*lap));
}

void UploadWorker::take_queued() {
  auto lock = lock_unpoisoned(store_mutex_);
  --queued_new_laps_;
}

std::optional<NewLap> UploadWorker::store_new_lap(LapUploadJob job) {
  fill_weather_averages(job.header, job.frames);
  if (auto encoded = recorder::encode_lap_file(job.header, job.frames, lap_file_buffer_);
      !encoded) {
    log::error(WORKER_TARGET, "Failed to encode lap {}: {}", job.lap.number,
               encoded.error().message);
    frame_buffers_->give_back(std::move(job.frames));
    return std::nullopt;
  }
  frame_buffers_->give_back(std::move(job.frames));

  NewLap lap;
  lap.session_dir = std::move(job.session_dir);
  lap.info = std::move(job.info);
  lap.lap = std::move(job.lap);
  lap.header = std::move(job.header);
  lap.size = lap_file_buffer_.size();
  std::error_code ec;
  for (fs::path dir = lap.session_dir.parent_path();
       !dir.empty() && dir != dir.parent_path() && !fs::exists(dir, ec); dir = dir.parent_path())
    lap.made_dirs.push_back(dir);

  auto lock = lock_unpoisoned(store_mutex_);
  if (auto stored = store_locked(lap, lap_file_buffer_); !stored) {
    lap.store_error = stored.error().message;
    log::error(WORKER_TARGET, "Failed to save lap to disk: {}", lap.store_error);
    lap.bytes = lap_file_buffer_;
  }
  // Counted under the lock that the scans take, so no scan runs before the worker has it.
  ++queued_new_laps_;
  return lap;
}

Status UploadWorker::store_locked(NewLap& lap, std::span<const std::uint8_t> file) {
  auto stored = store_lap(lap.session_dir, lap.info, lap.lap, file);
  lap.stored = stored.ok();
  return stored;
}

void UploadWorker::send_new_lap(NewLap lap) {
  fast_game_ = lap.info.game == recorder::GameKind::IRacing;
  pace_upload(NEW_LAP_PACE_SECS);

  if (indicators_.uploading->load() || indicators_.pending_laps->load() != 0 ||
      indicators_.backing_off->load() || !auth_->is_authorized()) {
    save_lap_for_retry(lap);
    return;
  }

  indicators_.uploading->store(true);
  if (auto credentials = auth_->upload_credentials(); !credentials) {
    log::warn(WORKER_TARGET, "Not authorized to upload lap {}. Saving to disk.", lap.lap.number);
    save_lap_for_retry(lap);
  } else {
    const auto control = upload_control();
    // Sent from the store when it is there: the bytes on the wire are the stored file's.
    auto body = lap.stored
                    ? ThrottledReader::open_file(lap.path(), control.shutdown, control.limits(), *clock_)
                    : Result<ThrottledReader>(ThrottledReader::from_bytes(
                          lap.bytes, control.shutdown, control.limits(), *clock_));
    if (!body) {
      log::error(WORKER_TARGET, "Failed to upload lap {}: {}", lap.lap.number,
                 fmt::format("Cannot open parquet file {}: {}", display_path(lap.path()),
                             body.error().message));
      save_lap_for_retry(lap);
    } else {
      auto result = korvat_client::upload_lap(*credentials, lap.info, lap.lap,
                                              std::optional<recorder::LapHeader>(lap.header),
                                              std::move(*body), lap.size, *clock_);
      if (!result) {
        log::error(WORKER_TARGET, "Failed to upload lap {}: {}", lap.lap.number,
                   result.error().to_string());
        save_lap_for_retry(lap);
      } else {
        if (const auto* accepted = std::get_if<UploadAccepted>(&*result))
          log::info(WORKER_TARGET, "Lap {} uploaded successfully in {:.2f}s", lap.lap.number,
                    accepted->elapsed_seconds);
        remove_sent_lap(lap);
        backoff_.reset();
        indicators_.backing_off->store(false);
      }
    }
  }
  indicators_.uploading->store(false);
}

void UploadWorker::remove_sent_lap(const NewLap& lap) {
  if (!lap.stored) return;
  auto lock = lock_unpoisoned(store_mutex_);
  if (auto removed = remove_uploaded_lap(lap.session_dir, lap.lap.number); !removed) {
    log::error(WORKER_TARGET, "Failed to delete uploaded lap from disk: {}",
               removed.error().message);
    // Never sent again; a later scan deletes what is left once it can, without a word.
    scan_notes_->hold_uploaded(lap.session_dir, lap.lap.number);
    scan_wanted_ = true;
    return;
  }
  std::error_code ec;
  for (const fs::path& dir : lap.made_dirs) fs::remove(dir, ec);  // only while empty
}

void UploadWorker::save_lap_for_retry(NewLap& lap) {
  if (!lap.stored) {
    auto lock = lock_unpoisoned(store_mutex_);
    if (auto stored = store_locked(lap, lap.bytes); !stored) {
      if (stored.error().message != lap.store_error)
        log::error(WORKER_TARGET, "Failed to save lap to disk: {}", stored.error().message);
    } else {
      lap.bytes = {};
    }
  }
  indicators_.pending_laps->fetch_add(1);
  scan_wanted_ = true;
  record_failure_warning();
}

void UploadWorker::record_failure_warning() {
  const auto delay = backoff_.fail();
  indicators_.backing_off->store(true);
  log::warn(WORKER_TARGET, "Will retry upload after {:.1f}s cooldown", seconds_of(delay));
}

void UploadWorker::upload_saved_lap(PendingLap pending) {
  fast_game_ = false;
  indicators_.uploading->store(true);

  auto credentials = auth_->upload_credentials();
  if (!credentials) {
    const auto delay = backoff_.fail();
    indicators_.backing_off->store(true);
    log::warn(WORKER_TARGET, "Not authorized. Pausing upload for {:.1f}s", seconds_of(delay));
    indicators_.uploading->store(false);
    return;
  }

  const auto control = upload_control();
  auto body = ThrottledReader::open_file(pending.path, control.shutdown, control.limits(), *clock_);
  if (!body) {
    const std::string text = body.error().message;
    log::error(WORKER_TARGET, "Cannot open parquet file {}: {}", display_path(pending.path), text);
    failed_this_round_.insert(session_key(pending));
    report_saved_lap_failure(pending.lap.number, text);
    indicators_.uploading->store(false);
    return;
  }
  auto whole = recorder::check_lap_file(pending.path);
  if (!whole) {
    { ThrottledReader closed = std::move(*body); }  // an open file cannot be moved on Windows
    set_aside_damaged(pending.path, whole.error().message, *scan_notes_);
    const std::size_t before = indicators_.pending_laps->load();
    indicators_.pending_laps->store(before > 0 ? before - 1 : 0);
    indicators_.uploading->store(false);
    return;
  }
  std::error_code ec;
  const auto size = fs::file_size(pending.path, ec);
  const std::uint64_t content_length = ec ? 0 : size;
  const std::optional<recorder::LapHeader> header = std::move(*whole);

  auto result = korvat_client::upload_lap(*credentials, pending.info, pending.lap, header,
                                          std::move(*body), content_length, *clock_);
  if (!result) {
    failed_this_round_.insert(session_key(pending));
    report_saved_lap_failure(pending.lap.number, result.error().to_string());
    indicators_.uploading->store(false);
    return;
  }
  if (const auto* accepted = std::get_if<UploadAccepted>(&*result))
    log::info(WORKER_TARGET, "Saved lap {} uploaded successfully in {:.2f}s", pending.lap.number,
              accepted->elapsed_seconds);

  failed_this_round_.erase(session_key(pending));
  if (auto removed = [&] {
        auto lock = lock_unpoisoned(store_mutex_);
        return remove_uploaded_lap(pending.session_dir, pending.lap.number);
      }();
      !removed) {
    log::error(WORKER_TARGET, "Failed to delete uploaded lap from disk: {}",
               removed.error().message);
    // Never sent again; the scans delete what is left once they can, without a word.
    scan_notes_->hold_uploaded(pending.session_dir, pending.lap.number);
  }
  backoff_.reset();
  indicators_.backing_off->store(false);
  const std::size_t before = indicators_.pending_laps->load();
  indicators_.pending_laps->store(before > 0 ? before - 1 : 0);
  if (before > 1) pace_upload(SAVED_LAP_PACE_SECS);
  indicators_.uploading->store(false);
}

void UploadWorker::report_saved_lap_failure(std::uint32_t lap_number, std::string_view error) {
  log::error(WORKER_TARGET, "Failed to upload saved lap {}: {}", lap_number, error);
  record_failure_warning();
}

void UploadWorker::pace_upload(double seconds) {
  if (unthrottled()) return;
  const auto deadline = clock_->now_steady() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  for (;;) {
    if (clock_->now_steady() >= deadline) return;
    if (shutdown_.is_cancelled()) return;
    clock_->wait(shutdown_, PACE_SLEEP);
  }
}

UploadControl UploadWorker::upload_control() const { return UploadControl{shutdown_, unthrottled()}; }

}  // namespace korvat::synchronizer
