#include "synchronizer/worker.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "base/utf16.h"
#include "korvat_client/auth.h"
#include "korvat_client/uploader.h"
#include "platform/file_system.h"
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

std::pair<std::string, std::uint32_t> number_key(const NewLap& lap) {
  return {path_to_utf8(lap.session_dir), lap.lap.number};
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
  // The store stage starts before the worker lowers its own priority: a new thread takes its
  // creator's on Linux, and storing a finished lap must not wait behind the games' work.
  auto stage = spawn_thread("lap_store", [this] { run_store_stage(); });
  set_background_priority();
  store_stage_running_ = stage.ok();
  if (!stage.ok()) {
    // The worker then stores each lap itself when it takes it up.
    log::error(WORKER_TARGET, "Failed to start lap store thread: {}", stage.error().message);
  }
  while (run_pass()) {
  }
  if (stage.ok()) stage->join();
  drain();
  store_held_laps();
  give_up_held_laps();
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
  } else if (unreadable_hold_ && clock_->now_steady() < *unreadable_hold_) {
    wait = *unreadable_hold_ - clock_->now_steady();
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
  // Laps that could not be stored are tried again whatever the service and the sign-in say.
  store_held_laps();
  if (auto retry = backoff_.next_retry(); retry && clock_->now_steady() < *retry) return;
  if (!auth_->is_authorized()) return;

  std::vector<PendingLap> laps;
  {
    auto lock = lock_unpoisoned(store_mutex_);
    // New laps already stored wait for their own turn, as if still queued.
    if (queued_new_laps_ > 0) return;
    laps = scan_pending_laps(sessions_dir_, scan_notes_.get());
  }
  indicators_.pending_laps->store(laps.size() + held_.size());
  unreadable_hold_.reset();
  std::erase_if(unreadable_, [&](const auto& entry) {
    return std::none_of(laps.begin(), laps.end(), [&](const PendingLap& p) { return p.path == entry.first; });
  });
  if (laps.empty()) {
    failed_this_round_.clear();
    // Laps that still cannot be stored go out from memory once the store has nothing older.
    if (!held_.empty()) {
      send_held_lap();
      return;
    }
    scan_wanted_ = false;
    return;
  }
  const auto now = clock_->now_steady();
  const auto retry_of = [&](const PendingLap& p) -> std::optional<std::chrono::steady_clock::time_point> {
    auto it = unreadable_.find(p.path);
    if (it == unreadable_.end()) return std::nullopt;
    return it->second.retry.next_retry();
  };
  // A session whose lap failed waits until every other session has had its turn, so one lap
  // the service keeps refusing cannot hold back the rest; its own later laps wait with it, so
  // a session's laps still arrive in order. A lap that could not be read is passed over for
  // every other, of its session too, and tried again, on its own delay, once none is left.
  const auto readable = [&](const PendingLap& p) { return !unreadable_.contains(p.path); };
  auto next = std::find_if(laps.begin(), laps.end(), [&](const PendingLap& p) {
    return readable(p) && !failed_this_round_.contains(session_key(p));
  });
  if (next == laps.end()) {
    failed_this_round_.clear();
    next = std::find_if(laps.begin(), laps.end(), readable);
  }
  if (next == laps.end())
    next = std::find_if(laps.begin(), laps.end(), [&](const PendingLap& p) {
      auto retry = retry_of(p);
      return !retry || now >= *retry;
    });
  if (next == laps.end()) {
    if (!held_.empty()) {
      send_held_lap();
      return;
    }
    for (const PendingLap& p : laps)
      if (auto retry = retry_of(p); !unreadable_hold_ || *retry < *unreadable_hold_) unreadable_hold_ = *retry;
    return;
  }
  upload_saved_lap(std::move(*next));
}

