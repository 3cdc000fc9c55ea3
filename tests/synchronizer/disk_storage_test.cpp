/*
 * Tests the on-disk session store, where each folder under a sessions directory holds a
 * session.json listing laps and one lap file per listed lap. Helpers build folders with a chosen
 * set of listed laps and a chosen set of lap files, then each test drives the store's calls and
 * checks the returned laps, the files left on disk and the captured log records. In the start-up
 * tests the order is finish_interrupted_stores, then remove_stale_temp_files, then scans. A
 * ScanNotes object carries state from one scan to the next: problems already logged, uploaded laps
 * whose file could not be deleted, and damaged files to hide.
 */
#include "synchronizer/disk_storage.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "recorder/telemetry_v2.h"
#include "support/undeletable_file.h"
#include "synchronizer/session_json.h"

namespace korvat::synchronizer {
namespace {

namespace fs = std::filesystem;
using recorder::GameKind;
using recorder::Lap;
using recorder::SessionInfo;

// Only game and track vary; the date and other fields are fixed, so two calls with the same
// arguments compare equal, as the store_lap test relies on when it compares scanned info.
SessionInfo session_of(GameKind game, const std::string& track) {
  SessionInfo info;
  info.game = game;
  info.start_time_utc = recorder::UtcTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 14));
  info.car = "car";
  info.car_class = "class";
  info.track = track;
  info.tyre_compounds = {"s", "s", "s", "s"};
  return info;
}

// Valid lap with two sectors and time 61+n, so lap_of(3) has time 64.0; being deterministic, a
// scanned lap can be compared with lap_of(its number).
Lap lap_of(std::uint32_t n) { return Lap{n, true, {30.0f, 31.0f}, 61.0f + static_cast<float>(n)}; }

// Overwrites any existing file; the tests use it both to plant lap files and to corrupt
// session.json in place.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A whole lap file of the store's format, for lap `n`.
std::string whole_lap_file(std::uint32_t n) {
  // Encoded by the recorder's own encoder so finish_interrupted_stores judges it whole; the track
  // name carries n so that files for different laps differ in their bytes.
  recorder::LapHeader header;
  header.track_name = "lap " + std::to_string(n);
  std::vector<recorder::TelemetryFrame> frames(2);
  std::vector<std::uint8_t> bytes;
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(recorder::encode_lap_file(header, frames, bytes).ok());
  return std::string(bytes.begin(), bytes.end());
}

// A session folder whose session.json lists `listed` and which holds the lap files `present`.
fs::path make_folder(const fs::path& sessions, const std::string& name, GameKind game,
                     const std::vector<std::uint32_t>& listed,
                     const std::vector<std::uint32_t>& present) {
  // The folder name is also used as the session's track, so a scanned lap's info.track shows which
  // folder it came from.
  fs::path folder = sessions / name;
  fs::create_directories(folder);
  SessionMetadataFile record{session_of(game, name), {}};
  for (auto n : listed) record.laps.push_back(lap_of(n));
  EXPECT_TRUE(save_session_file(folder / "session.json", record).ok());
  // The files hold only the text "lap n", not an encoded lap, and the scan tests still list them:
  // a scan lists such files without checking their format.
  for (auto n : present) write_text(folder / lap_file_name(n), "lap " + std::to_string(n));
  return folder;
}

// Folds each pending lap into "folder/number" so a whole scan, order included, is checked in one
// comparison.
std::vector<std::string> scan_names(const std::vector<PendingLap>& laps) {
  std::vector<std::string> out;
  for (const auto& p : laps)
    out.push_back(p.session_dir.filename().string() + "/" + std::to_string(p.lap.number));
  return out;
}

// A sessions directory that does not exist yields no laps and no log record.
TEST(SessionStore, ScanOfMissingSessionsDirIsEmptyAndSilent) {
  testing::TempDir dir;
  testing::LogCapture logs;
  EXPECT_TRUE(scan_pending_laps(dir / "sessions").empty());
  EXPECT_TRUE(logs.records().empty());
}

// listed is what session.json names, present is which lap files exist, expected is the scan result
// as scan_names gives it, and folder_kept is whether the folder survives the scan.
struct ScanCase {
  const char* name;
  std::vector<std::uint32_t> listed, present;
  std::vector<std::string> expected;
  bool folder_kept;
};

