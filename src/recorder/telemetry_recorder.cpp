/*
 * Turns collector calls into TelemetryEvents on one channel. TelemetryRecorder checks the local
 * UTC offset, repairs session texts, names the session directory from the local start time and the
 * game, sends SessionStartEvent, and returns a shared RecordingSession with a new id. That session
 * keeps the sector times of the current lap and sends lap, drop and frame events tagged with its
 * id. It sends SessionEndEvent when its last handle is released.
 */
#include "recorder/telemetry_recorder.h"

#include <ctime>

#include "platform/local_time.h"
#include "runtime/log.h"
#include "runtime/thread_util.h"

namespace korvat::recorder {
namespace {
constexpr std::string_view TARGET = "korvat_agent::recorder::telemetry_recorder";
// 25:59:59 expressed in seconds. open_session rejects any offset outside plus or minus this value.
constexpr int MAX_OFFSET_SECONDS = 25 * 3600 + 59 * 60 + 59;
}  // namespace

std::string session_directory_name(UtcTime start_utc, int utc_offset_seconds, GameKind game) {
  using namespace std::chrono;
  // The offset is applied before taking the calendar day. For example, 23:30:00.12345 UTC with
  // +3600 becomes 00:30:00 of the next local day and gives the fraction 1234.
  auto local = start_utc + seconds(utc_offset_seconds);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto in_day = local - day;
  auto h = duration_cast<hours>(in_day);
  auto m = duration_cast<minutes>(in_day - h);
  auto s = duration_cast<seconds>(in_day - h - m);
  // Whole nanoseconds divided by 100000 keep four digits of the second, truncated rather than
  // rounded.
  auto frac = duration_cast<nanoseconds>(in_day - h - m - s).count() / 100000;  // four digits
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:04}-{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     h.count(), m.count(), s.count(), frac, game_kind_text(game));
}

std::optional<int> system_local_offset(UtcTime at) {
  // Sub-second precision is dropped before the lookup, because the platform call takes whole
  // seconds.
  std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count());
  const auto local = platform::local_time(secs);
  if (!local) return std::nullopt;
  return static_cast<int>(local->utc_offset_seconds);
}

RecordingSession::RecordingSession(std::shared_ptr<FramePool> pool, EventSender events,
                                   std::uint32_t id)
    : frame_pool_(std::move(pool)), events_(std::move(events)), session_id_(id) {}

RecordingSession::~RecordingSession() {
  // The result of the send is ignored, because a destructor cannot report it.
  log::info(TARGET, "Session finish");
  (void)events_.send(SessionEndEvent{session_id_});
}

void RecordingSession::start_lap(std::uint32_t lap_number) {
  log::info(TARGET, " Start Lap {}", lap_number);
  // The lap number is only logged, and clearing the sector times starts the new lap with none
  // reported.
  sector_times_.clear();
}

void RecordingSession::set_sector_time(std::uint32_t sector_index, float seconds) {
  log::info(TARGET, "  Sector {} time: {}", sector_index, format_f32(seconds));
  // Gaps are padded with -1.0, the mark for a sector that was not reported. Setting index 2 on an
  // empty list gives {-1, -1, t}.
  if (sector_index >= sector_times_.size()) sector_times_.resize(std::size_t{sector_index} + 1, -1.0f);
  sector_times_[sector_index] = seconds;
}

Status RecordingSession::complete_lap(std::uint32_t lap_number, float lap_time, bool valid,
                                      LapHeader header) {
  log::info(TARGET, " Lap {} time: {}, valid: {}", lap_number, format_f32(lap_time), valid);
  sanitize_lap_header(header);
  // The sector times are copied, not cleared. They stay until the next start_lap or drop_lap.
  auto lap = std::make_unique<Lap>(Lap{lap_number, valid, sector_times_, lap_time});
  return events_.send(LapCompleteEvent{std::move(lap),
                                       std::make_unique<LapHeader>(std::move(header)),
                                       session_id_});
}

Status RecordingSession::drop_lap() {
  log::info(TARGET, " Drop current lap");
  sector_times_.clear();
  return events_.send(DropLapEvent{session_id_});
}

Status RecordingSession::send_frame(PooledFrame frame) {
  // With FRAMES_PER_WAKE = 8, frames 1 to 7 are queued quietly, frame 8 wakes the receiver and
  // resets the count, and the cycle repeats.
  if (++quiet_frames_ < FRAMES_PER_WAKE) return events_.send_quietly(FrameEvent{std::move(frame), session_id_});
  quiet_frames_ = 0;
  return events_.send(FrameEvent{std::move(frame), session_id_});
}

Status drop_lap_if_session(const SessionHandle& session) {
  // A session that is not there counts as success.
  if (!session) return {};
  auto lock = lock_unpoisoned(session->mutex());
  return session->drop_lap();
}

TelemetryRecorder::TelemetryRecorder(std::filesystem::path sessions_dir,
                                     std::shared_ptr<FramePool> frame_pool, EventSender events,
                                     UtcSource now, OffsetSource offset)
    : sessions_dir_(std::move(sessions_dir)),
      frame_pool_(std::move(frame_pool)),
      events_(std::move(events)),
      now_(now ? std::move(now)
               : UtcSource([] {
                   // By default the system clock is used, cast to nanoseconds, and the offset
                   // comes from system_local_offset.
                   return std::chrono::time_point_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now());
                 })),
      offset_(offset ? std::move(offset) : OffsetSource(system_local_offset)) {}

Result<SessionHandle> TelemetryRecorder::start_session(GameKind game, std::string car,
                                                       std::string car_class, std::string track,
                                                       std::string track_variation,
                                                       SessionType session_type) {
  SessionInfo info;
  info.game = game;
  info.start_time_utc = now_();
  info.car = std::move(car);
  info.car_class = std::move(car_class);
  info.session_type = session_type;
  info.track = std::move(track);
  info.track_variation = std::move(track_variation);
  return open_session(std::move(info));
}

Result<SessionHandle> TelemetryRecorder::open_session(SessionInfo info) {
  // The offset is read at a fresh now_() reading, but the directory name below is built from
  // info.start_time_utc.
  auto offset = offset_(now_());
  if (!offset || *offset < -MAX_OFFSET_SECONDS || *offset > MAX_OFFSET_SECONDS)
    return make_error("The system's UTC offset could not be determined");
  // Texts from games may carry any bytes; the session file and upload headers need UTF-8.
  for (std::string* s : {&info.car, &info.car_class, &info.track, &info.track_variation})
    *s = to_valid_utf8(*s);
  for (auto& t : info.tyre_compounds) t = to_valid_utf8(t);
  // These lines turn -0.0 into +0.0, in the same way as sanitize_lap_header.
  if (info.track_length == 0.0f) info.track_length = 0.0f;
  if (info.fuel_capacity == 0.0f) info.fuel_capacity = 0.0f;

  auto dir = sessions_dir_ / session_directory_name(info.start_time_utc, *offset, info.game);
  log::info(TARGET, "Session start at {} - {}, car: {} class: {}", info.track,
            info.track_variation, info.car, info.car_class);
  // Ids start at 1. The counter is raised before the send, so a failed send still uses up its id.
  const std::uint32_t id = ++session_counter_;
  auto sent = events_.send(
      SessionStartEvent{dir, std::make_unique<SessionInfo>(std::move(info)), id});
  // If the start event cannot be sent, no RecordingSession is created, so no SessionEndEvent
  // follows for this id.
  if (!sent) return sent.take_error();
  return std::make_shared<RecordingSession>(frame_pool_, events_, id);
}

}  // namespace korvat::recorder
