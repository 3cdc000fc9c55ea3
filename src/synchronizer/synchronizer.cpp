/*
 * Turns the recorder's event stream into lap upload jobs and runs the upload worker beside it.
 * handle_telemetry_event keeps one SessionEntry per session id and adds each frame to that
 * session's running lap. When a lap completes, it swaps a fresh pooled buffer into the session,
 * and the finished frames travel in a LapUploadJob over the job channel. run_synchronizer first
 * tidies and counts the stored laps, then starts the worker thread and loops on events until
 * cancellation or disconnection. It then handles what is still queued, closes the event channel
 * and sends the empty stop message before joining the worker.
 */
#include "synchronizer/synchronizer.h"

#include <type_traits>

#include <fmt/format.h>

#include "runtime/log.h"
#include "runtime/thread_util.h"
#include "synchronizer/disk_storage.h"
#include "synchronizer/worker.h"

namespace korvat::synchronizer {

Error session_not_found_error(std::uint32_t session_id) {
  return make_error(fmt::format("Session {} not found", session_id));
}

Status handle_telemetry_event(SessionMap& sessions, recorder::TelemetryEvent event,
                              const JobSender& jobs,
                              const std::shared_ptr<FrameBufferPool>& frame_buffers) {
  // Each event alternative gets its own branch, chosen at compile time; the last branch takes
  // every kind not named above.
  return std::visit(
      [&](auto& e) -> Status {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, recorder::SessionStartEvent>) {
          // A session start replaces any entry already held under the same id, dropping that
          // entry's unfinished frames with it.
          SessionEntry entry{std::move(*e.info), std::move(e.session_dir), frame_buffers->take(),
                             frame_buffers};
          sessions.insert_or_assign(e.session_id, std::move(entry));
          return {};
        } else if constexpr (std::is_same_v<E, recorder::FrameEvent>) {
          auto it = sessions.find(e.session_id);
          if (it == sessions.end()) {
            e.frame.release();
            return session_not_found_error(e.session_id);
          }
          // The frame is copied into the running lap; both this path and the not-found path end
          // with the frame released.
          it->second.frames.push_back(*e.frame);
          e.frame.release();
          return {};
        } else if constexpr (std::is_same_v<E, recorder::LapCompleteEvent>) {
          auto it = sessions.find(e.session_id);
          if (it == sessions.end()) return session_not_found_error(e.session_id);
          SessionEntry& entry = it->second;
          // The swap leaves the session a fresh pooled buffer for its next lap while the job takes
          // the finished frames; the worker later gives those back to the same pool.
          FrameBuffer frames = entry.frame_buffers->take();
          std::swap(frames, entry.frames);
          // Directory and info are copied rather than moved, since the session stays open for more
          // laps.
          LapUploadJob job{entry.session_dir, entry.info, std::move(*e.lap), std::move(*e.header),
                           std::move(frames)};
          (void)jobs.send(JobMessage(std::move(job)));
          return {};
        } else if constexpr (std::is_same_v<E, recorder::DropLapEvent>) {
          // Dropping a lap empties the running lap but keeps the session; an unknown id is no
          // error here, unlike frames and lap completion.
          if (auto it = sessions.find(e.session_id); it != sessions.end()) it->second.frames.clear();
          return {};
        } else {
          // Any other event kind ends the session; erasing an id that is not held does nothing.
          sessions.erase(e.session_id);
          return {};
        }
      },
      event);
}

void run_synchronizer(std::filesystem::path data_dir, ShutdownToken shutdown,
                      std::shared_ptr<korvat_client::AuthState> auth,
                      recorder::EventReceiver events, bool full_speed) {
  run_synchronizer(std::move(data_dir), std::move(shutdown), std::move(auth), std::move(events),
                   full_speed, SynchronizerOptions{});
}

