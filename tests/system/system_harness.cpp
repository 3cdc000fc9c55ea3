#include "system/system_harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace korvat::testing {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> COLUMNS = {"lap_time", "speed"};

std::string describe(const ExpectedLap& e) { return e.game + " lap " + std::to_string(e.number); }

// The lap file as `expected` says: header names, frame count, lap_time values, speed.
void expect_lap_file(const LapFileReport& r, const ExpectedLap& e) {
  SCOPED_TRACE(describe(e) + " in " + r.file.string());
  ASSERT_TRUE(r.ok()) << r.error;
  if (std::getenv("KORVAT_SYSTEM_VERBOSE") != nullptr)
    std::fprintf(stderr, "%s: %zu frames\n", describe(e).c_str(), r.rows);
  EXPECT_EQ(header_text(r.header, "track_name"), e.track_name);
  EXPECT_EQ(header_text(r.header, "car"), e.car);
  EXPECT_EQ(header_text(r.header, "sim"), e.sim);
  EXPECT_GE(r.rows, e.min_frames);
  EXPECT_LE(r.rows, e.max_frames);
  const auto lap_times = r.columns.find("lap_time");
  const auto speeds = r.columns.find("speed");
  ASSERT_TRUE(lap_times != r.columns.end() && speeds != r.columns.end());
  const std::vector<double>& t = lap_times->second;
  ASSERT_EQ(t.size(), r.rows);
  EXPECT_EQ(std::adjacent_find(t.begin(), t.end(), std::greater_equal<>()), t.end())
      << "lap_time does not increase";
  if (!e.frame_lap_times.empty()) {
    std::vector<float> got(t.begin(), t.end());
    if (got.size() == e.frame_lap_times.size()) {
      EXPECT_EQ(got, e.frame_lap_times);
    } else {
      const std::set<float> allowed(e.frame_lap_times.begin(), e.frame_lap_times.end());
      for (float v : got) EXPECT_TRUE(allowed.contains(v)) << "lap_time " << v << " was never driven";
    }
  }
  if (e.speed_at) {
    for (std::size_t i = 0; i < t.size(); ++i)
      EXPECT_EQ(static_cast<float>(speeds->second[i]), e.speed_at(static_cast<float>(t[i])))
          << "frame " << i;
  }
}

}  // namespace

void expect_laps_arrived_once(const std::vector<UploadedLap>& accepted,
                              const std::vector<ExpectedLap>& expected, const fs::path& scratch) {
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
    if (found.empty()) continue;
    const UploadedLap& u = *found.front();
    EXPECT_EQ(u.lap_time, e.lap_time) << describe(e);
    EXPECT_EQ(u.track_name, e.track_name) << describe(e);
    EXPECT_EQ(u.car, e.car) << describe(e);
    matched.push_back(u);
    matched_expected.push_back(&e);
  }
  fs::create_directories(scratch);
  auto reports = read_lap_bodies(matched, scratch, COLUMNS);
  ASSERT_TRUE(reports.ok()) << reports.error().message;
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
      if (!s.json || (*s.json)["session"].value("game", "") != e.game) continue;
      for (auto n : s.listed_laps)
        if (n == e.number) found.push_back({&s, n, s.dir / ("lap_" + std::to_string(n) + ".parquet")});
    }
    EXPECT_EQ(found.size(), 1u) << describe(e) << " is stored " << found.size() << " times";
    if (found.empty()) continue;
    const auto& laps = (*found.front().session->json)["laps"];
    for (const auto& lap : laps) {
      if (lap["number"] == e.number) {
        EXPECT_EQ(fmt::format("{:.3f}", lap["time"].get<double>()), e.lap_time) << describe(e);
      }
    }
    EXPECT_TRUE(fs::exists(found.front().file)) << found.front().file;
    files.push_back(found.front().file);
    wanted.push_back(&e);
  }
  EXPECT_EQ(store.listed_lap_count(), expected.size());
  auto reports = read_lap_files(files, COLUMNS);
  ASSERT_TRUE(reports.ok()) << reports.error().message;
  for (std::size_t i = 0; i < files.size(); ++i) expect_lap_file((*reports)[i], *wanted[i]);
}

std::vector<LapFileReport> expect_store_files_whole(const StoreView& store) {
  auto reports = read_lap_files(store.lap_files, {"lap_time"});
  EXPECT_TRUE(reports.ok()) << reports.error().message;
  if (!reports.ok()) return {};
  for (const auto& r : *reports) {
    EXPECT_TRUE(r.ok()) << "torn lap file " << r.file << ": " << r.error;
    if (r.table_read) {
      EXPECT_EQ(r.rows, r.columns.at("lap_time").size()) << r.file;
    }
  }
  for (const auto& s : store.sessions)
    EXPECT_TRUE(!s.json_error.starts_with("session.json is not")) << s.dir << ": " << s.json_error;
  return *reports;
}

bool wait_for_uploads(const MockService& service, std::size_t count, std::chrono::milliseconds timeout) {
  return eventually([&] { return service.requests_to(MockService::TELEMETRY_UPLOAD).size() >= count; },
                    timeout);
}

}  // namespace korvat::testing
