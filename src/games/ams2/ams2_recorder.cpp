/*
 * Turns consistent copies of the AMS2 page into recorder sessions, laps, sector times and
 * telemetry frames. Ams2Recorder::update runs once for each copied page. It opens a session when
 * none is active, tracks off-track state and the current sector, decides whether a lap ended, then
 * sends one frame. Between calls the recorder keeps the previous lap counters, the lap distance,
 * the lap start offset and the session handle. The free functions only read the copy. Each call
 * into the recorder or a session is made under that object's mutex, and end_session clears the
 * active flag so the next update starts a fresh session.
 */
#include "games/ams2/ams2_recorder.h"

#include <algorithm>

#include "games/shared_memory/ams2_page.h"
#include "games/shared_memory/convert.h"
#include "games/shared_memory/page_text.h"
#include "runtime/log.h"
#include "runtime/thread_util.h"

namespace korvat::games::ams2 {
namespace {

namespace page = shared_memory::ams2_page;
using shared_memory::c_field_to_string;
using shared_memory::read_field;

constexpr std::string_view TARGET = "korvat_agent::games::ams2::ams2_recorder";
// This is 2^31, half the uint32 range. A wrapped difference above it means the number fell: from
// 10 to 8 the difference is 4'294'967'294, so it is logged as going backwards.
constexpr std::uint32_t HALF_RANGE = 2'147'483'648u;
// On tracks no longer than this, a distance wrap never ends a lap, and end_lap counts any lap as
// completed unless the session was joined late.
constexpr float SHORT_TRACK = 100.0f;

// Terrain codes that ams2_off_track counts as off the track.
constexpr std::array<std::uint32_t, 22> OFF_TRACK_TERRAIN = {
    6, 7, 8, 9, 12, 13, 14, 15, 16, 17, 18, 22, 24, 26, 27, 28, 32, 42, 43, 46, 47, 49};

// A NaN compares false here and passes through unchanged.
float not_below_zero(float value) { return value < 0.0f ? 0.0f : value; }

}  // namespace

// Either invalidation flag is enough on its own. Without a flag, at least three terrain entries
// must be in OFF_TRACK_TERRAIN: two listed entries still count as on track.
bool ams2_off_track(PageBytes copy) {
  if (read_field(copy, page::mLapInvalidated) != 0 || read_field(copy, page::mLapsInvalidated) != 0)
    return true;
  const auto terrain = read_field(copy, page::mTerrain);
  const auto off = std::count_if(terrain.begin(), terrain.end(), [](std::uint32_t t) {
    return std::find(OFF_TRACK_TERRAIN.begin(), OFF_TRACK_TERRAIN.end(), t) !=
           OFF_TRACK_TERRAIN.end();
  });
  return off >= 3;
}

// Only sector indices 0 to 2 pick a time; any other index returns without a change.
void ams2_sector_time_update(const recorder::SessionHandle& session, std::int32_t sector_index,
                             PageBytes copy) {
  float time = 0;
  switch (sector_index) {
    case 0: time = read_field(copy, page::mCurrentSector1Times); break;
    case 1: time = read_field(copy, page::mCurrentSector2Times); break;
    case 2: time = read_field(copy, page::mCurrentSector3Times); break;
    default: return;
  }
  // Zero, negative and NaN times are skipped before the session test, so a sector without a time
  // logs nothing.
  if (!(time > 0.0f)) return;
  if (!session) {
    log::error(TARGET, "Sector time update without session");
    return;
  }
  auto lock = lock_unpoisoned(session->mutex());
  session->set_sector_time(static_cast<std::uint32_t>(sector_index), time);
}

// A state of 0, or any value above 6, maps to Unknown.
recorder::SessionType ams2_session_type(std::uint32_t session_state) {
  using recorder::SessionType;
  switch (session_state) {
    case 1: return SessionType::Practice;
    case 2: return SessionType::Test;
    case 3: return SessionType::Qualify;
    case 4: return SessionType::Formation;
    case 5: return SessionType::Race;
    case 6: return SessionType::TimeAttack;
    default: return SessionType::Unknown;
  }
}

// The world record is set only when the fastest lap time is positive. Its sector times are set
// only when all three are positive, so they are all or nothing.
recorder::LapHeader ams2_lap_header(PageBytes copy) {
  recorder::LapHeader header;
  header.track_name =
      shared_memory::join_names(c_field_to_string(read_field(copy, page::mTrackLocation)),
                                c_field_to_string(read_field(copy, page::mTrackVariation)));
  header.car_class = c_field_to_string(read_field(copy, page::mCarClassNames));
  const auto compounds = read_field(copy, page::mTyreCompound);
  for (std::size_t i = 0; i < compounds.size(); ++i)
    header.tyre_compounds[i] = c_field_to_string(compounds[i]);
  header.track_length = read_field(copy, page::mTrackLength);
  header.fuel_capacity = read_field(copy, page::mFuelCapacity);
  std::string car = c_field_to_string(read_field(copy, page::mCarNames));
  // An empty name leaves header.car at its default.
  if (!car.empty()) header.car = std::move(car);
  header.sim = "ams2";
  const float record = read_field(copy, page::mWorldFastestLapTime);
  if (record > 0.0f) {
    recorder::WorldRecord world{record, std::nullopt};
    const std::array<float, 3> sectors = {read_field(copy, page::mWorldFastestSector1Time),
                                          read_field(copy, page::mWorldFastestSector2Time),
                                          read_field(copy, page::mWorldFastestSector3Time)};
    if (std::all_of(sectors.begin(), sectors.end(), [](float t) { return t > 0.0f; }))
      world.sector_times = sectors;
    header.world_record = world;
  }
  return header;
}

void fill_ams2_frame(recorder::TelemetryFrame& f, PageBytes copy, float lap_start_offset) {
  const float track_length = read_field(copy, page::mTrackLength);
  const float lap_distance = read_field(copy, page::mCurrentLapDistance);
  // The lap distance as a fraction of the track: 1500 into a 5000 track gives 0.3. A track length
  // that is not positive gives 0.
  f.distance = track_length > 0.0f
                   ? static_cast<double>(lap_distance) / static_cast<double>(track_length)
                   : 0.0;
  // The time since this lap's start, clamped at zero. With 95.2 on the game's clock and an offset
  // of 3.2, the lap time is 92.0.
  f.lap_time = not_below_zero(read_field(copy, page::mCurrentTime) - lap_start_offset);

  // The game's x axis points the other way.
  const auto position = read_field(copy, page::mWorldPosition);
  f.pos_x = -position[0];
  f.pos_y = position[1];
  f.pos_z = position[2];
  const auto orientation = read_field(copy, page::mOrientations);
  f.pitch = orientation[0];
  f.yaw = orientation[1];
  f.roll = orientation[2];
  f.speed = read_field(copy, page::mSpeed);
  const auto velocity = read_field(copy, page::mWorldVelocity);
  f.vel_x = -velocity[0];
  f.vel_y = velocity[1];
  f.vel_z = velocity[2];

  f.steering = read_field(copy, page::mSteering);
  f.throttle = read_field(copy, page::mThrottle);
  f.brake = read_field(copy, page::mBrake);
  f.clutch = read_field(copy, page::mClutch);
  f.hand_brake = read_field(copy, page::mHandBrake);
  f.gear = read_field(copy, page::mGear);
  f.rpm = shared_memory::saturate_to_i32(read_field(copy, page::mRpm));
  f.brake_bias = read_field(copy, page::mBrakeBias);

  const auto left = read_field(copy, page::mTyreTempLeft);
  const auto center = read_field(copy, page::mTyreTempCenter);
  const auto right = read_field(copy, page::mTyreTempRight);
  // Wheel index 0 goes to fl, 1 to fr, 2 to rl and 3 to rr, the same order the wheels lambda below
  // uses.
  float* const temps[4][3] = {
      {&f.tyre_temp_left_fl, &f.tyre_temp_center_fl, &f.tyre_temp_right_fl},
      {&f.tyre_temp_left_fr, &f.tyre_temp_center_fr, &f.tyre_temp_right_fr},
      {&f.tyre_temp_left_rl, &f.tyre_temp_center_rl, &f.tyre_temp_right_rl},
      {&f.tyre_temp_left_rr, &f.tyre_temp_center_rr, &f.tyre_temp_right_rr}};
  for (std::size_t w = 0; w < 4; ++w) {
    *temps[w][0] = left[w];
    *temps[w][1] = center[w];
    *temps[w][2] = right[w];
  }

  // Copies one four-wheel field into the four given members, in the fl, fr, rl, rr order.
  const auto wheels = [&](shared_memory::Field<page::Wheels> field, float& fl, float& fr,
                          float& rl, float& rr) {
    const auto v = read_field(copy, field);
    fl = v[0];
    fr = v[1];
    rl = v[2];
    rr = v[3];
  };
  wheels(page::mTyreGrip, f.tyre_grip_fl, f.tyre_grip_fr, f.tyre_grip_rl, f.tyre_grip_rr);
  wheels(page::mTyreSlipSpeed, f.tyre_slip_speed_fl, f.tyre_slip_speed_fr, f.tyre_slip_speed_rl,
         f.tyre_slip_speed_rr);
  wheels(page::mAirPressure, f.air_pressure_fl, f.air_pressure_fr, f.air_pressure_rl,
         f.air_pressure_rr);
  wheels(page::mBrakeTempCelsius, f.brake_temp_fl, f.brake_temp_fr, f.brake_temp_rl,
         f.brake_temp_rr);
  wheels(page::mSuspensionTravel, f.suspension_travel_fl, f.suspension_travel_fr,
         f.suspension_travel_rl, f.suspension_travel_rr);
  wheels(page::mSuspensionVelocity, f.suspension_velocity_fl, f.suspension_velocity_fr,
         f.suspension_velocity_rl, f.suspension_velocity_rr);
  wheels(page::mRideHeight, f.ride_height_fl, f.ride_height_fr, f.ride_height_rl,
         f.ride_height_rr);
  wheels(page::mSuspensionDamage, f.suspension_damage_fl, f.suspension_damage_fr,
         f.suspension_damage_rl, f.suspension_damage_rr);

  f.ambient_temp = read_field(copy, page::mAmbientTemperature);
  f.track_temp = read_field(copy, page::mTrackTemperature);
  f.rain_density = read_field(copy, page::mRainDensity);
  f.snow_density = read_field(copy, page::mSnowDensity);
  f.wind_speed = read_field(copy, page::mWindSpeed);
  f.wind_dir_x = read_field(copy, page::mWindDirectionX);
  f.wind_dir_y = read_field(copy, page::mWindDirectionY);
  f.aero_damage = read_field(copy, page::mAeroDamage);
  f.engine_damage = read_field(copy, page::mEngineDamage);
  f.boost_amount = read_field(copy, page::mBoostAmount);
  const std::uint32_t drs = read_field(copy, page::mDrsState);
  f.drs_available = (drs & 8u) != 0;
  f.drs_active = (drs & 16u) != 0;
  f.fuel_level = read_field(copy, page::mFuelLevel);
  // Subtracting 273.15 turns kelvin into Celsius: 353.15 becomes 80. Anything below zero is
  // clamped to 0.
  f.clutch_temp = not_below_zero(read_field(copy, page::mClutchTemp) - 273.15f);
  f.clutch_wear = read_field(copy, page::mClutchWear);
}

Status Ams2Recorder::update(PageBytes copy) {
  const std::uint32_t sequence = read_field(copy, page::mSequenceNumber);
  // Duplicate and backward numbers are only logged; the page is still processed.
  if (previous_sequence_) {
    if (*previous_sequence_ == sequence) {
      log::debug(TARGET, "Duplicate frame number {}", sequence);
    } else if (static_cast<std::uint32_t>(sequence - *previous_sequence_) > HALF_RANGE) {
      log::debug(TARGET, "Frame number went backwards from {} to {}", *previous_sequence_,
                 sequence);
    }
  }
  previous_sequence_ = sequence;

  if (!session_active_) {
    // A failed start returns before this page's frame is sent. session_active_ is already true by
    // then, so later pages do not retry the start.
    if (auto started = start_session(copy); !started) return started;
  }

  if (ams2_off_track(copy)) off_track_ = true;

  // A negative sector means none. Leaving to a negative sector, or moving to another sector, sends
  // the time of the sector just left, read from this copy. For example, going from 0 to 1 sends
  // mCurrentSector1Times.
  const std::int32_t sector = read_field(copy, page::mCurrentSector);
  if (sector < 0) {
    if (last_sector_) {
      ams2_sector_time_update(session_, *last_sector_, copy);
      last_sector_.reset();
    }
  } else if (!last_sector_) {
    last_sector_ = sector;
  } else if (sector != *last_sector_) {
    ams2_sector_time_update(session_, *last_sector_, copy);
    last_sector_ = sector;
  }

  const std::uint32_t laps_completed = read_field(copy, page::mLapsCompleted);
  const std::uint32_t current_lap = read_field(copy, page::mCurrentLap);
  const float lap_distance = read_field(copy, page::mCurrentLapDistance);
  const float track_length = read_field(copy, page::mTrackLength);
  const float previous_distance = previous_lap_distance_;
  // Either counter rising ends the lap. Wrap example on a 5000 track: the distance was 4900 (above
  // 3750) and is now 30 (below 1250), so the lap ends.
  bool lap_end = laps_completed > previous_laps_completed_ || current_lap > previous_current_lap_;
  // The counters can stay behind the line; a distance wrap ends the lap as well.
  if (!lap_end && track_length > SHORT_TRACK)
    lap_end = previous_distance > 0.75f * track_length && lap_distance < 0.25f * track_length;
  // Saved before end_lap runs, so a failed end_lap still leaves the next page compared against
  // this one.
  previous_laps_completed_ = laps_completed;
  previous_current_lap_ = current_lap;
  previous_lap_distance_ = lap_distance;

  if (lap_end) {
    // The distance before the wrap lets end_lap tell a lap that reached its last quarter from a
    // counter that moved mid-lap.
    if (auto ended = end_lap(copy, previous_distance); !ended) return ended;
  }
  return record_frame(copy);
}

Status Ams2Recorder::start_session(PageBytes copy) {
  // Marked before trying, so a failure is not retried until the game leaves the playing state.
  session_active_ = true;
  without_session_logged_ = false;
  // Lap tracking starts from this page, so its first update does not take stale counters for a lap
  // end.
  previous_laps_completed_ = read_field(copy, page::mLapsCompleted);
  previous_current_lap_ = read_field(copy, page::mCurrentLap);
  previous_lap_distance_ = read_field(copy, page::mCurrentLapDistance);
  const float current_time = read_field(copy, page::mCurrentTime);
  lap_start_offset_ = current_time;
  // The session counts as joined late when the lap clock already shows more than 1 s. At 0.5 s it
  // is not late; at 12 s it is, and end_lap drops that first lap.
  late_join_ = current_time * 1000.0f > 1000.0f;
  const std::int32_t sector = read_field(copy, page::mCurrentSector);
  last_sector_ = sector >= 0 ? std::optional<std::int32_t>(sector) : std::nullopt;
  off_track_ = false;
  last_completed_lap_.reset();

  // The recorder's lock is held only inside the lambda and is released before the session lock is
  // taken.
  Result<recorder::SessionHandle> opened = [&] {
    auto lock = lock_unpoisoned(recorder_->mutex());
    return recorder_->start_session(
        recorder::GameKind::Ams2, c_field_to_string(read_field(copy, page::mCarNames)),
        c_field_to_string(read_field(copy, page::mCarClassNames)),
        c_field_to_string(read_field(copy, page::mTrackLocation)),
        c_field_to_string(read_field(copy, page::mTrackVariation)),
        ams2_session_type(read_field(copy, page::mSessionState)));
  }();
  if (!opened) return opened.take_error();
  session_.reset();
  session_ = std::move(*opened);
  auto lock = lock_unpoisoned(session_->mutex());
  session_->start_lap(1);
  return {};
}

// A lap is valid when no page of it was off track, this one included. It is completed when the
// session was not joined late and either the track is short or the lap got past 75 %. On a 5000
// track, a counter rising at distance 1990 drops the lap.
Status Ams2Recorder::end_lap(PageBytes copy, float previous_distance) {
  const float track_length = read_field(copy, page::mTrackLength);
  const float current_time = read_field(copy, page::mCurrentTime);
  const bool valid = !off_track_ && !ams2_off_track(copy);
  const bool completed =
      !late_join_ && (track_length <= SHORT_TRACK || previous_distance > 0.75f * track_length);

  if (session_) {
    const std::uint32_t laps_completed = read_field(copy, page::mLapsCompleted);
    auto lock = lock_unpoisoned(session_->mutex());
    std::uint32_t next_lap = laps_completed + 1;
    if (completed) {
      // A wrap ahead of the counters would repeat the number of the lap before: count on.
      std::uint32_t number = laps_completed;
      // For example, the last completed lap was 3 and the counter still reads 3, so this lap
      // becomes 4 and the next starts as 5.
      if (last_completed_lap_ && number <= *last_completed_lap_) number = *last_completed_lap_ + 1;
      last_completed_lap_ = number;
      next_lap = number + 1;
      const float last_lap_time = read_field(copy, page::mLastLapTime);
      // The game's own last lap time is preferred; when it is not positive, the time measured
      // since the lap's offset is used.
      const float lap_time =
          last_lap_time > 0.0f ? last_lap_time : not_below_zero(current_time - lap_start_offset_);
      if (auto sent = session_->complete_lap(number, lap_time, valid, ams2_lap_header(copy));
          !sent)
        return sent;
    } else {
      if (auto sent = session_->drop_lap(); !sent) return sent;
    }
    session_->start_lap(next_lap);
  }
  // Reset even without a session, so later frames still time laps from this wrap.
  lap_start_offset_ = current_time;
  off_track_ = false;
  late_join_ = false;  // only ever drops the first lap of a session
  return {};
}

Status Ams2Recorder::record_frame(PageBytes copy) {
  if (!session_) {
    // Every playing frame after a failed start lands here: one line until the session changes.
    if (!without_session_logged_) log::error(TARGET, "Telemetry update without session");
    without_session_logged_ = true;
    return {};
  }
  auto lock = lock_unpoisoned(session_->mutex());
  recorder::PooledFrame frame = session_->pull_frame();
  fill_ams2_frame(*frame, copy, lap_start_offset_);
  return session_->send_frame(std::move(frame));
}

void Ams2Recorder::end_session() {
  // Only the first call after a start has any effect: it releases the session and lets the next
  // session's missing-session line be logged again.
  if (!session_active_) return;
  session_active_ = false;
  without_session_logged_ = false;
  session_.reset();
}

}  // namespace korvat::games::ams2
