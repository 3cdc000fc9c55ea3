#include "synchronizer/worker.h"

#include <algorithm>
#include <system_error>
#include <variant>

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
}

void UploadWorker::run() {
  set_background_priority();
  while (run_pass()) {
  }
  drain();
  indicators_.uploading->store(false);
  jobs_.close();
}

bool UploadWorker::run_pass() {
  const bool no_wait = indicators_.pending_laps->load() > 0 && !indicators_.backing_off->load() &&
                       unthrottled() && auth_->is_authorized();
  auto received = no_wait ? jobs_.try_recv() : jobs_.recv_timeout(job_recv_timeout_);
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

  std::vector<PendingLap> laps = scan_pending_laps(sessions_dir_, scan_notes_.get());
  indicators_.pending_laps->store(laps.size());
  if (laps.empty()) {
    failed_this_round_.clear();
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
    auto received = jobs_.try_recv();
    if (received.status != RecvStatus::Ok) return;
    if (received.value->has_value()) process_new_lap(std::move(**received.value));
  }
}

void UploadWorker::process_new_lap(LapUploadJob job) {
  fast_game_ = job.info.game == recorder::GameKind::IRacing;
  pace_upload(NEW_LAP_PACE_SECS);

  fill_weather_averages(job.header, job.frames);
  if (auto encoded = recorder::encode_lap_file(job.header, job.frames, lap_file_buffer_);
      !encoded) {
    log::error(WORKER_TARGET, "Failed to encode lap {}: {}", job.lap.number,
               encoded.error().message);
    frame_buffers_->give_back(std::move(job.frames));
    return;
  }
  frame_buffers_->give_back(std::move(job.frames));
  job.frames = FrameBuffer();

  if (indicators_.uploading->load() || indicators_.pending_laps->load() != 0 ||
      indicators_.backing_off->load() || !auth_->is_authorized()) {
    save_lap_for_retry(job);
    return;
  }

  indicators_.uploading->store(true);
  if (auto credentials = auth_->upload_credentials(); !credentials) {
    log::warn(WORKER_TARGET, "Not authorized to upload lap {}. Saving to disk.", job.lap.number);
    save_lap_for_retry(job);
  } else {
    const auto control = upload_control();
    auto body = ThrottledReader::from_bytes(lap_file_buffer_, control.shutdown, control.limits(),
                                            *clock_);
    auto result = korvat_client::upload_lap(*credentials, job.info, job.lap,
                                            std::optional<recorder::LapHeader>(job.header),
                                            std::move(body), lap_file_buffer_.size(), *clock_);
    if (!result) {
      log::error(WORKER_TARGET, "Failed to upload lap {}: {}", job.lap.number,
                 result.error().to_string());
      save_lap_for_retry(job);
    } else {
      if (const auto* accepted = std::get_if<UploadAccepted>(&*result))
        log::info(WORKER_TARGET, "Lap {} uploaded successfully in {:.2f}s", job.lap.number,
                  accepted->elapsed_seconds);
      backoff_.reset();
      indicators_.backing_off->store(false);
    }
  }
  indicators_.uploading->store(false);
}

void UploadWorker::save_lap_for_retry(const LapUploadJob& job) {
  if (auto stored = store_lap(job.session_dir, job.info, job.lap, lap_file_buffer_); !stored)
    log::error(WORKER_TARGET, "Failed to save lap to disk: {}", stored.error().message);
  indicators_.pending_laps->fetch_add(1);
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
  if (auto removed = remove_uploaded_lap(pending.session_dir, pending.lap.number); !removed) {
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