TEST(SessionStore, ScanTableOfOneFolder) {
  // The rows show that a listed lap without its file is skipped, that a folder with no listed lap
  // that has a file is removed, that an unlisted lap file keeps the folder, and that laps come in
  // session.json order: listed 1, 2, 10 gives 1, 2, 10 whatever order the files were written in.
  const ScanCase cases[] = {
      {"both laps stored", {3, 5}, {3, 5}, {"f/3", "f/5"}, true},
      {"lap listed without its file", {3, 5}, {5}, {"f/5"}, true},
      {"no laps listed", {}, {}, {}, false},
      {"no listed lap has a file", {3}, {}, {}, false},
      {"file without an entry keeps the folder", {}, {4}, {}, true},
      {"laps in file order", {1, 2, 10}, {10, 2, 1}, {"f/1", "f/2", "f/10"}, true},
  };
  for (const auto& c : cases) {
    // A fresh temporary directory per case, so no case sees another's folder.
    testing::TempDir dir;
    const fs::path sessions = dir / "sessions";
    const fs::path folder = make_folder(sessions, "f", GameKind::Ams2, c.listed, c.present);
    auto laps = scan_pending_laps(sessions);
    EXPECT_EQ(scan_names(laps), c.expected) << c.name;
    EXPECT_EQ(fs::exists(folder), c.folder_kept) << c.name;
    // Only the first pending lap's path, info and lap are checked against what make_folder wrote.
    if (!c.expected.empty()) {
      EXPECT_EQ(laps[0].path, folder / lap_file_name(laps[0].lap.number)) << c.name;
      EXPECT_EQ(laps[0].info.track, "f") << c.name;
      EXPECT_EQ(laps[0].lap, lap_of(laps[0].lap.number)) << c.name;
    }
  }
}

// Folders come in name order, and since the names start with a timestamp that is also time order;
// inside a folder the order is session.json's, so listed {2, 1} gives 2 then 1. The stray file
// sorts first but is not a folder and is skipped.
TEST(SessionStore, ScanOrdersFoldersByName) {
  testing::TempDir dir;
  const fs::path sessions = dir / "sessions";
  make_folder(sessions, "20250314-101500.0000-AMS2", GameKind::Ams2, {1}, {1});
  make_folder(sessions, "20250314-091500.0000-iRacing", GameKind::IRacing, {2, 1}, {1, 2});
  make_folder(sessions, "20250313-235959.9999-RaceRoom", GameKind::RaceRoom, {4}, {4});
  write_text(sessions / "20250301-000000.0000-stray-file", "not a folder");
  EXPECT_EQ(scan_names(scan_pending_laps(sessions)),
            (std::vector<std::string>{"20250313-235959.9999-RaceRoom/4",
                                      "20250314-091500.0000-iRacing/2",
                                      "20250314-091500.0000-iRacing/1",
                                      "20250314-101500.0000-AMS2/1"}));
}

// A folder without session.json contributes nothing and its files are left as they are.
TEST(SessionStore, ScanSkipsFolderWithoutSessionJson) {
  testing::TempDir dir;
  const fs::path sessions = dir / "sessions";
  fs::create_directories(sessions / "a");
  write_text(sessions / "a" / "lap_1.parquet", "x");
  make_folder(sessions, "b", GameKind::Ams2, {1}, {1});
  EXPECT_EQ(scan_names(scan_pending_laps(sessions)), std::vector<std::string>{"b/1"});
  EXPECT_TRUE(fs::exists(sessions / "a" / "lap_1.parquet"));
}

TEST(SessionStore, ScanWithUnrelatedFileDeletesOnlySessionJson) {
  testing::TempDir dir;
  const fs::path sessions = dir / "sessions";
  const fs::path folder = make_folder(sessions, "f", GameKind::Ams2, {}, {});
  write_text(folder / "notes.txt", "keep me");
  EXPECT_TRUE(scan_pending_laps(sessions).empty());
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_FALSE(fs::exists(folder / "session.json"));
  EXPECT_TRUE(scan_pending_laps(sessions).empty());
  EXPECT_TRUE(fs::exists(folder));
}

