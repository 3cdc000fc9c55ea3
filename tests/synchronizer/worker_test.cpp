#include "synchronizer/worker.h"

#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/mock_service.h"
#include "korvat_client/auth.h"
#include "korvat_client/uploader.h"
#include "platform/durable_file.h"
#include "platform/thread.h"
#include "recorder/telemetry_v2.h"
#include "support/event_timeout.h"
#include "support/failing_sync.h"
#include "support/joining_thread.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/undeletable_file.h"
#include "synchronizer/session_json.h"

namespace korvat::synchronizer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvat_client::AuthState;
using korvat_client::ClientSettings;
using recorder::GameKind;
using testing::ScriptedAnswer;
using testing::MockService;

// Polls `condition` until it holds or `timeout` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = testing::EVENT_TIMEOUT) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The finished lap files in a session folder, counted from its listing alone: on Windows a test
// that held session.json open while a store replaces it would hold that store back.
std::size_t lap_files_in(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".parquet") ++count;
  return count;
}

class UploadWorkerTest : public ::testing::Test {
 protected:
  void make_worker(bool signed_in, bool full_speed = false, std::size_t pending = 0) {
    auth_ = std::make_shared<AuthState>(
        "access", ClientSettings{mock_.base_url(), signed_in ? std::optional<std::string>("agent-token")
                                                            : std::nullopt});
    auto [tx, rx] = make_channel<JobMessage>();
    jobs_ = std::move(tx);
    indicators_ = UploadIndicators{};
    indicators_.pending_laps->store(pending);
    worker_ = std::make_unique<UploadWorker>(sessions_dir(), auth_, shutdown_, std::move(rx),
                                             indicators_, pool_, full_speed, clock_);
    worker_->set_job_recv_timeout(0ns);
  }
  void sign_in() {
    auth_->set_stored_token(std::string("agent-token"));
    auth_->set_authorized(true);
  }

  fs::path sessions_dir() const { return dir_ / "sessions"; }
  fs::path folder_of(GameKind game) const {
    return sessions_dir() / (game == GameKind::IRacing ? "20250314-091500.0000-iRacing"
                                                       : "20250314-101500.0000-AMS2");
  }

  LapUploadJob job(std::uint32_t lap, GameKind game = GameKind::Ams2) {
    LapUploadJob j;
    j.session_dir = folder_of(game);
    j.info.game = game;
    j.info.start_time_utc = recorder::UtcTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 14));
    j.info.car = "car";
    j.info.track = "track";
    j.info.tyre_compounds = {"s", "s", "s", "s"};
    j.lap = recorder::Lap{lap, true, {30.0f, 31.5f}, 61.5f};
    j.header.track_name = "Track";
    j.header.tyre_compounds = {"s", "s", "s", "s"};
    j.frames = pool_->take();
    const float ambient[] = {20.0f, 21.0f, 22.5f};
    for (float a : ambient) {
      recorder::TelemetryFrame f{};
      f.ambient_temp = a;
      f.track_temp = 2 * a;
      f.lap_time = a - 20.0f;
      j.frames.push_back(f);
    }
    return j;
  }
  static std::vector<std::uint8_t> lap_file_bytes(LapUploadJob j) {
    const std::string bytes = expected_lap_file(std::move(j));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  // The lap file the worker must send for `j`, made independently of the worker.
  static std::string expected_lap_file(LapUploadJob j) {
    fill_weather_averages(j.header, j.frames);
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(recorder::encode_lap_file(j.header, j.frames, bytes).ok());
    return std::string(bytes.begin(), bytes.end());
  }

  std::vector<testing::RecordedRequest> uploads() const {
    return mock_.requests_to(MockService::TELEMETRY_UPLOAD);
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : logs_.records())
      if (r.level == log::Level::Warn) out.push_back(r.message);
    return out;
  }
  // The time spent in pacing waits (50 ms steps), leaving out the body's throttle sleeps.
  std::chrono::nanoseconds paced() const {
    std::chrono::nanoseconds sum{0};
    for (auto w : clock_.waits())
      if (w == PACE_SLEEP) sum += w;
    return sum;
  }
  bool logged_prefix(const std::string& prefix) const {
    for (const auto& m : logs_.messages())
      if (m.starts_with(prefix)) return true;
    return false;
  }

  testing::MockService mock_;
  testing::ManualClock clock_;
  testing::TempDir dir_;
  testing::LogCapture logs_;
  ShutdownToken shutdown_;
  std::shared_ptr<AuthState> auth_;
  std::shared_ptr<FrameBufferPool> pool_ = std::make_shared<FrameBufferPool>();
  UploadIndicators indicators_;
  JobSender jobs_;
  std::unique_ptr<UploadWorker> worker_;
};

TEST_F(UploadWorkerTest, SignedInNewLapIsUploadedAtOnce) {
  make_worker(true);
  auto j = job(1);
  const std::string expected = expected_lap_file(job(1));
  worker_->process_new_lap(std::move(j));

  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, expected);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer agent-token");
  EXPECT_EQ(sent[0].header("X-Lap-Number"), "1");
  EXPECT_EQ(sent[0].header("X-Avg-Ambient-Temp"), "21.17");
  EXPECT_EQ(sent[0].header("Content-Length"), std::to_string(expected.size()));
  EXPECT_TRUE(logged_prefix("Lap 1 uploaded successfully in "));
  EXPECT_FALSE(fs::exists(sessions_dir()));
  EXPECT_EQ(indicators_.pending_laps->load(), 0u);
  EXPECT_FALSE(indicators_.backing_off->load());
  EXPECT_FALSE(indicators_.uploading->load());
  EXPECT_EQ(pool_->size(), 1u);  // the frames went back before the upload
  EXPECT_EQ(paced(), 5s);
}

TEST_F(UploadWorkerTest, SignedOutLapIsStoredThenUploadedAfterSignIn) {
  make_worker(false);
  const std::string expected = expected_lap_file(job(1));
  worker_->process_new_lap(job(1));

  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(read_text(folder_of(GameKind::Ams2) / "lap_1.parquet"), expected);
  EXPECT_EQ(indicators_.pending_laps->load(), 1u);
  EXPECT_TRUE(indicators_.backing_off->load());
  EXPECT_EQ(warnings(), std::vector<std::string>{"Will retry upload after 5.0s cooldown"});

  // Signed out: no idle scan at all, even once the delay has passed.
  clock_.advance(6s);
  ASSERT_TRUE(worker_->run_pass());
  EXPECT_TRUE(uploads().empty());

  sign_in();
  ASSERT_TRUE(worker_->run_pass());
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, expected);
  EXPECT_EQ(sent[0].header("X-Avg-Ambient-Temp"), "21.17");  // read back from the file
  EXPECT_TRUE(logged_prefix("Saved lap 1 uploaded successfully in "));
  EXPECT_FALSE(fs::exists(folder_of(GameKind::Ams2)));
  EXPECT_EQ(indicators_.pending_laps->load(), 0u);
  EXPECT_FALSE(indicators_.backing_off->load());

  // The store is empty again: the next lap goes out directly.
  worker_->process_new_lap(job(2));
  ASSERT_EQ(uploads().size(), 2u);
  EXPECT_EQ(uploads()[1].header("X-Lap-Number"), "2");
}

