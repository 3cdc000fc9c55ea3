/*
 * Checks recorded laps against the laps the games drove, once as the service received them and
 * once as the agent's session store holds them. expect_laps_arrived_once and expect_laps_stored
 * each match every ExpectedLap to one record by game and lap number and check its metadata. They
 * then read the matched lap files in one reader call and hand each report to expect_lap_file. That
 * function checks header fields, row-count bounds and strictly rising lap_time, and walks the rows
 * against any published pages with expect_rows_are_pages. COLUMNS is what the full reader calls
 * ask for and what rows_of reads back.
 */
#include "system/system_harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace korvat::testing {

namespace fs = std::filesystem;

namespace {

// The four columns every full check reads; rows_of and the size check in expect_lap_file both look
// them up by these names.
const std::vector<std::string> COLUMNS = {"lap_time", "distance", "speed", "rpm"};

// A lap sampled in real time may miss a page now and then, never more than one in a row.
constexpr std::size_t MAX_MISSED_PAGES = 3;

// Names a lap in failure messages, e.g. "<game> lap 3".
std::string describe(const ExpectedLap& e) { return e.game + " lap " + std::to_string(e.number); }

// Builds one PageRow per row index, narrowing lap_time and speed to float and rpm to int32; it
// indexes each column up to r.rows, so callers first check that every column holds r.rows values.
std::vector<PageRow> rows_of(const LapFileReport& r) {
  const auto& t = r.columns.at("lap_time");
  const auto& d = r.columns.at("distance");
  const auto& s = r.columns.at("speed");
  const auto& rpm = r.columns.at("rpm");
  std::vector<PageRow> rows;
  for (std::size_t i = 0; i < r.rows; ++i)
    rows.push_back({static_cast<float>(t[i]), d[i], static_cast<float>(s[i]),
                    static_cast<std::int32_t>(rpm[i])});
  return rows;
}

// The page of `pages` that `row` is, read in a lap whose first page read was `first` (the lap's
// time counts from there); nothing when no page is.
std::optional<std::size_t> page_of(const PageRow& row, const std::vector<PageRow>& pages,
                                   std::optional<std::size_t> first) {
  // Each candidate page is rebased on the lap's first page; before that page is known, a page is
  // rebased on itself and reads as lap_time 0, so only a row at time 0 can start the lap.
  for (std::size_t k = 0; k < pages.size(); ++k) {
    PageRow read = pages[k];
    // Example: first page at 12.50 s and page k at 12.55 s, so a row matches page k only if its
    // lap_time is 0.05 and every other field is equal too.
    read.lap_time -= pages[first.value_or(k)].lap_time;
    if (read == row) return k;
  }
  return std::nullopt;
}

// Each row one page the game published, as the agent makes it, from the first page of the lap
// it read: in order, none twice, a few missed, each alone. A stall at the line costs the lap only
// pages at its ends.
void expect_rows_are_pages(const std::vector<PageRow>& rows, const std::vector<PageRow>& pages) {
  // first is fixed by the first matched row and never changes after; last is the page of the row
  // before; missed sums the single pages skipped.
  std::optional<std::size_t> first;
  std::size_t last = 0, missed = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto k = page_of(rows[i], pages, first);
    if (!k) {
      ADD_FAILURE() << "row " << i << " (lap_time " << rows[i].lap_time << ", speed "
                    << rows[i].speed << ") is no page the game published";
      return;
    }
    if (first) {
      // The page after the row before's, or the one after that.
      if (*k != last + 1 && *k != last + 2) {
        // After page 10, page 10 again is a repeat, page 9 is out of order, and page 13 or later
        // means two or more pages in a row were lost.
        const char* what = *k == last ? "repeated" : *k < last ? "out of order" : "a run lost";
        ADD_FAILURE() << "row " << i << " is page " << *k << " after page " << last << ": " << what;
        return;
      }
      // Adds 1 when the step skipped one page, 0 when it took the next page.
      missed += *k - last - 1;
    }
    first = first.value_or(*k);
    last = *k;
  }
  // Single missed pages are allowed, but their total over the whole lap is capped.
  EXPECT_LE(missed, MAX_MISSED_PAGES) << "pages missed one at a time";
}

// The lap file as `expected` says: header names, frame count, and its rows.
void expect_lap_file(const LapFileReport& r, const ExpectedLap& e) {
  // Tags every failure below with the lap and the file it came from.
  SCOPED_TRACE(describe(e) + " in " + r.file.string());
  ASSERT_TRUE(r.ok()) << r.error;
  // Only the variable's presence matters; any value prints the frame count.
  if (std::getenv("KORVAT_SYSTEM_VERBOSE") != nullptr)
    std::fprintf(stderr, "%s: %zu frames\n", describe(e).c_str(), r.rows);
  EXPECT_EQ(header_text(r.header, "track_name"), e.track_name);
  EXPECT_EQ(header_text(r.header, "car"), e.car);
  EXPECT_EQ(header_text(r.header, "sim"), e.sim);
  EXPECT_GE(r.rows, e.min_frames);
  EXPECT_LE(r.rows, e.max_frames);
  for (const auto& name : COLUMNS) ASSERT_EQ(r.columns.at(name).size(), r.rows) << name;
  const std::vector<PageRow> rows = rows_of(r);
  // adjacent_find with >= stops at the first pair that is not strictly increasing, so two rows
  // with equal lap_time fail as well.
  const auto not_later = [](const PageRow& a, const PageRow& b) { return a.lap_time >= b.lap_time; };
  EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end(), not_later), rows.end())
      << "lap_time does not increase";
  // Exact per-frame lap times are compared only when the expectation carries them; an empty list
  // skips the check.
  if (!e.frame_lap_times.empty()) {
    std::vector<float> got;
    for (const PageRow& row : rows) got.push_back(row.lap_time);
    EXPECT_EQ(got, e.frame_lap_times);
  }
  if (!e.pages.empty()) expect_rows_are_pages(rows, e.pages);
}

}  // namespace