// A session.json that cannot be parsed makes the scan skip that folder, log exactly one warning
// whose message starts with the path and continues with the parser's error, and leave every file
// in the folder in place.
TEST(SessionStore, UnreadableSessionJsonIsSkippedAndKept) {
  testing::TempDir dir;
  const fs::path sessions = dir / "sessions";
  const fs::path folder = make_folder(sessions, "a", GameKind::Ams2, {1}, {1});
  make_folder(sessions, "b", GameKind::Ams2, {2}, {2});
  write_text(folder / "session.json", "{\"session\": 1");
  testing::LogCapture logs;
  EXPECT_EQ(scan_names(scan_pending_laps(sessions)), std::vector<std::string>{"b/2"});
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, log::Level::Warn);
  EXPECT_EQ(logs.records()[0].target, "korvat_agent::synchronizer::disk_storage");
  EXPECT_TRUE(logs.records()[0].message.starts_with(
      "Could not read session file " + (folder / "session.json").string() + ": "))
      << logs.records()[0].message;
  EXPECT_TRUE(fs::exists(folder / "session.json"));
  EXPECT_TRUE(fs::exists(folder / "lap_1.parquet"));
}

// With notes, the same broken text is logged once over three scans (1 record); a different broken
// text logs again (2); a good read clears the note, so breaking it with "{" once more logs again
// (3); a scan without notes logs every time (4).
TEST(SessionStore, ScanNotesLogAProblemOnceUntilItChanges) {
  testing::TempDir dir;
  const fs::path sessions = dir / "sessions";
  const fs::path folder = make_folder(sessions, "a", GameKind::Ams2, {1}, {1});
  write_text(folder / "session.json", "{");
  ScanNotes notes;
  testing::LogCapture logs;
  for (int i = 0; i < 3; ++i) (void)scan_pending_laps(sessions, &notes);
  EXPECT_EQ(logs.records().size(), 1u);
  write_text(folder / "session.json", "[1, 2");
  (void)scan_pending_laps(sessions, &notes);
  EXPECT_EQ(logs.records().size(), 2u);
  // Mended, then broken again: reported again.
  ASSERT_TRUE(save_session_file(folder / "session.json",
                                SessionMetadataFile{session_of(GameKind::Ams2, "a"), {lap_of(1)}})
                  .ok());
  EXPECT_EQ(scan_pending_laps(sessions, &notes).size(), 1u);
  write_text(folder / "session.json", "{");
  (void)scan_pending_laps(sessions, &notes);
  EXPECT_EQ(logs.records().size(), 3u);
  // Without notes every scan reports.
  (void)scan_pending_laps(sessions);
  EXPECT_EQ(logs.records().size(), 4u);
}

// Files ending in .korvat-tmp are never read by a scan: lap 2 is listed but has only a temporary
// file, so only a/1 is pending. remove_stale_temp_files then deletes all three temporary files,
// including the one in folder b, which has no session.json, and a later scan gives the same
// result.
TEST(SessionStore, StaleTemporaryFilesAreIgnoredAndRemoved) {
  testing::TempDir dir;
  const fs::path sessions = dir / "sessions";
  const fs::path folder = make_folder(sessions, "a", GameKind::Ams2, {1, 2}, {1});
  write_text(folder / "lap_2.parquet.korvat-tmp", "torn");
  write_text(folder / "session.json.korvat-tmp", "{\"torn");
  fs::create_directories(sessions / "b");
  write_text(sessions / "b" / "session.json.korvat-tmp", "{");
  EXPECT_EQ(scan_names(scan_pending_laps(sessions)), std::vector<std::string>{"a/1"});
  EXPECT_EQ(remove_stale_temp_files(sessions), 3u);
  EXPECT_FALSE(fs::exists(folder / "lap_2.parquet.korvat-tmp"));
  EXPECT_FALSE(fs::exists(folder / "session.json.korvat-tmp"));
  EXPECT_TRUE(fs::exists(folder / "lap_1.parquet"));
  EXPECT_EQ(scan_names(scan_pending_laps(sessions)), std::vector<std::string>{"a/1"});
}

