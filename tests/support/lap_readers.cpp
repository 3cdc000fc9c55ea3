/*
 * Turns what the agent produced into plain values that tests assert on. Upload requests that the
 * mock recorded become UploadedLap records, and a sessions folder on disk becomes a StoreView. Lap
 * files go to two outside reader processes, whose JSON output fills LapFileReports. Keys of the
 * form "game|start|lap" join the two sides, so stored_lap_keys compares directly with
 * UploadedLap::key. read_lap_bodies writes upload bodies to disk first, so the same file readers
 * serve both uploads and the store.
 */
#include "support/lap_readers.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "support/run_process.h"

namespace korvat::testing {

namespace fs = std::filesystem;

std::string UploadedLap::key() const { return fmt::format("{}|{}|{}", game, session_start, lap); }

std::vector<UploadedLap> uploaded_laps(const MockService& service) {
  std::vector<UploadedLap> out;
  for (const RecordedRequest& r : service.requests_to(MockService::TELEMETRY_UPLOAD)) {
    UploadedLap lap;
    // Taken before the push, so it counts upload requests from 0 in the order requests_to returns
    // them.
    lap.index = out.size();
    lap.game = r.header("X-Game-Name").value_or("");
    lap.session_start = r.header("X-Session-Date-Time").value_or("");
    const std::string number = r.header("X-Lap-Number").value_or("0");
    // A missing or empty X-Lap-Number becomes lap 0; std::stoul throws when the value has no
    // number to parse.
    lap.lap = static_cast<std::uint32_t>(std::stoul(number.empty() ? "0" : number));
    lap.lap_time = r.header("X-Lap-Time").value_or("");
    lap.track_name = r.header("X-Track-Name").value_or("");
    lap.car = r.header("X-Car-Name").value_or("");
    lap.body = r.body;
    out.push_back(std::move(lap));
  }
  return out;
}

std::map<std::string, std::size_t> duplicate_keys(const std::vector<UploadedLap>& laps) {
  std::map<std::string, std::size_t> counts;
  // Counts every key, then drops those seen once: keys a, a, b give {a: 2}.
  for (const auto& l : laps) ++counts[l.key()];
  std::erase_if(counts, [](const auto& kv) { return kv.second < 2; });
  return counts;
}

std::optional<std::string> out_of_order(const std::vector<UploadedLap>& laps) {
  // Keeps the latest lap number per session; a lap equal to or below it is reported, so a second
  // upload of lap 3 right after lap 3 is an offence, while laps of different sessions may
  // interleave freely.
  std::map<std::string, std::uint32_t> last;
  for (const auto& l : laps) {
    auto it = last.find(l.session_key());
    if (it != last.end() && l.lap <= it->second)
      return fmt::format("{}: lap {} after lap {}", l.session_key(), l.lap, it->second);
    last[l.session_key()] = l.lap;
  }
  return std::nullopt;
}

std::size_t StoreView::listed_lap_count() const {
  std::size_t n = 0;
  for (const auto& s : sessions) n += s.listed_laps.size();
  return n;
}

std::vector<fs::path> StoreView::unlisted_lap_files() const {
  std::vector<fs::path> out;
  for (const auto& f : lap_files) {
    // A file is listed when any session's entry names exactly that path; both sides are built by
    // read_store as folder / file name.
    const bool listed = std::any_of(sessions.begin(), sessions.end(), [&](const StoredSession& s) {
      return std::find(s.listed_files.begin(), s.listed_files.end(), f) != s.listed_files.end();
    });
    if (!listed) out.push_back(f);
  }
  return out;
}

bool StoreView::holds_whole(std::size_t laps) const {
  // Counts must match first: listed entries, lap files found, and no other files. Then every lap
  // file must be named by some entry. For example, two entries naming lap_5 and lap_6 beside files
  // lap_5 and lap_7 pass the counts but fail here.
  if (listed_lap_count() != laps || lap_files.size() != laps || !other_files.empty()) return false;
  return unlisted_lap_files().empty();
}

// Errors go to ec instead of throwing, so a missing sessions_dir gives an empty view; sorting
// makes sessions and files appear by name.
StoreView read_store(const fs::path& sessions_dir) {
  StoreView view;
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (const auto& entry : fs::directory_iterator(sessions_dir, ec))
    if (entry.is_directory()) dirs.push_back(entry.path());
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    StoredSession session;
    session.dir = dir;
    const fs::path json_path = dir / "session.json";
    if (fs::exists(json_path)) {
      std::ifstream in(json_path, std::ios::binary);
      // Without exceptions, malformed JSON yields a discarded value instead of throwing.
      auto parsed = nlohmann::json::parse(in, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) {
        session.json_error = "session.json is not a JSON object";
      } else {
        session.json = parsed;
        // Only entries with an unsigned "number" are taken; the file defaults to lap_<n>.parquet,
        // so number 7 with no "file" gives dir/lap_7.parquet.
        if (parsed.contains("laps") && parsed["laps"].is_array())
          for (const auto& lap : parsed["laps"])
            if (lap.contains("number") && lap["number"].is_number_unsigned()) {
              const auto n = lap["number"].get<std::uint32_t>();
              session.listed_laps.push_back(n);
              const bool named = lap.contains("file") && lap["file"].is_string();
              session.listed_files.push_back(
                  dir / (named ? lap["file"].get<std::string>() : fmt::format("lap_{}.parquet", n)));
            }
      }
    } else {
      session.json_error = "no session.json";
    }
    // Every session folder, readable session.json or not, feeds the view's flat file lists;
    // anything that is neither lap_*.parquet nor session.json lands in other_files.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir, ec)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      const std::string name = f.filename().string();
      if (name.starts_with("lap_") && name.ends_with(".parquet"))
        view.lap_files.push_back(f);
      else if (name != "session.json")
        view.other_files.push_back(f);
    }
    view.sessions.push_back(std::move(session));
  }
  return view;
}