TEST_F(UploadWorkerTest, ServerErrorStoresTheLapAndStepsTheBackoff) {
  make_worker(true);
  mock_.push_answer(MockService::TELEMETRY_UPLOAD, ScriptedAnswer::error(500, "boom"));
  worker_->process_new_lap(job(1));

  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_TRUE(logged_prefix("Failed to upload lap 1: Server error: "));
  EXPECT_TRUE(fs::exists(folder_of(GameKind::Ams2) / "lap_1.parquet"));
  EXPECT_EQ(indicators_.pending_laps->load(), 1u);
  EXPECT_EQ(worker_->backoff().attempts(), 1u);
  EXPECT_EQ(warnings(), std::vector<std::string>{"Will retry upload after 5.0s cooldown"});

  // The retry waits out the delay, then a second 500 doubles it.
  mock_.push_answer(MockService::TELEMETRY_UPLOAD, ScriptedAnswer::error(500, "boom"));
  ASSERT_TRUE(worker_->run_pass());
  EXPECT_EQ(uploads().size(), 1u);
  clock_.advance(5s);
  ASSERT_TRUE(worker_->run_pass());
  EXPECT_EQ(uploads().size(), 2u);
  EXPECT_TRUE(logged_prefix("Failed to upload saved lap 1: Server error: "));
  EXPECT_EQ(warnings().back(), "Will retry upload after 10.0s cooldown");
  EXPECT_TRUE(fs::exists(folder_of(GameKind::Ams2) / "lap_1.parquet"));

  clock_.advance(10s);
  ASSERT_TRUE(worker_->run_pass());
  EXPECT_EQ(uploads().size(), 3u);
  EXPECT_FALSE(fs::exists(folder_of(GameKind::Ams2)));
  EXPECT_EQ(worker_->backoff().attempts(), 0u);
}

TEST_F(UploadWorkerTest, RejectedLapIsDroppedAndNotRetried) {
  make_worker(true);
  mock_.set_answer(MockService::TELEMETRY_UPLOAD,
                   ScriptedAnswer::json(200, R"({"warning": "Lap too short", "code": "too_short"})"));
  worker_->process_new_lap(job(1));
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_TRUE(logs_.contains("Server rejected lap 1 as invalid (too_short): Lap too short"));
  EXPECT_FALSE(logged_prefix("Lap 1 uploaded successfully"));
  EXPECT_FALSE(fs::exists(sessions_dir()));
  EXPECT_FALSE(indicators_.backing_off->load());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(worker_->run_pass());
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(UploadWorkerTest, RejectedStoredLapIsRemoved) {
  make_worker(false);
  worker_->process_new_lap(job(1));
  sign_in();
  clock_.advance(5s);
  mock_.set_answer(MockService::TELEMETRY_UPLOAD,
                   ScriptedAnswer::json(200, R"({"warning": "duplicate"})"));
  ASSERT_TRUE(worker_->run_pass());
  EXPECT_TRUE(logs_.contains("Server rejected lap 1 as invalid (unknown): duplicate"));
  EXPECT_FALSE(logged_prefix("Saved lap 1 uploaded"));
  EXPECT_FALSE(fs::exists(folder_of(GameKind::Ams2)));
  EXPECT_EQ(indicators_.pending_laps->load(), 0u);
  ASSERT_TRUE(worker_->run_pass());
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(UploadWorkerTest, SignedOutLapsStepTheBackoff) {
  make_worker(false);
  for (std::uint32_t lap = 1; lap <= 4; ++lap) worker_->process_new_lap(job(lap));
  EXPECT_EQ(warnings(), (std::vector<std::string>{"Will retry upload after 5.0s cooldown",
                                                  "Will retry upload after 10.0s cooldown",
                                                  "Will retry upload after 20.0s cooldown",
                                                  "Will retry upload after 40.0s cooldown"}));
  EXPECT_EQ(indicators_.pending_laps->load(), 4u);
  auto record = read_session_file(folder_of(GameKind::Ams2) / "session.json");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->laps.size(), 4u);
  EXPECT_EQ(paced(), 20s);  // each lap paced 5 s
}

TEST_F(UploadWorkerTest, StoredLapsLeaveOldestFirstWithPauses) {
  // Three laps stored by an earlier run, across two sessions.
  make_worker(false);
  worker_->process_new_lap(job(2, GameKind::Ams2));
  worker_->process_new_lap(job(7, GameKind::IRacing));
  worker_->process_new_lap(job(8, GameKind::IRacing));
  make_worker(true, false, 3);
  clock_.clear_waits();

  ASSERT_TRUE(worker_->run_pass());
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].header("X-Lap-Number"), "7");  // the iRacing session started first
  EXPECT_EQ(uploads()[0].header("X-Game-Name"), "iRacing");
  EXPECT_EQ(indicators_.pending_laps->load(), 2u);
  const auto after_first = paced();
  EXPECT_EQ(after_first, 2s);  // paced, as more remain

  ASSERT_TRUE(worker_->run_pass());
  EXPECT_EQ(uploads()[1].header("X-Lap-Number"), "8");
  EXPECT_EQ(paced(), 4s);

  ASSERT_TRUE(worker_->run_pass());
  EXPECT_EQ(uploads()[2].header("X-Lap-Number"), "2");
  EXPECT_EQ(paced(), 4s);  // the last one: no pause
  EXPECT_EQ(indicators_.pending_laps->load(), 0u);
  EXPECT_FALSE(fs::exists(sessions_dir() / "20250314-091500.0000-iRacing"));
  EXPECT_FALSE(fs::exists(sessions_dir() / "20250314-101500.0000-AMS2"));
  // Stored laps are throttled and clear the fast-game flag.
  EXPECT_FALSE(worker_->fast_game());
}

TEST_F(UploadWorkerTest, NewLapQueuesBehindStoredLaps) {
  make_worker(true, false, 2);
  // Two stored laps; the new lap must be stored behind them, not sent.
  ASSERT_TRUE(store_lap(folder_of(GameKind::IRacing), job(1, GameKind::IRacing).info,
                        job(1).lap, lap_file_bytes(job(1))).ok());
  ASSERT_TRUE(store_lap(folder_of(GameKind::IRacing), job(1, GameKind::IRacing).info,
                        job(2).lap, lap_file_bytes(job(2))).ok());
  worker_->process_new_lap(job(9));
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(indicators_.pending_laps->load(), 3u);
  EXPECT_EQ(worker_->backoff().attempts(), 1u);
  ASSERT_TRUE(worker_->run_pass());
  EXPECT_TRUE(uploads().empty());  // the 5 s delay holds the next stored lap back
  clock_.advance(5s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(worker_->run_pass());
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header("X-Lap-Number"), "1");
  EXPECT_EQ(sent[1].header("X-Lap-Number"), "2");
  EXPECT_EQ(sent[2].header("X-Lap-Number"), "9");
  EXPECT_EQ(sent[0].body, expected_lap_file(job(1)));
}