// Removing an uploaded lap deletes its file and drops its entry from session.json, leaving the
// other laps listed and their files in place.
TEST(SessionStore, RemoveUploadedLapKeepsFolderWhileLapsRemain) {
  testing::TempDir dir;
  const fs::path folder = make_folder(dir / "sessions", "f", GameKind::Ams2, {5, 7}, {5, 7});
  ASSERT_TRUE(remove_uploaded_lap(folder, 5).ok());
  EXPECT_FALSE(fs::exists(folder / "lap_5.parquet"));
  auto record = read_session_file(folder / "session.json");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->laps, std::vector<Lap>{lap_of(7)});
  EXPECT_TRUE(fs::exists(folder / "lap_7.parquet"));
}

// UndeletableFile keeps the file from being deleted where the platform allows it; elsewhere the
// test is skipped. The call fails with the file's path in its message, yet the entry is already
// gone from session.json.
TEST(SessionStore, LapFileThatCannotBeDeletedStillLosesItsEntry) {
  testing::TempDir dir;
  fs::path folder = make_folder(dir.path(), "s", GameKind::Ams2, {1, 2}, {1, 2});
  testing::UndeletableFile held(folder / "lap_1.parquet");
  if (!held.held()) GTEST_SKIP() << "this system offers no way to keep a file from being deleted";
  auto removed = remove_uploaded_lap(folder, 1);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message, "Failed to remove parquet file " + display_path(folder / "lap_1.parquet"));
  EXPECT_TRUE(fs::exists(folder / "lap_1.parquet"));
  // No longer listed, so no later scan, in this run or the next, sends it again.
  auto record = read_session_file(folder / "session.json");
  ASSERT_TRUE(record.ok());
  ASSERT_EQ(record->laps.size(), 1u);
  EXPECT_EQ(record->laps[0].number, 2u);
  EXPECT_EQ(scan_names(scan_pending_laps(dir.path())), std::vector<std::string>{"s/2"});
}

// While the uploaded file cannot be deleted, a scan with the hold in its notes lists nothing and
// leaves the file; once released, the next scan deletes the file and, with no lap left, the whole
// folder.
TEST(SessionStore, ScanDeletesTheFileOfAnUploadedLapOnceItCan) {
  testing::TempDir dir;
  fs::path folder = make_folder(dir.path(), "s", GameKind::Ams2, {1}, {1});
  testing::UndeletableFile held(folder / "lap_1.parquet");
  if (!held.held()) GTEST_SKIP() << "this system offers no way to keep a file from being deleted";
  ScanNotes notes;
  ASSERT_FALSE(remove_uploaded_lap(folder, 1).ok());
  // remove_uploaded_lap has already dropped the entry; the caller records the stuck file in the
  // notes so later scans keep trying to delete it.
  notes.hold_uploaded(folder, 1);
  EXPECT_TRUE(scan_pending_laps(dir.path(), &notes).empty());
  EXPECT_TRUE(fs::exists(folder / "lap_1.parquet"));
  held.release();
  EXPECT_TRUE(scan_pending_laps(dir.path(), &notes).empty());
  EXPECT_FALSE(fs::exists(folder));
}

// hold_damaged hides a lap file only from scans given those notes; session.json still lists it, so
// a scan without notes lists lap 2 again.
TEST(SessionStore, HeldLapIsNotListedEvenWhileItsEntryStays) {
  testing::TempDir dir;
  fs::path folder = make_folder(dir.path(), "s", GameKind::Ams2, {1, 2, 3}, {1, 2, 3});
  ScanNotes notes;
  notes.hold_damaged(folder / "lap_2.parquet");
  EXPECT_EQ(scan_names(scan_pending_laps(dir.path(), &notes)), (std::vector<std::string>{"s/1", "s/3"}));
  EXPECT_EQ(scan_names(scan_pending_laps(dir.path())), (std::vector<std::string>{"s/1", "s/2", "s/3"}));
}

