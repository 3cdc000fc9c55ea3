#pragma once
// The only interface of game capture: collectors open sessions and report laps, sector times
// and frames; every report that matters downstream becomes a TelemetryEvent on one channel.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "recorder/frame_pool.h"
#include "recorder/session_types.h"

namespace korvat::recorder {

struct SessionStartEvent {
  std::filesystem::path session_dir;
  std::unique_ptr<SessionInfo> info;
  std::uint32_t session_id;
};
struct FrameEvent {
  PooledFrame frame;
  std::uint32_t session_id;
};
struct LapCompleteEvent {
  std::unique_ptr<Lap> lap;
  std::unique_ptr<LapHeader> header;
  std::uint32_t session_id;
};
struct DropLapEvent {
  std::uint32_t session_id;
};
struct SessionEndEvent {
  std::uint32_t session_id;
};

using TelemetryEvent =
    std::variant<SessionStartEvent, FrameEvent, LapCompleteEvent, DropLapEvent, SessionEndEvent>;
using EventSender = Sender<TelemetryEvent>;
using EventReceiver = Receiver<TelemetryEvent>;

// Directory name of a session: local start time "YYYYMMDD-HHMMSS.ffff" (truncated), "-", game text.
std::string session_directory_name(UtcTime start_utc, int utc_offset_seconds, GameKind game);

// The local UTC offset in force at `at`, in whole seconds; nothing when it cannot be determined.
std::optional<int> system_local_offset(UtcTime at);

inline constexpr std::uint32_t FRAMES_PER_WAKE = 8;

class RecordingSession {
 public:
  RecordingSession(std::shared_ptr<FramePool> pool, EventSender events, std::uint32_t id);
  ~RecordingSession();  // the release of the last handle: "Session finish" and SessionEnd
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;

  // Collectors lock this around each call (lock_unpoisoned).
  std::mutex& mutex() { return mutex_; }

  void start_lap(std::uint32_t lap_number);
  void set_sector_time(std::uint32_t sector_index, float seconds);
  Status complete_lap(std::uint32_t lap_number, float lap_time, bool valid, LapHeader header);
  Status drop_lap();
  // The synchronizer only files frames away until the lap ends, and waking it for each one cost
  // a collector as much as the rest of its turn: every FRAMES_PER_WAKE-th frame wakes it, the
  // ones between wait in its queue, and every other event wakes it at once.
  Status send_frame(PooledFrame frame);

  PooledFrame pull_frame() { return frame_pool_->pull(); }
  const std::vector<float>& sector_times() const { return sector_times_; }
  std::uint32_t session_id() const { return session_id_; }

 private:
  std::mutex mutex_;
  std::vector<float> sector_times_;
  std::shared_ptr<FramePool> frame_pool_;
  EventSender events_;
  std::uint32_t session_id_;
  std::uint32_t quiet_frames_ = 0;
};

using SessionHandle = std::shared_ptr<RecordingSession>;

// Locks the session, drops its lap and returns the result; nothing to do without a session.
Status drop_lap_if_session(const SessionHandle& session);

class TelemetryRecorder {
 public:
  using OffsetSource = std::function<std::optional<int>(UtcTime)>;
  using UtcSource = std::function<UtcTime()>;

  TelemetryRecorder(std::filesystem::path sessions_dir, std::shared_ptr<FramePool> frame_pool,
                    EventSender events, UtcSource now = {}, OffsetSource offset = {});

  // Callers hold this for start_session, open_session and the queue-length read.
  std::mutex& mutex() { return mutex_; }

  Result<SessionHandle> start_session(GameKind game, std::string car, std::string car_class,
                                      std::string track, std::string track_variation,
                                      SessionType session_type);
  Result<SessionHandle> open_session(SessionInfo info);

  std::size_t queued_events() const { return events_.len(); }
  // Wakes the synchronizer for frames that wait in its queue.
  void wake_consumer() const { events_.wake_receiver(); }
  const std::filesystem::path& sessions_dir() const { return sessions_dir_; }
  const std::shared_ptr<FramePool>& frame_pool() const { return frame_pool_; }
  std::uint32_t session_counter() const { return session_counter_; }

 private:
  std::mutex mutex_;
  std::filesystem::path sessions_dir_;
  std::shared_ptr<FramePool> frame_pool_;
  EventSender events_;
  std::uint32_t session_counter_ = 0;
  UtcSource now_;
  OffsetSource offset_;
};

}  // namespace korvat::recorder
