/*
 * Turns each copied RaceRoom page into recorder calls. r3e_driving and the six-field session
 * identity decide whether the running session goes on, ends, or is replaced by a new one. A rise
 * of the completed-lap count closes the lap, timed from the game's last-lap fields or estimated
 * from simulation time. fill_r3e_frame converts the page into one telemetry frame, which is sent
 * under the session's lock. Between calls, R3eRecorder keeps the previous copy's simulation time,
 * lap times and splits (stored by remember), the count and time at lap start, and the sticky drop
 * and invalid flags of the running lap.
 */
#include "games/r3e/r3e_recorder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "games/lookup_name.h"
#include "games/r3e/r3e_tables.h"
#include "games/shared_memory/page_text.h"
#include "games/shared_memory/r3e_page.h"
#include "runtime/thread_util.h"

namespace korvat::games::r3e {
namespace {

namespace page = shared_memory::r3e_page;
using shared_memory::read_field;

// The rpm in one radian per second, 60 / (2π): 100 rad/s gives 954.93, which rounds to 955 rpm.
constexpr double RAD_PER_S_TO_RPM = 9.549296585513721;

// A NaN is not below zero, so it passes through unchanged; only negative values become 0.
float not_below_zero(float value) { return value < 0.0f ? 0.0f : value; }
// A double of the page as a float; beyond the float range it is infinite, as IEEE narrowing
// gives, without the undefined conversion.
float narrow(double value) {
  // A NaN also fails this test, since its comparison is false, so it reaches the isnan check. A
  // magnitude such as 3.5e38 falls through to a signed infinity.
  if (std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max()))
    return static_cast<float>(value);
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  return value > 0 ? std::numeric_limits<float>::infinity()
                   : -std::numeric_limits<float>::infinity();
}
// For times that must come out positive or zero even from a NaN.
double positive_or_zero(double value) { return value > 0.0 ? value : 0.0; }

// 1 - state, where a state of 1 is intact; a negative state is not known and counts as none.
float damage(float state) { return state < 0.0f ? 0.0f : std::clamp(1.0f - state, 0.0f, 1.0f); }

// Negative speeds count as 0 before scaling, so the result is never negative. A NaN speed gets
// through not_below_zero, rounds to NaN and gives 0. A product at or above the int32 maximum,
// infinity included, is held at that maximum.
std::int32_t rpm_from_engine_speed(float radians_per_second) {
  const double rpm =
      std::round(static_cast<double>(not_below_zero(radians_per_second)) * RAD_PER_S_TO_RPM);
  if (std::isnan(rpm)) return 0;
  if (rpm >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (rpm <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(rpm);
}

// An id missing from R3E_CARS comes out as its decimal text, as lookup_name gives it;
// car_class_name below does the same with R3E_CAR_CLASSES.
std::string car_name(PageBytes copy) {
  return lookup_name(R3E_CARS, read_field(copy, page::car_model_id));
}

std::string car_class_name(PageBytes copy) {
  return lookup_name(R3E_CAR_CLASSES, read_field(copy, page::car_class_id));
}

}  // namespace

// The field's text as c_field_to_string gives it, with white space trimmed off by
// trim_white_space.
std::string fixed_field_to_string(std::span<const char> field) {
  const std::string text = shared_memory::c_field_to_string(field);
  return std::string(trim_white_space(text));
}

// Driving needs all six conditions at once: a positive layout length, completed laps and session
// type not negative, drive_blocked at 0, and neither state field equal to 1. Failing any one makes
// the copy non-driving, which process_r3e_frame treats as the end of a session.
bool r3e_driving(PageBytes copy) {
  return read_field(copy, page::layout_length) > 0.0f &&
         read_field(copy, page::completed_laps) >= 0 &&
         read_field(copy, page::session_type) >= 0 &&
         read_field(copy, page::drive_blocked) == 0 && read_field(copy, page::first_state) != 1 &&
         read_field(copy, page::second_state) != 1;
}

// Mode 1 gives TimeAttack whatever the session type. Otherwise types 0 and 3 both map to Practice,
// and any type outside 0 to 3, negatives included, maps to Unknown.
recorder::SessionType r3e_session_type(std::int32_t mode, std::int32_t session_type) {
  using recorder::SessionType;
  if (mode == 1) return SessionType::TimeAttack;
  switch (session_type) {
    case 0: return SessionType::Practice;
    case 1: return SessionType::Qualify;
    case 2: return SessionType::Race;
    case 3: return SessionType::Practice;
    default: return SessionType::Unknown;
  }
}

// If any of these six fields changes between driving frames, process_r3e_frame ends the session
// and opens a new one.
R3eSessionIdentity r3e_session_identity(PageBytes copy) {
  return R3eSessionIdentity{read_field(copy, page::mode),         read_field(copy, page::track_id),
                            read_field(copy, page::layout_id),    read_field(copy, page::car_model_id),
                            read_field(copy, page::session_type), read_field(copy, page::session_value)};
}

// The front and rear compounds are each looked up once and repeated in FL, FR, RL, RR order. A
// negative fuel capacity is recorded as 0.
recorder::LapHeader r3e_lap_header(PageBytes copy) {
  recorder::LapHeader header;
  header.track_name =
      shared_memory::join_names(fixed_field_to_string(read_field(copy, page::track_name)),
                                fixed_field_to_string(read_field(copy, page::layout_name)));
  header.car_class = car_class_name(copy);
  const std::string front(r3e_tyre_name(read_field(copy, page::front_tyre_type),
                                        read_field(copy, page::front_tyre_subtype)));
  const std::string rear(r3e_tyre_name(read_field(copy, page::rear_tyre_type),
                                       read_field(copy, page::rear_tyre_subtype)));
  header.tyre_compounds = {front, front, rear, rear};
  header.track_length = read_field(copy, page::layout_length);
  header.fuel_capacity = not_below_zero(read_field(copy, page::fuel_capacity));
  header.car = car_name(copy);
  header.sim = "r3e";
  return header;
}

// Every field set here comes from this copy alone, with no state kept from earlier frames.
void fill_r3e_frame(recorder::TelemetryFrame& f, PageBytes copy) {
  f.distance = not_below_zero(read_field(copy, page::lap_distance_fraction));
  f.lap_time = not_below_zero(read_field(copy, page::current_lap_time));

  const auto position = read_field(copy, page::position);
  f.pos_x = narrow(position[0]);
  f.pos_y = narrow(position[1]);
  f.pos_z = narrow(position[2]);
  const auto orientation = read_field(copy, page::orientation);
  f.pitch = orientation[0];
  f.yaw = orientation[1];
  f.roll = orientation[2];
  const float speed = read_field(copy, page::car_speed);
  f.speed = speed;
  const auto velocity = read_field(copy, page::velocity);
  f.vel_x = narrow(velocity[0]);
  f.vel_y = narrow(velocity[1]);
  f.vel_z = narrow(velocity[2]);

  f.steering = read_field(copy, page::steering);
  f.throttle = not_below_zero(read_field(copy, page::throttle));
  f.brake = not_below_zero(read_field(copy, page::brake));
  f.clutch = not_below_zero(read_field(copy, page::clutch));
  const std::int32_t gear = read_field(copy, page::gear);
  // A gear of -2 is written as 0; every other value passes unchanged.
  f.gear = gear == -2 ? 0 : gear;
  f.rpm = rpm_from_engine_speed(read_field(copy, page::engine_speed));
  const float bias = read_field(copy, page::brake_bias);
  // The frame gets one minus the page's bias, so 0.4 becomes 0.6. A negative bias becomes 0.
  f.brake_bias = bias < 0.0f ? 0.0f : 1.0f - bias;

  float* const temps[4][3] = {
      {&f.tyre_temp_left_fl, &f.tyre_temp_center_fl, &f.tyre_temp_right_fl},
      {&f.tyre_temp_left_fr, &f.tyre_temp_center_fr, &f.tyre_temp_right_fr},
      {&f.tyre_temp_left_rl, &f.tyre_temp_center_rl, &f.tyre_temp_right_rl},
      {&f.tyre_temp_left_rr, &f.tyre_temp_center_rr, &f.tyre_temp_right_rr}};
  float* const grip[4] = {&f.tyre_grip_fl, &f.tyre_grip_fr, &f.tyre_grip_rl, &f.tyre_grip_rr};
  float* const slip[4] = {&f.tyre_slip_speed_fl, &f.tyre_slip_speed_fr, &f.tyre_slip_speed_rl,
                          &f.tyre_slip_speed_rr};
  float* const pressure[4] = {&f.air_pressure_fl, &f.air_pressure_fr, &f.air_pressure_rl,
                              &f.air_pressure_rr};
  float* const brake_temp[4] = {&f.brake_temp_fl, &f.brake_temp_fr, &f.brake_temp_rl,
                                &f.brake_temp_rr};
  float* const travel[4] = {&f.suspension_travel_fl, &f.suspension_travel_fr,
                            &f.suspension_travel_rl, &f.suspension_travel_rr};
  float* const suspension_speed[4] = {&f.suspension_velocity_fl, &f.suspension_velocity_fr,
                                      &f.suspension_velocity_rl, &f.suspension_velocity_rr};
  float* const ride[4] = {&f.ride_height_fl, &f.ride_height_fr, &f.ride_height_rl,
                          &f.ride_height_rr};
  float* const suspension_damage[4] = {&f.suspension_damage_fl, &f.suspension_damage_fr,
                                       &f.suspension_damage_rl, &f.suspension_damage_rr};

  const auto tyre_grip = read_field(copy, page::tyre_grip);
  const auto tyre_speed = read_field(copy, page::tyre_speed);
  const auto tyre_pressure = read_field(copy, page::tyre_pressure);
  const auto suspension_travel = read_field(copy, page::suspension_travel);
  const auto suspension_velocity = read_field(copy, page::suspension_velocity);
  const auto ride_height = read_field(copy, page::ride_height);
  // One suspension state for the whole car, copied to all four wheels below.
  const float suspension_wear = damage(read_field(copy, page::suspension_state));
  // The pointer tables are in FL, FR, RL, RR order and the page arrays use the same index w. Slip
  // speed is the gap between the wheel's and the car's speed magnitudes, so a tyre speed of -30
  // with a car speed of 28 gives 2.
  for (std::size_t w = 0; w < 4; ++w) {
    const auto t = read_field(copy, page::tyre_temperatures[w]);
    for (std::size_t i = 0; i < 3; ++i) *temps[w][i] = not_below_zero(t[i]);
    *grip[w] = not_below_zero(tyre_grip[w]);
    *slip[w] = std::fabs(std::fabs(tyre_speed[w]) - std::fabs(speed));
    *pressure[w] = not_below_zero(tyre_pressure[w]);
    *brake_temp[w] = not_below_zero(read_field(copy, page::brake_temperatures[w]));
    *travel[w] = narrow(suspension_travel[w]);
    *suspension_speed[w] = narrow(suspension_velocity[w]);
    *ride[w] = narrow(ride_height[w] * 100.0);  // centimetres
    *suspension_damage[w] = suspension_wear;
  }

  f.aero_damage = damage(read_field(copy, page::aerodynamics_state));
  f.engine_damage = damage(read_field(copy, page::engine_state));
  f.boost_amount = not_below_zero(read_field(copy, page::turbo_pressure));
  f.drs_available = read_field(copy, page::drs_available) == 1;
  f.drs_active = read_field(copy, page::drs_engaged) == 1;
  const float capacity = read_field(copy, page::fuel_capacity);
  // The fraction of the tank that is left: 30 of 60 gives 0.5. A capacity of 0 or below gives 0.
  f.fuel_level =
      capacity > 0.0f ? not_below_zero(read_field(copy, page::fuel_left)) / capacity : 0.0f;
}

// For each copy, the call first decides whether the session continues and then closes a finished
// lap. It then notes this copy's drop and invalid flags, sends the frame, and finally remembers
// this copy's times for the next call.
Status R3eRecorder::process_r3e_frame(PageBytes copy) {
  const bool driving = r3e_driving(copy);
  const R3eSessionIdentity identity = r3e_session_identity(copy);
  const std::int32_t completed_laps = read_field(copy, page::completed_laps);
  const double simulation_time = read_field(copy, page::simulation_time);
  const float lap_time = read_field(copy, page::current_lap_time);

  // While driving, the session continues only with the same identity and a completed-lap count not
  // below the count at lap start. A fall of that count or a new identity opens a new session.
  // While not driving, it continues only when nothing is open, so the first non-driving frame
  // closes a running session.
  const bool continues = driving ? identity_ && *identity_ == identity &&
                                       completed_laps >= completed_laps_at_lap_start_
                                 : !identity_;
  // Releasing the handle ends the session. identity_ is cleared with it, so the next driving frame
  // opens a fresh session.
  if (!continues) {
    session_.reset();
    identity_.reset();
    if (!driving) {
      remember(copy);
      return {};
    }
    // A failed start returns before remember, leaving session_ and identity_ empty, so the next
    // driving frame tries again.
    if (auto started = start_session(copy, completed_laps, simulation_time, lap_time); !started)
      return started;
  } else if (session_ && completed_laps > completed_laps_at_lap_start_) {
    // A count of 4 against 3 at lap start calls end_lap(4), which completes lap 4 and opens lap 5.
    // A jump of several laps closes a single lap, numbered by the new count.
    if (auto ended =
            end_lap(copy, static_cast<std::uint32_t>(completed_laps), simulation_time, lap_time);
        !ended)
      return ended;
  }

  // These are read after end_lap has cleared both flags, so a flag seen on the frame that crosses
  // the line marks the new lap. Both flags stay set until that lap ends.
  if (read_field(copy, page::drop_running_lap) == 1) drop_lap_ = true;
  if (read_field(copy, page::running_lap_valid) == 0) invalid_lap_ = true;

  // Every copy seen with a session open is sent, including the copy that opened or closed a lap.
  if (session_) {
    auto lock = lock_unpoisoned(session_->mutex());
    recorder::PooledFrame frame = session_->pull_frame();
    fill_r3e_frame(*frame, copy);
    if (auto sent = session_->send_frame(std::move(frame)); !sent) return sent;
  }
  remember(copy);
  return {};
}

Status R3eRecorder::start_session(PageBytes copy, std::int32_t completed_laps,
                                  double simulation_time, float lap_time) {
  // The recorder's lock is held only inside the lambda, so it is released before the session's own
  // lock is taken.
  Result<recorder::SessionHandle> opened = [&] {
    auto lock = lock_unpoisoned(recorder_->mutex());
    return recorder_->start_session(
        recorder::GameKind::RaceRoom, car_name(copy), car_class_name(copy),
        fixed_field_to_string(read_field(copy, page::track_name)),
        fixed_field_to_string(read_field(copy, page::layout_name)),
        r3e_session_type(read_field(copy, page::mode), read_field(copy, page::session_type)));
  }();
  if (!opened) return opened.take_error();
  session_ = std::move(*opened);
  {
    auto lock = lock_unpoisoned(session_->mutex());
    // Lap numbers run one ahead of the completed count: with 3 laps completed, lap 4 is opened.
    session_->start_lap(static_cast<std::uint32_t>(completed_laps) + 1);
  }
  completed_laps_at_lap_start_ = completed_laps;
  identity_ = r3e_session_identity(copy);
  // Joined in progress: the first lap of a session is never a whole lap.
  drop_lap_ = true;
  invalid_lap_ = false;
  // Backdates the lap start by the time already run: a simulation time of 500.0 with 12.5 s into
  // the lap gives 487.5. This is the base of end_lap's last fallback.
  lap_start_time_ = simulation_time - not_below_zero(lap_time);
  return {};
}

// The lap time is the first usable of three values. The first is the game's last-lap time, if it
// changed since the previous copy and is positive. Next comes the estimate across the crossing,
// and last the simulation time minus the stored lap start.
Status R3eRecorder::end_lap(PageBytes copy, std::uint32_t lap_number, double simulation_time,
                            float lap_time) {
  const float last_lap_time = read_field(copy, page::last_lap_time);
  const std::array<float, 3> splits = read_field(copy, page::last_lap_sector_splits);
  // For the estimate, take a previous copy at 100.000 s with 89.990 s into the lap and this one at
  // 100.017 s with 0.007 s. That gives 0.017 + 89.990 - 0.007 = 90.000 s. A NaN or negative sum
  // gives 0, which sends the time on to the last fallback.
  const double time_into_lap = not_below_zero(lap_time);
  // The line was crossed between the two frames: the lap ran on from the previous frame's time.
  const double estimate = positive_or_zero(simulation_time - previous_simulation_time_ +
                                           previous_current_lap_time_ - time_into_lap);
  // The game publishes the lap's time and splits some frames after the count moves.
  const bool published = !(last_lap_time == previous_last_lap_time_ && splits == previous_splits_);
  // The last-lap time and splits are taken as published when either differs from the previous
  // copy's values.
  const bool use_splits = published && last_lap_time > 0.0f;
  double time = use_splits ? static_cast<double>(last_lap_time) : estimate;
  if (!(time > 0.0)) time = positive_or_zero(simulation_time - time_into_lap - lap_start_time_);
  const float lap_seconds = narrow(time);

  const bool drop = drop_lap_;
  std::optional<recorder::LapHeader> header;
  // The header is built before the session lock is taken, and only for a lap that is kept.
  if (!drop) header = r3e_lap_header(copy);
  {
    // A failure here returns before the next lap opens and before the count is stored, so the next
    // copy with the higher count comes back to end_lap.
    auto lock = lock_unpoisoned(session_->mutex());
    if (drop) {
      if (auto dropped = session_->drop_lap(); !dropped) return dropped;
    } else {
      bool valid = !invalid_lap_;
      if (use_splits) {
        // The splits are cumulative: 30.0 and 62.0 with a 90.0 s lap give sectors of 30.0, 32.0
        // and 28.0. A sector of 0 or below is not set.
        const float sectors[3] = {splits[0], splits[1] - splits[0], lap_seconds - splits[1]};
        for (std::uint32_t i = 0; i < 3; ++i)
          if (sectors[i] > 0.0f) session_->set_sector_time(i, sectors[i]);
        // The game's own validity counts only when its splits were used; otherwise the invalid
        // flag gathered over the lap decides alone.
        valid = valid && read_field(copy, page::last_lap_valid) != 0;
      }
      if (auto completed = session_->complete_lap(lap_number, lap_seconds, valid,
                                                  std::move(*header));
          !completed)
        return completed;
    }
    session_->start_lap(lap_number + 1);
  }
  completed_laps_at_lap_start_ = static_cast<std::int32_t>(lap_number);
  // The next lap's start is backdated by the time already run into it.
  lap_start_time_ = simulation_time - time_into_lap;
  drop_lap_ = false;
  invalid_lap_ = false;
  return {};
}

// Called at the end of every call that returns without error, so the estimate and the published
// test in end_lap always compare against the previous copy seen.
void R3eRecorder::remember(PageBytes copy) {
  previous_simulation_time_ = read_field(copy, page::simulation_time);
  previous_current_lap_time_ = read_field(copy, page::current_lap_time);
  previous_last_lap_time_ = read_field(copy, page::last_lap_time);
  previous_splits_ = read_field(copy, page::last_lap_sector_splits);
}

}  // namespace korvat::games::r3e