// A damaged lap file is renamed to name.damaged, or, as here where that name is taken,
// name.damaged.2; its bytes are kept and the earlier .damaged file is untouched.
TEST(SessionStore, DamagedLapIsSetAsideUnderAFreeName) {
  testing::TempDir dir;
  fs::path folder = make_folder(dir.path(), "s", GameKind::Ams2, {1}, {1});
  write_text(folder / "lap_1.parquet.damaged", "an earlier one");
  auto aside = set_aside_damaged_lap(folder / "lap_1.parquet");
  ASSERT_TRUE(aside.ok()) << aside.error().message;
  EXPECT_EQ(*aside, folder / "lap_1.parquet.damaged.2");
  EXPECT_EQ(read_text(*aside), "lap 1");
  EXPECT_EQ(read_text(folder / "lap_1.parquet.damaged"), "an earlier one");
  // The entry without its file is skipped; the kept files are never taken for laps, and they
  // keep the folder.
  EXPECT_TRUE(scan_pending_laps(dir.path()).empty());
  EXPECT_TRUE(fs::exists(*aside));
}

// Removing the last listed lap removes its folder but not the sessions directory above it.
TEST(SessionStore, RemovingTheLastLapRemovesTheFolder) {
  testing::TempDir dir;
  const fs::path folder = make_folder(dir / "sessions", "f", GameKind::Ams2, {5}, {5});
  ASSERT_TRUE(remove_uploaded_lap(folder, 5).ok());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(dir / "sessions"));
}

// Removing a number that is not listed still succeeds, and session.json is written back byte for
// byte as before, with lap 5 and its file kept.
TEST(SessionStore, RemoveOfUnlistedNumberRewritesAndChecksFolder) {
  testing::TempDir dir;
  const fs::path folder = make_folder(dir / "sessions", "f", GameKind::Ams2, {5}, {5});
  const std::string before = read_text(folder / "session.json");
  ASSERT_TRUE(remove_uploaded_lap(folder, 9).ok());
  EXPECT_EQ(read_text(folder / "session.json"), before);
  EXPECT_TRUE(fs::exists(folder / "lap_5.parquet"));
}

// A file named LAP_1.PARQUET is not taken as lap 1's file; removing lap 1 deletes session.json but
// leaves the folder because that file is still in it.
TEST(SessionStore, UpperCaseParquetNameDoesNotKeepTheFolder) {
  testing::TempDir dir;
  const fs::path folder = make_folder(dir / "sessions", "f", GameKind::Ams2, {1}, {1});
  write_text(folder / "LAP_1.PARQUET", "x");
  ASSERT_TRUE(remove_uploaded_lap(folder, 1).ok());
  // The folder is not empty, so it stays, but session.json is gone.
  EXPECT_TRUE(fs::exists(folder / "LAP_1.PARQUET"));
  EXPECT_FALSE(fs::exists(folder / "session.json"));
}

// Removing a folder that does not exist counts as success.
TEST(SessionStore, RemoveSessionDirOfMissingFolderSucceeds) {
  testing::TempDir dir;
  EXPECT_TRUE(remove_session_dir(dir / "nothing").ok());
}

// store_lap creates the missing folders, writes the bytes under lap_3.parquet exactly as given,
// and adds an entry that a scan reads back with the same lap and session info; no .korvat-tmp file
// is left in the folder.
TEST(SessionStore, StoreLapCreatesFolderFileAndEntry) {
  testing::TempDir dir;
  const fs::path folder = dir / "sessions" / "20250314-101500.0000-AMS2";
  const std::vector<std::uint8_t> bytes = {2, 0, 0, 0, 0, 'P', 'A', 'R', '1'};
  ASSERT_TRUE(store_lap(folder, session_of(GameKind::Ams2, "t"), lap_of(3), bytes).ok());
  EXPECT_EQ(read_text(folder / "lap_3.parquet"), std::string(bytes.begin(), bytes.end()));
  auto laps = scan_pending_laps(dir / "sessions");
  ASSERT_EQ(laps.size(), 1u);
  EXPECT_EQ(laps[0].lap, lap_of(3));
  EXPECT_EQ(laps[0].info, session_of(GameKind::Ams2, "t"));
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_FALSE(e.path().string().ends_with(".korvat-tmp")) << e.path();
}

