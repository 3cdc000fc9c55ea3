#include "synchronizer/disk_storage.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/utf16.h"
#include "platform/durable_file.h"
#include "platform/os_error.h"
#include "runtime/log.h"
#include "recorder/telemetry_v2.h"
#include "synchronizer/session_json.h"

namespace korvat::synchronizer {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) { return platform::error_code_text(ec); }

bool is_temp_name(const std::string& name) { return name.ends_with(platform::DURABLE_TEMP_SUFFIX); }

// A file's size and change time, so a rewritten but still unreadable file is reported again.
std::string file_stamp(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  const auto time = fs::last_write_time(path, ec);
  return fmt::format("{}:{}", ec ? 0 : size, ec ? 0 : time.time_since_epoch().count());
}

}  // namespace

bool ScanNotes::note(const std::string& key, const std::string& problem) {
  auto [it, inserted] = notes_.try_emplace(key, problem);
  if (inserted) return true;
  if (it->second == problem) return false;
  it->second = problem;
  return true;
}

void ScanNotes::forget(const std::string& key) { notes_.erase(key); }

void ScanNotes::hold_uploaded(const fs::path& session_dir, std::uint32_t lap_number,
                              const std::string& file_name) {
  const std::string name = file_name.empty() ? lap_file_name(lap_number) : file_name;
  uploaded_.insert_or_assign(path_to_utf8(session_dir / name),
                             UploadedLap{session_dir, lap_number, name});
}

void ScanNotes::hold_damaged(const fs::path& lap_path) { damaged_.insert(path_to_utf8(lap_path)); }

bool ScanNotes::is_held(const fs::path& lap_path) const {
  const std::string key = path_to_utf8(lap_path);
  return uploaded_.contains(key) || damaged_.contains(key);
}

void ScanNotes::retry_held_removals() {
  for (auto it = uploaded_.begin(); it != uploaded_.end();) {
    // Only a file that is gone lets the rest of the removal run again, so a file that stays
    // costs one failed delete per scan, not a rewrite of session.json.
    std::error_code ec;
    fs::remove(it->first, ec);
    if (!ec && remove_uploaded_lap(it->second.session_dir, it->second.lap_number,
                                   it->second.file_name)
                   .ok())
      it = uploaded_.erase(it);
    else
      ++it;
  }
}

std::string display_path(const fs::path& path) { return path_to_utf8(path); }

std::vector<fs::path> sessions_subdirs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Links are followed (the entry's own type saves a stat for plain folders); a dangling
    // link or an entry whose type cannot be read is skipped.
    std::error_code sec;
    if (it->is_directory(sec) && !sec) out.push_back(it->path());
  }
  return out;
}

std::vector<PendingLap> scan_pending_laps(const fs::path& sessions_dir, ScanNotes* notes) {
  std::vector<PendingLap> result;
  std::error_code ec;
  (void)fs::status(sessions_dir, ec);
  if (ec) return result;

  const std::string dir_key = path_to_utf8(sessions_dir);
  fs::directory_iterator probe(sessions_dir, ec);
  if (ec) {
    const std::string text = os_text(ec);
    if (!notes || notes->note(dir_key, text))
      log::error(DISK_STORAGE_TARGET, "Failed to read sessions directory {}: {}",
                 display_path(sessions_dir), text);
    return result;
  }
  if (notes) {
    notes->forget(dir_key);
    notes->retry_held_removals();
  }

  std::vector<fs::path> folders = sessions_subdirs(sessions_dir);
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });

  for (const fs::path& folder : folders) {
    const fs::path json_path = folder / SESSION_FILE_NAME;
    const std::string json_key = path_to_utf8(json_path);
    auto record = read_session_file_if_present(json_path);
    if (!record) {
      const std::string& text = record.error().message;
      if (!notes || notes->note(json_key, text + "\n" + file_stamp(json_path)))
        log::warn(DISK_STORAGE_TARGET, "Could not read session file {}: {}",
                  display_path(json_path), text);
      continue;
    }
    if (notes) notes->forget(json_key);
    if (!*record) continue;  // no session.json: the folder is left alone

    const std::size_t before = result.size();
    for (recorder::Lap& lap : (*record)->laps) {
      fs::path lap_path = folder / stored_lap_file(**record, lap.number);
      std::error_code fec;
      const fs::file_status status = fs::status(lap_path, fec);
      if (!fs::exists(status)) continue;
      if (notes && notes->is_held(lap_path)) continue;
      // Truncated to nothing: never a lap to send, whatever format it was meant to have.
      if (fs::is_regular_file(status) && fs::file_size(lap_path, fec) == 0 && !fec) {
        keep_damaged_lap_aside(lap_path, recorder::EMPTY_LAP_FILE_PROBLEM, notes);
        continue;
      }
      result.push_back(PendingLap{folder, (*record)->session, std::move(lap), std::move(lap_path)});
    }
    if (result.size() == before) (void)remove_session_dir(folder);
  }
  return result;
}

