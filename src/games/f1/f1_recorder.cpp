/*
 * Turns the F1 values into recorder sessions, laps and frames. handle_packet tracks the session
 * UID and frame identifier and calls update whenever either changes, so update works on everything
 * gathered during the previous game frame before the new datagram's fields are copied in. update
 * opens a session once session and participant data have arrived, and follows the running lap in
 * lap_. It finishes or drops that lap on lap number, timer and result changes, and sends at most
 * one frame per game frame, each under the session's mutex.
 */
#include "games/f1/f1_recorder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "games/f1/f1_tables.h"
#include "runtime/log.h"
#include "runtime/thread_util.h"

namespace korvat::games::f1 {
namespace {

constexpr std::string_view TARGET = "korvat_agent::games::f1::f1_recorder";
constexpr std::uint8_t RESULT_ACTIVE = 2;
constexpr std::uint8_t RESULT_FINISHED = 3;
constexpr std::uint8_t DRIVER_IN_GARAGE = 0;
constexpr std::uint8_t DRIVER_OUT_LAP = 3;
constexpr std::uint8_t SAFETY_CAR_FORMATION_LAP = 3;
// The session-time gap since the last reference frame beyond which the running lap is discarded.
constexpr double MAX_FRAME_GAP_S = 1.0;
constexpr float PSI_TO_KPA = 6.894757f;
constexpr float ERS_STORE_MAX_J = 4'000'000.0f;

// Game order of the four-wheel arrays.
constexpr std::size_t RL = 0, RR = 1, FL = 2, FR = 3;

}  // namespace

std::string f1_team_name(std::uint16_t team_id, bool has_participant, std::uint8_t formula,
                         bool equal_car_performance, std::string_view display_name) {
  // Formula 2 is checked first. With equal car performance, every car is named by the format's
  // display name. Without participant data, team id 0 is looked up.
  if (formula == 2) return "F2";
  if (equal_car_performance) return std::string(display_name);
  return lookup_name(F1_TEAMS, has_participant ? team_id : 0);
}

void fill_f1_frame(const F1Values& v, recorder::TelemetryFrame& f) {
  const F1Motion& m = v.motion;
  const F1CarTelemetry& t = v.telemetry;
  const F1CarStatus& s = v.status;
  const F1MotionEx& x = v.motion_ex;
  f.lap_time = static_cast<float>(v.lap.current_lap_time_ms) / 1000.0f;
  f.pos_x = m.world_position[0];
  f.pos_y = m.world_position[1];
  f.pos_z = m.world_position[2];
  f.yaw = m.yaw;
  f.pitch = m.pitch;
  f.roll = m.roll;
  // Converts km/h to m/s: 180 km/h gives 50.
  f.speed = static_cast<float>(t.speed) / 3.6f;
  f.vel_x = m.world_velocity[0];
  f.vel_y = m.world_velocity[1];
  f.vel_z = m.world_velocity[2];
  // A fraction of the lap, clamped: 2500 m into a 5000 m track gives 0.5, and a negative distance
  // gives 0. With no track length, the field is left as it is.
  if (v.session.track_length != 0)
    f.distance = std::clamp(static_cast<double>(v.lap.lap_distance) / v.session.track_length, 0.0, 1.0);
  f.steering = t.steer;
  f.throttle = t.throttle;
  f.brake = t.brake;
  f.clutch = static_cast<float>(t.clutch) / 100.0f;
  f.gear = t.gear;
  f.rpm = t.engine_rpm;
  // The values 0 and 1 pass through unchanged; larger values are read as a percent, 56 giving
  // 0.56, capped at 1.
  f.brake_bias = s.front_brake_bias <= 1
                     ? static_cast<float>(s.front_brake_bias)
                     : std::min(static_cast<float>(s.front_brake_bias) / 100.0f, 1.0f);

  // Maps the game's rear-left, rear-right, front-left, front-right order onto the frame's named
  // wheels.
  const auto wheels = [](const auto& a, float& fl, float& fr, float& rl, float& rr, auto map) {
    fl = map(a[FL]);
    fr = map(a[FR]);
    rl = map(a[RL]);
    rr = map(a[RR]);
  };
  const auto same = [](auto value) { return static_cast<float>(value); };
  wheels(t.tyres_surface_temperature, f.tyre_temp_center_fl, f.tyre_temp_center_fr,
         f.tyre_temp_center_rl, f.tyre_temp_center_rr, same);
  // Slip is the gap between a wheel's speed and the car's forward speed, with signs ignored: a
  // wheel at 31 and a forward speed of 30 give 1.
  const float forward = std::fabs(x.local_velocity_z);
  wheels(x.wheel_speed, f.tyre_slip_speed_fl, f.tyre_slip_speed_fr, f.tyre_slip_speed_rl,
         f.tyre_slip_speed_rr, [forward](float w) { return std::fabs(std::fabs(w) - forward); });
  wheels(t.tyres_pressure, f.air_pressure_fl, f.air_pressure_fr, f.air_pressure_rl,
         f.air_pressure_rr, [](float p) { return p * PSI_TO_KPA; });
  wheels(t.brakes_temperature, f.brake_temp_fl, f.brake_temp_fr, f.brake_temp_rl, f.brake_temp_rr,
         same);
  wheels(x.suspension_position, f.suspension_travel_fl, f.suspension_travel_fr,
         f.suspension_travel_rl, f.suspension_travel_rr, [](float p) { return p * 0.001f; });
  wheels(x.suspension_velocity, f.suspension_velocity_fl, f.suspension_velocity_fr,
         f.suspension_velocity_rl, f.suspension_velocity_rr, [](float p) { return p * 0.001f; });
  f.ride_height_fl = f.ride_height_fr = x.front_aero_height * 100.0f;
  f.ride_height_rl = f.ride_height_rr = x.rear_aero_height * 100.0f;

  f.ambient_temp = v.session.air_temperature;
  f.track_temp = v.session.track_temperature;
  f.rain_density = rain_density(v.session.weather);
  f.aero_damage = static_cast<float>(v.damage.aero_damage) / 100.0f;
  f.engine_damage = static_cast<float>(v.damage.engine_damage) / 100.0f;
  // ERS energy as a percent of 4 MJ: 2 MJ gives 50, clamped to the range 0 to 100.
  f.boost_amount = std::clamp(s.ers_store_energy / ERS_STORE_MAX_J * 100.0f, 0.0f, 100.0f);
  // Once packet 16 has been seen, its flags replace the status and telemetry DRS flags.
  f.drs_available = v.has_packet16 ? v.packet16.second_flag : s.drs_allowed;
  f.drs_active = v.has_packet16 ? v.packet16.first_flag : t.drs;
  f.fuel_level = s.fuel_capacity > 0 ? s.fuel_in_tank / s.fuel_capacity : 0.0f;
}

F1Recorder::F1Recorder(std::shared_ptr<recorder::TelemetryRecorder> recorder)
    : recorder_(std::move(recorder)) {}

Status F1Recorder::handle_packet(std::span<const std::uint8_t> datagram) {
  const auto header = decode_header(datagram);
  if (!header) return {};
  const F1Format* format = find_format(header->packet_format);
  if (format == nullptr) {
    if (logged_unsupported_format_ != header->packet_format) {
      log::warn(TARGET, "F1: UDP format {} is not supported, set it to 2025 or 2026 in the game",
                header->packet_format);
      logged_unsupported_format_ = header->packet_format;
    }
    return {};
  }
  if (header->session_uid == 0) return {};

  if (header->session_uid != session_uid_) {
    // The previous session's last frame is closed with the old values first; an error returns
    // before anything is reset.
    if (auto closed = update(); !closed) return closed;
    lap_.reset();
    session_.reset();
    format_ = format;
    session_uid_ = header->session_uid;
    session_ended_ = false;
    // Everything copied under the old UID is cleared, and session time is measured from this
    // datagram.
    values_ = F1Values{};
    reference_time_ = header->session_time;
  } else if (header->frame_identifier != frame_identifier_) {
    if (auto closed = update(); !closed) return closed;
  }
  frame_identifier_ = header->frame_identifier;
  session_time_ = header->session_time;

  // An Event datagram whose first four bytes after the header are "SEND" closes the current frame
  // and then ends the session. session_ended_ keeps update from recording until a new UID arrives.
  if (header->packet_id == packet_id::EVENT && datagram.size() >= HEADER_SIZE + 4 &&
      std::memcmp(datagram.data() + HEADER_SIZE, "SEND", 4) == 0) {
    if (auto closed = update(); !closed) return closed;
    session_ended_ = true;
    end_session();
    return {};
  }
  copy_packet_fields(*format, *header, datagram, values_);
  return {};
}

void F1Recorder::end_session() {
  // The running lap is released without being completed or dropped.
  lap_.reset();
  session_.reset();
}

// Only these two flags are per frame; the has_ flags stay set for the whole session.
void F1Recorder::clear_seen_flags() {
  values_.lap_data_seen = false;
  values_.motion_seen = false;
}

Status F1Recorder::open_session() {
  const F1Session& s = values_.session;
  log::info(TARGET, "F1: session type {}, equal car performance {}", s.session_type,
            s.equal_car_performance);
  Result<recorder::SessionHandle> opened = [&]() -> Result<recorder::SessionHandle> {
    auto lock = lock_unpoisoned(recorder_->mutex());
    return recorder_->start_session(
        format_->game,
        f1_team_name(values_.participant.team_id, values_.has_participant, s.formula,
                     s.equal_car_performance, format_->display_name),
        lookup_name(F1_FORMULAS, s.formula), lookup_name(F1_TRACKS, s.track_id), "",
        map_session_type(s.session_type));
  }();
  if (!opened) return opened.take_error();
  session_ = std::move(*opened);
  return {};
}

Status F1Recorder::update() {
  // A frame without Lap Data, or one after the session's end, records nothing. Its flags are still
  // cleared so the next frame starts fresh.
  if (!values_.lap_data_seen || session_ended_) {
    clear_seen_flags();
    return {};
  }
  if (!session_) {
    // A session opens only once the format, Session and Participants data are known and the player
    // is not spectating.
    if (format_ == nullptr || !values_.has_session || !values_.has_participant ||
        values_.session.is_spectating) {
      clear_seen_flags();
      return {};
    }
    if (auto opened = open_session(); !opened) return opened;
  }

  const F1LapData& lap_data = values_.lap;
  const F1Session& session = values_.session;
  const bool ai_controlled = values_.has_participant && values_.participant.ai_controlled;
  // The reference time moves forward on each frame with Motion, a game or network pause, or time
  // going back, so elapsed grows across frames without Motion.
  const double elapsed = session_time_ - reference_time_;

  if (lap_) {
    // An AI-driven car, time going back, or more than 1 s since the reference marks the lap as
    // discarded.
    if (ai_controlled || elapsed < 0 || elapsed > MAX_FRAME_GAP_S) lap_->discard = true;
  }
  if (values_.motion_seen || (values_.has_session && session.game_paused) ||
      values_.status.network_paused || elapsed < 0)
    reference_time_ = session_time_;

  if (lap_data.result_status == RESULT_ACTIVE) {
    const std::uint32_t number = lap_data.current_lap_num;
    const std::uint32_t now_ms = lap_data.current_lap_time_ms;
    if (!lap_) {
      start_lap();
    } else if (lap_->number < number) {
      const F1LapState ended = *lap_;
      lap_.reset();
      if (auto finished = finish_lap(ended, lap_data.last_lap_time_ms); !finished) return finished;
      start_lap();
    } else if (lap_->number > number) {
      lap_.reset();
      if (auto dropped = drop_lap(); !dropped) return dropped;
      start_lap();
    } else {
      const float track_length = values_.has_session ? session.track_length : 0.0f;
      // When the timer falls back below 1 s under the same lap number, the lap is dropped and
      // restarted if time also went back or the lap had covered under 90% of the track. For
      // example, at 1200 m of 5000 m, 1200 < 4500, so the lap is dropped.
      const bool timer_went_back = now_ms < 1000 && now_ms < lap_->latest_time_ms;
      if (timer_went_back && (elapsed < 0 || lap_->latest_distance < 0.9f * track_length)) {
        lap_.reset();
        if (auto dropped = drop_lap(); !dropped) return dropped;
        start_lap();
      }
    }
    update_running_lap(*lap_);
  } else if (lap_) {
    const F1LapState ended = *lap_;
    lap_.reset();
    // Outside the active result status the lap ends. A finished status with a last lap time that
    // changed since the lap began completes it; anything else drops it.
    if (lap_data.result_status == RESULT_FINISHED &&
        lap_data.last_lap_time_ms != ended.last_lap_time_at_start) {
      if (auto finished = finish_lap(ended, lap_data.last_lap_time_ms); !finished) return finished;
    } else if (auto dropped = drop_lap(); !dropped) {
      return dropped;
    }
  }

  // A frame is sent only when every condition holds. rows marks the lap as having at least one
  // frame; finish_lap drops any lap without one.
  if (elapsed > 0 && values_.motion_seen && values_.has_session &&
      lap_data.current_lap_time_ms != 0 && lap_data.driver_status != DRIVER_IN_GARAGE &&
      session.safety_car_status != SAFETY_CAR_FORMATION_LAP && !session.is_spectating &&
      !values_.status.network_paused && !session.game_paused && !ai_controlled && session_ &&
      lap_) {
    auto lock = lock_unpoisoned(session_->mutex());
    recorder::PooledFrame frame = session_->pull_frame();
    fill_f1_frame(values_, *frame);
    if (auto sent = session_->send_frame(std::move(frame)); !sent) return sent;
    lap_->rows = true;
  }
  clear_seen_flags();
  return {};
}

Status F1Recorder::drop_lap() { return recorder::drop_lap_if_session(session_); }

void F1Recorder::start_lap() {
  const F1LapData& d = values_.lap;
  if (session_) {
    auto lock = lock_unpoisoned(session_->mutex());
    session_->start_lap(d.current_lap_num);
  }
  F1LapState lap;
  lap.number = d.current_lap_num;
  lap.latest_time_ms = lap.largest_time_ms = d.current_lap_time_ms;
  lap.latest_distance = d.lap_distance;
  lap.last_lap_time_at_start = d.last_lap_time_ms;
  // Joined after the lap began: its time would be wrong.
  lap.discard = d.lap_distance >= 0 && d.current_lap_time_ms > 1000;
  lap_ = lap;
}

void F1Recorder::update_running_lap(F1LapState& lap) const {
  const F1LapData& d = values_.lap;
  const std::uint32_t t = d.current_lap_time_ms;
  lap.latest_time_ms = t;
  lap.largest_time_ms = std::max(lap.largest_time_ms, t);
  lap.latest_distance = d.lap_distance;

  const auto& surfaces = values_.telemetry.surface_type;
  const auto off_track = std::count_if(surfaces.begin(), surfaces.end(), is_off_track_surface);
  // The invalid flag counts only after the first 500 ms; three or more wheels on an off-track
  // surface also invalidate the lap.
  if ((d.current_lap_invalid && t > 500) || off_track >= 3) lap.valid = false;

  const bool time_trial =
      values_.has_session && values_.session.session_type == SESSION_TYPE_TIME_TRIAL;
  // Outside time trial, a nonzero pit status, the garage, or an out lap past 500 ms marks the lap
  // as a pit lane lap.
  if (!time_trial && (d.pit_status != 0 || d.driver_status == DRIVER_IN_GARAGE ||
                      (d.driver_status == DRIVER_OUT_LAP && t > 500)))
    lap.pit_lane = true;

  // Sector 1's time is taken once the sector index leaves 0, and sector 2's only while the index
  // is 2.
  if (d.sector != 0) lap.sector1_ms = d.sector1_time_ms;
  if (d.sector == 2) lap.sector2_ms = d.sector2_time_ms;
}

Status F1Recorder::finish_lap(const F1LapState& lap, std::uint32_t last_lap_time_ms) {
  if (!session_ || format_ == nullptr || !values_.has_session) return {};
  auto lock = lock_unpoisoned(session_->mutex());
  // Discarded laps, laps with no frames, and a first lap that touched the pit lane are dropped.
  if (lap.discard || !lap.rows || (lap.pit_lane && lap.number == 1)) {
    log::info(TARGET, "  Lap {} dropped: discard {}, rows {}, pit lane {}", lap.number, lap.discard,
              lap.rows, lap.pit_lane);
    return session_->drop_lap();
  }
  const bool valid = !lap.pit_lane && lap.valid;

  std::int64_t t = last_lap_time_ms;
  const std::int64_t largest = lap.largest_time_ms;
  // An unchanged last lap time, or one more than 1 s away from the largest timer value, is
  // replaced by that largest value. For example, 90500 against a largest of 90480 keeps 90500,
  // while 95000 against 90480 gives 90480.
  if (last_lap_time_ms == lap.last_lap_time_at_start) t = largest;
  if (std::llabs(t - largest) > 1000) t = largest;
  if (t <= 0) t = 0;

  const std::int64_t s1 = lap.sector1_ms;
  const std::int64_t s2 = lap.sector2_ms;
  // Sector 3 is the rest of the lap when both earlier sectors are known and fit within it: 90500 −
  // 30000 − 31000 = 29500.
  const std::int64_t s3 = (s1 != 0 && s2 != 0 && t >= s1 + s2) ? t - s1 - s2 : 0;
  const std::int64_t sectors[3] = {s1, s2, s3};
  for (std::uint32_t i = 0; i < 3; ++i)
    if (sectors[i] != 0) session_->set_sector_time(i, static_cast<float>(sectors[i]) / 1000.0f);

  const F1Session& s = values_.session;
  recorder::LapHeader header;
  header.track_name = lookup_name(F1_TRACKS, s.track_id);
  header.car_class = lookup_name(F1_FORMULAS, s.formula);
  const std::string_view compound = tyre_compound_name(values_.status.actual_tyre_compound);
  for (auto& c : header.tyre_compounds) c = std::string(compound);
  header.track_length = static_cast<float>(s.track_length);
  header.fuel_capacity = values_.status.fuel_capacity;
  header.car = f1_team_name(values_.participant.team_id, values_.has_participant, s.formula,
                            s.equal_car_performance, format_->display_name);
  header.sim = std::string(format_->sim_id);
  return session_->complete_lap(lap.number, static_cast<float>(t) / 1000.0f, valid,
                                std::move(header));
}

}  // namespace korvat::games::f1