TEST_F(UploadWorkerTest, DamagedStoredLapIsSetAsideAndNeverSent) {
  const std::string whole = expected_lap_file(job(1));
  std::string bad_header = whole;
  bad_header[5] = '\x01';  // not a map
  struct Case {
    std::string name;
    std::string bytes;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"cut to 300 bytes", whole.substr(0, 300), "the frame table has no Parquet footer"},
      {"cut inside the header", whole.substr(0, 40), "a header of "},
      {"too short", whole.substr(0, 4), "4 bytes, too short for a lap file"},
      {"a header that does not decode", bad_header, "Failed to decode CBOR static header: "},
      {"no table", whole.substr(0, whole.find("PAR1")), "the frame table has no Parquet footer"},
      {"the footer's last byte cut", whole.substr(0, whole.size() - 1), "the frame table has no Parquet footer"},
      {"empty", "", "an empty file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    MockService service;
    auto auth = std::make_shared<AuthState>("access", ClientSettings{service.base_url(), "agent-token"});
    auto [tx, rx] = make_channel<JobMessage>();
    UploadIndicators indicators;
    indicators.pending_laps->store(2);
    UploadWorker worker(dir / "sessions", auth, shutdown_, std::move(rx), indicators, pool_, false, clock_);
    worker.set_job_recv_timeout(0ns);
    const fs::path folder = dir / "sessions" / "20250314-101500.0000-AMS2";
    const std::vector<std::uint8_t> damaged(c.bytes.begin(), c.bytes.end());
    ASSERT_TRUE(store_lap(folder, job(1).info, job(1).lap, damaged).ok());
    ASSERT_TRUE(store_lap(folder, job(2).info, job(2).lap, lap_file_bytes(job(2))).ok());
    testing::LogCapture logs;

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(worker.run_pass());
    auto sent = service.requests_to(MockService::TELEMETRY_UPLOAD);
    ASSERT_EQ(sent.size(), 1u);  // the whole lap behind it, never the damaged one
    EXPECT_EQ(sent[0].header("X-Lap-Number"), "2");
    const fs::path lap_path = folder / "lap_1.parquet";
    const fs::path aside = folder / "lap_1.parquet.damaged";
    EXPECT_FALSE(fs::exists(lap_path));
    EXPECT_EQ(read_text(aside), c.bytes);  // kept as it was
    std::vector<std::string> errors;
    for (const auto& r : logs.records())
      if (r.level == log::Level::Error) errors.push_back(r.message);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Stored lap file " + display_path(lap_path) + " is damaged (" + c.problem))
        << errors[0];
    EXPECT_NE(errors[0].find(display_path(aside)), std::string::npos) << errors[0];
    EXPECT_EQ(worker.backoff().attempts(), 0u);
    EXPECT_EQ(indicators.pending_laps->load(), 0u);
  }
}

TEST_F(UploadWorkerTest, DamagedStoredLapThatCannotBeMovedIsLeftAloneForTheRun) {
  make_worker(true, false, 2);
  const fs::path folder = folder_of(GameKind::Ams2);
  const std::string cut = expected_lap_file(job(1)).substr(0, 300);
  ASSERT_TRUE(store_lap(folder, job(1).info, job(1).lap, std::vector<std::uint8_t>(cut.begin(), cut.end())).ok());
  ASSERT_TRUE(store_lap(folder, job(2).info, job(2).lap, lap_file_bytes(job(2))).ok());
  testing::UndeletableFile held(folder / "lap_1.parquet");
  if (!held.held()) GTEST_SKIP() << "this system offers no way to keep a file where it is";

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(worker_->run_pass());
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-Lap-Number"), "2");
  std::size_t lines = 0;
  for (const auto& m : logs_.messages())
    lines += m.starts_with("Stored lap file " + display_path(folder / "lap_1.parquet") +
                           " is damaged (the frame table has no Parquet footer) and cannot be moved aside: ");
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(read_text(folder / "lap_1.parquet"), cut);
}

TEST_F(UploadWorkerTest, AcceptedStoredLapWhoseFileCannotBeDeletedIsSentOnce) {
  make_worker(false);
  worker_->process_new_lap(job(1));
  worker_->process_new_lap(job(2));
  make_worker(true, false, 2);
  const fs::path folder = folder_of(GameKind::Ams2);
  testing::UndeletableFile held(folder / "lap_1.parquet");
  if (!held.held()) GTEST_SKIP() << "this system offers no way to keep a file from being deleted";
  logs_.clear();

  for (int i = 0; i < 10; ++i) ASSERT_TRUE(worker_->run_pass());
  std::vector<std::string> order;
  for (const auto& r : uploads()) order.push_back(r.header("X-Lap-Number").value_or(""));
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2"}));  // lap 1 reached the service once
  std::size_t failures = 0;
  for (const auto& m : logs_.messages())
    failures += m == "Failed to delete uploaded lap from disk: Failed to remove parquet file " +
                         display_path(folder / "lap_1.parquet");
  EXPECT_EQ(failures, 1u);
  EXPECT_TRUE(fs::exists(folder / "lap_1.parquet"));
  EXPECT_EQ(indicators_.pending_laps->load(), 0u);

  // Once the file can go, a later scan removes it, and the folder with it; nothing more is sent.
  held.release();
  ASSERT_TRUE(worker_->run_pass());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(uploads().size(), 2u);
}

TEST_F(UploadWorkerTest, FailingStoredLapDoesNotHoldBackTheOthers) {
  make_worker(false);
  worker_->process_new_lap(job(7, GameKind::IRacing));
  worker_->process_new_lap(job(2, GameKind::Ams2));
  make_worker(true, false, 2);
  mock_.push_answer(MockService::TELEMETRY_UPLOAD, ScriptedAnswer::error(500, "refused"));
  ASSERT_TRUE(worker_->run_pass());  // lap 7 fails
  clock_.advance(5s);
  ASSERT_TRUE(worker_->run_pass());  // lap 2 has its turn before lap 7 again
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("X-Lap-Number"), "7");
  EXPECT_EQ(sent[1].header("X-Lap-Number"), "2");
  ASSERT_TRUE(worker_->run_pass());  // then lap 7 again
  ASSERT_EQ(uploads().size(), 3u);
  EXPECT_EQ(uploads()[2].header("X-Lap-Number"), "7");
  EXPECT_FALSE(fs::exists(sessions_dir() / "20250314-091500.0000-iRacing"));
}

TEST_F(UploadWorkerTest, FailingStoredLapHoldsBackTheRestOfItsSessionOnly) {
  make_worker(false);
  worker_->process_new_lap(job(1, GameKind::IRacing));
  worker_->process_new_lap(job(2, GameKind::IRacing));
  worker_->process_new_lap(job(4, GameKind::Ams2));
  make_worker(true, false, 3);
  mock_.push_answer(MockService::TELEMETRY_UPLOAD, ScriptedAnswer::error(500, "refused"));
  ASSERT_TRUE(worker_->run_pass());  // iRacing lap 1 fails
  clock_.advance(5s);
  // The other session has its turn; iRacing lap 2 never overtakes lap 1.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(worker_->run_pass());
  std::vector<std::string> order;
  for (const auto& r : uploads()) order.push_back(r.header("X-Game-Name").value_or("") + " " +
                                                  r.header("X-Lap-Number").value_or(""));
  EXPECT_EQ(order, (std::vector<std::string>{"iRacing 1", "AMS2 4", "iRacing 1", "iRacing 2"}));
  EXPECT_FALSE(fs::exists(folder_of(GameKind::IRacing)));
}

TEST_F(UploadWorkerTest, IRacingLapSkipsPacing) {
  make_worker(true);
  worker_->process_new_lap(job(1, GameKind::IRacing));
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_TRUE(worker_->fast_game());
  EXPECT_EQ(clock_.total_waited(), 0ns);  // no pacing and no rate limit
}