void UploadWorker::want_scan() {
  scan_wanted_ = true;
  unreadable_hold_.reset();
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
  for (fs::path dir = lap.session_dir.parent_path(); !dir.empty() && dir != dir.parent_path();
       dir = dir.parent_path()) {
    auto info = platform::file_info(dir);
    if (!info || info->kind != platform::FileKind::Missing) break;
    lap.made_dirs.push_back(dir);
  }

  auto lock = lock_unpoisoned(store_mutex_);
  lap.finished = ++laps_finished_;
  if (auto held = held_numbers_.find(number_key(lap)); held != held_numbers_.end())
    held->second.last_finished = lap.finished;
  if (auto stored = store_locked(lap, lap_file_buffer_); !stored) {
    // Counted from here, while it is on its way to the worker's memory.
    HeldNumber& held = held_numbers_[number_key(lap)];
    ++held.held;
    held.last_finished = lap.finished;
    lap.store_error = stored.error().message;
    log::error(WORKER_TARGET, "Failed to save lap to disk: {}", lap.store_error);
    lap.bytes = lap_file_buffer_;
  } else {
    on_its_way_.insert(lap.path());
  }
  // Counted under the lock that the scans take, so no scan runs before the worker has it.
  ++queued_new_laps_;
  return lap;
}

Status UploadWorker::store_locked(NewLap& lap, std::span<const std::uint8_t> file) {
  auto stored = store_lap(lap.session_dir, lap.info, lap.lap, file,
                          [this](const fs::path& p) { return on_its_way_.contains(p); });
  lap.stored = stored.ok();
  if (!stored) return stored.take_error();
  lap.file_name = std::move(*stored);
  return {};
}

void UploadWorker::send_new_lap(NewLap lap) {
  fast_game_ = lap.info.game == recorder::GameKind::IRacing;
  pace_upload(NEW_LAP_PACE_SECS);

  // A stored lap that cannot be read waits on its own delay and holds back no other.
  if (indicators_.uploading->load() || indicators_.pending_laps->load() > unreadable_.size() ||
      indicators_.backing_off->load() || !auth_->is_authorized()) {
    save_lap_for_retry(lap);
    return;
  }

  indicators_.uploading->store(true);
  if (auto credentials = auth_->upload_credentials(); !credentials) {
    log::warn(WORKER_TARGET, "Not authorized to upload lap {}. Saving to disk.", lap.lap.number);
    save_lap_for_retry(lap);
  } else if (!upload_new_lap(lap, *credentials)) {
    save_lap_for_retry(lap);
  }
  indicators_.uploading->store(false);
}

bool UploadWorker::upload_new_lap(NewLap& lap, const korvat_client::UploadCredentials& credentials) {
  const auto control = upload_control();
  // Sent from the store when it is there: the bytes on the wire are the stored file's, which
  // no later lap replaces while this one is on its way.
  auto body = lap.stored
                  ? ThrottledReader::open_file(lap.path(), control.shutdown, control.limits(), *clock_)
                  : Result<ThrottledReader>(ThrottledReader::from_bytes(
                        lap.bytes, control.shutdown, control.limits(), *clock_));
  if (!body) {
    log::error(WORKER_TARGET, "Failed to upload lap {}: {}", lap.lap.number,
               fmt::format("Cannot open parquet file {}: {}", display_path(lap.path()),
                           body.error().message));
    return false;
  }
  auto result = korvat_client::upload_lap(credentials, lap.info, lap.lap,
                                          std::optional<recorder::LapHeader>(lap.header),
                                          std::move(*body), lap.size, *clock_);
  if (!result) {
    log::error(WORKER_TARGET, "Failed to upload lap {}: {}", lap.lap.number,
               result.error().to_string());
    return false;
  }
  if (const auto* accepted = std::get_if<UploadAccepted>(&*result))
    log::info(WORKER_TARGET, "Lap {} uploaded successfully in {:.2f}s", lap.lap.number,
              accepted->elapsed_seconds);
  if (!lap.stored) {
    auto lock = lock_unpoisoned(store_mutex_);
    forget_held_locked(lap);
  }
  remove_sent_lap(lap);
  backoff_.reset();
  indicators_.backing_off->store(false);
  return true;
}