void run_synchronizer(std::filesystem::path data_dir, ShutdownToken shutdown,
                      std::shared_ptr<korvat_client::AuthState> auth,
                      recorder::EventReceiver events, bool full_speed,
                      const SynchronizerOptions& options) {
  Clock& clock = options.clock ? *options.clock : system_clock();
  UploadIndicators indicators;
  // The synchronizer keeps the sender and the worker gets the receiver; the same channel later
  // carries the empty stop message.
  auto [jobs, job_receiver] = make_channel<JobMessage>();
  auto frame_buffers = std::make_shared<FrameBufferPool>();
  const std::filesystem::path sessions_dir = data_dir / "sessions";

  // Nothing writes to the store yet, so every temporary file in it was left by a crash: a lap
  // whose entry was written gets its file's name, the rest go.
  finish_interrupted_stores(sessions_dir);
  remove_stale_temp_files(sessions_dir);
  // Shared with the worker's idle scans, so a problem found here is not logged again there.
  auto scan_notes = std::make_shared<ScanNotes>();
  // The count seeds the pending-lap indicator before the worker exists, so its first idle
  // decisions see the stored laps.
  const std::size_t stored = scan_pending_laps(sessions_dir, scan_notes.get()).size();
  indicators.pending_laps->store(stored);
  if (stored > 0)
    log::info(WORKER_TARGET, "Startup: found {} unsynchronized laps on disk", stored);

  auto worker = std::make_shared<UploadWorker>(sessions_dir, std::move(auth), shutdown,
                                               std::move(job_receiver), indicators, frame_buffers,
                                               full_speed, clock);
  worker->set_scan_notes(scan_notes);
  if (options.job_recv_timeout) worker->set_job_recv_timeout(*options.job_recv_timeout);
  // Without the worker nothing is stored; the drain has nothing to wait for then.
  std::function<void()> on_stored = options.on_laps_stored;
  worker->set_stored_signal(on_stored);
  // The worker moves into the thread and is reset there, so this reference is dropped on that
  // thread once run returns.
  auto thread = spawn_thread("upload_worker", [worker = std::move(worker)]() mutable {
    worker->run();
    worker.reset();
  });
  // Without the worker every job fails to send and is lost; say so once.
  if (!thread) {
    log::error(WORKER_TARGET, "Failed to start upload worker thread: {}", thread.error().message);
    // Releases whoever waits on the stored signal, as no worker will call it.
    if (on_stored) on_stored();
  }

  {
    SessionMap sessions;
    // Copies used only inside this block, so they are dropped when it ends.
    JobSender handler_jobs = jobs;
    std::shared_ptr<FrameBufferPool> handler_pool = frame_buffers;
    // Blocks on the events; the shutdown wakes the wait.
    const auto wake = shutdown.on_cancel([waker = events.waker()] { waker.wake(); });
    while (!shutdown.is_cancelled()) {
      auto received = events.recv();
      if (received.status == RecvStatus::Disconnected) break;
      // Any other status, such as a wake-up by the shutdown, goes back to the cancellation check.
      if (received.status != RecvStatus::Ok) continue;
      if (auto handled = handle_telemetry_event(sessions, std::move(*received.value), handler_jobs,
                                                handler_pool);
          !handled)
        log::error(SYNCHRONIZER_TARGET, "Error processing telemetry event: {}",
                   handled.error().message);
    }
    // Events already queued when the loop ended are still handled, so a lap completed just before
    // the stop still becomes a job.
    for (;;) {
      auto received = events.try_recv();
      if (received.status != RecvStatus::Ok) break;
      if (auto handled = handle_telemetry_event(sessions, std::move(*received.value), handler_jobs,
                                                handler_pool);
          !handled)
        log::error(SYNCHRONIZER_TARGET, "Error processing telemetry event on shutdown: {}",
                   handled.error().message);
    }
  }
  // From here on the recorder's sends fail.
  events.close();
  // Drops this thread's reference to the pool; the worker holds its own.
  frame_buffers.reset();

  (void)jobs.send(JobMessage());
  // The empty JobMessage just sent is the stop message the worker's loops end on; joining waits
  // while it stores and sends what it can.
  if (thread) thread->join();
}

}  // namespace korvat::synchronizer