TEST_F(UploadWorkerTest, FullSpeedSendsStoredLapsBackToBack) {
  make_worker(false);
  for (std::uint32_t lap = 1; lap <= 4; ++lap) worker_->process_new_lap(job(lap));
  make_worker(true, true, 4);
  // A long idle wait shows whether the worker waits: with stored laps it must not.
  worker_->set_job_recv_timeout(std::chrono::hours(1));
  clock_.clear_waits();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(worker_->run_pass());
  EXPECT_EQ(uploads().size(), 4u);
  EXPECT_EQ(clock_.total_waited(), 0ns);
  EXPECT_EQ(indicators_.pending_laps->load(), 0u);
}

TEST_F(UploadWorkerTest, LapThatCannotBeEncodedIsDropped) {
  make_worker(true);
  auto j = job(3);
  j.header.track_length = -0.0f;
  worker_->process_new_lap(std::move(j));
  EXPECT_TRUE(logged_prefix("Failed to encode lap 3: Failed to encode CBOR static header: "));
  EXPECT_TRUE(uploads().empty());
  EXPECT_FALSE(fs::exists(sessions_dir()));
  EXPECT_EQ(pool_->size(), 1u);
  EXPECT_EQ(worker_->backoff().attempts(), 0u);
}

TEST_F(UploadWorkerTest, AverageThatRoundsToNegativeZeroIsSentAsZero) {
  make_worker(true);
  auto j = job(3);
  // One frame a hair below zero, the rest zero: every mean rounds to -0.0 as a 32-bit float.
  for (auto& f : j.frames) {
    f.ambient_temp = f.track_temp = f.rain_density = f.snow_density = 0.0f;
    f.wind_speed = f.wind_dir_x = f.wind_dir_y = 0.0f;
  }
  const float tiny = -std::numeric_limits<float>::denorm_min();
  auto& first = j.frames[0];
  first.ambient_temp = first.track_temp = first.rain_density = first.snow_density = tiny;
  first.wind_speed = first.wind_dir_x = first.wind_dir_y = tiny;
  worker_->process_new_lap(std::move(j));

  EXPECT_FALSE(logged_prefix("Failed to encode lap 3"));
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-Avg-Ambient-Temp"), "0.00");
  EXPECT_EQ(sent[0].header("X-Avg-Track-Temp"), "0.00");
  EXPECT_EQ(sent[0].header("X-Avg-Rain-Density"), "0.0000");
  EXPECT_EQ(sent[0].header("X-Avg-Snow-Density"), "0.0000");
  EXPECT_EQ(sent[0].header("X-Avg-Wind-Speed"), "0.00");
  EXPECT_EQ(sent[0].header("X-Avg-Wind-Dir-X"), "0.0000");
  EXPECT_EQ(sent[0].header("X-Avg-Wind-Dir-Y"), "0.0000");
}

TEST_F(UploadWorkerTest, FolderThatCannotBeCreatedIsReported) {
  make_worker(false);
  std::ofstream(sessions_dir()) << "a file in the way";
  worker_->process_new_lap(job(1));
  EXPECT_TRUE(logs_.contains("Failed to save lap to disk: Failed to create directory " +
                             folder_of(GameKind::Ams2).string()));
  EXPECT_EQ(warnings(), std::vector<std::string>{"Will retry upload after 5.0s cooldown"});
  EXPECT_EQ(indicators_.pending_laps->load(), 1u);
}

TEST_F(UploadWorkerTest, ShutdownDuringThrottledUploadStoresTheLap) {
  make_worker(true);
  // Pacing takes 100 waits of 50 ms; the first throttle sleep of the body comes after them.
  clock_.on_wait = [this](std::size_t i) {
    if (i == 102) shutdown_.cancel();
  };
  worker_->process_new_lap(job(1));
  EXPECT_TRUE(logged_prefix("Failed to upload lap 1: Network error: "));
  bool aborted = false;
  for (const auto& m : logs_.messages())
    aborted |= m.find("Upload aborted by shutdown signal") != std::string::npos;
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(fs::exists(folder_of(GameKind::Ams2) / "lap_1.parquet"));
  EXPECT_EQ(warnings(), std::vector<std::string>{"Will retry upload after 5.0s cooldown"});
}

