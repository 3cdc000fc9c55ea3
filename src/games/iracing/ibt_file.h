#pragma once
// One disk telemetry file (.ibt) of the sim: its header, the variables the converter uses,
// the session-info text and then the fixed-length records, one at a time.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "games/iracing/iracing_shared_memory.h"
#include "platform/shared_file.h"
#include "recorder/session_types.h"

namespace korvat::games::iracing {

inline constexpr std::size_t IBT_HEADER_SIZE = 144;
inline constexpr std::size_t IBT_VAR_HEADER_SIZE = 144;
inline constexpr std::int64_t IBT_MAX_DATA_OFFSET = 16 * 1024 * 1024;
inline constexpr std::int64_t IBT_MAX_RECORD_LENGTH = 1024 * 1024;
inline constexpr std::int32_t IBT_MAX_VARIABLES = 2048;

// The header fields the reader uses, as they stand in the file.
struct IbtHeader {
  std::int32_t tick_rate = 0;
  std::int32_t session_info_length = 0;
  std::int32_t session_info_offset = 0;
  std::int32_t var_count = 0;
  std::int32_t var_header_offset = 0;
  std::int32_t record_length = 0;
  std::array<std::int32_t, 4> buffer_tick_count{};
  std::array<std::int32_t, 4> buffer_offset{};
  std::int64_t session_start_date = 0;
  std::int32_t session_record_count = 0;
};

IbtHeader decode_ibt_header(const std::uint8_t (&bytes)[IBT_HEADER_SIZE]);

// Wheels in the order left front, right front, left rear, right rear.
struct IbtVars {
  IrsdkVarRef session_time, session_num, session_flags;
  IrsdkVarRef lap, lap_dist_pct, lap_current_lap_time, lap_last_lap_time;
  IrsdkVarRef speed, velocity_x, velocity_y, velocity_z;
  IrsdkVarRef yaw_north, lat, lon, alt, pitch, roll;
  IrsdkVarRef steering_wheel_angle, steering_wheel_angle_max;
  IrsdkVarRef throttle, brake, clutch, gear, rpm, brake_bias, handbrake_raw;
  std::array<IrsdkVarRef, 4> brake_temp, shock_defl, shock_vel, ride_height, wheel_speed;
  IrsdkVarRef air_temp, track_temp, wind_vel, wind_dir, rain;
  IrsdkVarRef fuel_level_pct, manifold_press, drs_status, engine_warnings;
  IrsdkVarRef player_tire_compound, player_track_surface, on_pit_road, incident_count;
};

// Sets the entry that `name` feeds; false when the converter does not use the name.
bool assign_ibt_var(IbtVars& vars, std::string_view name, IrsdkVarRef ref);

// The open file: every read goes through an 8 KiB buffer.
class IbtFile {
 public:
  IbtFile(std::filesystem::path path, platform::SharedFile file);
  IbtFile(IbtFile&&) noexcept = default;
  IbtFile& operator=(IbtFile&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }
  // Fills `out` whole; a short read is an error.
  Status read_exact(std::uint8_t* out, std::size_t size);

 private:
  std::filesystem::path path_;
  platform::SharedFile file_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct OpenedIbt {
  IbtFile file;  // positioned at the first record
  IbtVars vars;
  std::string session_info;  // UTF-8
  std::uint32_t record_length = 0;
  std::uint64_t record_count = 0;
  double tick_rate = 1;
  std::int64_t session_start_date = 0;  // Unix seconds, UTC
};

Result<OpenedIbt> open_ibt_file(const std::filesystem::path& path);

// Reads the next record into `record` (resized to the record length once).
Status next_record(OpenedIbt& ibt, std::vector<std::uint8_t>& record);

// An "invalid data" error that carries only the message.
Error ibt_format_error(std::string message);

// Session start dates the record clock can stand for.
inline constexpr std::int64_t IBT_MIN_START_DATE = -377705116800;
inline constexpr std::int64_t IBT_MAX_START_DATE = 253402300799;

// Fails with a date-range error when a record's stamp could not be represented.
Status check_session_start_date(const OpenedIbt& ibt);
// Record i (from 0 over the whole file): the session start date plus i / tick rate seconds.
recorder::UtcTime record_time(const OpenedIbt& ibt, std::uint64_t index);

}  // namespace korvat::games::iracing