void UploadWorker::remove_sent_lap(const NewLap& lap) {
  if (!lap.stored) return;
  auto lock = lock_unpoisoned(store_mutex_);
  on_its_way_.erase(lap.path());
  if (auto removed = remove_uploaded_lap(lap.session_dir, lap.lap.number, lap.file_name); !removed) {
    log::error(WORKER_TARGET, "Failed to delete uploaded lap from disk: {}",
               removed.error().message);
    // Never sent again; a later scan deletes what is left once it can, without a word.
    scan_notes_->hold_uploaded(lap.session_dir, lap.lap.number, lap.file_name);
    want_scan();
    return;
  }
  for (const fs::path& dir : lap.made_dirs) (void)platform::remove_directory(dir);  // only while empty
}

void UploadWorker::done_with(const fs::path& lap_path, std::uint32_t lap_number) {
  auto lock = lock_unpoisoned(store_mutex_);
  if (on_its_way_.erase(lap_path) == 0) return;
  if (!is_replaced(lap_path.parent_path(), lap_number, path_to_utf8(lap_path.filename()))) return;
  // A later lap of the same number took its place while it was on its way, as storing a lap
  // again replaces the earlier one.
  if (auto removed = platform::remove_file(lap_path); removed && *removed)
    log::info(WORKER_TARGET, "Lap {} in {} was replaced by a later lap {}; dropped its earlier file",
              lap_number, display_path(lap_path.parent_path()), lap_number);
}

void UploadWorker::save_lap_for_retry(NewLap& lap) {
  indicators_.pending_laps->fetch_add(1);
  want_scan();
  // From here on it waits like any stored lap; one that could not be stored waits in memory.
  if (lap.stored)
    done_with(lap.path(), lap.lap.number);
  else
    hold_in_memory(std::move(lap));
  record_failure_warning();
}

void UploadWorker::hold_in_memory(NewLap lap) {
  held_bytes_ += lap.bytes.size();
  held_.push_back(std::move(lap));
  // Stored at once when the disk lets it, unless a later lap of its number replaced it.
  store_held_laps();
  while (held_bytes_ > held_limit_ && !held_.empty()) {
    const NewLap& oldest = held_.front();
    log::error(WORKER_TARGET,
               "Lap {} of session {} could not be stored and no longer fits in memory: it is lost",
               oldest.lap.number, display_path(oldest.session_dir.filename()));
    {
      auto lock = lock_unpoisoned(store_mutex_);
      forget_held_locked(oldest);
    }
    held_bytes_ -= oldest.bytes.size();
    held_.pop_front();
    const std::size_t before = indicators_.pending_laps->load();
    indicators_.pending_laps->store(before > 0 ? before - 1 : 0);
  }
}

void UploadWorker::drop_replaced_held_laps_locked() {
  for (auto it = held_.begin(); it != held_.end();) {
    const auto number = held_numbers_.find(number_key(*it));
    if (number == held_numbers_.end() || number->second.last_finished == it->finished) {
      ++it;
      continue;
    }
    // As a stored lap is replaced by a later one of its number, whether that one is stored or
    // held too.
    log::info(WORKER_TARGET,
              "Lap {} in {} was replaced by a later lap {}; dropped the earlier one, which was held "
              "in memory as it could not be stored",
              it->lap.number, display_path(it->session_dir), it->lap.number);
    forget_held_locked(*it);
    held_bytes_ -= it->bytes.size();
    it = held_.erase(it);
    const std::size_t before = indicators_.pending_laps->load();
    indicators_.pending_laps->store(before > 0 ? before - 1 : 0);
  }
}

void UploadWorker::forget_held_locked(const NewLap& lap) {
  auto number = held_numbers_.find(number_key(lap));
  if (number != held_numbers_.end() && --number->second.held == 0) held_numbers_.erase(number);
}