TEST_F(UploadWorkerTest, StopWhileTheServiceHoldsBackItsAnswerKeepsTheLapStored) {
  make_worker(false);
  worker_->process_new_lap(job(1));
  make_worker(true, true, 1);
  mock_.set_answer(MockService::TELEMETRY_UPLOAD, ScriptedAnswer::never_answer());
  auto pass = std::async(std::launch::async, [this] { return worker_->run_pass(); });
  ASSERT_TRUE(mock_.wait_for_requests(1, testing::EVENT_TIMEOUT));  // the whole body is there
  shutdown_.cancel();
  // The test's clock moves a second at a time until the grace has run out, whenever the upload
  // first saw the stop.
  const auto until = std::chrono::steady_clock::now() + testing::EVENT_TIMEOUT;
  while (pass.wait_for(100ms) != std::future_status::ready && std::chrono::steady_clock::now() < until)
    clock_.advance(1s);
  ASSERT_EQ(pass.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(pass.get());
  EXPECT_TRUE(logged_prefix("Failed to upload saved lap 1: Network error: Upload aborted by shutdown signal"));
  // Still stored, for the next run to send.
  EXPECT_EQ(scan_pending_laps(sessions_dir()).size(), 1u);
  mock_.release_hung();
}

TEST_F(UploadWorkerTest, ShutdownDrainStoresTheQueuedLaps) {
  make_worker(true);
  ASSERT_TRUE(jobs_.send(job(1)).ok());
  ASSERT_TRUE(jobs_.send(job(2)).ok());
  shutdown_.cancel();
  // With the flag set the worker still takes the jobs and waits for the stop message.
  ASSERT_TRUE(worker_->run_pass());
  ASSERT_TRUE(worker_->run_pass());
  ASSERT_TRUE(worker_->run_pass());  // idle: no stored lap is taken up at shutdown
  ASSERT_TRUE(jobs_.send(job(3)).ok());
  ASSERT_TRUE(jobs_.send(JobMessage()).ok());
  worker_->run();  // takes lap 3, then the stop message, then drains
  auto record = read_session_file(folder_of(GameKind::Ams2) / "session.json");
  ASSERT_TRUE(record.ok());
  ASSERT_EQ(record->laps.size(), 3u);
  for (std::uint32_t n = 1; n <= 3; ++n)
    EXPECT_TRUE(fs::exists(folder_of(GameKind::Ams2) / lap_file_name(n))) << n;
  EXPECT_EQ(clock_.total_waited(), 0ns);  // no pacing at shutdown
  EXPECT_FALSE(indicators_.uploading->load());
  // The receiving end is closed at the end of the run.
  EXPECT_FALSE(jobs_.send(job(4)).ok());
}

TEST_F(UploadWorkerTest, LoopEndsWhenEverySenderIsGone) {
  make_worker(true);
  ASSERT_TRUE(jobs_.send(job(1, GameKind::IRacing)).ok());
  jobs_ = JobSender();
  worker_->run();
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(UploadWorkerTest, NewLapIsStoredBeforeItsPacingWait) {
  make_worker(true);
  bool on_disk_while_paced = false;
  clock_.on_wait = [&](std::size_t i) {
    if (i != 1) return;
    auto record = read_session_file(folder_of(GameKind::Ams2) / "session.json");
    on_disk_while_paced = record.ok() && record->laps.size() == 1 &&
                          fs::exists(folder_of(GameKind::Ams2) / "lap_1.parquet") &&
                          pool_->size() == 1;  // the frames went back once encoded
  };
  worker_->process_new_lap(job(1));
  EXPECT_TRUE(on_disk_while_paced);
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_FALSE(fs::exists(folder_of(GameKind::Ams2)));  // deleted after the answer
}

TEST_F(UploadWorkerTest, LapIsStoredWhileAnotherProgramReadsTheSessionFile) {
  make_worker(false);  // signed out: both laps stay stored
  worker_->process_new_lap(job(1));
  const fs::path folder = folder_of(GameKind::Ams2);
  // Open as the C runtime opens a file to read it (a scanner, an indexer, an editor do the
  // same): on Windows the file cannot be replaced until the reader lets go.
  auto reader = std::make_unique<std::ifstream>(folder / "session.json", std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  const auto opened = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration held{};
  testing::JoiningThread let_go([&] {
    std::this_thread::sleep_for(100ms);
    reader.reset();
    held = std::chrono::steady_clock::now() - opened;
  });
  worker_->process_new_lap(job(2));
  let_go.join();
  // A reader that outlasts the replace's patience leaves the lap in memory, as a full disk does.
  if (worker_->held_laps() > 0 && held >= platform::REPLACE_PATIENCE)
    GTEST_SKIP() << "this machine held the reader open longer than a replace waits";
  EXPECT_FALSE(logged_prefix("Failed to save lap to disk"));
  EXPECT_EQ(worker_->held_laps(), 0u);
  auto record = read_session_file(folder / "session.json");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->laps.size(), 2u);
  EXPECT_TRUE(read_text(folder / "lap_2.parquet") == expected_lap_file(job(2))) << "lap 2's file is not whole";
}

TEST_F(UploadWorkerTest, LapFinishedDuringAnUploadIsStoredBeforeThatUploadEnds) {
  make_worker(true, true);
  mock_.push_answer(MockService::TELEMETRY_UPLOAD, ScriptedAnswer::never_answer());
  auto run = std::async(std::launch::async, [this] { worker_->run(); });
  ASSERT_TRUE(jobs_.send(job(1)).ok());
  ASSERT_TRUE(mock_.wait_for_requests(1, testing::EVENT_TIMEOUT));  // the upload, hung
  EXPECT_TRUE(fs::exists(folder_of(GameKind::Ams2) / "lap_1.parquet"));  // sent from the store
  ASSERT_TRUE(jobs_.send(job(2)).ok());
  // Lap 1's upload still waits for its answer; lap 2 is on disk already: its file in place means
  // its entry is written.
  EXPECT_TRUE(eventually([&] { return lap_files_in(folder_of(GameKind::Ams2)) == 2; }));
  auto record = read_session_file(folder_of(GameKind::Ams2) / "session.json");
  EXPECT_TRUE(record.ok() && record->laps.size() == 2);
  EXPECT_TRUE(fs::exists(folder_of(GameKind::Ams2) / "lap_2.parquet"));
  EXPECT_EQ(uploads().size(), 1u);
  mock_.release_hung();
  EXPECT_TRUE(eventually([&] { return uploads().size() == 2; }));
  ASSERT_TRUE(jobs_.send(JobMessage()).ok());
  run.get();
  ASSERT_EQ(uploads().size(), 2u);
  EXPECT_EQ(uploads()[1].header("X-Lap-Number"), "2");
  EXPECT_EQ(uploads()[1].body, expected_lap_file(job(2)));
  EXPECT_FALSE(fs::exists(folder_of(GameKind::Ams2)));
}

TEST_F(UploadWorkerTest, IdleWaitFollowsWhatTheStoreMayHold) {
  make_worker(true);
  worker_->set_job_recv_timeout(std::chrono::hours(1));
  // At start the store may hold laps: scanned after the idle wait.
  EXPECT_EQ(worker_->idle_wait(), std::optional<std::chrono::nanoseconds>(JOB_RECV_TIMEOUT));
  ASSERT_TRUE(worker_->run_pass());
  // Found empty: no timer, only a lap wakes the worker.
  EXPECT_EQ(worker_->idle_wait(), std::nullopt);

  // A failed upload leaves the lap stored: the wait runs to the retry time.
  mock_.push_answer(MockService::TELEMETRY_UPLOAD, ScriptedAnswer::error(500, "boom"));
  worker_->process_new_lap(job(1));
  EXPECT_EQ(worker_->idle_wait(), std::optional<std::chrono::nanoseconds>(5s));
  clock_.advance(2s);
  EXPECT_EQ(worker_->idle_wait(), std::optional<std::chrono::nanoseconds>(3s));

  // Signed out with a lap stored: a look now and then whether a sign-in lets it go.
  auth_->set_authorized(false);
  EXPECT_EQ(worker_->idle_wait(), std::optional<std::chrono::nanoseconds>(SIGNED_OUT_RECHECK));
  auth_->set_authorized(true);

  // At shutdown only the stop message is awaited.
  shutdown_.cancel();
  EXPECT_EQ(worker_->idle_wait(), std::nullopt);
}

TEST_F(UploadWorkerTest, FullSpeedShutdownWithStoredLapsWaitsInsteadOfSpinning) {
  make_worker(false);
  for (std::uint32_t lap = 1; lap <= 3; ++lap) worker_->process_new_lap(job(lap));
  make_worker(true, true, 3);
  worker_->set_job_recv_timeout(std::chrono::hours(1));
  EXPECT_EQ(worker_->idle_wait(), std::optional<std::chrono::nanoseconds>(0ns));
  shutdown_.cancel();
  ASSERT_TRUE(worker_->run_pass());  // woken by the shutdown itself
  auto pass = std::async(std::launch::async, [this] { return worker_->run_pass(); });
  // Then it waits for the stop message; a zero wait would end every pass at once.
  EXPECT_EQ(pass.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(jobs_.send(JobMessage()).ok());
  EXPECT_FALSE(pass.get());
  EXPECT_TRUE(uploads().empty());
}

TEST_F(UploadWorkerTest, StoredSignalComesOnceTheQueuedLapsAreStored) {
  make_worker(false);
  std::atomic<int> signals{0};
  std::atomic<bool> stored_when_signalled{false};
  worker_->set_stored_signal([&] {
    ++signals;
    auto record = read_session_file(folder_of(GameKind::Ams2) / "session.json");
    stored_when_signalled = record.ok() && record->laps.size() == 2;
  });
  ASSERT_TRUE(jobs_.send(job(1)).ok());
  ASSERT_TRUE(jobs_.send(job(2)).ok());
  ASSERT_TRUE(jobs_.send(JobMessage()).ok());
  shutdown_.cancel();
  worker_->run();
  EXPECT_EQ(signals.load(), 1);
  EXPECT_TRUE(stored_when_signalled.load());
}

// A lap of the same number as the one before it (a flashback, a lap count that starts again),
// made of other frames and another lap time.
LapUploadJob second_of(LapUploadJob j) {
  j.lap.time = 70.25f;
  for (auto& f : j.frames) f.ambient_temp += 5.0f;
  return j;
}

TEST_F(UploadWorkerTest, SameLapNumberStoredWhileTheFirstIsOnItsWayIsSentAfterIt) {
  struct Case {
    std::string name;
    bool full_speed;   // paced: the second comes during the first's pacing wait
    bool hold_answer;  // the second comes while the service holds back the first's answer
  };
  const std::vector<Case> cases = {{"during the pacing wait", false, false},
                                   {"while the answer is held back", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_worker(true, c.full_speed);
    const std::size_t before = uploads().size();
    const fs::path folder = folder_of(GameKind::Ams2);
    const std::string first_bytes = expected_lap_file(job(1));
    const std::string second_bytes = expected_lap_file(second_of(job(1)));
    // The second's file beside the first's, which is on its way, means its entry is written:
    // only then is session.json read.
    const auto second_stored = [&] {
      if (!eventually([&] { return lap_files_in(folder) == 2; })) return false;
      auto record = read_session_file(folder / "session.json");
      return record.ok() && record->laps.size() == 1 && record->laps[0].time == 70.25f;
    };

    auto run = std::async(std::launch::async, [&] { worker_->run(); });
    std::atomic<bool> sent_second{false};
    if (c.hold_answer) {
      mock_.push_answer(MockService::TELEMETRY_UPLOAD, ScriptedAnswer::never_answer());
      ASSERT_TRUE(jobs_.send(job(1)).ok());
      ASSERT_TRUE(mock_.wait_for_requests(before + 1, testing::EVENT_TIMEOUT));
      ASSERT_TRUE(jobs_.send(second_of(job(1))).ok());
      ASSERT_TRUE(second_stored());
      mock_.release_hung();
    } else {
      clock_.on_wait = [&](std::size_t) {
        if (sent_second.exchange(true)) return;
        ASSERT_TRUE(jobs_.send(second_of(job(1))).ok());
        ASSERT_TRUE(second_stored());
      };
      ASSERT_TRUE(jobs_.send(job(1)).ok());
    }
    EXPECT_TRUE(eventually([&] { return uploads().size() >= before + 2; }));
    ASSERT_TRUE(jobs_.send(JobMessage()).ok());
    run.get();
    clock_.on_wait = nullptr;

    auto sent = uploads();
    ASSERT_EQ(sent.size(), before + 2);
    // Each body is the lap its headers were made from, and the second is not lost.
    EXPECT_EQ(sent[before].header("X-Lap-Time"), "61.500");
    EXPECT_EQ(sent[before].header("X-Avg-Ambient-Temp"), "21.17");
    EXPECT_TRUE(sent[before].body == first_bytes) << "the first upload carries another lap's file";
    EXPECT_EQ(sent[before + 1].header("X-Lap-Time"), "70.250");
    EXPECT_EQ(sent[before + 1].header("X-Avg-Ambient-Temp"), "26.17");
    EXPECT_TRUE(sent[before + 1].body == second_bytes) << "the second upload carries another lap's file";
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(logged_prefix("Failed to upload lap 1"));
  }
}

TEST_F(UploadWorkerTest, SameLapNumberStoredWhileAStoredOneIsSentKeepsTheLater) {
  make_worker(false);
  worker_->process_new_lap(job(1));
  make_worker(true, true, 1);
  mock_.push_answer(MockService::TELEMETRY_UPLOAD, ScriptedAnswer::never_answer());
  auto pass = std::async(std::launch::async, [this] { return worker_->run_pass(); });
  ASSERT_TRUE(mock_.wait_for_requests(1, testing::EVENT_TIMEOUT));  // the stored lap 1 on its way
  // A later lap 1 is stored meanwhile (as the store stage does, on its own thread).
  auto later = worker_->store_new_lap(second_of(job(1)));
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->stored);
  mock_.release_hung();
  ASSERT_TRUE(pass.get());
  // The answer removed the lap that was sent; the later one is still stored, whole.
  auto left = scan_pending_laps(sessions_dir());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].lap.time, 70.25f);
  EXPECT_EQ(read_text(left[0].path), expected_lap_file(second_of(job(1))));
}

TEST_F(UploadWorkerTest, LapThatCannotBeStoredIsStoredOnceTheDiskLetsIt) {
  struct Case {
    std::string name;
    bool signed_in;
    int status;  // of the upload at once, when signed in
  };
  const std::vector<Case> cases = {{"signed out", false, 0}, {"service failing", true, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "sessions");
    make_worker(c.signed_in);
    logs_.clear();
    if (c.status != 0) mock_.push_answer(MockService::TELEMETRY_UPLOAD, ScriptedAnswer::error(c.status, "down"));
    const std::size_t before = uploads().size();
    // A full disk: nothing can be written where the store is.
    std::ofstream(sessions_dir()) << "in the way";
    worker_->process_new_lap(job(1));
    EXPECT_TRUE(logged_prefix("Failed to save lap to disk: "));
    EXPECT_EQ(warnings().back(), "Will retry upload after 5.0s cooldown");

    // Space again: the next steps store it, whatever the service does.
    fs::remove(sessions_dir());
    ASSERT_TRUE(worker_->run_pass());
    EXPECT_EQ(read_text(folder_of(GameKind::Ams2) / "lap_1.parquet"), expected_lap_file(job(1)));
    ASSERT_EQ(scan_pending_laps(sessions_dir()).size(), 1u);

    // And it reaches the service once it can.
    if (!c.signed_in) sign_in();
    clock_.advance(60s);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(worker_->run_pass());
    auto sent = uploads();
    ASSERT_EQ(sent.size(), before + 1 + (c.status != 0 ? 1 : 0));
    EXPECT_EQ(sent.back().body, expected_lap_file(job(1)));
    EXPECT_FALSE(fs::exists(folder_of(GameKind::Ams2)));
  }
}

TEST_F(UploadWorkerTest, LapThatCannotBeStoredIsSentFromMemoryAfterSignIn) {
  make_worker(false);
  std::ofstream(sessions_dir()) << "in the way";
  worker_->process_new_lap(job(1));
  worker_->process_new_lap(job(2));
  EXPECT_TRUE(uploads().empty());
  sign_in();
  clock_.advance(60s);
  for (int i = 0; i < 4; ++i) {
    clock_.advance(60s);
    ASSERT_TRUE(worker_->run_pass());
  }
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("X-Lap-Number"), "1");
  EXPECT_EQ(sent[0].body, expected_lap_file(job(1)));
  EXPECT_EQ(sent[0].header("X-Avg-Ambient-Temp"), "21.17");
  EXPECT_EQ(sent[1].header("X-Lap-Number"), "2");
  EXPECT_EQ(indicators_.pending_laps->load(), 0u);
  // Each failed store was said once per lap, not at every step.
  std::size_t store_errors = 0;
  for (const auto& m : logs_.messages()) store_errors += m.starts_with("Failed to save lap to disk: ");
  EXPECT_EQ(store_errors, 2u);
}

