#include "synchronizer/disk_storage.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/utf16.h"
#include "platform/durable_file.h"
#include "platform/os_error.h"
#include "runtime/log.h"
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

void ScanNotes::hold_uploaded(const fs::path& session_dir, std::uint32_t lap_number) {
  uploaded_.insert_or_assign(path_to_utf8(session_dir / lap_file_name(lap_number)),
                             UploadedLap{session_dir, lap_number});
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
    if (!ec && remove_uploaded_lap(it->second.session_dir, it->second.lap_number).ok())
      it = uploaded_.erase(it);
    else
      ++it;
  }
}

std::string lap_file_name(std::uint32_t number) { return fmt::format("lap_{}.{}", number, "parquet"); }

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
      fs::path lap_path = folder / lap_file_name(lap.number);
      std::error_code fec;
      if (!fs::exists(lap_path, fec)) continue;
      if (notes && notes->is_held(lap_path)) continue;
      result.push_back(PendingLap{folder, (*record)->session, std::move(lap), std::move(lap_path)});
    }
    if (result.size() == before) (void)remove_session_dir(folder);
  }
  return result;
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

Status remove_uploaded_lap(const fs::path& session_dir, std::uint32_t lap_number) {
  const fs::path lap_path = session_dir / lap_file_name(lap_number);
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
    auto& laps = record->laps;
    laps.erase(std::remove_if(laps.begin(), laps.end(),
                              [&](const recorder::Lap& l) { return l.number == lap_number; }),
               laps.end());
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

// Moves an unreadable session.json out of the way under a free name beside it.
Result<fs::path> keep_unreadable(const fs::path& json_path) {
  std::error_code ec;
  fs::path aside = json_path;
  aside += ".unreadable";
  for (int n = 2; fs::exists(aside, ec); ++n) {
    aside = json_path;
    aside += fmt::format(".unreadable.{}", n);
  }
  fs::rename(json_path, aside, ec);
  if (ec)
    return make_error(fmt::format("Failed to keep unreadable session file {}: {}",
                                  display_path(json_path), os_text(ec)));
  return aside;
}

}  // namespace

Result<fs::path> set_aside_damaged_lap(const fs::path& lap_path) {
  std::error_code ec;
  fs::path aside = lap_path;
  aside += ".damaged";
  for (int n = 2; fs::exists(aside, ec); ++n) {
    aside = lap_path;
    aside += fmt::format(".damaged.{}", n);
  }
  fs::rename(lap_path, aside, ec);
  if (ec) return make_error(os_text(ec));
  (void)platform::sync_directory(lap_path.parent_path());
  return aside;
}

Status store_lap(const fs::path& session_dir, const recorder::SessionInfo& info,
                 const recorder::Lap& lap, std::span<const std::uint8_t> lap_file) {
  std::error_code ec;
  if (!fs::exists(session_dir, ec)) {
    fs::create_directories(session_dir, ec);
    if (ec)
      return make_error(fmt::format("Failed to create directory {}", display_path(session_dir)));
    (void)platform::sync_directory(session_dir.parent_path());
  }

  const fs::path lap_path = session_dir / lap_file_name(lap.number);
  if (!platform::write_file_durably(lap_path, lap_file))
    return make_error(fmt::format("Failed to write parquet at {}", display_path(lap_path)));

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
  record.session = info;
  auto& laps = record.laps;
  laps.erase(std::remove_if(laps.begin(), laps.end(),
                            [&](const recorder::Lap& l) { return l.number == lap.number; }),
             laps.end());
  laps.push_back(lap);
  std::stable_sort(laps.begin(), laps.end(),
                   [](const recorder::Lap& a, const recorder::Lap& b) { return a.number < b.number; });
  return save_session_file(json_path, record);
}

}  // namespace korvat::synchronizer