// A new number is inserted in ascending order (4 between 2 and 5); storing an existing number
// replaces its entry, here with valid set to false, and the session info becomes the one passed
// last.
TEST(SessionStore, StoreLapKeepsLapsSortedAndReplacesSameNumber) {
  testing::TempDir dir;
  const fs::path folder = make_folder(dir / "sessions", "f", GameKind::Ams2, {2, 5}, {2, 5});
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  auto info = session_of(GameKind::Ams2, "newer");
  ASSERT_TRUE(store_lap(folder, info, lap_of(4), bytes).ok());
  Lap five = lap_of(5);
  five.valid = false;
  ASSERT_TRUE(store_lap(folder, info, five, bytes).ok());
  auto record = read_session_file(folder / "session.json");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->laps, (std::vector<Lap>{lap_of(2), lap_of(4), five}));
  EXPECT_EQ(record->session.track, "newer");
}

// store_lap renames an unreadable session.json to session.json.unreadable, logs one error and
// starts a new record holding only the new lap; lap 1's file is not deleted.
TEST(SessionStore, StoreLapKeepsUnreadableSessionJsonAside) {
  testing::TempDir dir;
  const fs::path folder = make_folder(dir / "sessions", "f", GameKind::Ams2, {1}, {1});
  write_text(folder / "session.json", "{ broken");
  testing::LogCapture logs;
  ASSERT_TRUE(store_lap(folder, session_of(GameKind::Ams2, "f"), lap_of(2), std::vector<std::uint8_t>{9})
                  .ok());
  EXPECT_EQ(read_text(folder / "session.json.unreadable"), "{ broken");
  EXPECT_TRUE(fs::exists(folder / "lap_1.parquet"));
  auto record = read_session_file(folder / "session.json");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->laps, std::vector<Lap>{lap_of(2)});
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, log::Level::Error);
  // The lap files of the kept record hold the folder even after the new lap leaves.
  ASSERT_TRUE(remove_uploaded_lap(folder, 2).ok());
  EXPECT_TRUE(fs::exists(folder / "lap_1.parquet"));
  EXPECT_TRUE(fs::exists(folder / "session.json.unreadable"));
}

TEST(SessionStore, StartUpFinishesAStoreThatAKillInterrupted) {
  testing::TempDir dir;
  const fs::path sessions = dir / "sessions";
  // Killed after the entries of laps 3 and 4 were written, before their files had their names.
  const fs::path folder = make_folder(sessions, "f", GameKind::Ams2, {2, 3, 4}, {2});
  write_text(folder / "lap_3.parquet.korvat-tmp", whole_lap_file(3));
  write_text(folder / "lap_4.parquet.korvat-tmp", whole_lap_file(4));
  // Killed before its entry was written: no trace of it is kept.
  write_text(folder / "lap_6.parquet.korvat-tmp", whole_lap_file(6));
  testing::LogCapture logs;
  EXPECT_EQ(finish_interrupted_stores(sessions), 2u);
  EXPECT_EQ(remove_stale_temp_files(sessions), 1u);
  EXPECT_EQ(scan_names(scan_pending_laps(sessions)), (std::vector<std::string>{"f/2", "f/3", "f/4"}));
  EXPECT_EQ(read_text(folder / "lap_3.parquet"), whole_lap_file(3));
  EXPECT_FALSE(fs::exists(folder / "lap_6.parquet"));
  ASSERT_EQ(logs.records().size(), 2u);
  EXPECT_EQ(logs.records()[0].message, "Finished storing lap 3 as " + display_path(folder / "lap_3.parquet") +
                                           ", which a stop had interrupted");
  // Once only: the next start has nothing to finish.
  EXPECT_EQ(finish_interrupted_stores(sessions), 0u);
  EXPECT_EQ(logs.records().size(), 2u);
}