void UploadWorker::store_held_laps() {
  if (held_.empty()) return;
  // One lock for both, so the store stage cannot store a later lap of a held one's number
  // between the check and the store.
  auto lock = lock_unpoisoned(store_mutex_);
  drop_replaced_held_laps_locked();
  for (auto it = held_.begin(); it != held_.end();) {
    if (auto stored = store_locked(*it, it->bytes); !stored) {
      if (stored.error().message != it->store_error) {
        it->store_error = stored.error().message;
        log::error(WORKER_TARGET, "Failed to save lap to disk: {}", it->store_error);
      }
      ++it;
      continue;
    }
    forget_held_locked(*it);
    held_bytes_ -= it->bytes.size();
    it = held_.erase(it);
    want_scan();
  }
}

void UploadWorker::send_held_lap() {
  NewLap lap = std::move(held_.front());
  held_.pop_front();
  held_bytes_ -= lap.bytes.size();
  const auto hold_back = [&] {
    held_bytes_ += lap.bytes.size();
    held_.push_front(std::move(lap));
  };
  // Throttled as a stored lap is.
  fast_game_ = false;
  indicators_.uploading->store(true);
  if (auto credentials = auth_->upload_credentials(); !credentials) {
    const auto delay = backoff_.fail();
    indicators_.backing_off->store(true);
    log::warn(WORKER_TARGET, "Not authorized. Pausing upload for {:.1f}s", seconds_of(delay));
    hold_back();
  } else if (!upload_new_lap(lap, *credentials)) {
    hold_back();
    record_failure_warning();
  } else {
    const std::size_t before = indicators_.pending_laps->load();
    indicators_.pending_laps->store(before > 0 ? before - 1 : 0);
  }
  indicators_.uploading->store(false);
}

void UploadWorker::give_up_held_laps() {
  for (const NewLap& lap : held_)
    log::error(WORKER_TARGET, "Lap {} of session {} could not be stored before the agent stopped: it is lost",
               lap.lap.number, display_path(lap.session_dir.filename()));
  held_.clear();
  held_bytes_ = 0;
  auto lock = lock_unpoisoned(store_mutex_);
  held_numbers_.clear();
}

void UploadWorker::record_failure_warning() {
  const auto delay = backoff_.fail();
  indicators_.backing_off->store(true);
  log::warn(WORKER_TARGET, "Will retry upload after {:.1f}s cooldown", seconds_of(delay));
}