TEST_F(UploadWorkerTest, LapsHeldInMemoryAreBoundedAndTheOneForcedOutIsNamed) {
  make_worker(false);
  worker_->set_held_laps_limit(2 * lap_file_bytes(job(1)).size() + 10);
  std::ofstream(sessions_dir()) << "in the way";
  for (std::uint32_t lap = 1; lap <= 3; ++lap) worker_->process_new_lap(job(lap));
  EXPECT_EQ(worker_->held_laps(), 2u);
  std::vector<std::string> errors;
  for (const auto& r : logs_.records())
    if (r.level == log::Level::Error && !r.message.starts_with("Failed to save lap to disk: "))
      errors.push_back(r.message);
  EXPECT_EQ(errors, std::vector<std::string>{
                        "Lap 1 of session 20250314-101500.0000-AMS2 could not be stored and no "
                        "longer fits in memory: it is lost"});
  // At the end of the run what is still held is named too.
  ASSERT_TRUE(jobs_.send(JobMessage()).ok());
  worker_->run();
  EXPECT_TRUE(logs_.contains("Lap 2 of session 20250314-101500.0000-AMS2 could not be stored before the agent stopped: it is lost"));
  EXPECT_TRUE(logs_.contains("Lap 3 of session 20250314-101500.0000-AMS2 could not be stored before the agent stopped: it is lost"));
}