void expect_laps_arrived_once(const std::vector<UploadedLap>& accepted,
                              const std::vector<ExpectedLap>& expected, const fs::path& scratch) {
  // Count, order and duplicate checks run over the whole accepted list before laps are matched one
  // by one.
  EXPECT_EQ(accepted.size(), expected.size()) << "laps accepted at the service";
  EXPECT_EQ(out_of_order(accepted), std::nullopt);
  EXPECT_TRUE(duplicate_keys(accepted).empty());

  std::vector<UploadedLap> matched;
  std::vector<const ExpectedLap*> matched_expected;
  for (const ExpectedLap& e : expected) {
    std::vector<const UploadedLap*> found;
    for (const auto& u : accepted)
      if (u.game == e.game && u.lap == e.number) found.push_back(&u);
    EXPECT_EQ(found.size(), 1u) << describe(e) << " arrived " << found.size() << " times";
    // A lap that never arrived is left out of the file reads; one that arrived more than once is
    // checked through its first copy. matched and matched_expected grow together, so index i of
    // both names the same lap.
    if (found.empty()) continue;
    const UploadedLap& u = *found.front();
    EXPECT_EQ(u.lap_time, e.lap_time) << describe(e);
    EXPECT_EQ(u.track_name, e.track_name) << describe(e);
    EXPECT_EQ(u.car, e.car) << describe(e);
    matched.push_back(u);
    matched_expected.push_back(&e);
  }
  // Makes sure the scratch directory exists before it is handed to read_lap_bodies.
  fs::create_directories(scratch);
  auto reports = read_lap_bodies(matched, scratch, COLUMNS);
  // A failed read ends this function here and skips every per-file check.
  ASSERT_TRUE(reports.ok()) << reports.error().message;
  // The i-th report is paired with the i-th matched lap, so reports must come back in the order of
  // their input.
  for (std::size_t i = 0; i < matched.size(); ++i) expect_lap_file((*reports)[i], *matched_expected[i]);
}

void expect_laps_stored(const StoreView& store, const std::vector<ExpectedLap>& expected) {
  struct Found {
    const StoredSession* session;
    std::uint32_t number;
    fs::path file;
  };
  std::vector<fs::path> files;
  std::vector<const ExpectedLap*> wanted;
  for (const ExpectedLap& e : expected) {
    std::vector<Found> found;
    for (const auto& s : store.sessions) {
      // Sessions whose session.json did not parse, or that belong to another game, are skipped; a
      // missing game field reads as "" and never matches a named game.
      if (!s.json || (*s.json)["session"].value("game", "") != e.game) continue;
      // Lap n is expected in the file lap_<n>.parquet inside the session's directory.
      for (auto n : s.listed_laps)
        if (n == e.number) found.push_back({&s, n, s.dir / ("lap_" + std::to_string(n) + ".parquet")});
    }
    EXPECT_EQ(found.size(), 1u) << describe(e) << " is stored " << found.size() << " times";
    if (found.empty()) continue;
    const auto& laps = (*found.front().session->json)["laps"];
    for (const auto& lap : laps) {
      if (lap["number"] == e.number) {
        // The stored time, a double, is compared as text rounded to three decimals, so 83.4567
        // becomes "83.457" and must equal e.lap_time.
        EXPECT_EQ(fmt::format("{:.3f}", lap["time"].get<double>()), e.lap_time) << describe(e);
      }
    }
    EXPECT_TRUE(fs::exists(found.front().file)) << found.front().file;
    files.push_back(found.front().file);
    wanted.push_back(&e);
  }
  // Counting every listed lap in the store also catches stored laps that no expectation names.
  EXPECT_EQ(store.listed_lap_count(), expected.size());
  auto reports = read_lap_files(files, COLUMNS);
  ASSERT_TRUE(reports.ok()) << reports.error().message;
  for (std::size_t i = 0; i < files.size(); ++i) expect_lap_file((*reports)[i], *wanted[i]);
}

std::vector<LapFileReport> expect_store_files_whole(const StoreView& store) {
  // Only lap_time is requested, enough to tell a whole file from a torn one.
  auto reports = read_lap_files(store.lap_files, {"lap_time"});
  EXPECT_TRUE(reports.ok()) << reports.error().message;
  if (!reports.ok()) return {};
  for (const auto& r : *reports) {
    EXPECT_TRUE(r.ok()) << "torn lap file " << r.file << ": " << r.error;
    // The row count is compared with the column only for files whose table was read.
    if (r.table_read) {
      EXPECT_EQ(r.rows, r.columns.at("lap_time").size()) << r.file;
    }
  }
  // Only session.json errors beginning with this text fail; other json errors pass.
  for (const auto& s : store.sessions)
    EXPECT_TRUE(!s.json_error.starts_with("session.json is not")) << s.dir << ": " << s.json_error;
  return *reports;
}

// Returns eventually's verdict: true once the mock has seen at least count upload requests, false
// if the timeout passes first.
bool wait_for_uploads(const MockService& service, std::size_t count, std::chrono::milliseconds timeout) {
  return eventually([&] { return service.requests_to(MockService::TELEMETRY_UPLOAD).size() >= count; },
                    timeout);
}

}  // namespace korvat::testing
