#pragma once
// The session store: one folder per session under the sessions directory, holding session.json
// and one lap file per stored lap ("lap_{n}.parquet"). A lap is stored when both its entry and
// its file exist. Every file is replaced through a flushed temporary file, so a crash never
// leaves a torn one; stale temporary files are removed at start-up.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "recorder/session_types.h"
#include "synchronizer/session_json.h"

namespace korvat::synchronizer {

inline constexpr const char* DISK_STORAGE_TARGET = "korvat_agent::synchronizer::disk_storage";

struct PendingLap {
  std::filesystem::path session_dir;
  recorder::SessionInfo info;
  recorder::Lap lap;
  std::filesystem::path path;  // the lap file
};

// Problems the scans have already logged, so that each is logged once until it changes rather
// than at every scan.
class ScanNotes {
 public:
  // True when `problem` is new for `key` (or differs from the one noted); it is then noted.
  bool note(const std::string& key, const std::string& problem);
  void forget(const std::string& key);
  std::size_t size() const { return notes_.size(); }

  // A lap the service has taken whose file could not be deleted: the scans never list it again
  // and delete the file once they can. `file_name` is the lap's file (empty: the usual name).
  void hold_uploaded(const std::filesystem::path& session_dir, std::uint32_t lap_number,
                     const std::string& file_name = {});
  // A damaged lap file that could not be moved aside: the scans leave it out for the rest of the run.
  void hold_damaged(const std::filesystem::path& lap_path);
  bool is_held(const std::filesystem::path& lap_path) const;
  // Deletes what it can of the uploaded laps' files (and drops what is left of them).
  void retry_held_removals();

 private:
  std::unordered_map<std::string, std::string> notes_;
  struct UploadedLap {
    std::filesystem::path session_dir;
    std::uint32_t lap_number;
    std::string file_name;
  };
  std::map<std::string, UploadedLap> uploaded_;  // by lap file path
  std::set<std::string> damaged_;
};

// The path as the system displays it (invalid Unicode replaced), for messages.
std::string display_path(const std::filesystem::path& path);

// Whether the store can work in `sessions_dir` at all: made when it is missing, it must list.
// The error is the system's reason. A folder that merely refuses a write now (a full disk) passes:
// laps wait in memory until it takes them.
Status check_sessions_dir(const std::filesystem::path& sessions_dir);

// The folders directly inside `dir` (links followed), unsorted.
std::vector<std::filesystem::path> sessions_subdirs(const std::filesystem::path& dir);

// Every stored lap in upload order: folders by name (start time), then laps in the order of
// their folder's session.json. Never fails; problems are logged (once per change when `notes`
// is given) or skipped. An empty lap file is damaged: kept aside, never listed. A folder whose
// session.json lists no lap with a file is removed.
std::vector<PendingLap> scan_pending_laps(const std::filesystem::path& sessions_dir,
                                          ScanNotes* notes = nullptr);

// Finishes what a kill left half done in the session folders, once at start-up before anything
// writes to the store: a lap whose entry is in session.json while its file still has its
// temporary name gets its name, logged once, unless that file is damaged (a power loss can beat
// its flush: an empty or cut one is kept aside, never sent); the file of a lap that a later lap of the same number replaced is deleted.
// Returns how many laps were finished.
std::size_t finish_interrupted_stores(const std::filesystem::path& sessions_dir);

// Removes the temporary files a crash left in the session folders (the scans never take them
// for laps); run once at start-up, after finish_interrupted_stores and before anything writes
// to the store. Returns how many.
std::size_t remove_stale_temp_files(const std::filesystem::path& sessions_dir);

// After the service accepted or rejected a stored lap: deletes its file (`file_name`, empty for
// the usual name), drops its entry when the entry is still that file's, and removes the folder
// once no lap file is left in it. A later lap of the same number stored meanwhile keeps its
// entry and file. A file that cannot be deleted still loses its entry, so the lap is not sent
// again; the error says so.
Status remove_uploaded_lap(const std::filesystem::path& session_dir, std::uint32_t lap_number,
                           const std::string& file_name = {});

// True when session.json lists lap `lap_number` with another file than `file_name`: a later lap
// of that number replaced the one in that file.
bool is_replaced(const std::filesystem::path& session_dir, std::uint32_t lap_number,
                 const std::string& file_name);

// Moves a lap file out of the scans' sight under a free name beside it made with `suffix`
// ("lap_7.parquet.damaged", then "lap_7.parquet.damaged.2", ...); it is kept, never deleted.
// `from` is where the file is when that is not `lap_path` (its temporary file). Returns the new
// path; the error is the OS text.
Result<std::filesystem::path> set_aside_lap(const std::filesystem::path& lap_path,
                                            std::string_view suffix,
                                            const std::filesystem::path& from = {});
inline constexpr std::string_view DAMAGED_SUFFIX = ".damaged";
inline constexpr std::string_view UNREADABLE_SUFFIX = ".unreadable";
// set_aside_lap for a damaged lap file.
Result<std::filesystem::path> set_aside_damaged_lap(const std::filesystem::path& lap_path,
                                                    const std::filesystem::path& from = {});
// The same with its Error line, which names the problem; a file that cannot be moved is left out
// of the scans for the rest of the run (with `notes`).
void keep_damaged_lap_aside(const std::filesystem::path& lap_path, const std::string& problem,
                            ScanNotes* notes, const std::filesystem::path& from = {});

// Deletes session.json and then the folder when it is empty.
Status remove_session_dir(const std::filesystem::path& session_dir);

// Whether a lap file belongs to a lap still on its way to the service.
using OnItsWay = std::function<bool(const std::filesystem::path&)>;

// Stores one lap: creates the folder, writes the lap file under its temporary name and flushes
// it, writes session.json with the lap's entry (replacing an entry of the same number, laps
// sorted by number), then gives the lap file its name. A kill at any point leaves either no
// trace of the lap or an entry whose file finish_interrupted_stores can complete, never a whole
// lap file without its entry. The lap takes a name no entry and no file holds, so a file is
// never replaced under a lap on its way (the usual "lap_N.parquet" unless taken); the file of
// the entry it replaces is deleted unless `on_its_way` says its sender still needs it.
// An unreadable session.json is kept aside ("session.json.unreadable"), never overwritten, so
// the laps it lists are not lost. Returns the lap file's name; the error is the text that
// "Failed to save lap to disk: {}" shows.
Result<std::string> store_lap(const std::filesystem::path& session_dir,
                              const recorder::SessionInfo& info, const recorder::Lap& lap,
                              std::span<const std::uint8_t> lap_file,
                              const OnItsWay& on_its_way = {});

}  // namespace korvat::synchronizer