namespace {

// The lap number in a lap file's name ("lap_7.parquet", "lap_7-2.parquet"), if it is one.
std::optional<std::uint32_t> lap_number_of(const std::string& name) {
  if (!name.starts_with("lap_")) return std::nullopt;
  std::uint32_t number = 0;
  const char* first = name.data() + 4;
  const char* last = name.data() + name.size();
  const auto [end, ec] = std::from_chars(first, last, number);
  if (ec != std::errc() || end == first || !is_lap_file_name(name, number)) return std::nullopt;
  return number;
}

}  // namespace

std::size_t finish_interrupted_stores(const fs::path& sessions_dir) {
  std::size_t finished = 0;
  for (const fs::path& folder : sessions_subdirs(sessions_dir)) {
    auto record = read_session_file_if_present(folder / SESSION_FILE_NAME);
    if (!record || !*record) continue;  // the scans report an unreadable one
    const SessionMetadataFile& listed = **record;
    bool renamed = false;
    for (const recorder::Lap& lap : listed.laps) {
      const fs::path lap_path = folder / stored_lap_file(listed, lap.number);
      fs::path temp = lap_path;
      temp += std::string(platform::DURABLE_TEMP_SUFFIX);
      std::error_code ec;
      if (fs::exists(lap_path, ec) || !fs::exists(temp, ec)) continue;
      // It was flushed before the entry was written, unless a power loss beat the flush. One
      // that cannot be read now gets its name too: the scans check every file before it is
      // sent, and the temporary one would be removed below.
      const recorder::LapFileCheck check = recorder::check_lap_file(temp);
      if (check.kind == recorder::LapFileCheck::Kind::Damaged) {
        keep_damaged_lap_aside(lap_path, check.problem, nullptr, temp);
        continue;
      }
      fs::rename(temp, lap_path, ec);
      if (ec) {
        log::error(DISK_STORAGE_TARGET, "Failed to finish storing lap {} as {}: {}", lap.number,
                   display_path(lap_path), os_text(ec));
        continue;
      }
      renamed = true;
      ++finished;
      log::info(DISK_STORAGE_TARGET, "Finished storing lap {} as {}, which a stop had interrupted",
                lap.number, display_path(lap_path));
    }
    if (renamed) (void)platform::sync_directory(folder);

    // A lap file of a listed number that its entry no longer names was replaced by a later
    // lap of that number; a kill came before it was deleted.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = path_to_utf8(it->path().filename());
      const auto number = lap_number_of(name);
      if (!number) continue;
      const bool listed_number =
          std::any_of(listed.laps.begin(), listed.laps.end(),
                      [&](const recorder::Lap& l) { return l.number == *number; });
      if (!listed_number || stored_lap_file(listed, *number) == name) continue;
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
  return finished;
}

std::size_t remove_stale_temp_files(const fs::path& sessions_dir) {
  std::size_t removed = 0;
  for (const fs::path& folder : sessions_subdirs(sessions_dir)) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (!is_temp_name(path_to_utf8(it->path().filename()))) continue;
      std::error_code rec;
      if (fs::remove(it->path(), rec)) ++removed;
    }
  }
  return removed;
}

