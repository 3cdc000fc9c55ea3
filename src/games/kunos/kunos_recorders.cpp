/*
 * Runs per-poll lap bookkeeping for Assetto Corsa and Competizione on the shared KunosLapState;
 * Competizione adds AccLapState. Each process function first ends the session on a status that is
 * not live, counts live polls and opens a session after LIVE_POLLS_TO_START. It then feeds
 * position drops to test_line_crossing and the current time to the LapResetDetector. The
 * detector's decision either holds the frame and returns early, drops the running lap, or lets the
 * poll continue into validity flags, sector times, lap completion, flushing of held frames and
 * writing the sample. Every call into a recorder or session is made while holding that object's
 * mutex.
 */
#include "games/kunos/kunos_recorders.h"

#include <algorithm>
#include <limits>

#include "games/shared_memory/kunos_pages.h"
#include "runtime/thread_util.h"

namespace korvat::games::kunos_collector {
namespace {

namespace kp = shared_memory::kunos_pages;
namespace physics = kp::ac_physics;
namespace graphics = kp::ac_graphics;
namespace statics = kp::ac_static;
using ac::ResetDecision;
using shared_memory::read_field;

// HALF_LAP is the position drop between polls that counts as crossing the line. Past LINE_ZONE an
// untriggered crossing window closes. A crossing gets a window only after
// FRAMES_BEFORE_CROSSING_HOLD frames since the last lap change. Competizione ignores the
// invalid-lap flag for the first VALIDITY_GRACE_MS of a lap, and LAP_TIME_TOLERANCE_MS is how far
// the game's last time may differ from the observed time and still be used.
constexpr double HALF_LAP = 0.5;
constexpr double LINE_ZONE = 0.02;
constexpr std::uint32_t FRAMES_BEFORE_CROSSING_HOLD = 30;
constexpr std::int32_t VALIDITY_GRACE_MS = 500;
constexpr std::int64_t LAP_TIME_TOLERANCE_MS = 1000;

// completedLaps + 1, the number of the lap being driven (wraps like the game's counter would).
std::uint32_t next_lap_number(std::int32_t completed_laps) {
  // The sum is taken in 64 bits so that INT32_MAX + 1 cannot overflow; the cast then wraps.
  // Example: 2 completed laps give lap 3.
  return static_cast<std::uint32_t>(std::int64_t{completed_laps} + 1);
}

float ms_to_seconds_or_zero(std::int32_t ms) {
  // Zero and negative times both give 0 seconds.
  return ms > 0 ? static_cast<float>(ms) / 1000.0f : 0.0f;
}

void count_live_poll(KunosLapState& s) {
  // Saturates at the uint32 maximum instead of wrapping to 0.
  if (s.live_frames < std::numeric_limits<std::uint32_t>::max()) ++s.live_frames;
}

// The lap count went back while a lap runs: a restart of the session in the game.
bool lap_count_went_back(const KunosLapState& s, std::int32_t completed_laps) {
  // Example: with lap 5 running, a count of 3 completed gives 4 < 5 and counts as going back,
  // while 4 completed gives 5 and does not.
  return s.current_lap && std::int64_t{completed_laps} + 1 < std::int64_t{*s.current_lap};
}

void report_sector(const KunosLapState& s, const ac::SectorReport& report) {
  if (!s.session) return;
  auto lock = lock_unpoisoned(s.session->mutex());
  s.session->set_sector_time(report.index, static_cast<float>(report.seconds));
}

// Opens the session on the recorder and starts its first lap; the state both games reset.
Status open_session(KunosLapState& s, const RecorderHandle& recorder, recorder::GameKind game,
                    std::string car, std::string car_class, TrackLayout names,
                    const KunosPages& pages) {
  // The recorder mutex is held only while start_session runs.
  Result<recorder::SessionHandle> opened = [&] {
    auto lock = lock_unpoisoned(recorder->mutex());
    return recorder->start_session(game, std::move(car), std::move(car_class),
                                   std::move(names.track), std::move(names.layout),
                                   ac_session_type(read_field(pages.graphics, graphics::session)));
  }();
  // A failed open leaves the state untouched and the session inactive, so the next live poll tries
  // again.
  if (!opened) return opened.take_error();
  s.session = std::move(*opened);
  s.session_active = true;
  const std::uint32_t lap = next_lap_number(read_field(pages.graphics, graphics::completedLaps));
  {
    auto lock = lock_unpoisoned(s.session->mutex());
    s.session->start_lap(lap);
  }
  s.current_lap = lap;
  s.sectors.reset(read_field(pages.static_page, statics::sectorCount));
  s.previous_position = 0;
  // With -1 the first poll after opening counts as a lap change, but current_lap already equals
  // completedLaps + 1, so no lap is completed.
  s.previous_completed_laps = -1;
  s.detector.clear();
  s.pit = false;
  s.invalid = false;
  // A session joined after LATE_JOIN_MS of the current lap marks that lap for dropping.
  s.late_join = read_field(pages.graphics, graphics::iCurrentTime) > LATE_JOIN_MS;
  return {};
}

template <class Fill>
Status write_sample(const recorder::SessionHandle& session, ac::LapResetDetector& detector,
                    bool hold, Fill fill) {
  // Without a session nothing is written and no error is returned.
  if (!session) return {};
  recorder::PooledFrame frame = session->pull_frame();
  fill(*frame);
  // A held frame goes to the detector without taking the session mutex; any other frame is sent
  // under it.
  if (hold) {
    detector.held_frames().push_back(std::move(frame));
    return {};
  }
  auto lock = lock_unpoisoned(session->mutex());
  return session->send_frame(std::move(frame));
}

}  // namespace

void test_line_crossing(ac::LapResetDetector& detector, double previous_position,
                        double position) {
  // Example: 0.98 followed by 0.01 drops by 0.97, more than half a lap, which counts as a
  // crossing. A position of exactly 0 never counts. The window is CROSSING_WINDOW only when at
  // least 30 frames have passed since the last lap change, and a running hold is not restarted.
  if (position > 0.0 && previous_position - position > HALF_LAP && !detector.holding()) {
    detector.start_holding(detector.frames_since_lap_change() >= FRAMES_BEFORE_CROSSING_HOLD
                               ? ac::CROSSING_WINDOW
                               : 0);
  }
  // Beyond 2% of the lap, a crossing window that has not triggered is closed.
  if (position > LINE_ZONE && !detector.triggered()) detector.set_window(0);
}

std::int32_t acc_lap_time(std::int32_t last_time, std::int32_t observed_time) {
  // Example: last 92400 and observed 92350 differ by 50, so 92400 is kept; last 60000 and observed
  // 92350 differ by more than 1000, so 92350 is used.
  const std::int64_t difference = std::int64_t{last_time} - std::int64_t{observed_time};
  return (difference >= -LAP_TIME_TOLERANCE_MS && difference <= LAP_TIME_TOLERANCE_MS)
             ? last_time
             : observed_time;
}

Status write_ac_sample(const recorder::SessionHandle& session, ac::LapResetDetector& detector,
                       const KunosPages& pages, double position, bool hold) {
  return write_sample(session, detector, hold, [&](recorder::TelemetryFrame& f) {
    fill_ac_frame(f, pages, position, hold);
  });
}

Status write_acc_sample(const recorder::SessionHandle& session, ac::LapResetDetector& detector,
                        const KunosPages& pages, double position, double base, bool hold) {
  return write_sample(session, detector, hold, [&](recorder::TelemetryFrame& f) {
    fill_acc_frame(f, pages, position, base);
  });
}

// --- Assetto Corsa ---

Status AcRecorder::process(const KunosPages& pages) { return process_ac_frame(*this, pages); }

void AcRecorder::detach() {
  // Zeroing live_frames makes a new attachment wait a full run of live polls before a new session
  // opens.
  state_.live_frames = 0;
  reset_session();
}

void AcRecorder::reset_session() {
  // Only the session, its activity and the current lap are reset here; open_session resets the
  // rest when the next session opens.
  state_.session.reset();
  state_.session_active = false;
  state_.current_lap.reset();
}

Status AcRecorder::start_session(const KunosPages& pages) {
  return open_session(state_, recorder_, recorder::GameKind::AssettoCorsa,
                      ac_car_model(pages.static_page), "Assetto Corsa",
                      ac_track_layout(pages.static_page), pages);
}

Status AcRecorder::write_sample(const KunosPages& pages, double position, bool hold) {
  return write_ac_sample(state_.session, state_.detector, pages, position, hold);
}

Status process_ac_frame(AcRecorder& r, const KunosPages& pages) {
  KunosLapState& s = r.state_;
  const PageBytes g = pages.graphics;
  // In Assetto Corsa every non-live status, the pause menu included, ends the session.
  if (read_field(g, graphics::status) != graphics::STATUS_LIVE) {
    s.live_frames = 0;
    if (s.session_active) r.reset_session();
    return {};
  }
  const std::int32_t completed = read_field(g, graphics::completedLaps);
  // A restart in the game would otherwise give a lap the number of an earlier one.
  if (s.session_active && lap_count_went_back(s, completed)) r.reset_session();
  count_live_poll(s);
  // A failed start is returned, and the threshold is still met at the next live poll, so the start
  // is retried there.
  if (s.live_frames >= LIVE_POLLS_TO_START && !s.session_active) {
    if (auto started = r.start_session(pages); !started) return started;
  }
  if (!s.session_active) return {};

  const double p = read_field(g, graphics::normalizedCarPosition);
  const bool lap_changed = completed != s.previous_completed_laps;
  // The previous count and position are updated before the detector runs, so a later early return
  // still leaves them current.
  s.previous_completed_laps = completed;
  test_line_crossing(s.detector, s.previous_position, p);
  s.previous_position = p;

  const std::int32_t current_time = read_field(g, graphics::iCurrentTime);
  switch (s.detector.update(current_time, lap_changed)) {
    case ResetDecision::Hold:
      // A hold returns before the validity, sector and lap bookkeeping below, and a frame at
      // position 0 is not held.
      if (p > 0.0) return r.write_sample(pages, p, true);
      return {};
    case ResetDecision::ResetConfirmed: {
      // The flags of the discarded lap are cleared even when the drop fails; the failure is
      // returned afterwards.
      auto dropped = recorder::drop_lap_if_session(s.session);
      s.sectors.clear_times();
      s.invalid = false;
      s.pit = false;
      s.late_join = false;
      if (!dropped) return dropped;
      break;
    }
    case ResetDecision::HoldEndedWithoutReset: {
      auto dropped = recorder::drop_lap_if_session(s.session);
      s.late_join = false;
      if (!dropped) return dropped;
      break;
    }
    case ResetDecision::Normal: break;
  }

  // The lap becomes invalid with more than two tyres out, any penalty time, or a flag value of 6.
  if (read_field(pages.physics, physics::numberOfTyresOut) > 2 ||
      read_field(g, graphics::penaltyTime) > 0.0f || read_field(g, graphics::flag) == 6)
    s.invalid = true;

  if (auto report = s.sectors.update(ac::sector_page(g), lap_changed)) report_sector(s, *report);

  if (lap_changed) {
    const std::uint32_t n = next_lap_number(completed);
    const std::int32_t last_time = read_field(g, graphics::iLastTime);
    // When current_lap already equals the new number, as on the first poll of a session, nothing
    // is completed.
    if (s.current_lap && *s.current_lap != n) {
      const std::uint32_t lap = *s.current_lap;
      if (s.session) {
        // A late-joined lap, or lap 1 with a pit visit, is dropped rather than completed. A
        // completed lap is valid only without pit and invalid flags, and its time is iLastTime in
        // seconds.
        const bool drop = s.late_join || (lap == 1 && s.pit);
        auto lock = lock_unpoisoned(s.session->mutex());
        Status ended = drop ? s.session->drop_lap()
                            : s.session->complete_lap(lap, ms_to_seconds_or_zero(last_time),
                                                      !s.pit && !s.invalid, ac_lap_header(pages));
        // A failed end returns before the next lap starts, so current_lap and the flags keep their
        // old values.
        if (!ended) return ended;
        s.session->start_lap(n);
      }
      s.pit = false;
      s.invalid = false;
      s.late_join = false;
    }
    s.current_lap = n;
    ac::clamp_pending_lap_times(s.detector.held_frames(), last_time, current_time);
  }

  // Held frames are flushed only after any lap change on this poll has been recorded.
  if (auto flushed = ac::flush_pending_frames(s.detector, s.session); !flushed) return flushed;

  // The pit flag is set after the lap bookkeeping, so it applies to the lap now running and is
  // read at its end.
  if (read_field(g, graphics::isInPitLane) != 0 || read_field(g, graphics::isInPit) != 0)
    s.pit = true;
  if (p > 0.0) return r.write_sample(pages, p, false);
  return {};
}

// --- Assetto Corsa Competizione ---

Status AccRecorder::process(const KunosPages& pages) { return process_acc_frame(*this, pages); }

void AccRecorder::detach() {
  state_.live_frames = 0;
  reset_session();
}

void AccRecorder::reset_session() {
  state_.session.reset();
  state_.session_active = false;
  state_.current_lap.reset();
  // Competizione also forgets the session identity and lap phase, so the next session records its
  // own identity.
  acc_.identity.reset();
  acc_.lap = AccLap::None;
}

void AccRecorder::start_lap_state(const KunosPages& pages) {
  // The lap's start is the game's distance traveled, so a lap's length becomes the difference at
  // its end.
  acc_.lap_start_distance = read_field(pages.graphics, graphics::distanceTraveled);
  acc_.observed_time = 0;
  acc_.sector_mark = 0;
  acc_.valid = true;
  state_.pit = false;
  acc_.lap = AccLap::Running;
}

Status AccRecorder::start_session(const KunosPages& pages) {
  const std::string track = ac_track_text(pages.static_page);
  if (auto opened = open_session(state_, recorder_, recorder::GameKind::AssettoCorsaCompetizione,
                                 ac_car_model(pages.static_page), "Assetto Corsa Competizione",
                                 TrackLayout{track, {}}, pages);
      !opened)
    return opened;
  // The identity is the pair of session type and sessionIndex; any change in it resets the
  // session.
  acc_.identity = std::pair(read_field(pages.graphics, graphics::session),
                            read_field(pages.graphics, kp::acc_graphics::sessionIndex));
  start_lap_state(pages);
  // A late join puts the first lap in ToDrop, so it is dropped when it ends.
  acc_.lap = state_.late_join ? AccLap::ToDrop : AccLap::Running;
  acc_.last_lap_distance = 0;
  acc_.distance_base.reset();
  acc_.last_current_time.reset();
  return {};
}

Status AccRecorder::write_sample(const KunosPages& pages, double position, bool hold) {
  // The first frame of a session fixes the base: a session that begins before the line
  // measures from there.
  if (!acc_.distance_base) acc_.distance_base = position > HALF_LAP ? position : 0.0;
  return write_acc_sample(state_.session, state_.detector, pages, position, *acc_.distance_base,
                          hold);
}

Status process_acc_frame(AccRecorder& r, const KunosPages& pages) {
  KunosLapState& s = r.state_;
  AccLapState& a = r.acc_;
  const PageBytes g = pages.graphics;
  const std::int32_t status = read_field(g, graphics::status);
  if (status != graphics::STATUS_LIVE) {
    s.live_frames = 0;
    // The pause menu keeps the session.
    if (status != graphics::STATUS_PAUSE && s.session_active) r.reset_session();
    return {};
  }
  const std::int32_t completed = read_field(g, graphics::completedLaps);
  const std::pair identity(read_field(g, graphics::session),
                           read_field(g, kp::acc_graphics::sessionIndex));
  // A change of identity always resets; a lap count going back resets only while a lap phase is
  // set.
  if ((a.identity && *a.identity != identity) ||
      (a.lap != AccLap::None && lap_count_went_back(s, completed)))
    r.reset_session();
  count_live_poll(s);
  if (s.live_frames >= LIVE_POLLS_TO_START && !s.session_active) {
    if (auto started = r.start_session(pages); !started) return started;
  }
  if (!s.session_active) return {};

  const double p = read_field(g, graphics::normalizedCarPosition);
  const bool lap_changed = completed != s.previous_completed_laps;
  s.previous_completed_laps = completed;
  test_line_crossing(s.detector, s.previous_position, p);
  s.previous_position = p;

  const std::int32_t current_time = read_field(g, graphics::iCurrentTime);
  // When the current time goes back, the distance is re-based by the same rule as the first frame:
  // a drop at 0.99 sets base 0.99, one at 0.2 sets base 0.
  if (a.last_current_time && current_time < *a.last_current_time)
    a.distance_base = p > HALF_LAP ? p : 0.0;
  a.last_current_time = current_time;

  const bool in_pit = read_field(g, graphics::isInPit) != 0;
  switch (s.detector.update(current_time, lap_changed)) {
    case ResetDecision::Hold:
      // Frames in the pit are neither held nor written.
      if (p > 0.0 && !in_pit) return r.write_sample(pages, p, true);
      return {};
    case ResetDecision::ResetConfirmed: {
      auto dropped = recorder::drop_lap_if_session(s.session);
      s.sectors.clear_times();
      // A confirmed reset restarts the lap's start distance, timers and flags only while a lap
      // phase is set.
      if (a.lap != AccLap::None) r.start_lap_state(pages);
      if (!dropped) return dropped;
      break;
    }
    case ResetDecision::HoldEndedWithoutReset: {
      if (auto dropped = recorder::drop_lap_if_session(s.session); !dropped) return dropped;
      break;
    }
    case ResetDecision::Normal: break;
  }

  const std::int32_t last_time = read_field(g, graphics::iLastTime);
  // observed_time is the current time seen on the previous poll, taken before a lap change.
  const std::int32_t lap_time = acc_lap_time(last_time, a.observed_time);
  const std::int32_t last_sector = read_field(g, graphics::lastSectorTime);
  ac::SectorPage sector_page;
  if (a.lap != AccLap::None) {
    // The game's sector time counts from the lap start; the tracker wants each sector alone.
    const std::int64_t since_mark = std::int64_t{last_sector} - std::int64_t{a.sector_mark};
    sector_page = {current_time, lap_time, read_field(g, graphics::currentSectorIndex),
                   static_cast<std::int32_t>(std::clamp<std::int64_t>(
                       since_mark, 0, std::numeric_limits<std::int32_t>::max()))};
  }
  if (auto report = s.sectors.update(sector_page, lap_changed)) {
    report_sector(s, *report);
    // After each report the mark moves to the game's sector time, so the next sector is measured
    // from it.
    if (a.lap != AccLap::None) a.sector_mark = last_sector;
  }

  if (lap_changed) {
    const std::uint32_t n = next_lap_number(completed);
    if (s.current_lap && *s.current_lap != n && a.lap != AccLap::None) {
      const std::uint32_t lap = *s.current_lap;
      const bool to_drop = a.lap == AccLap::ToDrop;
      a.lap = AccLap::None;
      // Example: a distance traveled of 12500 against a start of 7600 gives 4900. A dropped or pit
      // lap reuses the previous lap's distance.
      const float lap_distance =
          (to_drop || s.pit)
              ? a.last_lap_distance
              : read_field(g, graphics::distanceTraveled) - a.lap_start_distance;
      a.last_lap_distance = lap_distance;
      if (s.session) {
        auto lock = lock_unpoisoned(s.session->mutex());
        // The lap is dropped if it was ToDrop, or if it is lap 1 with a pit visit. Otherwise it is
        // valid only if no invalid flag came after the grace time and there was no pit visit.
        Status ended = (to_drop || (lap == 1 && s.pit))
                           ? s.session->drop_lap()
                           : s.session->complete_lap(lap, ms_to_seconds_or_zero(lap_time),
                                                     a.valid && !s.pit,
                                                     acc_lap_header(pages, lap_distance));
        if (!ended) return ended;
        s.session->start_lap(n);
      }
      r.start_lap_state(pages);
      s.current_lap = n;
    }
    ac::clamp_pending_lap_times(s.detector.held_frames(), lap_time, current_time);
  }

  if (auto flushed = ac::flush_pending_frames(s.detector, s.session); !flushed) return flushed;

  if (a.lap != AccLap::None) {
    // The invalid-lap flag is ignored for the first 500 ms of current time.
    if (current_time > VALIDITY_GRACE_MS && read_field(g, kp::acc_graphics::isValidLap) == 0)
      a.valid = false;
    if (in_pit || read_field(g, kp::acc_graphics::isInPitLane) != 0) s.pit = true;
    // AI control at any point marks the lap for dropping.
    if (read_field(pages.physics, kp::acc_physics::isAIControlled) != 0) a.lap = AccLap::ToDrop;
    // This becomes observed_time for acc_lap_time at the next lap change.
    a.observed_time = current_time;
  }
  // As with held frames, a frame at position 0 or in the pit is not written.
  if (p > 0.0 && !in_pit) return r.write_sample(pages, p, false);
  return {};
}

}  // namespace korvat::games::kunos_collector