TEST_F(UploadWorkerTest, HeldLapNeverReplacesALaterLapOfItsNumber) {
  // Lap 5 (A) cannot be stored and is held; a later lap 5 (B) finishes after it.
  enum class Later { StoredAtOnce, QueuedWhileAIsTried, HeldToo };
  const std::vector<std::pair<std::string, Later>> cases = {
      {"B stored at once", Later::StoredAtOnce},
      {"B stored and still queued", Later::QueuedWhileAIsTried},
      {"B held as well", Later::HeldToo}};
  for (const auto& [name, later] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(sessions_dir());
    make_worker(false);
    logs_.clear();
    std::ofstream(sessions_dir()) << "in the way";
    worker_->process_new_lap(job(5));
    ASSERT_EQ(worker_->held_laps(), 1u);
    if (later != Later::HeldToo) fs::remove(sessions_dir());

    if (later == Later::QueuedWhileAIsTried) {
      // As the store stage does: B is stored and waits for the worker to take it.
      auto b = worker_->store_new_lap(second_of(job(5)));
      ASSERT_TRUE(b.has_value());
      ASSERT_TRUE(worker_->run_pass());  // an idle step tries A again meanwhile
      worker_->send_new_lap(std::move(*b));
    } else {
      worker_->process_new_lap(second_of(job(5)));
      if (later == Later::HeldToo) fs::remove(sessions_dir());
      ASSERT_TRUE(worker_->run_pass());
    }
    ASSERT_TRUE(worker_->run_pass());

    EXPECT_EQ(worker_->held_laps(), 0u);
    auto stored = scan_pending_laps(sessions_dir());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].lap.time, 70.25f);
    EXPECT_TRUE(read_text(stored[0].path) == expected_lap_file(second_of(job(5))))
        << "the later lap's file was replaced";
    std::size_t lap_files = 0;
    for (const auto& e : fs::directory_iterator(folder_of(GameKind::Ams2)))
      lap_files += e.path().extension() == ".parquet";
    EXPECT_EQ(lap_files, 1u);
    EXPECT_EQ(logs_.count("Lap 5 in " + display_path(folder_of(GameKind::Ams2)) +
                          " was replaced by a later lap 5; dropped the earlier one, which was "
                          "held in memory as it could not be stored"),
              1u);
    EXPECT_FALSE(logged_prefix("Lap 5 in " + display_path(folder_of(GameKind::Ams2)) +
                               " was replaced by a later lap 5; dropped its earlier file"));
    EXPECT_EQ(indicators_.pending_laps->load(), 1u);
  }
}

TEST_F(UploadWorkerTest, LapWhoseFileAndEntryAreInPlaceIsNeverAlsoHeld) {
  make_worker(false);
  fs::create_directories(folder_of(GameKind::Ams2));
  {
    // The flushes after session.json's rename and after the lap file's: the second fails.
    testing::FailingFolderSync failing(folder_of(GameKind::Ams2), 2);
    if (!failing.armed()) GTEST_SKIP() << "this system offers no way to make a folder flush fail";
    worker_->process_new_lap(job(1));
    EXPECT_EQ(failing.failed(), 1);
  }
  EXPECT_EQ(worker_->held_laps(), 0u);
  EXPECT_FALSE(logged_prefix("Failed to save lap to disk: "));
  ASSERT_EQ(scan_pending_laps(sessions_dir()).size(), 1u);

  sign_in();
  for (int i = 0; i < 4; ++i) {
    clock_.advance(60s);
    ASSERT_TRUE(worker_->run_pass());
  }
  ASSERT_EQ(uploads().size(), 1u);  // sent once, from the store
  EXPECT_EQ(uploads()[0].body, expected_lap_file(job(1)));
  EXPECT_FALSE(fs::exists(folder_of(GameKind::Ams2)));
}

// The nice value of a thread from its /proc stat line (the 19th field).
int nice_of(const fs::path& task) {
  const std::string stat = read_text(task / "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // from the 3rd field on
  std::string field;
  for (int i = 3; i <= 19 && fields >> field; ++i)
    if (i == 19) return std::stoi(field);
  return -100;
}

// The nice value of each of the process's threads, by kernel name.
std::map<std::string, int> thread_nice_values() {
  std::map<std::string, int> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = read_text(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out[name] = nice_of(task.path());
  }
  return out;
}

TEST_F(UploadWorkerTest, StoreStageRunsAtNormalPriorityWhileTheWorkerRunsBelow) {
  if (!fs::exists("/proc/thread-self/stat")) GTEST_SKIP() << "no per-thread view of priorities here";
  const int normal = nice_of("/proc/thread-self");
  // A worker run on this thread by an earlier test of the same process lowered it for good.
  if (normal > 0) GTEST_SKIP() << "this thread already runs below normal priority";
  make_worker(false);
  std::map<std::string, int> seen;
  auto run = std::async(std::launch::async, [this] {
    platform::set_current_thread_name("upload_worker");
    worker_->run();
  });
  EXPECT_TRUE(eventually([&] {
    seen = thread_nice_values();
    return seen.contains("lap_store") && seen.contains("upload_worker") &&
           seen["upload_worker"] > normal;
  })) << [&] {
    std::string text = "normal " + std::to_string(normal) + ":";
    for (const auto& [n, v] : seen) text += " " + n + "=" + std::to_string(v);
    return text;
  }();
  // Storing a finished lap does not wait behind the games' work.
  EXPECT_EQ(seen["lap_store"], normal);
  ASSERT_TRUE(jobs_.send(JobMessage()).ok());
  run.get();
}

TEST_F(UploadWorkerTest, StoredLapOfAnotherFormatIsSentWholeWithoutItsHeader) {
  const std::string whole = expected_lap_file(job(1));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"format 1", "\x01" + whole.substr(1)}, {"format 3", "\x03" + whole.substr(1)},
      {"format 3, shorter than a prefix", "\x03\x01\x02"}};
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(sessions_dir());
    make_worker(true, false, 1);
    const std::size_t before = uploads().size();
    ASSERT_TRUE(store_lap(folder_of(GameKind::Ams2), job(1).info, job(1).lap,
                          std::vector<std::uint8_t>(bytes.begin(), bytes.end()))
                    .ok());
    ASSERT_TRUE(worker_->run_pass());
    auto sent = uploads();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().body, bytes);
    EXPECT_EQ(sent.back().header("X-Avg-Ambient-Temp"), std::nullopt);  // no header read
    EXPECT_EQ(sent.back().header("X-Track-Name"), "track");              // from the session
    EXPECT_FALSE(fs::exists(folder_of(GameKind::Ams2)));
  }
}