Status remove_uploaded_lap(const fs::path& session_dir, std::uint32_t lap_number,
                           const std::string& file_name) {
  const std::string name = file_name.empty() ? lap_file_name(lap_number) : file_name;
  const fs::path lap_path = session_dir / name;
  std::error_code ec;
  Status deleted;
  if (fs::exists(lap_path, ec)) {
    if (!fs::remove(lap_path, ec) && ec)
      deleted = make_error(fmt::format("Failed to remove parquet file {}", display_path(lap_path)));
    else
      // The deletion is made durable before the entry goes, so a crash cannot bring the file
      // back and have the lap uploaded twice.
      (void)platform::sync_directory(session_dir);
  }

  // The entry goes even when the file stays: without it the lap is never sent again.
  const fs::path json_path = session_dir / SESSION_FILE_NAME;
  if (auto record = read_session_file(json_path)) {
    // Only the entry of this file: a later lap of the same number keeps its own.
    if (stored_lap_file(*record, lap_number) == name) {
      auto& laps = record->laps;
      laps.erase(std::remove_if(laps.begin(), laps.end(),
                                [&](const recorder::Lap& l) { return l.number == lap_number; }),
                 laps.end());
      record->lap_files.erase(lap_number);
    }
    if (auto s = save_session_file(json_path, *record); !s) return deleted.ok() ? s : deleted;
  }
  if (!deleted) return deleted;  // the folder still holds the file

  std::error_code lec;
  fs::directory_iterator it(session_dir, lec);
  if (!lec) {
    for (; it != fs::directory_iterator(); it.increment(lec)) {
      if (lec) break;
      if (it->path().extension() == ".parquet") return {};
    }
  }
  return remove_session_dir(session_dir);
}

bool is_replaced(const fs::path& session_dir, std::uint32_t lap_number,
                 const std::string& file_name) {
  auto record = read_session_file(session_dir / SESSION_FILE_NAME);
  if (!record) return false;
  const bool listed = std::any_of(record->laps.begin(), record->laps.end(),
                                  [&](const recorder::Lap& l) { return l.number == lap_number; });
  return listed && stored_lap_file(*record, lap_number) != file_name;
}

Status remove_session_dir(const fs::path& session_dir) {
  std::error_code ec;
  const fs::path json_path = session_dir / SESSION_FILE_NAME;
  if (fs::exists(json_path, ec)) fs::remove(json_path, ec);

  fs::directory_iterator it(session_dir, ec);
  if (ec) return {};
  if (it != fs::directory_iterator()) return {};
  fs::remove(session_dir, ec);
  if (ec)
    return make_error(
        fmt::format("Failed to remove empty dir {}: {}", display_path(session_dir), os_text(ec)));
  return {};
}

namespace {

// "<path><suffix>", or with ".2", ".3", ... after it when that is taken.
fs::path free_name_beside(const fs::path& path, std::string_view suffix) {
  std::error_code ec;
  fs::path aside = path;
  aside += std::string(suffix);
  for (int n = 2; fs::exists(aside, ec); ++n) {
    aside = path;
    aside += fmt::format("{}.{}", suffix, n);
  }
  return aside;
}

// Moves an unreadable session.json out of the way under a free name beside it.
Result<fs::path> keep_unreadable(const fs::path& json_path) {
  std::error_code ec;
  const fs::path aside = free_name_beside(json_path, UNREADABLE_SUFFIX);
  fs::rename(json_path, aside, ec);
  if (ec)
    return make_error(fmt::format("Failed to keep unreadable session file {}: {}",
                                  display_path(json_path), os_text(ec)));
  return aside;
}

}  // namespace

Result<fs::path> set_aside_lap(const fs::path& lap_path, std::string_view suffix, const fs::path& from) {
  std::error_code ec;
  const fs::path aside = free_name_beside(lap_path, suffix);
  fs::rename(from.empty() ? lap_path : from, aside, ec);
  if (ec) return make_error(os_text(ec));
  (void)platform::sync_directory(lap_path.parent_path());
  return aside;
}

Result<fs::path> set_aside_damaged_lap(const fs::path& lap_path, const fs::path& from) {
  return set_aside_lap(lap_path, DAMAGED_SUFFIX, from);
}