std::vector<std::string> stored_lap_keys(const StoreView& store) {
  std::vector<std::string> keys;
  for (const auto& s : store.sessions) {
    // Fields missing from the "session" object give empty text, as missing headers do in
    // uploaded_laps, so the keys still compare.
    if (!s.json) continue;
    const auto& session = (*s.json)["session"];
    for (auto n : s.listed_laps)
      keys.push_back(fmt::format("{}|{}|{}", session.value("game", ""), session.value("start_time_utc", ""), n));
  }
  return keys;
}

Result<std::vector<LapFileReport>> read_lap_files(const std::vector<fs::path>& files,
                                                  const std::vector<std::string>& columns) {
  // Sized up front, so an empty list returns at once without starting any process.
  std::vector<LapFileReport> reports(files.size());
  if (files.empty()) return reports;
  const fs::path readers = source_dir() / "tests" / "readers";
  // The readers folder needs DuckDB's node package installed; otherwise the error names the setup
  // step.
  if (!fs::exists(readers / "node_modules" / "@duckdb" / "node-api"))
    return make_error("DuckDB's node package is missing in " + readers.string() +
                      ": run scripts/setup.sh --test");

  std::string column_list;
  // Joins the columns with commas, as one argument: {"speed", "rpm"} gives "speed,rpm".
  for (const auto& c : columns) column_list += (column_list.empty() ? "" : ",") + c;
  std::vector<std::string> duck = {"node", (readers / "read_lap_files.js").string(), column_list};
  std::vector<std::string> cbor = {"/usr/bin/python3", (readers / "read_lap_headers.py").string()};
  // Both readers get the same absolute paths in the same order, and answers are matched by index;
  // the paths are absolute because the DuckDB reader runs inside the readers folder.
  for (const auto& f : files) {
    duck.push_back(fs::absolute(f).string());
    cbor.push_back(fs::absolute(f).string());
  }

  const ProcessResult tables = run_process(duck, readers);
  if (tables.exit_code != 0)
    return make_error(fmt::format("DuckDB reader failed (exit {}): {}", tables.exit_code, tables.err));
  const ProcessResult headers = run_process(cbor);
  if (headers.exit_code != 0)
    return make_error(fmt::format("cbor2 reader failed (exit {}): {}", headers.exit_code, headers.err));
  auto table_json = nlohmann::json::parse(tables.out, nullptr, false);
  auto header_json = nlohmann::json::parse(headers.out, nullptr, false);
  // Each reader must print a JSON array with one element per file, and element i belongs to
  // files[i].
  if (!table_json.is_array() || table_json.size() != files.size())
    return make_error("DuckDB reader printed no list: " + tables.out);
  if (!header_json.is_array() || header_json.size() != files.size())
    return make_error("cbor2 reader printed no list: " + headers.out);

  for (std::size_t i = 0; i < files.size(); ++i) {
    LapFileReport& r = reports[i];
    r.file = files[i];
    const auto& t = table_json[i];
    const auto& h = header_json[i];
    // Each reader's success is recorded on its own, so a report may have a header but no table;
    // failures from both accumulate as "header: ...; table: ...; ".
    if (h.contains("error")) {
      r.error += "header: " + h["error"].get<std::string>() + "; ";
    } else {
      r.format = h["format"].get<int>();
      r.header_read = true;
      r.header_consumed_all = h["consumed_all"].get<bool>();
      r.header = h["header"];
    }
    if (t.contains("error")) {
      r.error += "table: " + t["error"].get<std::string>() + "; ";
    } else {
      r.table_read = true;
      r.rows = t["rows"].get<std::size_t>();
      for (const auto& [name, values] : t["columns"].items()) {
        auto& column = r.columns[name];
        // Values that are not numbers, such as null, become NaN, so each column keeps the length
        // the reader printed.
        for (const auto& v : values) column.push_back(v.is_number() ? v.get<double>() : std::nan(""));
      }
    }
  }
  return reports;
}

Result<std::vector<LapFileReport>> read_lap_bodies(const std::vector<UploadedLap>& laps,
                                                   const fs::path& dir,
                                                   const std::vector<std::string>& columns) {
  std::vector<fs::path> files;
  // The file index is the position in laps, and trunc replaces bytes left by an earlier run in the
  // same folder.
  fs::create_directories(dir);
  for (std::size_t i = 0; i < laps.size(); ++i) {
    files.push_back(dir / fmt::format("upload_{}.bin", i));
    std::ofstream(files.back(), std::ios::binary | std::ios::trunc) << laps[i].body;
  }
  return read_lap_files(files, columns);
}

// Accepts a plain string or the {"some": "x"} form of an optional; {"none": null}, other types and
// a missing key give nothing.
std::optional<std::string> header_text(const nlohmann::json& header, const std::string& key) {
  if (!header.is_object() || !header.contains(key)) return std::nullopt;
  const auto& v = header[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains("some") && v["some"].is_string()) return v["some"].get<std::string>();
  return std::nullopt;
}

}  // namespace korvat::testing
