#pragma once
// session.json: a stored session's SessionInfo and the Lap record of each lap still stored in
// its folder. The reader is strict (every key once, exact kinds, bounded depth); the writer
// prints two-space indented JSON with the float texts the reader reads back exactly.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/durable_file.h"
#include "recorder/session_types.h"

namespace korvat::synchronizer {

inline constexpr const char* SESSION_FILE_NAME = "session.json";
inline constexpr std::size_t SESSION_WRITE_BUFFER = 8192;
inline constexpr std::size_t SESSION_JSON_MAX_DEPTH = 128;

struct SessionMetadataFile {
  recorder::SessionInfo session;
  std::vector<recorder::Lap> laps;  // ascending number, at most one per number
  // The file of each lap stored under another name than lap_file_name(number), by number
  // (written as the entry's optional "file"; readers that do not know it skip it).
  std::map<std::uint32_t, std::string> lap_files = {};

  bool operator==(const SessionMetadataFile&) const = default;
};

// "lap_7.parquet" for lap 7; a later copy of the same number that must not take the place of
// one still on its way is "lap_7-2.parquet", "lap_7-3.parquet", ...
std::string lap_file_name(std::uint32_t number, std::uint32_t copy = 1);
// True when `name` is one of the names above for lap `number`.
bool is_lap_file_name(std::string_view name, std::uint32_t number);
// The name of the file that holds the stored lap `number` of `record`.
std::string stored_lap_file(const SessionMetadataFile& record, std::uint32_t number);

// Reads and checks the file; the error is the OS text when it cannot be opened, else the
// reader's description with its line and column.
Result<SessionMetadataFile> read_session_file(const std::filesystem::path& path);
Result<SessionMetadataFile> parse_session_json(std::string_view text);
// As read_session_file, but nothing (no error) when the file does not exist.
Result<std::optional<SessionMetadataFile>> read_session_file_if_present(
    const std::filesystem::path& path);

// The file's text; fails only for a start time outside the years 0 to 9999.
Result<std::string> session_file_text(const SessionMetadataFile& record);
// Writes the text into `file` through an 8 KiB buffer (the caller commits the file).
Status write_session_file(platform::DurableFile& file, const SessionMetadataFile& record);
// Replaces `path` with the record: temporary file, flush to disk, rename.
Status save_session_file(const std::filesystem::path& path, const SessionMetadataFile& record);

// Value texts of the file, shared with the tests.
// A finite f32 in shortest round-trip form (plain from 1e-6 to below 1e13, else exponent form);
// NaN and the infinities have no JSON number form and are written as the strings "NaN",
// "Infinity" and "-Infinity", which the reader takes back.
std::string json_f32_text(float value);
std::string_view session_game_text(recorder::GameKind game);
// RFC 3339 in UTC ("Z"), nanoseconds without trailing zeros; fails outside the years 0 to 9999.
Result<std::string> rfc3339_text(recorder::UtcTime time);
Result<recorder::UtcTime> parse_rfc3339(std::string_view text);

}  // namespace korvat::synchronizer
