/*
 * Reads one .ibt file in a single forward pass. open_ibt_file reads the fixed header, checks its
 * offsets and record length, and loads everything before the first record into memory. From that
 * area it maps variable headers onto IbtVars slots through assign_ibt_var and cuts out the
 * session-info text. Because IbtFile::read_exact never seeks, the stream is left at the first
 * record, and next_record then takes fixed-length records strictly in order.
 * check_session_start_date and record_time turn a record index into a UTC stamp.
 */
#include "games/iracing/ibt_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf16.h"

namespace korvat::games::iracing {
namespace {

// Size of the read buffer that IbtFile allocates once at construction.
constexpr std::size_t READ_BUFFER_SIZE = 8 * 1024;
// Shared by both end-of-file paths in read_exact, where a read that returns zero bytes counts as a
// short file.
constexpr const char* EOF_MESSAGE = "unexpected end of file";

// Reads an int32 in host byte order from any byte position; memcpy permits offsets that are not
// 4-aligned, such as the var-header fields.
std::int32_t i32_at(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The 64-bit counterpart, used only for the session start date.
std::int64_t i64_at(const std::uint8_t* p) {
  std::int64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

using Slot = IrsdkVarRef& (*)(IbtVars&);

// Names that feed an entry; where two names feed one entry the later one in the file wins,
// simply by being assigned last. The incident count has its own rule (assign_ibt_var).
const std::unordered_map<std::string_view, Slot>& var_slots() {
  // Built once on the first call as a function-local static. Keys view string literals, so they
  // outlive the map. Lookups compare against names that point into open_ibt_file's area buffer, so
  // nothing is copied.
  static const std::unordered_map<std::string_view, Slot> slots = {
      {"SessionTime", [](IbtVars& v) -> IrsdkVarRef& { return v.session_time; }},
      {"SessionNum", [](IbtVars& v) -> IrsdkVarRef& { return v.session_num; }},
      {"SessionFlags", [](IbtVars& v) -> IrsdkVarRef& { return v.session_flags; }},
      {"Lap", [](IbtVars& v) -> IrsdkVarRef& { return v.lap; }},
      {"LapDistPct", [](IbtVars& v) -> IrsdkVarRef& { return v.lap_dist_pct; }},
      {"LapCurrentLapTime", [](IbtVars& v) -> IrsdkVarRef& { return v.lap_current_lap_time; }},
      {"LapLastLapTime", [](IbtVars& v) -> IrsdkVarRef& { return v.lap_last_lap_time; }},
      {"Speed", [](IbtVars& v) -> IrsdkVarRef& { return v.speed; }},
      {"VelocityX", [](IbtVars& v) -> IrsdkVarRef& { return v.velocity_x; }},
      {"VelocityY", [](IbtVars& v) -> IrsdkVarRef& { return v.velocity_y; }},
      {"VelocityZ", [](IbtVars& v) -> IrsdkVarRef& { return v.velocity_z; }},
      {"YawNorth", [](IbtVars& v) -> IrsdkVarRef& { return v.yaw_north; }},
      {"Lat", [](IbtVars& v) -> IrsdkVarRef& { return v.lat; }},
      {"Lon", [](IbtVars& v) -> IrsdkVarRef& { return v.lon; }},
      {"Alt", [](IbtVars& v) -> IrsdkVarRef& { return v.alt; }},
      {"Pitch", [](IbtVars& v) -> IrsdkVarRef& { return v.pitch; }},
      {"Roll", [](IbtVars& v) -> IrsdkVarRef& { return v.roll; }},
      {"SteeringWheelAngle", [](IbtVars& v) -> IrsdkVarRef& { return v.steering_wheel_angle; }},
      {"SteeringWheelAngleMax",
       [](IbtVars& v) -> IrsdkVarRef& { return v.steering_wheel_angle_max; }},
      {"Throttle", [](IbtVars& v) -> IrsdkVarRef& { return v.throttle; }},
      {"Brake", [](IbtVars& v) -> IrsdkVarRef& { return v.brake; }},
      {"Clutch", [](IbtVars& v) -> IrsdkVarRef& { return v.clutch; }},
      {"Gear", [](IbtVars& v) -> IrsdkVarRef& { return v.gear; }},
      {"RPM", [](IbtVars& v) -> IrsdkVarRef& { return v.rpm; }},
      {"BrakeBias", [](IbtVars& v) -> IrsdkVarRef& { return v.brake_bias; }},
      {"dcBrakeBias", [](IbtVars& v) -> IrsdkVarRef& { return v.brake_bias; }},
      {"HandbrakeRaw", [](IbtVars& v) -> IrsdkVarRef& { return v.handbrake_raw; }},
      {"LFtempBrake", [](IbtVars& v) -> IrsdkVarRef& { return v.brake_temp[0]; }},
      {"LFbrakeTemp", [](IbtVars& v) -> IrsdkVarRef& { return v.brake_temp[0]; }},
      {"RFtempBrake", [](IbtVars& v) -> IrsdkVarRef& { return v.brake_temp[1]; }},
      {"RFbrakeTemp", [](IbtVars& v) -> IrsdkVarRef& { return v.brake_temp[1]; }},
      {"LRtempBrake", [](IbtVars& v) -> IrsdkVarRef& { return v.brake_temp[2]; }},
      {"LRbrakeTemp", [](IbtVars& v) -> IrsdkVarRef& { return v.brake_temp[2]; }},
      {"RRtempBrake", [](IbtVars& v) -> IrsdkVarRef& { return v.brake_temp[3]; }},
      {"RRbrakeTemp", [](IbtVars& v) -> IrsdkVarRef& { return v.brake_temp[3]; }},
      {"LFshockDefl", [](IbtVars& v) -> IrsdkVarRef& { return v.shock_defl[0]; }},
      {"RFshockDefl", [](IbtVars& v) -> IrsdkVarRef& { return v.shock_defl[1]; }},
      {"LRshockDefl", [](IbtVars& v) -> IrsdkVarRef& { return v.shock_defl[2]; }},
      {"RRshockDefl", [](IbtVars& v) -> IrsdkVarRef& { return v.shock_defl[3]; }},
      {"LFshockVel", [](IbtVars& v) -> IrsdkVarRef& { return v.shock_vel[0]; }},
      {"RFshockVel", [](IbtVars& v) -> IrsdkVarRef& { return v.shock_vel[1]; }},
      {"LRshockVel", [](IbtVars& v) -> IrsdkVarRef& { return v.shock_vel[2]; }},
      {"RRshockVel", [](IbtVars& v) -> IrsdkVarRef& { return v.shock_vel[3]; }},
      {"LFrideHeight", [](IbtVars& v) -> IrsdkVarRef& { return v.ride_height[0]; }},
      {"RFrideHeight", [](IbtVars& v) -> IrsdkVarRef& { return v.ride_height[1]; }},
      {"LRrideHeight", [](IbtVars& v) -> IrsdkVarRef& { return v.ride_height[2]; }},
      {"RRrideHeight", [](IbtVars& v) -> IrsdkVarRef& { return v.ride_height[3]; }},
      {"LFspeed", [](IbtVars& v) -> IrsdkVarRef& { return v.wheel_speed[0]; }},
      {"RFspeed", [](IbtVars& v) -> IrsdkVarRef& { return v.wheel_speed[1]; }},
      {"LRspeed", [](IbtVars& v) -> IrsdkVarRef& { return v.wheel_speed[2]; }},
      {"RRspeed", [](IbtVars& v) -> IrsdkVarRef& { return v.wheel_speed[3]; }},
      {"AirTemp", [](IbtVars& v) -> IrsdkVarRef& { return v.air_temp; }},
      {"TrackTemp", [](IbtVars& v) -> IrsdkVarRef& { return v.track_temp; }},
      {"TrackTempCrew", [](IbtVars& v) -> IrsdkVarRef& { return v.track_temp; }},
      {"WindVel", [](IbtVars& v) -> IrsdkVarRef& { return v.wind_vel; }},
      {"WindDir", [](IbtVars& v) -> IrsdkVarRef& { return v.wind_dir; }},
      {"Precipitation", [](IbtVars& v) -> IrsdkVarRef& { return v.rain; }},
      {"TrackWetness", [](IbtVars& v) -> IrsdkVarRef& { return v.rain; }},
      {"FuelLevelPct", [](IbtVars& v) -> IrsdkVarRef& { return v.fuel_level_pct; }},
      {"ManifoldPress", [](IbtVars& v) -> IrsdkVarRef& { return v.manifold_press; }},
      {"DRSStatus", [](IbtVars& v) -> IrsdkVarRef& { return v.drs_status; }},
      {"DrsStatus", [](IbtVars& v) -> IrsdkVarRef& { return v.drs_status; }},
      {"EngineWarnings", [](IbtVars& v) -> IrsdkVarRef& { return v.engine_warnings; }},
      {"PlayerTireCompound", [](IbtVars& v) -> IrsdkVarRef& { return v.player_tire_compound; }},
      {"PlayerTrackSurface", [](IbtVars& v) -> IrsdkVarRef& { return v.player_track_surface; }},
      {"OnPitRoad", [](IbtVars& v) -> IrsdkVarRef& { return v.on_pit_road; }},
  };
  // The same map is returned on every call.
  return slots;
}

// Bytes that are not UTF-8 are taken as ISO-8859-1 characters.
std::string text_from_bytes(std::string_view bytes) {
  // Valid UTF-8 is kept byte for byte. Otherwise every byte, ASCII included, becomes one code
  // point. A byte of 0x80 or above takes two UTF-8 bytes, hence the doubled reserve: a lone 0xE9
  // is appended as C3 A9.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

}  // namespace

// Fields are read at fixed byte positions in the 144-byte header, and the bytes between them are
// skipped. No value is checked here; open_ibt_file does that.
IbtHeader decode_ibt_header(const std::uint8_t (&b)[IBT_HEADER_SIZE]) {
  IbtHeader h;
  h.tick_rate = i32_at(b + 8);
  h.session_info_length = i32_at(b + 16);
  h.session_info_offset = i32_at(b + 20);
  h.var_count = i32_at(b + 24);
  h.var_header_offset = i32_at(b + 28);
  h.record_length = i32_at(b + 36);
  // Four buffer slots, 16 bytes apart: tick count at 48+16k and offset at 52+16k, so k=2 reads 80
  // and 84. Only slot 0's offset is used later.
  for (std::size_t k = 0; k < 4; ++k) {
    h.buffer_tick_count[k] = i32_at(b + 48 + 16 * k);
    h.buffer_offset[k] = i32_at(b + 52 + 16 * k);
  }
  // The start date is the one 64-bit field. The record count sits at 140, the last four bytes of
  // the header.
  h.session_start_date = i64_at(b + 112);
  h.session_record_count = i32_at(b + 140);
  return h;
}

// The incident count prefers PlayerCarMyIncidentCount wherever it appears in the file. The driver
// and team counts fill the slot only while it is still empty, so between those two the first one
// wins. Order Team, My keeps My; order Team, Driver keeps Team.
bool assign_ibt_var(IbtVars& vars, std::string_view name, IrsdkVarRef ref) {
  if (name == "PlayerCarMyIncidentCount") {
    vars.incident_count = ref;
    return true;
  }
  if (name == "PlayerCarDriverIncidentCount" || name == "PlayerCarTeamIncidentCount") {
    if (!vars.incident_count.found) vars.incident_count = ref;
    return true;
  }
  const auto& slots = var_slots();
  auto it = slots.find(name);
  // Names the converter does not use give false; open_ibt_file ignores the result.
  if (it == slots.end()) return false;
  it->second(vars) = ref;
  return true;
}

Error ibt_format_error(std::string message) { return make_error(std::move(message)); }

// The buffer is allocated at full size up front; begin_ == end_ == 0 means it holds nothing
// unread.
IbtFile::IbtFile(std::filesystem::path path, platform::SharedFile file)
    : path_(std::move(path)), file_(std::move(file)), buffer_(READ_BUFFER_SIZE) {}

// Loops until all `size` bytes are copied; begin_ and end_ mark the unread part of the buffer.
// When the buffer is empty and the request is at least 8 KiB, the file is read straight into
// `out`, possibly over several partial reads. Smaller requests refill the buffer first. Example:
// the 144-byte header fills the buffer with up to 8192 bytes and leaves begin_ at 144. On an
// error, part of `out` may already have been written.
Status IbtFile::read_exact(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    if (begin_ == end_) {
      // Large reads skip the buffer; small ones refill it.
      if (size >= buffer_.size()) {
        auto n = file_.read(out, size);
        if (!n) return n.take_error();
        if (*n == 0) return make_error(EOF_MESSAGE);
        out += *n;
        size -= *n;
        continue;
      }
      auto n = file_.read(buffer_.data(), buffer_.size());
      if (!n) return n.take_error();
      if (*n == 0) return make_error(EOF_MESSAGE);
      begin_ = 0;
      end_ = *n;
    }
    // Copies whatever is buffered, but never more than is still wanted.
    std::size_t take = std::min(size, end_ - begin_);
    std::memcpy(out, buffer_.data() + begin_, take);
    begin_ += take;
    out += take;
    size -= take;
  }
  return {};
}

Result<OpenedIbt> open_ibt_file(const std::filesystem::path& path) {
  auto opened = platform::SharedFile::open_for_reading(path);
  if (!opened) return opened.take_error();
  // The length is taken once at open, so bytes appended afterwards are neither counted nor read.
  auto length = opened->length();
  if (!length) return length.take_error();
  const std::uint64_t file_length = *length;
  IbtFile file(path, std::move(*opened));

  std::uint8_t header_bytes[IBT_HEADER_SIZE];
  if (auto st = file.read_exact(header_bytes, IBT_HEADER_SIZE); !st) return st.take_error();
  const IbtHeader h = decode_ibt_header(header_bytes);

  // Records start at buffer slot 0's offset, and everything before it is metadata.
  const std::int64_t data_offset = h.buffer_offset[0];
  // Checked before the casts below so that a negative value cannot turn into a huge unsigned one.
  if (data_offset < 0 || h.record_length < 0)
    return ibt_format_error("negative offset in .ibt header");
  // The data offset must lie in [144, min(file length, 16 MiB)]. A 10 MiB file claiming 20 MiB
  // fails, and so does an offset of 100, which would fall inside the header.
  const std::int64_t data_limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>(file_length, static_cast<std::uint64_t>(IBT_MAX_DATA_OFFSET)));
  if (data_offset < static_cast<std::int64_t>(IBT_HEADER_SIZE) || data_offset > data_limit)
    return ibt_format_error("bad .ibt data offset");
  // A length of zero would make the record count below a division by zero.
  if (h.record_length == 0 || h.record_length > IBT_MAX_RECORD_LENGTH)
    return ibt_format_error("bad .ibt record length");

  // The whole area before the first record, at most 16 MiB and never more than the file holds.
  std::vector<std::uint8_t> area(static_cast<std::size_t>(data_offset));
  // The header bytes are already consumed, so they are copied in and only the remainder is read.
  // This leaves the stream exactly at the first record, which next_record relies on.
  std::memcpy(area.data(), header_bytes, IBT_HEADER_SIZE);
  if (auto st = file.read_exact(area.data() + IBT_HEADER_SIZE, area.size() - IBT_HEADER_SIZE); !st)
    return st.take_error();

  // Checked here rather than earlier; negative values would break the clamps and the string_view
  // built further down.
  if (h.session_info_offset < 0 || h.session_info_length < 0 || h.session_record_count < 0)
    return ibt_format_error("negative offset in .ibt header");

  // Positional order: file, vars, session_info, record_length, record_count, tick_rate = 1, start
  // date = 0.
  OpenedIbt out{std::move(file), {}, {}, 0, 0, 1, 0};
  out.record_length = static_cast<std::uint32_t>(h.record_length);
  // Counts only whole records, so a partial trailing record is dropped. Example: a 1,000,000-byte
  // file with data at 40,000 and records of 1,000 gives 960. A nonzero header count of 900 lowers
  // that to 900; a header count of 0 leaves the file-derived figure.
  out.record_count = (file_length - static_cast<std::uint64_t>(data_offset)) / out.record_length;
  if (h.session_record_count != 0)
    out.record_count =
        std::min(out.record_count, static_cast<std::uint64_t>(h.session_record_count));
  // A tick rate below 1 becomes 1, so record_time and check_session_start_date never divide by
  // zero.
  out.tick_rate = h.tick_rate < 1 ? 1.0 : static_cast<double>(h.tick_rate);
  out.session_start_date = h.session_start_date;

  // The variable count is clamped to 0..2048, and a negative header offset is read as 0.
  const std::int64_t var_count = std::clamp<std::int32_t>(h.var_count, 0, IBT_MAX_VARIABLES);
  const std::int64_t var_base = std::max<std::int32_t>(h.var_header_offset, 0);
  for (std::int64_t i = 0; i < var_count; ++i) {
    const std::int64_t at = var_base + static_cast<std::int64_t>(IBT_VAR_HEADER_SIZE) * i;
    // Stops at the first var header that would extend past the area; any later headers are
    // ignored.
    if (at + static_cast<std::int64_t>(IBT_VAR_HEADER_SIZE) > data_offset) break;
    const std::uint8_t* vh = area.data() + at;
    // The name occupies up to 32 bytes at byte 16 of the var header and ends at the first NUL or
    // at the field's end.
    const char* name_field = reinterpret_cast<const char*>(vh + 16);
    std::string_view name(name_field, static_cast<std::size_t>(
                                          std::find(name_field, name_field + 32, '\0') - name_field));
    // Names that are not UTF-8 are skipped and never match a slot.
    if (!is_valid_utf8(name)) continue;
    // Marked found, with the value at byte 4 clamped to zero or more, and the value at byte 0 kept
    // as stored.
    IrsdkVarRef ref{true, static_cast<std::uint32_t>(std::max(i32_at(vh + 4), 0)), i32_at(vh)};
    assign_ibt_var(out.vars, name, ref);
  }

  // Both ends are clamped to the data offset, so text is taken only from the area already in
  // memory. An offset of 30,000 with length 12,000 and data at 40,000 yields bytes 30,000 to
  // 40,000.
  const std::int64_t info_start = std::min<std::int64_t>(data_offset, h.session_info_offset);
  const std::int64_t info_end =
      std::min<std::int64_t>(data_offset, info_start + std::int64_t{h.session_info_length});
  std::string_view info(reinterpret_cast<const char*>(area.data()) + info_start,
                        static_cast<std::size_t>(info_end - info_start));
  // Ends at the first NUL; when there is none, find returns npos and substr keeps everything.
  info = info.substr(0, info.find('\0'));
  out.session_info = text_from_bytes(info);
  return out;
}

// Resizes only when the size differs, so a reused vector is allocated once. Each call consumes
// exactly one record, and running past the end of the file gives the end-of-file error. Callers
// stop at record_count.
Status next_record(OpenedIbt& ibt, std::vector<std::uint8_t>& record) {
  if (record.size() != ibt.record_length) record.resize(ibt.record_length);
  return ibt.file.read_exact(record.data(), record.size());
}

}  // namespace korvat::games::iracing

namespace korvat::games::iracing {

// The start must lie within [IBT_MIN_START_DATE, IBT_MAX_START_DATE], and both the start and start
// plus span must stay within ±9.2e9 seconds. The span is record_count / tick_rate: 216,000 records
// at 60 ticks per second is 3,600 s.
Status check_session_start_date(const OpenedIbt& ibt) {
  // The record clock counts in nanoseconds, so the last record's stamp must fit as well.
  constexpr double NS_LIMIT_SECONDS = 9.2e9;
  const std::int64_t start = ibt.session_start_date;
  const double span = static_cast<double>(ibt.record_count) / ibt.tick_rate;
  if (start < IBT_MIN_START_DATE || start > IBT_MAX_START_DATE ||
      static_cast<double>(start) < -NS_LIMIT_SECONDS ||
      static_cast<double>(start) + span > NS_LIMIT_SECONDS)
    return make_error(fmt::format("session start date {} is out of range", start));
  return {};
}

// The offset is index × 1e9 / tick rate, rounded to the nearest nanosecond. Index 90 at 60 ticks
// gives 1.5e9 ns, i.e. the start plus 1.5 s. The index counts over the whole file, not per
// session.
recorder::UtcTime record_time(const OpenedIbt& ibt, std::uint64_t index) {
  const auto offset_ns =
      std::llround(static_cast<double>(index) * 1e9 / ibt.tick_rate);
  return recorder::UtcTime(std::chrono::seconds(ibt.session_start_date)) +
         std::chrono::nanoseconds(offset_ns);
}

}  // namespace korvat::games::iracing
