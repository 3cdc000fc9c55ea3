/*
 * Replays .ibt records into recorder sessions. convert_ibt_file hands each record and its stamp to
 * IracingRecorder::on_record and pauses every 256 records until the writer queue is short.
 * on_record opens a new session whenever the session number changes, finds sector and start/finish
 * crossings from the lap-distance fraction, tracks lap validity, and emits one frame per record. A
 * finished lap is held as pending, together with its later frames, until the sim's last-lap time
 * confirms it or 3 s of session time pass. It is then reconciled and committed, and save_last_lap
 * flushes whatever remains at the end.
 */
#include "games/iracing/iracing_recorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "games/iracing/ibt_collector.h"
#include "games/shared_memory/page_text.h"
#include "runtime/log.h"
#include "runtime/thread_util.h"

namespace korvat::games::iracing {
namespace {

using recorder::LapHeader;
using recorder::PooledFrame;
using recorder::SessionInfo;
using recorder::TelemetryFrame;

constexpr std::string_view TARGET = "korvat_agent::games::iracing::iracing_recorder";
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double PI = 3.14159265358979323846;
constexpr double EARTH_RADIUS = 6378137.0;
// convert_ibt_file checks the writer queue after every this many records.
constexpr std::uint64_t RECORDS_PER_QUEUE_CHECK = 256;
// Seconds of session time after a crossing before the computed lap time is accepted without the
// sim's own figure.
constexpr double SETTLE_TIMEOUT = 3.0;
// The sim's last-lap time replaces the computed one only when the two differ by less than this
// many seconds.
constexpr double LAST_LAP_TOLERANCE = 0.5;
// Any bit of this mask in the session flags invalidates the current lap.
constexpr std::int32_t INVALIDATING_FLAGS = 0xB0000;
// Any bit of this mask in the engine warnings sets the frame's engine damage to 1.
constexpr std::int32_t ENGINE_DAMAGE_WARNINGS = 0x4F;


// Codes outside 0..4 map to "Standard". Used only for wheels that session info gives no compound
// for.
std::string_view compound_name(std::int32_t code) {
  switch (code) {
    case 0: return "Dry";
    case 1: return "Wet";
    case 2: return "Hard";
    case 3: return "Medium";
    case 4: return "Soft";
    default: return "Standard";
  }
}

// A float the way a debug dump shows it: shortest text, whole values with ".0".
std::string debug_f64(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string debug_optional(const std::optional<double>& v) {
  return v ? "Some(" + debug_f64(*v) + ")" : "None";
}

}  // namespace

std::string debug_text(const IracingLapTiming& timing) {
  return fmt::format("IracingLapTiming {{ last_lap_time: {}, current_lap_time: {} }}",
                     debug_optional(timing.last_lap_time),
                     debug_optional(timing.current_lap_time));
}

// Every value of one record that the lap logic or the frame uses.
struct IracingRecorder::Values {
  std::int32_t session_num;
  std::int32_t raw_lap;
  std::uint32_t lap;
  double pct, now;
  std::int32_t surface;
  bool on_pit_road;
  bool has_incidents;
  std::int32_t incidents;
  std::int32_t session_flags;
  double llt, lct;
  bool in_pit;
  std::int32_t tyre_compound;
  double speed, vx, vy, vz, yaw, pitch, roll, lat, lon, alt;
  double steering_angle, steering_max;
  double throttle, brake, clutch, hand_brake;
  std::int32_t gear, rpm;
  double brake_bias;
  std::array<double, 4> brake_temp, shock_defl, shock_vel, ride_height, wheel_speed;
  std::array<bool, 4> has_wheel_speed;
  double air_temp, track_temp, wind_vel, wind_dir, rain;
  double fuel_level, manifold_press;
  std::int32_t drs, engine_warnings;
};

// The player, sector boundaries and origin are derived once from session info. If the origin is
// empty, emit_frame takes it from the first frame.
IracingRecorder::IracingRecorder(recorder::TelemetryRecorder& recorder, const IbtVars& vars,
                                 const IbtSessionInfo& info)
    : recorder_(recorder),
      vars_(vars),
      info_(info),
      player_(resolve_player(info)),
      boundaries_(sector_boundaries(info)),
      origin_(geographic_origin(info)) {}

IracingRecorder::~IracingRecorder() = default;

// Read once per record; every later step works from this copy.
IracingRecorder::Values IracingRecorder::read_values(RecordBytes r) const {
  const IbtVars& x = vars_;
  Values v{};
  // A negative session number is read as 0 so that it compares stably with session_num_.
  v.session_num = std::max(read_var_i32(r, x.session_num), 0);
  // The raw lap is kept so that lap 0 or below can mark the lap invalid at lap start.
  v.raw_lap = read_var_i32(r, x.lap);
  v.lap = static_cast<std::uint32_t>(std::max(v.raw_lap, 0));
  v.pct = read_var_f64(r, x.lap_dist_pct);
  v.now = read_var_f64(r, x.session_time);
  v.surface = read_var_i32(r, x.player_track_surface);
  v.on_pit_road = read_var_flag(r, x.on_pit_road);
  // Tells whether the file has an incident variable at all, not what its value is.
  v.has_incidents = x.incident_count.found;
  v.incidents = read_var_i32(r, x.incident_count);
  v.session_flags = read_var_i32(r, x.session_flags);
  v.llt = read_var_f64(r, x.lap_last_lap_time);
  v.lct = read_var_f64(r, x.lap_current_lap_time);
  // On pit road, or a track surface code of 1.
  v.in_pit = v.on_pit_road || v.surface == 1;
  v.tyre_compound = read_var_i32(r, x.player_tire_compound);
  v.speed = read_var_f64(r, x.speed);
  v.vx = read_var_f64(r, x.velocity_x);
  v.vy = read_var_f64(r, x.velocity_y);
  v.vz = read_var_f64(r, x.velocity_z);
  v.yaw = read_var_f64(r, x.yaw_north);
  v.pitch = read_var_f64(r, x.pitch);
  v.roll = read_var_f64(r, x.roll);
  v.lat = read_var_f64(r, x.lat);
  v.lon = read_var_f64(r, x.lon);
  v.alt = read_var_f64(r, x.alt);
  v.steering_angle = read_var_f64(r, x.steering_wheel_angle);
  v.steering_max = read_var_f64(r, x.steering_wheel_angle_max);
  v.throttle = read_var_f64(r, x.throttle);
  v.brake = read_var_f64(r, x.brake);
  v.clutch = read_var_f64(r, x.clutch);
  v.hand_brake = read_var_f64(r, x.handbrake_raw);
  v.gear = read_var_i32(r, x.gear);
  v.rpm = read_var_i32(r, x.rpm);
  v.brake_bias = read_var_f64(r, x.brake_bias);
  for (std::size_t w = 0; w < 4; ++w) {
    v.brake_temp[w] = read_var_f64(r, x.brake_temp[w]);
    v.shock_defl[w] = read_var_f64(r, x.shock_defl[w]);
    v.shock_vel[w] = read_var_f64(r, x.shock_vel[w]);
    v.ride_height[w] = read_var_f64(r, x.ride_height[w]);
    v.wheel_speed[w] = read_var_f64(r, x.wheel_speed[w]);
    v.has_wheel_speed[w] = x.wheel_speed[w].found;
  }
  v.air_temp = read_var_f64(r, x.air_temp);
  v.track_temp = read_var_f64(r, x.track_temp);
  v.wind_vel = read_var_f64(r, x.wind_vel);
  v.wind_dir = read_var_f64(r, x.wind_dir);
  v.rain = read_var_f64(r, x.rain);
  v.fuel_level = read_var_f64(r, x.fuel_level_pct);
  v.manifold_press = read_var_f64(r, x.manifold_press);
  v.drs = read_var_i32(r, x.drs_status);
  v.engine_warnings = read_var_i32(r, x.engine_warnings);
  return v;
}

IracingRecorder::Weather IracingRecorder::weather_of(const Values& v) {
  // The frame holds 32-bit floats; averages are taken over exactly those values.
  Weather w;
  w.ambient = static_cast<float>(v.air_temp);
  w.track = static_cast<float>(v.track_temp);
  w.wind_speed = static_cast<float>(v.wind_vel);
  // The direction becomes a unit vector through cos and sin, so a value of 0 gives (1, 0). Rain is
  // clamped to 0..1.
  w.wind_x = static_cast<float>(std::cos(v.wind_dir));
  w.wind_y = static_cast<float>(std::sin(v.wind_dir));
  w.rain = static_cast<float>(std::clamp(v.rain, 0.0, 1.0));
  return w;
}

Status IracingRecorder::open_session_for(std::int32_t session_num, recorder::UtcTime time) {
  // Commits or drops the previous session's pending lap before the session handle is replaced. The
  // recorder mutex is held only while the new session opens.
  save_last_lap();
  SessionInfo si;
  si.game = recorder::GameKind::IRacing;
  si.start_time_utc = time;
  si.car = player_.car;
  si.car_class = player_.car_class;
  si.track = info_.track_name;
  si.track_variation = info_.track_config;
  si.session_type = session_type_for(info_, static_cast<std::uint64_t>(session_num));
  Result<recorder::SessionHandle> opened = [&] {
    auto lock = lock_unpoisoned(recorder_.mutex());
    return recorder_.open_session(std::move(si));
  }();
  if (!opened) return opened.take_error();
  session_ = std::move(*opened);
  session_num_ = session_num;
  session_active_ = true;
  lap_started_ = false;
  crossings_ = 0;
  touched_pit_ = false;
  late_start_ = false;
  weather_ = {};
  return {};
}

// Order matters. Crossing checks compare against the previous record's prev_* values, which are
// overwritten only after all of them run. A pending lap is committed before any new sector time is
// written, and the frame is emitted last so it can join a pending lap.
Status IracingRecorder::on_record(RecordBytes record, recorder::UtcTime time) {
  const Values v = read_values(record);

  if (!session_active_ || v.session_num != session_num_) {
    if (auto st = open_session_for(v.session_num, time); !st) return st;
  }
  if (v.in_pit) touched_pit_ = true;

  // The first record of a session starts a lap numbered from v.lap, valid only when the raw lap is
  // above 0.
  if (!lap_started_) {
    {
      auto lock = lock_unpoisoned(session_->mutex());
      session_->start_lap(v.lap);
    }
    lap_number_ = v.lap;
    lap_start_ = last_split_ = v.now;
    sector_sum_ = 0;
    next_boundary_ = 0;
    prev_lap_ = v.lap;
    valid_ = v.raw_lap > 0;
    incident_baseline_ = v.has_incidents ? std::optional(v.incidents) : std::nullopt;
    // A current-lap time already above 1 s means the lap began before recording did. 1.2 s gives
    // 1200 > 1000, so the start is late; 0.8 s does not.
    late_start_ = v.lct >= 0 && static_cast<float>(v.lct) * 1000.0f > 1000.0f;
    lap_started_ = true;
  }

  if (auto st = cross_sector_lines(v); !st) return st;
  if (auto st = cross_start_finish_line(v); !st) return st;
  // Offers any pending lap the sim's last-lap time on every record. Without a positive value only
  // the timeout can commit it.
  if (auto st = finish_lap(v.llt > 0, v.llt, v.now); !st) return st;
  update_validity(v);

  prev_pct_ = v.pct;
  prev_time_ = v.now;
  prev_lap_ = v.lap;
  prev_llt_ = v.llt;
  prev_llt_positive_ = v.llt > 0;

  return emit_frame(v);
}

Status IracingRecorder::cross_sector_lines(const Values& v) {
  // Skips when all boundaries are passed or when the fraction fell by 0.5 or more, which is a
  // wrap; NaN fails the < test as well.
  if (next_boundary_ >= boundaries_.size() || !(v.pct - prev_pct_ < 0.5)) return {};
  crossed_.clear();
  while (next_boundary_ < boundaries_.size()) {
    const double b = boundaries_[next_boundary_];
    // Several boundaries may be crossed within one record. Each crossing time is interpolated
    // linearly: from 0.30 at 10.0 s to 0.40 at 10.1 s, boundary 0.33 falls at 10.03 s.
    if (!(v.pct >= b && b > prev_pct_ && v.now >= last_split_)) break;
    double t = v.now;
    if (prev_time_ <= v.now && v.pct > prev_pct_)
      t = prev_time_ + std::clamp((b - prev_pct_) / (v.pct - prev_pct_), 0.0, 1.0) *
                           (v.now - prev_time_);
    const double sector = std::max(0.0, t - last_split_);
    sector_sum_ += sector;
    crossed_.emplace_back(static_cast<std::uint32_t>(next_boundary_), sector);
    last_split_ = t;
    ++next_boundary_;
  }
  if (crossed_.empty()) return {};
  // Forces any pending lap to commit first (now = INF exceeds the timeout), so these sector times
  // land on the lap that finish_lap starts.
  if (auto st = finish_lap(false, 0, INF); !st) return st;
  auto lock = lock_unpoisoned(session_->mutex());
  for (const auto& [index, seconds] : crossed_)
    session_->set_sector_time(index, static_cast<float>(seconds));
  return {};
}

Status IracingRecorder::cross_start_finish_line(const Values& v) {
  // A prev_lap_ of -1 means there is no previous record. A crossing needs the previous fraction to
  // have been above 0.8.
  if (prev_lap_ == -1 || !(prev_pct_ > 0.8)) return {};
  const bool same_lap = static_cast<std::int64_t>(v.lap) == prev_lap_;
  auto interpolated = [&] {
    // Unwraps the fraction past 1. From 0.98 at 100.0 s to 0.02 at 100.1 s, x is 1.02, d is 0.04,
    // and the line falls halfway, at 100.05 s.
    const double x = v.pct < prev_pct_ ? v.pct + 1.0 : v.pct;
    const double d = x - prev_pct_;
    if (d > 0 && v.now >= prev_time_)
      return prev_time_ + std::clamp((1.0 - prev_pct_) / d, 0.0, 1.0) * (v.now - prev_time_);
    return v.now;
  };
  double t;
  if (same_lap) {
    // When the lap counter did not change, only a drop in the fraction to below 0.2 counts as a
    // crossing.
    if (!(v.pct < 0.2 && v.pct < prev_pct_)) return {};
    t = interpolated();
  } else {
    // When the counter changed, the sim's current-lap time (if it is in [0, 1)) dates the
    // crossing; otherwise the time is interpolated.
    t = (v.lct >= 0 && v.lct < 1) ? v.now - v.lct : interpolated();
  }
  double lap_time = std::max(0.0, t - lap_start_);
  // The sim's last-lap time is used only when it is new, differing from the previous record's
  // value, and within 0.5 s of the computed time. Computed 90.03 with a sim value of 90.012 gives
  // 90.012.
  if (!same_lap && v.llt > 0 && !(prev_llt_positive_ && v.llt == prev_llt_) &&
      std::abs(v.llt - lap_time) < LAST_LAP_TOLERANCE)
    lap_time = v.llt;
  // Zero or NaN lap times ignore the crossing.
  if (!(lap_time > 0)) return {};

  const double crossing_time = lap_start_ + lap_time;
  // With every sector line crossed, the last sector is the remainder of the lap time; otherwise it
  // runs from the last split to the crossing.
  const double last_sector =
      (next_boundary_ == boundaries_.size() && lap_time > sector_sum_)
          ? lap_time - sector_sum_
          : std::max(0.0, crossing_time - last_split_);
  // Commits any older pending lap, so at most one lap is ever pending.
  if (auto st = finish_lap(false, 0, INF); !st) return st;

  const std::uint32_t completed = lap_number_;
  // When the lap counter did not advance, the next lap is numbered completed + 1.
  const std::uint32_t next = v.lap == completed ? completed + 1 : v.lap;
  IracingLapTiming timing;
  if (v.llt > 0) timing.last_lap_time = v.llt;
  if (v.lct >= 0) timing.current_lap_time = v.lct;
  log::debug(TARGET, "Lap completion: #{} -> #{}, time: {:.4f}, t_finish: {:.4f}, timing: {}",
             completed, next, lap_time, crossing_time, debug_text(timing));

  // The first crossing of a session counts as a pit exit when no sector line was crossed and
  // either the track has sector lines or the car was in the pit. Such laps, late starts and lap 0
  // are dropped at once rather than held as pending.
  const bool pit_exit = crossings_ == 0 && next_boundary_ == 0 &&
                        (!boundaries_.empty() || touched_pit_);
  if (late_start_ || completed == 0 || pit_exit) {
    log::info(TARGET, "Dropping pit lane exit lap #{} (intermediate sectors: {})", completed,
              next_boundary_);
    auto lock = lock_unpoisoned(session_->mutex());
    if (auto st = session_->drop_lap(); !st) return st;
    session_->start_lap(next);
  } else {
    PendingLap p;
    p.header = lap_header(v);
    p.computed_time = lap_time;
    p.last_sector_index = static_cast<std::uint32_t>(boundaries_.size());
    p.last_sector_time = last_sector;
    p.crossing_record_time = v.now;
    p.completed_lap = completed;
    p.next_lap = next;
    p.valid = valid_;
    // The pre-crossing last-lap time lets finish_lap tell a freshly reported time from a stale
    // one.
    p.last_lap_time_before = prev_llt_;
    p.last_lap_time_before_positive = prev_llt_positive_;
    pending_ = std::move(p);
  }

  // Resets for the new lap, which is timed from the interpolated crossing. A lap numbered 0 starts
  // invalid.
  weather_ = {};
  ++crossings_;
  touched_pit_ = false;
  late_start_ = false;
  lap_number_ = next;
  valid_ = next != 0;
  incident_baseline_ = v.has_incidents ? std::optional(v.incidents) : std::nullopt;
  lap_start_ = last_split_ = crossing_time;
  sector_sum_ = 0;
  next_boundary_ = 0;
  return {};
}

// Commits the pending lap when the sim reports a last-lap time different from the one before the
// crossing (or there was none), taking that time if it is within 0.5 s. It also commits once now
// is more than 3 s past the crossing record; callers pass INF to force this. Otherwise the lap
// stays pending.
Status IracingRecorder::finish_lap(bool has_last_lap_time, double last_lap_time, double now) {
  if (!pending_) return {};
  double final_time;
  if (has_last_lap_time && (!pending_->last_lap_time_before_positive ||
                            last_lap_time != pending_->last_lap_time_before)) {
    final_time = std::abs(last_lap_time - pending_->computed_time) < LAST_LAP_TOLERANCE
                     ? last_lap_time
                     : pending_->computed_time;
  } else if (now - pending_->crossing_record_time > SETTLE_TIMEOUT) {
    final_time = pending_->computed_time;
  } else {
    return {};
  }
  PendingLap p = std::move(*pending_);
  pending_.reset();

  // The difference between final and computed time shifts the last sector, the held frames and the
  // current lap's start. Final 90.012 against computed 90.03 gives a delta of -0.018: held frames
  // gain 0.018 s and lap_start_ moves 0.018 s earlier.
  const double delta = final_time - p.computed_time;
  p.last_sector_time = std::max(0.0, p.last_sector_time + delta);
  for (auto& f : p.frames)
    f->lap_time = static_cast<float>(std::max(0.0, static_cast<double>(f->lap_time) - delta));
  lap_start_ += delta;
  last_split_ += delta;
  // Without a session the state is still adjusted, but nothing is sent.
  if (!session_) return {};

  auto lock = lock_unpoisoned(session_->mutex());
  session_->set_sector_time(p.last_sector_index, static_cast<float>(p.last_sector_time));
  if (auto st = session_->complete_lap(p.completed_lap, static_cast<float>(final_time), p.valid,
                                       std::move(p.header));
      !st)
    return st;
  // The next lap is started before the held frames are sent, so those frames belong to it.
  session_->start_lap(p.next_lap);
  for (auto& f : p.frames)
    if (auto st = session_->send_frame(std::move(f)); !st) return st;
  return {};
}

// Forces a commit, logging a failure instead of returning it, then clears the session so that the
// next record opens a new one.
void IracingRecorder::save_last_lap() {
  if (auto st = finish_lap(false, 0, INF); !st)
    log::warn(TARGET, "Failed to save the last lap: {}", st.error().message);
  pending_.reset();
  session_.reset();
  session_active_ = false;
  lap_started_ = false;
  crossings_ = 0;
  touched_pit_ = false;
  late_start_ = false;
  weather_ = {};
}

// Each rule can only clear valid_ for the rest of the lap; nothing here sets it back to true. The
// incident baseline comes from the lap start or from the first record that has the variable, and
// any rise above it invalidates. Pit use invalidates, except on lap 0.
void IracingRecorder::update_validity(const Values& v) {
  if (v.surface < 0) valid_ = false;
  if (v.surface == 0 && !v.has_incidents) valid_ = false;
  if (v.in_pit && lap_number_ != 0) valid_ = false;
  if (v.has_incidents) {
    if (!incident_baseline_)
      incident_baseline_ = v.incidents;
    else if (v.incidents > *incident_baseline_)
      valid_ = false;
  }
  if ((v.session_flags & INVALIDATING_FLAGS) != 0) valid_ = false;
}

LapHeader IracingRecorder::lap_header(const Values& crossing) const {
  LapHeader h;
  h.track_name = shared_memory::join_names(info_.track_name, info_.track_config);
  h.car_class = player_.car_class;
  for (std::size_t w = 0; w < 4; ++w) {
    std::string_view from_info =
        info_.tyre_compounds ? trim_white_space((*info_.tyre_compounds)[w]) : std::string_view{};
    h.tyre_compounds[w] = from_info.empty() ? std::string(compound_name(crossing.tyre_compound))
                                            : std::string(from_info);
  }
  h.track_length = info_.track_length ? static_cast<float>(*info_.track_length) : 0.0f;
  h.fuel_capacity = info_.fuel_capacity;
  // Weather is averaged over the frames sent since the lap began. With no frames, the crossing
  // record's own values are used.
  Weather avg = weather_of(crossing);
  if (weather_.count > 0) {
    const double n = static_cast<double>(weather_.count);
    avg = {weather_.sum.ambient / n, weather_.sum.track / n, weather_.sum.wind_speed / n,
           weather_.sum.wind_x / n,  weather_.sum.wind_y / n, weather_.sum.rain / n};
  }
  h.avg_ambient_temp = static_cast<float>(avg.ambient);
  h.avg_track_temp = static_cast<float>(avg.track);
  h.avg_rain_density = static_cast<float>(avg.rain);
  h.avg_snow_density = 0;
  h.avg_wind_speed = static_cast<float>(avg.wind_speed);
  h.avg_wind_dir_x = static_cast<float>(avg.wind_x);
  h.avg_wind_dir_y = static_cast<float>(avg.wind_y);
  h.car = player_.car;
  h.sim = "iracing";
  return h;
}

Status IracingRecorder::emit_frame(const Values& v) {
  // Positions are local metres from the origin: x east and z north scaled by the earth radius, y
  // as height above the origin. 0.001° of latitude is about 111.3 m.
  if (!origin_) origin_ = GeoOrigin{v.lat, v.lon, v.alt};
  const Weather w = weather_of(v);

  auto lock = lock_unpoisoned(session_->mutex());
  PooledFrame frame = session_->pull_frame();
  TelemetryFrame& f = *frame;
  auto f32 = [](double x) { return static_cast<float>(x); };
  f.lap_time = f32(std::max(0.0, v.now - lap_start_));
  f.distance = std::clamp(v.pct, 0.0, 1.0);
  const double lat0 = origin_->latitude * PI / 180.0;
  f.pos_x = f32((v.lon - origin_->longitude) * PI / 180.0 * std::cos(lat0) * EARTH_RADIUS);
  f.pos_y = f32(v.alt - origin_->altitude);
  f.pos_z = f32((v.lat - origin_->latitude) * PI / 180.0 * EARTH_RADIUS);
  f.pitch = f32(v.pitch);
  f.yaw = f32(v.yaw);
  f.roll = f32(v.roll);
  f.speed = f32(v.speed);
  const double sy = std::sin(v.yaw), cy = std::cos(v.yaw);
  const double sp = std::sin(v.pitch), cp = std::cos(v.pitch);
  const double sr = std::sin(v.roll), cr = std::cos(v.roll);
  // Velocity is rotated from the car's axes by yaw, pitch and roll.
  f.vel_x = f32(v.vx * sy * cp - v.vy * (sy * sp * sr + cy * cr) - v.vz * (sy * sp * cr - cy * sr));
  f.vel_y = f32(v.vx * sp + v.vy * sr * cp + v.vz * cr * cp);
  f.vel_z = f32(v.vx * cp * cy - v.vy * (sr * cy * sp - sy * cr) - v.vz * (sr * sy + cr * cy * sp));
  // The angle is divided by the maximum, its sign is flipped, and the result is clamped to ±1.
  // When the maximum is 0 or less, the raw angle is kept.
  f.steering = f32(v.steering_max > 0
                       ? std::clamp(-v.steering_angle / v.steering_max, -1.0, 1.0)
                       : v.steering_angle);
  f.throttle = f32(v.throttle);
  f.brake = f32(v.brake);
  f.clutch = f32(v.clutch);
  f.hand_brake = f32(v.hand_brake);
  f.gear = v.gear;
  f.rpm = v.rpm;
  // Values above 1 are taken as a percentage, so 56.5 becomes 0.565; other values are kept but not
  // below 0.
  f.brake_bias = f32(v.brake_bias > 1 ? std::min(v.brake_bias / 100.0, 1.0)
                                      : std::max(v.brake_bias, 0.0));
  float* slip[4] = {&f.tyre_slip_speed_fl, &f.tyre_slip_speed_fr, &f.tyre_slip_speed_rl,
                    &f.tyre_slip_speed_rr};
  float* brake_temp[4] = {&f.brake_temp_fl, &f.brake_temp_fr, &f.brake_temp_rl, &f.brake_temp_rr};
  float* travel[4] = {&f.suspension_travel_fl, &f.suspension_travel_fr, &f.suspension_travel_rl,
                      &f.suspension_travel_rr};
  float* velocity[4] = {&f.suspension_velocity_fl, &f.suspension_velocity_fr,
                        &f.suspension_velocity_rl, &f.suspension_velocity_rr};
  float* ride[4] = {&f.ride_height_fl, &f.ride_height_fr, &f.ride_height_rl, &f.ride_height_rr};
  // Slip is |wheel speed − car speed|, or 0 when that wheel's variable is missing. Ride height is
  // scaled by 100.
  for (std::size_t i = 0; i < 4; ++i) {
    *slip[i] = v.has_wheel_speed[i] ? f32(std::abs(v.wheel_speed[i] - v.speed)) : 0.0f;
    *brake_temp[i] = f32(v.brake_temp[i]);
    *travel[i] = f32(v.shock_defl[i]);
    *velocity[i] = f32(v.shock_vel[i]);
    *ride[i] = f32(v.ride_height[i] * 100.0);
  }
  f.ambient_temp = f32(w.ambient);
  f.track_temp = f32(w.track);
  f.rain_density = f32(w.rain);
  f.wind_speed = f32(w.wind_speed);
  f.wind_dir_x = f32(w.wind_x);
  f.wind_dir_y = f32(w.wind_y);
  f.engine_damage = (v.engine_warnings & ENGINE_DAMAGE_WARNINGS) != 0 ? 1.0f : 0.0f;
  f.boost_amount = f32(v.manifold_press);
  f.fuel_level = f32(v.fuel_level);
  f.drs_available = v.drs >= 1;
  f.drs_active = v.drs == 3;

  // Summed for every frame and reset at each crossing and each new session; lap_header divides by
  // the count.
  ++weather_.count;
  weather_.sum.ambient += w.ambient;
  weather_.sum.track += w.track;
  weather_.sum.wind_speed += w.wind_speed;
  weather_.sum.wind_x += w.wind_x;
  weather_.sum.wind_y += w.wind_y;
  weather_.sum.rain += w.rain;

  // While a finished lap awaits its time, frames are held so that they are sent after
  // complete_lap.
  if (pending_) {
    pending_->frames.push_back(std::move(frame));
    return {};
  }
  return session_->send_frame(std::move(frame));
}

// Any error stops the conversion mid-file. The queue is checked every 256 records with a limit of
// 4096. save_last_lap runs only when every record succeeded, and the final wait, with a limit of
// 0, holds until the recorder's channel is empty.
Status convert_ibt_file(const ShutdownToken& token, recorder::TelemetryRecorder& recorder,
                        const std::filesystem::path& path, Clock& clock) {
  auto opened = open_ibt_file(path);
  if (!opened) return opened.take_error();
  OpenedIbt& ibt = *opened;
  const IbtSessionInfo info = parse_session_info(ibt.session_info);
  if (auto st = check_session_start_date(ibt); !st) return st;

  IracingRecorder state(recorder, ibt.vars, info);
  std::vector<std::uint8_t> record(ibt.record_length);
  for (std::uint64_t i = 0; i < ibt.record_count; ++i) {
    if (auto st = next_record(ibt, record); !st) return st;
    if (auto st = state.on_record(record, record_time(ibt, i)); !st) return st;
    if ((i + 1) % RECORDS_PER_QUEUE_CHECK == 0) {
      if (auto st = wait_for_writer_queue(token, recorder, WRITER_QUEUE_LIMIT, clock); !st)
        return st;
    }
  }
  state.save_last_lap();
  return wait_for_writer_queue(token, recorder, 0, clock);
}

}  // namespace korvat::games::iracing