void UploadWorker::upload_saved_lap(PendingLap pending) {
  fast_game_ = false;
  indicators_.uploading->store(true);
  {
    auto lock = lock_unpoisoned(store_mutex_);
    on_its_way_.insert(pending.path);
  }
  const auto finish = [&] {
    done_with(pending.path, pending.lap.number);
    indicators_.uploading->store(false);
  };

  auto credentials = auth_->upload_credentials();
  if (!credentials) {
    const auto delay = backoff_.fail();
    indicators_.backing_off->store(true);
    log::warn(WORKER_TARGET, "Not authorized. Pausing upload for {:.1f}s", seconds_of(delay));
    finish();
    return;
  }

  const auto control = upload_control();
  auto body = ThrottledReader::open_file(pending.path, control.shutdown, control.limits(), *clock_);
  if (!body) {
    const std::string text = body.error().message;
    log::error(WORKER_TARGET, "Cannot open parquet file {}: {}", display_path(pending.path), text);
    unreadable_failure(pending, text);
    finish();
    return;
  }
  auto check = recorder::check_lap_file(pending.path);
  std::optional<recorder::LapHeader> header;
  switch (check.kind) {
    case recorder::LapFileCheck::Kind::Whole:
      header = std::move(check.header);
      break;
    case recorder::LapFileCheck::Kind::OtherFormat:
      break;  // sent whole, with the headers its session and lap give
    case recorder::LapFileCheck::Kind::Unreadable: {
      // Another program may hold it for a while: tried again later, as a failed upload is.
      { ThrottledReader closed = std::move(*body); }
      log::error(WORKER_TARGET, "Cannot read parquet file {}: {}", display_path(pending.path),
                 check.problem);
      unreadable_failure(pending, check.problem);
      finish();
      return;
    }
    case recorder::LapFileCheck::Kind::Damaged: {
      { ThrottledReader closed = std::move(*body); }  // an open file cannot be moved on Windows
      keep_damaged_lap_aside(pending.path, check.problem, scan_notes_.get());
      const std::size_t before = indicators_.pending_laps->load();
      indicators_.pending_laps->store(before > 0 ? before - 1 : 0);
      finish();
      return;
    }
  }
  auto info = platform::file_info(pending.path);
  const std::uint64_t content_length = info ? info->size : 0;

  auto result = korvat_client::upload_lap(*credentials, pending.info, pending.lap, header,
                                          std::move(*body), content_length, *clock_);
  if (!result) {
    failed_this_round_.insert(session_key(pending));
    report_saved_lap_failure(pending.lap.number, result.error().to_string());
    finish();
    return;
  }
  if (const auto* accepted = std::get_if<UploadAccepted>(&*result))
    log::info(WORKER_TARGET, "Saved lap {} uploaded successfully in {:.2f}s", pending.lap.number,
              accepted->elapsed_seconds);

  failed_this_round_.erase(session_key(pending));
  unreadable_.erase(pending.path);
  const std::string file_name = path_to_utf8(pending.path.filename());
  if (auto removed = [&] {
        auto lock = lock_unpoisoned(store_mutex_);
        on_its_way_.erase(pending.path);
        return remove_uploaded_lap(pending.session_dir, pending.lap.number, file_name);
      }();
      !removed) {
    log::error(WORKER_TARGET, "Failed to delete uploaded lap from disk: {}",
               removed.error().message);
    // Never sent again; the scans delete what is left once they can, without a word.
    scan_notes_->hold_uploaded(pending.session_dir, pending.lap.number, file_name);
  }
  backoff_.reset();
  indicators_.backing_off->store(false);
  const std::size_t before = indicators_.pending_laps->load();
  indicators_.pending_laps->store(before > 0 ? before - 1 : 0);
  if (before > 1) pace_upload(SAVED_LAP_PACE_SECS);
  indicators_.uploading->store(false);
}

void UploadWorker::unreadable_failure(const PendingLap& pending, const std::string& problem) {
  const auto now = clock_->now_steady();
  auto [it, fresh] = unreadable_.try_emplace(
      pending.path, UnreadableLap{now, Backoff(*clock_, UNREADABLE_RETRY_INITIAL, UNREADABLE_RETRY_MAX)});
  if (now - it->second.first_failed < UNREADABLE_LAP_LIMIT) {
    // Its own delay only: the laps after it, new ones too, go out meanwhile as if it were not
    // there.
    const auto delay = it->second.retry.fail();
    log::error(WORKER_TARGET, "Failed to upload saved lap {}: {}; trying it again in {:.1f}s", pending.lap.number,
               problem, seconds_of(delay));
    // When nothing else waits, the worker sleeps until one of them is due.
    if (indicators_.pending_laps->load() <= unreadable_.size()) {
      for (const auto& [path, lap] : unreadable_)
        if (auto retry = lap.retry.next_retry(); retry && (!unreadable_hold_ || *retry < *unreadable_hold_))
          unreadable_hold_ = *retry;
    }
    return;
  }
  unreadable_.erase(it);
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(UNREADABLE_LAP_LIMIT).count();
  {
    auto lock = lock_unpoisoned(store_mutex_);
    if (auto aside = set_aside_lap(pending.path, UNREADABLE_SUFFIX)) {
      log::error(WORKER_TARGET,
                 "Stored lap file {} could not be read for {} hours ({}); kept it as {} and will not send it",
                 display_path(pending.path), hours, problem, display_path(*aside));
    } else {
      log::error(WORKER_TARGET,
                 "Stored lap file {} could not be read for {} hours ({}) and cannot be moved aside: {}; it "
                 "will not be sent",
                 display_path(pending.path), hours, problem, aside.error().message);
      scan_notes_->hold_damaged(pending.path);
    }
  }
  const std::size_t before = indicators_.pending_laps->load();
  indicators_.pending_laps->store(before > 0 ? before - 1 : 0);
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