void keep_damaged_lap_aside(const fs::path& lap_path, const std::string& problem, ScanNotes* notes,
                            const fs::path& from) {
  const fs::path& file = from.empty() ? lap_path : from;
  // A damaged lap is never sent and never deleted: it goes where the scans do not look.
  if (auto aside = set_aside_damaged_lap(lap_path, from)) {
    log::error(DISK_STORAGE_TARGET, "Stored lap file {} is damaged ({}); kept it as {} and will not send it",
               display_path(file), problem, display_path(*aside));
  } else {
    log::error(DISK_STORAGE_TARGET,
               "Stored lap file {} is damaged ({}) and cannot be moved aside: {}; it will not be sent",
               display_path(file), problem, aside.error().message);
    if (notes) notes->hold_damaged(lap_path);
  }
}

Result<std::string> store_lap(const fs::path& session_dir, const recorder::SessionInfo& info,
                              const recorder::Lap& lap, std::span<const std::uint8_t> lap_file,
                              const OnItsWay& on_its_way) {
  std::error_code ec;
  if (!fs::exists(session_dir, ec)) {
    fs::create_directories(session_dir, ec);
    if (ec)
      return make_error(fmt::format("Failed to create directory {}", display_path(session_dir)));
    (void)platform::sync_directory(session_dir.parent_path());
  }

  const fs::path json_path = session_dir / SESSION_FILE_NAME;
  SessionMetadataFile record;
  if (fs::exists(json_path, ec)) {
    auto read = read_session_file(json_path);
    if (read) {
      record = std::move(*read);
    } else {
      auto aside = keep_unreadable(json_path);
      if (!aside) return aside.take_error();
      log::error(DISK_STORAGE_TARGET, "Could not read session file {}: {}. Kept it as {}",
                 display_path(json_path), read.error().message, display_path(*aside));
    }
  }

  // A name that no entry lists and no file (or temporary file) holds, so that neither a lap
  // on its way nor an entry left by a kill is ever paired with this lap's bytes.
  const auto taken = [&](const std::string& name) {
    for (const auto& [number, file] : record.lap_files)
      if (file == name) return true;
    for (const recorder::Lap& l : record.laps)
      if (!record.lap_files.contains(l.number) && lap_file_name(l.number) == name) return true;
    fs::path temp = session_dir / name;
    temp += std::string(platform::DURABLE_TEMP_SUFFIX);
    std::error_code tec;
    return fs::exists(session_dir / name, tec) || fs::exists(temp, tec);
  };
  std::uint32_t copy = 1;
  while (taken(lap_file_name(lap.number, copy))) ++copy;
  const std::string name = lap_file_name(lap.number, copy);
  const fs::path lap_path = session_dir / name;
  const auto write_error = [&] {
    return make_error(fmt::format("Failed to write parquet at {}", display_path(lap_path)));
  };

  auto file = platform::DurableFile::create(lap_path);
  if (!file || !file->write(lap_file) || !file->sync()) return write_error();

  std::vector<fs::path> replaced;
  auto& laps = record.laps;
  for (const recorder::Lap& l : laps)
    if (l.number == lap.number) replaced.push_back(session_dir / stored_lap_file(record, l.number));
  laps.erase(std::remove_if(laps.begin(), laps.end(),
                            [&](const recorder::Lap& l) { return l.number == lap.number; }),
             laps.end());
  record.lap_files.erase(lap.number);
  laps.push_back(lap);
  std::stable_sort(laps.begin(), laps.end(),
                   [](const recorder::Lap& a, const recorder::Lap& b) { return a.number < b.number; });
  if (copy > 1) record.lap_files[lap.number] = name;
  record.session = info;
  if (auto saved = save_session_file(json_path, record); !saved) return saved.take_error();

  if (auto committed = file->commit(); !committed) {
    if (!file->in_place()) return write_error();
    // The file has its name beside its entry: the lap is stored. Should a crash undo the rename,
    // start-up finishes it, as the temporary file was flushed before the entry was written.
    log::warn(DISK_STORAGE_TARGET, "Stored lap {} as {}, but its folder could not be flushed to disk: {}",
              lap.number, display_path(lap_path), committed.error().message);
  }

  bool removed = false;
  for (const fs::path& old : replaced) {
    if (on_its_way && on_its_way(old)) continue;  // its sender deletes it after the answer
    std::error_code rec;
    removed |= fs::remove(old, rec);
  }
  if (removed) (void)platform::sync_directory(session_dir);
  return name;
}

}  // namespace korvat::synchronizer