TEST_F(UploadWorkerTest, StoredLapThatCannotBeReadNowIsTriedAgainLater) {
  make_worker(true, false, 1);
  const fs::path folder = folder_of(GameKind::Ams2);
  ASSERT_TRUE(store_lap(folder, job(1).info, job(1).lap, lap_file_bytes(job(1))).ok());
  // Something in the file's place that opens and then cannot be read.
  const fs::path lap_path = folder / "lap_1.parquet";
  fs::rename(lap_path, dir_ / "kept.parquet");
  fs::create_directory(lap_path);

  ASSERT_TRUE(worker_->run_pass());
  EXPECT_TRUE(uploads().empty());
  EXPECT_FALSE(fs::exists(folder / "lap_1.parquet.damaged"));
  EXPECT_TRUE(logged_prefix("Failed to upload saved lap 1: "));
  EXPECT_EQ(worker_->backoff().attempts(), 0u);  // it waits on a delay of its own

  // Readable again: sent at the next try.
  fs::remove(lap_path);
  fs::rename(dir_ / "kept.parquet", lap_path);
  clock_.advance(5s);
  ASSERT_TRUE(worker_->run_pass());
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].body, expected_lap_file(job(1)));
  EXPECT_FALSE(fs::exists(folder));
}

// The unreadable lap waits on its own delay alone: a lap that finishes meanwhile goes out at once,
// as it would with nothing stored, and the worker's shared backoff is not stepped by it.
TEST_F(UploadWorkerTest, NewLapIsSentAtOnceWhileAnUnreadableStoredLapWaits) {
  make_worker(true, false, 1);
  const fs::path folder = folder_of(GameKind::Ams2);
  ASSERT_TRUE(store_lap(folder, job(1).info, job(1).lap, lap_file_bytes(job(1))).ok());
  const fs::path lap_path = folder / "lap_1.parquet";
  fs::remove(lap_path);
  fs::create_directory(lap_path);
  ASSERT_TRUE(worker_->run_pass());
  ASSERT_TRUE(uploads().empty());
  EXPECT_EQ(worker_->backoff().attempts(), 0u);
  EXPECT_FALSE(indicators_.backing_off->load());

  const std::size_t warned = warnings().size();
  worker_->process_new_lap(job(2));
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].header("X-Lap-Number"), "2");
  EXPECT_EQ(uploads()[0].body, expected_lap_file(job(2)));
  EXPECT_EQ(warnings().size(), warned);  // no "Will retry upload after …"
  EXPECT_EQ(indicators_.pending_laps->load(), 1u);  // the unreadable one still waits
  EXPECT_TRUE(fs::is_directory(lap_path));
}

TEST_F(UploadWorkerTest, UnreadableStoredLapIsPassedOverAndSetAsideOnceItHasFailedForADay) {
  make_worker(true, false, 3);
  const fs::path folder = folder_of(GameKind::Ams2);
  for (std::uint32_t n = 1; n <= 3; ++n)
    ASSERT_TRUE(store_lap(folder, job(n).info, job(n).lap, lap_file_bytes(job(n))).ok());
  // Something in lap 1's place that opens and then cannot be read.
  const fs::path lap_path = folder / "lap_1.parquet";
  fs::remove(lap_path);
  fs::create_directory(lap_path);
  // A folder opens on Linux and then fails its reads; on Windows it does not open.
  const auto tries = [&] {
    std::size_t n = 0;
    for (const auto& m : logs_.messages())
      n += m.starts_with("Cannot read parquet file " + display_path(lap_path) + ": ") ||
           m.starts_with("Cannot open parquet file " + display_path(lap_path) + ": ");
    return n;
  };

  ASSERT_TRUE(worker_->run_pass());
  EXPECT_EQ(tries(), 1u);
  // The laps after it in its session go out meanwhile.
  for (int i = 0; i < 3; ++i) {
    clock_.advance(5s);
    ASSERT_TRUE(worker_->run_pass());
  }
  std::vector<std::string> order;
  for (const auto& r : uploads()) order.push_back(r.header("X-Lap-Number").value_or(""));
  EXPECT_EQ(order, (std::vector<std::string>{"2", "3"}));
  ASSERT_TRUE(worker_->run_pass());  // its try is due: nothing else is left
  EXPECT_EQ(tries(), 2u);
  // With nothing else stored the worker sleeps until a try is due, with no idle scans between.
  for (int i = 0; i < 5; ++i) {
    const auto wait = worker_->idle_wait();
    ASSERT_TRUE(wait.has_value());
    EXPECT_GT(*wait, JOB_RECV_TIMEOUT);
    clock_.advance(*wait);
    ASSERT_TRUE(worker_->run_pass());
  }

  // Tried again on its own growing delay, not at every step, until it has failed for a day.
  const std::string set_aside_prefix = "Stored lap file " + display_path(lap_path) +
                                       " could not be read for 24 hours (";
  for (int minute = 0; minute < 26 * 60; ++minute) {
    clock_.advance(1min);
    ASSERT_TRUE(worker_->run_pass());
  }
  EXPECT_GE(tries(), 20u);
  EXPECT_LE(tries(), 40u);
  std::size_t set_aside = 0;
  for (const auto& m : logs_.messages())
    set_aside += m.starts_with(set_aside_prefix) &&
                 m.ends_with("); kept it as " + display_path(folder / "lap_1.parquet.unreadable") +
                             " and will not send it");
  EXPECT_EQ(set_aside, 1u) << tries();
  EXPECT_TRUE(fs::is_directory(folder / "lap_1.parquet.unreadable"));  // kept
  EXPECT_EQ(uploads().size(), 2u);
  EXPECT_EQ(indicators_.pending_laps->load(), 0u);
  const std::size_t final_tries = tries();
  for (int i = 0; i < 10; ++i) {
    clock_.advance(1h);
    ASSERT_TRUE(worker_->run_pass());
  }
  EXPECT_EQ(tries(), final_tries);
}

TEST(WeatherAverages, MeanOfEachColumnInDoubles) {
  recorder::LapHeader header;
  header.avg_rain_density = 0.5f;
  fill_weather_averages(header, {});
  EXPECT_EQ(header.avg_rain_density, 0.5f);  // no frames: kept

  std::vector<recorder::TelemetryFrame> frames(3);
  const float ambient[] = {20.0f, 21.0f, 22.5f};
  for (std::size_t i = 0; i < 3; ++i) {
    frames[i].ambient_temp = ambient[i];
    frames[i].track_temp = 30.0f;
    frames[i].rain_density = 0.1f * static_cast<float>(i);
    frames[i].snow_density = 1.0f;
    frames[i].wind_speed = 3.0f;
    frames[i].wind_dir_x = -1.0f;
    frames[i].wind_dir_y = i == 1 ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
  }
  fill_weather_averages(header, frames);
  EXPECT_EQ(header.avg_ambient_temp, static_cast<float>((20.0 + 21.0 + 22.5) / 3.0));
  EXPECT_EQ(header.avg_track_temp, 30.0f);
  EXPECT_EQ(header.avg_rain_density,
            static_cast<float>((0.0 + double(0.1f) + double(0.2f)) / 3.0));
  EXPECT_EQ(header.avg_snow_density, 1.0f);
  EXPECT_EQ(header.avg_wind_speed, 3.0f);
  EXPECT_EQ(header.avg_wind_dir_x, -1.0f);
  EXPECT_TRUE(std::isnan(header.avg_wind_dir_y));

  // A mean that rounds to -0.0 is +0.0, which the header encoding accepts.
  for (auto& f : frames) f = recorder::TelemetryFrame{};
  frames[0].snow_density = -std::numeric_limits<float>::denorm_min();
  frames[2].wind_dir_x = -0.0f;
  fill_weather_averages(header, frames);
  EXPECT_EQ(header.avg_snow_density, 0.0f);
  EXPECT_FALSE(std::signbit(header.avg_snow_density));
  EXPECT_FALSE(std::signbit(header.avg_wind_dir_x));
}

}  // namespace
}  // namespace korvat::synchronizer
