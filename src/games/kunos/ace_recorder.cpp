/*
 * Turns Assetto Corsa EVO shared-memory pages into recorder sessions, laps and telemetry frames.
 * process_ace_frame runs once per poll: a non-live status ends any session, and enough consecutive
 * live polls open one through start_session. Each live poll then feeds the lap-reset detector,
 * closes a lap when the completed-lap count changes and writes one frame. AceRecorder carries the
 * state between polls: the session, the current lap number, the previous lap position and lap
 * timer, the distance base and the invalid and late-join flags, all set afresh when a session
 * starts. Frames go to the session under its mutex, except held frames, which wait in the
 * detector's list until it decides about a reset.
 */
#include "games/kunos/ace_recorder.h"

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "games/kunos/kunos_recorders.h"
#include "games/shared_memory/kunos_pages.h"
#include "games/shared_memory/page_text.h"
#include "runtime/thread_util.h"

namespace korvat::games::ace {
namespace {

namespace kp = shared_memory::kunos_pages;
namespace physics = kp::ace_physics;
namespace graphics = kp::ace_graphics;
namespace statics = kp::ace_static;
using ac::ResetDecision;
using shared_memory::read_field;

constexpr std::int32_t STATUS_LIVE = 2;
constexpr double HALF_LAP = 0.5;
constexpr float PSI_TO_KPA = 6.894757f;

// Laps are counted from 1: zero or negative completed laps give lap 1, and two completed laps give
// lap 3.
std::uint32_t lap_number(std::int32_t completed_laps) {
  return completed_laps > 0 ? static_cast<std::uint32_t>(completed_laps) + 1 : 1;
}

// A zero on the physics page is taken as unset, and the static page's value is used instead;
// track_temp does the same for the road temperature.
float ambient_temp(const AcePages& p) {
  const float air = read_field(p.physics, physics::airTemp);
  return air == 0.0f ? read_field(p.static_page, statics::airTemp) : air;
}
float track_temp(const AcePages& p) {
  const float road = read_field(p.physics, physics::roadTemp);
  return road == 0.0f ? read_field(p.static_page, statics::roadTemp) : road;
}

// Any one of these marks the lap invalid: flag value 6 or 9, a lap-valid flag of 0, a set
// invalidation flag, more than two tyres out, or a positive penalty.
bool lap_invalidated(const AcePages& p) {
  const std::int32_t flag = read_field(p.graphics, graphics::flag);
  return flag == 6 || flag == 9 || read_field(p.graphics, graphics::lapValidFlag) == 0 ||
         read_field(p.graphics, graphics::invalidationFlag) != 0 ||
         read_field(p.physics, physics::tyresOut) > 2 ||
         read_field(p.graphics, graphics::penalty) > 0;
}

}  // namespace

// The fixed 33-character page field is read as C text and trimmed of surrounding white space.
std::string c_field33_to_string(const std::array<char, 33>& field) {
  return std::string(trim_white_space(shared_memory::c_field_to_string(field)));
}

kunos_collector::TrackLayout split_track_layout(PageBytes static_page) {
  return kunos_collector::split_track_and_layout(
      c_field33_to_string(read_field(static_page, statics::track)),
      c_field33_to_string(read_field(static_page, statics::trackConfiguration)));
}

// Codes 0 and 1 map to time attack and race; every other code, negatives included, counts as
// practice.
recorder::SessionType ace_session_type(std::int32_t session_type) {
  switch (session_type) {
    case 0: return recorder::SessionType::TimeAttack;
    case 1: return recorder::SessionType::Race;
    default: return recorder::SessionType::Practice;
  }
}

// Built from the pages as they stand at the poll where the lap changes, so the temperature fields
// hold that poll's readings.
recorder::LapHeader ace_lap_header(const AcePages& pages) {
  recorder::LapHeader header;
  const kunos_collector::TrackLayout names = split_track_layout(pages.static_page);
  header.track_name = shared_memory::join_names(names.track, names.layout);
  header.car_class = "Assetto Corsa Evo";
  const PageBytes g = pages.graphics;
  header.tyre_compounds = {c_field33_to_string(read_field(g, graphics::tyreCompoundFrontLeft)),
                           c_field33_to_string(read_field(g, graphics::tyreCompoundFrontRight)),
                           c_field33_to_string(read_field(g, graphics::tyreCompoundRearLeft)),
                           c_field33_to_string(read_field(g, graphics::tyreCompoundRearRight))};
  // A car with one compound all round names only the front tyres.
  if (header.tyre_compounds[2].empty()) header.tyre_compounds[2] = header.tyre_compounds[0];
  if (header.tyre_compounds[3].empty()) header.tyre_compounds[3] = header.tyre_compounds[1];
  header.track_length = read_field(pages.static_page, statics::trackLength);
  header.fuel_capacity = read_field(g, graphics::fuelCapacity);
  header.avg_ambient_temp = ambient_temp(pages);
  header.avg_track_temp = track_temp(pages);
  std::string car = c_field33_to_string(read_field(g, graphics::carModel));
  // An empty car model leaves the header's default car in place.
  if (!car.empty()) header.car = std::move(car);
  header.sim = "ace";
  return header;
}

// The lap time is taken in seconds, with negative values clamped to 0: 83456 ms gives 83.456 s.
void fill_ace_frame(recorder::TelemetryFrame& f, const AcePages& p, double position,
                    double base) {
  const PageBytes ph = p.physics;
  const PageBytes g = p.graphics;
  f.distance = kunos_collector::distance_from_base(position, base);
  f.lap_time =
      static_cast<float>(std::max(read_field(g, graphics::currentLapTime), 0)) / 1000.0f;

  const graphics::CarId player = read_field(g, graphics::playerCarId);
  // Position comes from the car-list entry whose id matches the player's; an empty player id or no
  // match falls back to entry 0.
  std::size_t entry = 0;
  if (player != graphics::CarId{}) {
    const auto ids = read_field(g, graphics::carIds);
    const auto found = std::find(ids.begin(), ids.end(), player);
    if (found != ids.end()) entry = static_cast<std::size_t>(found - ids.begin());
  }
  const auto coordinates = read_field(g, graphics::carCoordinates);
  f.pos_x = coordinates[entry][0];
  f.pos_y = coordinates[entry][1];
  f.pos_z = coordinates[entry][2];

  f.pitch = read_field(ph, physics::pitch);
  f.yaw = read_field(ph, physics::heading);
  f.roll = read_field(ph, physics::roll);
  // km/h to m/s: 180 km/h gives 50 m/s.
  f.speed = read_field(ph, physics::speedKmh) / 3.6f;
  const auto velocity = read_field(ph, physics::velocity);
  f.vel_x = velocity[0];
  f.vel_y = velocity[1];
  f.vel_z = velocity[2];
  f.steering = read_field(ph, physics::steering);
  f.throttle = read_field(ph, physics::throttle);
  f.brake = read_field(ph, physics::brake);
  f.clutch = read_field(ph, physics::clutch);
  f.hand_brake = read_field(g, graphics::handBrake);
  f.gear = read_field(ph, physics::gear);
  f.rpm = read_field(ph, physics::rpm);
  f.brake_bias = read_field(ph, physics::brakeBias);

  // Left and right as seen from the car: the outer edge is on the left of the left-hand tyres.
  const auto inner = read_field(ph, physics::tyreTempInner);
  const auto middle = read_field(ph, physics::tyreTempMiddle);
  const auto outer = read_field(ph, physics::tyreTempOuter);
  f.tyre_temp_left_fl = outer[0];
  f.tyre_temp_center_fl = middle[0];
  f.tyre_temp_right_fl = inner[0];
  f.tyre_temp_left_fr = inner[1];
  f.tyre_temp_center_fr = middle[1];
  f.tyre_temp_right_fr = outer[1];
  f.tyre_temp_left_rl = outer[2];
  f.tyre_temp_center_rl = middle[2];
  f.tyre_temp_right_rl = inner[2];
  f.tyre_temp_left_rr = inner[3];
  f.tyre_temp_center_rr = middle[3];
  f.tyre_temp_right_rr = outer[3];

  // Copies a four-wheel field in page order (front left, front right, rear left, rear right) with
  // a scale; for pressures the scale converts psi to kPa, so 27.5 psi gives about 189.6 kPa.
  const auto wheels = [&](shared_memory::Field<kp::Wheels> field, float scale, float& fl,
                          float& fr, float& rl, float& rr) {
    const auto v = read_field(ph, field);
    fl = v[0] * scale;
    fr = v[1] * scale;
    rl = v[2] * scale;
    rr = v[3] * scale;
  };
  wheels(physics::wheelSlip, 1.0f, f.tyre_grip_fl, f.tyre_grip_fr, f.tyre_grip_rl,
         f.tyre_grip_rr);
  wheels(physics::tyrePressure, PSI_TO_KPA, f.air_pressure_fl, f.air_pressure_fr,
         f.air_pressure_rl, f.air_pressure_rr);
  wheels(physics::brakeTemp, 1.0f, f.brake_temp_fl, f.brake_temp_fr, f.brake_temp_rl,
         f.brake_temp_rr);
  wheels(physics::suspensionTravel, 1.0f, f.suspension_travel_fl, f.suspension_travel_fr,
         f.suspension_travel_rl, f.suspension_travel_rr);
  wheels(physics::suspensionDamage, 1.0f, f.suspension_damage_fl, f.suspension_damage_fr,
         f.suspension_damage_rl, f.suspension_damage_rr);
  // The page has one ride height per axle, so both wheels of an axle get the same value.
  const float front = read_field(ph, physics::rideHeightFront);
  const float rear = read_field(ph, physics::rideHeightRear);
  f.ride_height_fl = front;
  f.ride_height_fr = front;
  f.ride_height_rl = rear;
  f.ride_height_rr = rear;

  f.ambient_temp = ambient_temp(p);
  f.track_temp = track_temp(p);
  f.aero_damage = read_field(ph, physics::aeroDamage);
  f.engine_damage = read_field(ph, physics::engineDamage);
  f.boost_amount = read_field(ph, physics::turboBoost);
  // DRS counts as available if either page says so, and as active on either flag or on a DRS
  // position past halfway.
  f.drs_available = read_field(ph, physics::drsAvailable) != 0 ||
                    read_field(g, graphics::drsAvailableFlag) != 0;
  f.drs_active = read_field(ph, physics::drsEnabled) != 0 ||
                 read_field(g, graphics::drsActiveFlag) != 0 ||
                 read_field(ph, physics::drsPosition) > 0.5f;
  const float capacity = read_field(g, graphics::fuelCapacity);
  // Fuel is stored as a fraction of capacity, so 30 of 60 gives 0.5; a capacity of zero or below
  // gives 0 instead of dividing by it.
  f.fuel_level = capacity > 0.0f ? read_field(ph, physics::fuel) / capacity : 0.0f;
}

Status write_ace_sample(const recorder::SessionHandle& session, ac::LapResetDetector& detector,
                        const AcePages& pages, double position, double base, bool hold) {
  // Without a session, nothing is written and success is returned.
  if (!session) return {};
  recorder::PooledFrame frame = session->pull_frame();
  fill_ace_frame(*frame, pages, position, base);
  // A held frame goes to the detector's list without the lock, to be kept or dropped once the
  // detector decides; any other frame is sent under the session's mutex.
  if (hold) {
    detector.held_frames().push_back(std::move(frame));
    return {};
  }
  auto lock = lock_unpoisoned(session->mutex());
  return session->send_frame(std::move(frame));
}

Status AceRecorder::write_sample(const AcePages& pages, double position, bool hold) {
  // The base is fixed at the first written sample: a position past half a lap (for example 0.97,
  // just short of the line) becomes the base, and anything else gives 0.
  if (!distance_base_) distance_base_ = position > HALF_LAP ? position : 0.0;
  return write_ace_sample(session_, detector_, pages, position, *distance_base_, hold);
}

// Drops the session handle and the lap number; the other per-session fields are set when the next
// session starts.
void AceRecorder::end_session() {
  session_.reset();
  session_active_ = false;
  current_lap_.reset();
}

Status AceRecorder::start_session(const AcePages& pages) {
  const PageBytes g = pages.graphics;
  kunos_collector::TrackLayout names = split_track_layout(pages.static_page);
  // The recorder's mutex is held only while the session opens.
  Result<recorder::SessionHandle> opened = [&] {
    auto lock = lock_unpoisoned(recorder_->mutex());
    return recorder_->start_session(
        recorder::GameKind::AssettoCorsaEvo, c_field33_to_string(read_field(g, graphics::carModel)),
        "Assetto Corsa Evo", std::move(names.track), std::move(names.layout),
        ace_session_type(read_field(pages.static_page, statics::sessionType)));
  }();
  if (!opened) return opened.take_error();
  session_ = std::move(*opened);
  session_active_ = true;
  // The first lap's number comes from the completed-lap count, so joining after two laps starts
  // lap 3.
  const std::uint32_t n = lap_number(read_field(g, graphics::completedLaps));
  {
    auto lock = lock_unpoisoned(session_->mutex());
    session_->start_lap(n);
  }
  current_lap_ = n;
  previous_position_ = 0;
  // A previous count of -1 makes the first poll of the session see a lap change. Because
  // current_lap_ already equals the lap number then, that change closes no lap.
  previous_completed_laps_ = -1;
  detector_.clear();
  distance_base_.reset();
  time_dropped_ = false;
  last_current_time_ = 0;
  invalid_ = false;
  // A lap timer already past LATE_JOIN_MS when the session opens marks the partial lap as late, so
  // it is dropped instead of completed.
  late_join_ = read_field(g, graphics::currentLapTime) > kunos_collector::LATE_JOIN_MS;
  return {};
}

Status process_ace_frame(AceRecorder& r, const AcePages& pages) {
  const PageBytes g = pages.graphics;
  if (read_field(g, graphics::status) != STATUS_LIVE) {
    // Any non-live status ends the session and restarts the count of consecutive live polls.
    r.live_frames_ = 0;
    if (r.session_active_) r.end_session();
    return {};
  }
  const std::int32_t completed = read_field(g, graphics::completedLaps);
  // A restart in the game would otherwise give a lap the number of an earlier one.
  if (r.session_active_ && r.current_lap_ && lap_number(completed) < *r.current_lap_)
    r.end_session();
  // The count saturates instead of wrapping back to 0.
  if (r.live_frames_ < std::numeric_limits<std::uint32_t>::max()) ++r.live_frames_;
  if (r.live_frames_ >= kunos_collector::LIVE_POLLS_TO_START && !r.session_active_) {
    // A failed start returns its error; the next live poll tries again, since the count stays
    // above the threshold.
    if (auto started = r.start_session(pages); !started) return started;
  }
  if (!r.session_active_) return {};

  const double p = read_field(g, graphics::lapPosition);
  const bool lap_changed = completed != r.previous_completed_laps_;
  r.previous_completed_laps_ = completed;

  // A lap timer that restarted before the line already moved the distance base there.
  const bool restarted_before_line = r.time_dropped_ && r.distance_base_ && *r.distance_base_ > HALF_LAP;
  // While the timer has dropped with the base past half a lap, crossings are not tested from
  // positions. Instead, the first poll beyond 0.02 with the detector not yet triggered sets its
  // window to 0.
  if (!restarted_before_line) {
    kunos_collector::test_line_crossing(r.detector_, r.previous_position_, p);
  } else if (p > 0.02 && !r.detector_.triggered()) {
    r.detector_.set_window(0);
  }
  r.previous_position_ = p;

  const std::int32_t current_time = read_field(g, graphics::currentLapTime);
  // A lap timer that went backwards moves the base to the current position if it is past half a
  // lap, else to 0; for example, a drop at 0.98 sets the base to 0.98.
  if (current_time < r.last_current_time_) {
    r.distance_base_ = p > HALF_LAP ? p : 0.0;
    r.time_dropped_ = true;
  }
  r.last_current_time_ = current_time;

  // Hold writes this poll's frame to the held list and skips the rest of the poll. A confirmed
  // reset drops the lap in progress and clears both flags. A hold that ended without a reset also
  // drops the lap, but clears only the late-join flag.
  switch (r.detector_.update(current_time, lap_changed)) {
    case ResetDecision::Hold:
      if (p > 0.0) return r.write_sample(pages, p, true);
      return {};
    case ResetDecision::ResetConfirmed: {
      auto dropped = recorder::drop_lap_if_session(r.session_);
      r.invalid_ = false;
      r.late_join_ = false;
      if (!dropped) return dropped;
      break;
    }
    case ResetDecision::HoldEndedWithoutReset: {
      auto dropped = recorder::drop_lap_if_session(r.session_);
      r.late_join_ = false;
      if (!dropped) return dropped;
      break;
    }
    case ResetDecision::Normal: break;
  }

  // Invalidity sticks for the rest of the lap: once set, it is cleared only when the lap ends or a
  // reset is confirmed.
  if (lap_invalidated(pages)) r.invalid_ = true;

  if (lap_changed) {
    const std::uint32_t n = lap_number(completed);
    const std::int32_t last_time = read_field(g, graphics::lastLapTime);
    // A lap is closed only when its number really changed. A late-joined lap is dropped; otherwise
    // it is completed with the game's last lap time in seconds (0 when that is not positive),
    // valid unless flagged. The next lap starts under the same lock.
    if (r.current_lap_ && *r.current_lap_ != n) {
      const std::uint32_t lap = *r.current_lap_;
      if (r.session_) {
        recorder::LapHeader header = ace_lap_header(pages);
        auto lock = lock_unpoisoned(r.session_->mutex());
        Status ended =
            r.late_join_
                ? r.session_->drop_lap()
                : r.session_->complete_lap(
                      lap, last_time > 0 ? static_cast<float>(last_time) / 1000.0f : 0.0f,
                      !r.invalid_, std::move(header));
        if (!ended) return ended;
        r.session_->start_lap(n);
      }
      // Cleared when a lap ends, so a lap joined late is still dropped.
      r.invalid_ = false;
      r.late_join_ = false;
    }
    r.current_lap_ = n;
    // Held frames are adjusted with the last and current lap timer values before any flush,
    // including on a session's first poll.
    ac::clamp_pending_lap_times(r.detector_.held_frames(), last_time, current_time);
  }

  // Pending frames are flushed before this poll's frame is written, and only positive positions
  // are written.
  if (auto flushed = ac::flush_pending_frames(r.detector_, r.session_); !flushed) return flushed;
  if (p > 0.0) return r.write_sample(pages, p, false);
  return {};
}

}  // namespace korvat::games::ace
