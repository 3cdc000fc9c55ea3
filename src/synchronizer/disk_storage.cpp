#include "synchronizer/disk_storage.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/utf16.h"
#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "runtime/log.h"
#include "recorder/telemetry_v2.h"
#include "synchronizer/session_json.h"

namespace korvat::synchronizer {

namespace fs = std::filesystem;

namespace {

using platform::FileKind;

bool is_temp_name(const std::string& name) { return name.ends_with(platform::DURABLE_TEMP_SUFFIX); }

// Every file operation goes through the platform's, which take any path the system can hold.
FileKind kind_of(const fs::path& path) {
  auto info = platform::file_info(path);
  return info ? info->kind : FileKind::Other;
}
bool is_there(const fs::path& path) { return kind_of(path) != FileKind::Missing; }

// The names in a folder; none when it cannot be listed.
std::vector<platform::DirectoryEntry> entries_of(const fs::path& dir) {
  auto listed = platform::list_directory(dir);
  return listed ? std::move(*listed) : std::vector<platform::DirectoryEntry>{};
}

// A file's size and change time, so a rewritten but still unreadable file is reported again.
std::string file_stamp(const fs::path& path) {
  auto info = platform::file_info(path);
  return fmt::format("{}:{}", info ? info->size : 0, info ? info->write_stamp : 0);
}

std::vector<fs::path> subdirs_of(const fs::path& dir, const std::vector<platform::DirectoryEntry>& entries) {
  std::vector<fs::path> out;
  for (const auto& e : entries)
    if (e.kind == FileKind::Directory) out.push_back(dir / e.name);
  return out;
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
    const auto removed = platform::remove_file(it->first);
    if (removed && remove_uploaded_lap(it->second.session_dir, it->second.lap_number,
                                   it->second.file_name)
                   .ok())
      it = uploaded_.erase(it);
    else
      ++it;
  }
}

std::string display_path(const fs::path& path) { return path_to_utf8(path); }

Status check_sessions_dir(const fs::path& sessions_dir) {
  if (auto made = platform::make_directories(sessions_dir); !made) return made;
  if (auto listed = platform::list_directory(sessions_dir); !listed) return listed.take_error();
  return {};
}

std::vector<fs::path> sessions_subdirs(const fs::path& dir) {
  // Links are followed; a dangling link or an entry whose type cannot be read is skipped.
  return subdirs_of(dir, entries_of(dir));
}

std::vector<PendingLap> scan_pending_laps(const fs::path& sessions_dir, ScanNotes* notes) {
  std::vector<PendingLap> result;
  if (kind_of(sessions_dir) == FileKind::Missing) return result;

  const std::string dir_key = path_to_utf8(sessions_dir);
  auto listed = platform::list_directory(sessions_dir);
  if (!listed) {
    const std::string text = listed.error().message;
    if (!notes || notes->note(dir_key, text))
      log::error(DISK_STORAGE_TARGET, "Failed to read sessions directory {}: {}",
                 display_path(sessions_dir), text);
    return result;
  }
  if (notes) {
    notes->forget(dir_key);
    notes->retry_held_removals();
  }

  std::vector<fs::path> folders = subdirs_of(sessions_dir, *listed);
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
      auto info = platform::file_info(lap_path);
      if (info && info->kind == FileKind::Missing) continue;
      if (notes && notes->is_held(lap_path)) continue;
      // Truncated to nothing: never a lap to send, whatever format it was meant to have.
      if (info && info->kind == FileKind::File && info->size == 0) {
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
      if (is_there(lap_path) || !is_there(temp)) continue;
      // It was flushed before the entry was written, unless a power loss beat the flush: only a
      // whole file of the format it was written in gets its name. One that cannot be read now
      // gets it too: the scans check every file before it is sent, and the temporary one would
      // be removed below.
      const recorder::LapFileCheck check = recorder::check_lap_file(temp);
      if (check.kind == recorder::LapFileCheck::Kind::Damaged) {
        keep_damaged_lap_aside(lap_path, check.problem, nullptr, temp);
        continue;
      }
      if (check.kind == recorder::LapFileCheck::Kind::OtherFormat) {
        keep_damaged_lap_aside(lap_path,
                               fmt::format("{}, not the format {} it was written in", check.problem,
                                           recorder::LAP_FILE_FORMAT_VERSION),
                               nullptr, temp);
        continue;
      }
      if (auto moved = platform::rename_path(temp, lap_path); !moved) {
        log::error(DISK_STORAGE_TARGET, "Failed to finish storing lap {} as {}: {}", lap.number,
                   display_path(lap_path), moved.error().message);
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
    for (const auto& entry : entries_of(folder)) {
      const std::string name = path_to_utf8(entry.name);
      const auto number = lap_number_of(name);
      if (!number) continue;
      const bool listed_number =
          std::any_of(listed.laps.begin(), listed.laps.end(),
                      [&](const recorder::Lap& l) { return l.number == *number; });
      if (!listed_number || stored_lap_file(listed, *number) == name) continue;
      (void)platform::remove_file(folder / entry.name);
    }
  }
  return finished;
}

std::size_t remove_stale_temp_files(const fs::path& sessions_dir) {
  std::size_t removed = 0;
  for (const fs::path& folder : sessions_subdirs(sessions_dir)) {
    for (const auto& entry : entries_of(folder)) {
      if (!is_temp_name(path_to_utf8(entry.name))) continue;
      if (auto gone = platform::remove_file(folder / entry.name); gone && *gone) ++removed;
    }
  }
  return removed;
}

Status remove_uploaded_lap(const fs::path& session_dir, std::uint32_t lap_number,
                           const std::string& file_name) {
  const std::string name = file_name.empty() ? lap_file_name(lap_number) : file_name;
  const fs::path lap_path = session_dir / name;
  Status deleted;
  if (is_there(lap_path)) {
    if (!platform::remove_file(lap_path))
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

  for (const auto& entry : entries_of(session_dir))
    if (entry.name.extension() == ".parquet") return {};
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
  (void)platform::remove_file(session_dir / SESSION_FILE_NAME);

  auto listed = platform::list_directory(session_dir);
  if (!listed || !listed->empty()) return {};
  if (auto removed = platform::remove_directory(session_dir); !removed)
    return make_error(fmt::format("Failed to remove empty dir {}: {}", display_path(session_dir),
                                  removed.error().message));
  return {};
}

namespace {

// "<path><suffix>", or with ".2", ".3", ... after it when that is taken.
fs::path free_name_beside(const fs::path& path, std::string_view suffix) {
  fs::path aside = path;
  aside += std::string(suffix);
  for (int n = 2; is_there(aside); ++n) {
    aside = path;
    aside += fmt::format("{}.{}", suffix, n);
  }
  return aside;
}

// Moves an unreadable session.json out of the way under a free name beside it.
Result<fs::path> keep_unreadable(const fs::path& json_path) {
  const fs::path aside = free_name_beside(json_path, UNREADABLE_SUFFIX);
  if (auto renamed = platform::rename_path(json_path, aside); !renamed)
    return make_error(fmt::format("Failed to keep unreadable session file {}: {}",
                                  display_path(json_path), renamed.error().message));
  return aside;
}

}  // namespace

Result<fs::path> set_aside_lap(const fs::path& lap_path, std::string_view suffix, const fs::path& from) {
  const fs::path aside = free_name_beside(lap_path, suffix);
  if (auto renamed = platform::rename_path(from.empty() ? lap_path : from, aside); !renamed)
    return renamed.take_error();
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
  if (!is_there(session_dir)) {
    if (!platform::make_directories(session_dir))
      return make_error(fmt::format("Failed to create directory {}", display_path(session_dir)));
    (void)platform::sync_directory(session_dir.parent_path());
  }

  const fs::path json_path = session_dir / SESSION_FILE_NAME;
  SessionMetadataFile record;
  if (is_there(json_path)) {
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
    return is_there(session_dir / name) || is_there(temp);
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
    auto gone = platform::remove_file(old);
    removed |= gone && *gone;
  }
  if (removed) (void)platform::sync_directory(session_dir);
  return name;
}

}  // namespace korvat::synchronizer