// Laps 3 to 7 are listed with no final files. The whole file (5) and the directory that cannot be
// read (6) are given their final names, so the count is 2; the empty file (3), the 3-byte file (4)
// and the zeroed one (7) are set aside as .damaged with one error each, so no temporary file is
// left for remove_stale_temp_files to count.
TEST(SessionStore, StartUpFinishesOnlyATemporaryFileThatIsWhole) {
  testing::TempDir dir;
  const fs::path sessions = dir / "sessions";
  const fs::path folder = make_folder(sessions, "f", GameKind::Ams2, {3, 4, 5, 6, 7}, {});
  const fs::path temp3 = folder / "lap_3.parquet.korvat-tmp";
  const fs::path temp4 = folder / "lap_4.parquet.korvat-tmp";
  const fs::path temp7 = folder / "lap_7.parquet.korvat-tmp";
  // A power loss that beat the flush: nothing of lap 3 reached the disk, lap 4 in part, and lap
  // 7's length but not its bytes (zeros, as a file system may leave them).
  write_text(temp3, "");
  // Starts with the format byte 2, but three bytes are too short for a lap file.
  write_text(temp4, std::string("\x02\x10\x00", 3));
  write_text(folder / "lap_5.parquet.korvat-tmp", whole_lap_file(5));
  // Cannot be read now: finished, for the scans to try as any stored lap.
  fs::create_directory(folder / "lap_6.parquet.korvat-tmp");
  write_text(temp7, std::string(whole_lap_file(7).size(), '\0'));
  testing::LogCapture logs;
  EXPECT_EQ(finish_interrupted_stores(sessions), 2u);
  EXPECT_EQ(remove_stale_temp_files(sessions), 0u);

  EXPECT_EQ(scan_names(scan_pending_laps(sessions)), (std::vector<std::string>{"f/5", "f/6"}));
  EXPECT_FALSE(fs::exists(folder / "lap_3.parquet"));
  EXPECT_FALSE(fs::exists(folder / "lap_4.parquet"));
  EXPECT_FALSE(fs::exists(folder / "lap_7.parquet"));
  EXPECT_EQ(read_text(folder / "lap_3.parquet.damaged"), "");
  EXPECT_EQ(read_text(folder / "lap_4.parquet.damaged"), std::string("\x02\x10\x00", 3));
  EXPECT_EQ(read_text(folder / "lap_7.parquet.damaged").size(), whole_lap_file(7).size());
  EXPECT_TRUE(fs::is_directory(folder / "lap_6.parquet"));
  std::vector<std::string> errors;
  for (const auto& r : logs.records())
    if (r.level == log::Level::Error) errors.push_back(r.message);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Stored lap file " + display_path(temp3) + " is damaged (an empty file); kept it as " +
                            display_path(folder / "lap_3.parquet.damaged") + " and will not send it",
                        "Stored lap file " + display_path(temp4) +
                            " is damaged (3 bytes, too short for a lap file); kept it as " +
                            display_path(folder / "lap_4.parquet.damaged") + " and will not send it",
                        "Stored lap file " + display_path(temp7) +
                            " is damaged (its first byte is 0, not the format 2 it was written in); kept it as " +
                            display_path(folder / "lap_7.parquet.damaged") + " and will not send it"}));
}

// Lap 1 has no file at the first scan and is skipped; after it appears empty, the next scan sets
// it aside as .damaged and logs the error exactly once.
TEST(SessionStore, EmptyLapFileIsSetAsideAtEveryScan) {
  testing::TempDir dir;
  const fs::path sessions = dir / "sessions";
  const fs::path folder = make_folder(sessions, "f", GameKind::Ams2, {1, 2}, {2});
  testing::LogCapture logs;
  EXPECT_EQ(scan_names(scan_pending_laps(sessions)), (std::vector<std::string>{"f/2"}));
  write_text(folder / "lap_1.parquet", "");  // truncated to nothing after the first scan
  EXPECT_EQ(scan_names(scan_pending_laps(sessions)), (std::vector<std::string>{"f/2"}));
  EXPECT_EQ(read_text(folder / "lap_1.parquet.damaged"), "");
  EXPECT_FALSE(fs::exists(folder / "lap_1.parquet"));
  EXPECT_EQ(logs.count("Stored lap file " + display_path(folder / "lap_1.parquet") +
                       " is damaged (an empty file); kept it as " +
                       display_path(folder / "lap_1.parquet.damaged") + " and will not send it"),
            1u);
}

