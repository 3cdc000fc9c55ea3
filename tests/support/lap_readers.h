#pragma once
// What left the agent, read by others: lap uploads as the mock service recorded them, the session
// store as it lies on disk, and lap files read with DuckDB (the Parquet table) and cbor2 (the
// header), many files per reader process.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "fixtures/mock_service.h"

namespace korvat::testing {

// One lap upload the mock recorded (its whole body arrived), in arrival order.
struct UploadedLap {
  std::size_t index = 0;      // its place among the upload requests: the index of its scripted answer
  std::string game;           // X-Game-Name
  std::string session_start;  // X-Session-Date-Time
  std::uint32_t lap = 0;      // X-Lap-Number
  std::string lap_time;       // X-Lap-Time
  std::string track_name;     // X-Track-Name
  std::string car;            // X-Car-Name
  std::string body;
  // "game|session start|lap": the same lap has the same key in every upload of it.
  std::string key() const;
  std::string session_key() const { return game + "|" + session_start; }
};
// Every upload request; a test that scripts failures knows which indexes they answered.
std::vector<UploadedLap> uploaded_laps(const MockService& service);

// Keys that occur more than once, with their count.
std::map<std::string, std::size_t> duplicate_keys(const std::vector<UploadedLap>& laps);
// True when each session's laps arrived in ascending number order; else the first offence.
std::optional<std::string> out_of_order(const std::vector<UploadedLap>& laps);

// One session folder of the store.
struct StoredSession {
  std::filesystem::path dir;
  std::optional<nlohmann::json> json;  // session.json, nothing when missing or unreadable
  std::string json_error;
  std::vector<std::uint32_t> listed_laps;  // the numbers session.json lists, in its order
  std::vector<std::filesystem::path> listed_files;  // the file of each, as its entry names it
};
struct StoreView {
  std::vector<StoredSession> sessions;  // by folder name
  // Every lap_*.parquet in every folder, listed in session.json or not.
  std::vector<std::filesystem::path> lap_files;
  // Files whose names neither a lap file nor session.json has (temporary files, for instance).
  std::vector<std::filesystem::path> other_files;
  std::size_t listed_lap_count() const;
  // The lap files that no entry lists.
  std::vector<std::filesystem::path> unlisted_lap_files() const;
  // `laps` laps stored and nothing half done: each listed with its file in place under the name
  // its entry gives, no lap file without its entry and no temporary file. The store writes an
  // entry before its file has its name, so a test that counts both waits for this.
  bool holds_whole(std::size_t laps) const;
};
StoreView read_store(const std::filesystem::path& sessions_dir);
// "game|start time|lap" of every lap session.json lists, as UploadedLap::key() would give it.
std::vector<std::string> stored_lap_keys(const StoreView& store);

// One lap file as the independent readers see it.
struct LapFileReport {
  std::filesystem::path file;
  int format = -1;
  bool header_read = false;
  bool header_consumed_all = false;
  nlohmann::json header;  // the CBOR map, optionals as {"some": v} / {"none": null}
  bool table_read = false;
  std::size_t rows = 0;
  std::map<std::string, std::vector<double>> columns;
  std::string error;  // what failed, both readers' words
  bool ok() const { return format == 2 && header_read && header_consumed_all && table_read; }
};
// Reads every file with both readers (two processes in all) and the named frame columns.
Result<std::vector<LapFileReport>> read_lap_files(const std::vector<std::filesystem::path>& files,
                                                  const std::vector<std::string>& columns);
// The bodies written to files in `dir` first (upload_<i>.bin).
Result<std::vector<LapFileReport>> read_lap_bodies(const std::vector<UploadedLap>& laps,
                                                   const std::filesystem::path& dir,
                                                   const std::vector<std::string>& columns);

// The text of an optional header value ({"some": "x"} gives "x"), nothing for none.
std::optional<std::string> header_text(const nlohmann::json& header, const std::string& key);

}  // namespace korvat::testing