// The predicate passed to store_lap says which paths are being sent. When lap_5.parquet is being
// sent, a new lap 5 goes to lap_5-2.parquet and session.json names that file, while the file being
// sent is kept. is_replaced is true for the older name only.
TEST(SessionStore, StoringALapAgainWhileTheFirstIsOnItsWayKeepsBothFiles) {
  testing::TempDir dir;
  const fs::path folder = dir / "sessions" / "f";
  const std::vector<std::uint8_t> first = {1, 1, 1}, second = {2, 2, 2}, third = {3, 3, 3};
  auto name = store_lap(folder, session_of(GameKind::Ams2, "f"), lap_of(5), first);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "lap_5.parquet");
  Lap again = lap_of(5);
  again.time = 99.0f;
  // The first is on its way: its file is neither replaced nor deleted.
  const fs::path sending = folder / "lap_5.parquet";
  auto second_name = store_lap(folder, session_of(GameKind::Ams2, "f"), again, second,
                               [&](const fs::path& p) { return p == sending; });
  ASSERT_TRUE(second_name.ok());
  EXPECT_EQ(*second_name, "lap_5-2.parquet");
  EXPECT_EQ(read_text(sending), std::string(first.begin(), first.end()));
  auto laps = scan_pending_laps(dir / "sessions");
  ASSERT_EQ(laps.size(), 1u);
  EXPECT_EQ(laps[0].lap, again);
  EXPECT_EQ(laps[0].path, folder / "lap_5-2.parquet");
  EXPECT_TRUE(is_replaced(folder, 5, "lap_5.parquet"));
  EXPECT_FALSE(is_replaced(folder, 5, "lap_5-2.parquet"));
  // Its answer removes only what was sent.
  ASSERT_TRUE(remove_uploaded_lap(folder, 5, "lap_5.parquet").ok());
  EXPECT_FALSE(fs::exists(sending));
  ASSERT_EQ(scan_pending_laps(dir / "sessions").size(), 1u);
  // A third lap 5 with none on its way replaces the second, file and all, under a name of its own.
  auto third_name = store_lap(folder, session_of(GameKind::Ams2, "f"), lap_of(5), third);
  ASSERT_TRUE(third_name.ok());
  EXPECT_EQ(*third_name, "lap_5.parquet");
  EXPECT_FALSE(fs::exists(folder / "lap_5-2.parquet"));
  laps = scan_pending_laps(dir / "sessions");
  ASSERT_EQ(laps.size(), 1u);
  EXPECT_EQ(read_text(laps[0].path), std::string(third.begin(), third.end()));
  // session.json names only files under another name than the usual one.
  EXPECT_EQ(read_text(folder / "session.json").find("\"file\""), std::string::npos);
}

// Since session.json records lap 5 under lap_5-2.parquet, start-up deletes the leftover
// lap_5.parquet. It returns 0 because no temporary file was finished, and it keeps lap 9's file
// even though no entry lists it.
TEST(SessionStore, StartUpDeletesTheFileOfAReplacedLap) {
  testing::TempDir dir;
  const fs::path sessions = dir / "sessions";
  const fs::path folder = sessions / "f";
  fs::create_directories(folder);
  SessionMetadataFile record{session_of(GameKind::Ams2, "f"), {lap_of(5), lap_of(7)}, {{5, "lap_5-2.parquet"}}};
  ASSERT_TRUE(save_session_file(folder / "session.json", record).ok());
  write_text(folder / "lap_5.parquet", "replaced");  // a kill came before it was deleted
  write_text(folder / "lap_5-2.parquet", "lap 5");
  write_text(folder / "lap_7.parquet", "lap 7");
  write_text(folder / "lap_9.parquet", "no entry");  // not this store's to judge
  EXPECT_EQ(finish_interrupted_stores(sessions), 0u);
  EXPECT_FALSE(fs::exists(folder / "lap_5.parquet"));
  EXPECT_TRUE(fs::exists(folder / "lap_5-2.parquet"));
  EXPECT_TRUE(fs::exists(folder / "lap_7.parquet"));
  EXPECT_TRUE(fs::exists(folder / "lap_9.parquet"));
}

// A plain file where the sessions folder should be makes store_lap fail with the folder's path in
// its message.
TEST(SessionStore, StoreLapReportsAFolderThatCannotBeCreated) {
  testing::TempDir dir;
  write_text(dir / "sessions", "a file where the folder should be");
  const fs::path folder = dir / "sessions" / "f";
  auto s = store_lap(folder, session_of(GameKind::Ams2, "f"), lap_of(1), std::vector<std::uint8_t>{1});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Failed to create directory " + folder.string());
}

}  // namespace
}  // namespace korvat::synchronizer
