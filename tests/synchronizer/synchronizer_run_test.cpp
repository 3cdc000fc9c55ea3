/*
 * Runs run_synchronizer end to end against a mock service, a manual clock and a temporary data
 * folder, then checks what is stored under sessions, what was uploaded and what was logged. Events
 * are queued on the recorder channel before the loop starts or while it runs on its own thread.
 * The loop ends either when the last sender is released or when the root shutdown token is
 * cancelled, and the tests show that events already queued are still handled in both cases.
 * Startup counting of stored laps, removal of torn temporary files and a data folder longer than
 * 300 characters are covered too.
 */
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/mock_service.h"
#include "korvat_client/auth.h"
#include "recorder/frame_pool.h"
#include "runtime/thread_util.h"
#include "support/event_timeout.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "synchronizer/disk_storage.h"
#include "synchronizer/session_json.h"
#include "synchronizer/synchronizer.h"

namespace korvat::synchronizer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvat_client::AuthState;
using korvat_client::ClientSettings;
using recorder::TelemetryEvent;

// Each test gets its own mock service, clock, temporary folder, log capture, shutdown token and
// event channel.
class RunSynchronizerTest : public ::testing::Test {
 protected:
  // The fixture holds both ends of the event channel. Tests hand the receiver to run_synchronizer,
  // and most overwrite events_ with a default sender to release the last recorder handle. Options
  // route waits through the manual clock, with a 1 ms job receive timeout.
  RunSynchronizerTest() {
    auto [tx, rx] = make_channel<TelemetryEvent>();
    events_ = std::move(tx);
    receiver_ = std::move(rx);
    options_.clock = &clock_;
    options_.job_recv_timeout = 1ms;
  }

  // The settings carry a token only when signed_in is true. Signed out, laps are stored and never
  // uploaded.
  std::shared_ptr<AuthState> auth(bool signed_in) {
    return std::make_shared<AuthState>(
        "access", ClientSettings{mock_.base_url(), signed_in ? std::optional<std::string>("tok")
                                                            : std::nullopt});
  }

  // Every session sent by send_session uses this one folder under dir_/sessions.
  fs::path session_dir() const { return dir_ / "sessions" / "20250314-101500.0000-AMS2"; }

  // For each lap, frames_per_lap frames with ambient_temp set to the lap number are sent, then its
  // LapComplete. Lap 2 therefore averages 2.0, which the upload header shows as "2.00".
  void send_session(std::uint32_t id, std::uint32_t laps, std::uint32_t frames_per_lap) {
    recorder::SessionInfo info;
    info.game = recorder::GameKind::Ams2;
    info.track = "track";
    ASSERT_TRUE(events_.send(recorder::SessionStartEvent{
        session_dir(), std::make_unique<recorder::SessionInfo>(info), id}).ok());
    for (std::uint32_t lap = 1; lap <= laps; ++lap) {
      for (std::uint32_t f = 0; f < frames_per_lap; ++f) {
        auto frame = frames_->pull();
        frame->ambient_temp = static_cast<float>(lap);
        ASSERT_TRUE(events_.send(recorder::FrameEvent{std::move(frame), id}).ok());
      }
      ASSERT_TRUE(events_.send(recorder::LapCompleteEvent{
          std::make_unique<recorder::Lap>(recorder::Lap{lap, true, {}, 60.0f}),
          std::make_unique<recorder::LapHeader>(), id}).ok());
    }
  }
  // A frame for an id with no start event makes the handler fail with "Session <id> not found",
  // which the loop logs before going on.
  void send_stray_frame(std::uint32_t id) {
    ASSERT_TRUE(events_.send(recorder::FrameEvent{frames_->pull(), id}).ok());
  }

  // scan_pending_laps lists laps stored on disk but not yet uploaded, so after a signed-in run
  // this is empty.
  std::vector<std::uint32_t> stored_laps() const {
    std::vector<std::uint32_t> out;
    for (const auto& p : scan_pending_laps(dir_ / "sessions")) out.push_back(p.lap.number);
    return out;
  }

  testing::MockService mock_;
  testing::ManualClock clock_;
  testing::TempDir dir_;
  testing::LogCapture logs_;
  ShutdownToken root_;
  std::shared_ptr<recorder::FramePool> frames_ = recorder::FramePool::create();
  recorder::EventSender events_;
  recorder::EventReceiver receiver_;
  SynchronizerOptions options_;
};

// Signed out: both laps are stored, the stray frame's error is logged without stopping the loop,
// nothing is uploaded and every pool slot is free again. The run returns on its own because no
// sender is left.
TEST_F(RunSynchronizerTest, SignedOutLapsAreStoredAndTheLoopEndsWithTheLastSender) {
  send_session(1, 2, 3);
  send_stray_frame(7);
  events_ = recorder::EventSender();  // every recorder handle released, no shutdown
  run_synchronizer(dir_.path(), root_, auth(false), std::move(receiver_), false, options_);

  EXPECT_EQ(stored_laps(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(logs_.contains("Error processing telemetry event: Session 7 not found"));
  EXPECT_TRUE(mock_.requests_to(testing::MockService::TELEMETRY_UPLOAD).empty());
  EXPECT_EQ(frames_->first_page()->free_mask.load(), 0xFFFFFFFFu);
}

// Signed in: the laps are uploaded in order, each with its average ambient temperature to two
// decimals, and nothing stays on disk afterwards.
TEST_F(RunSynchronizerTest, SignedInLapsAreUploaded) {
  send_session(1, 2, 2);
  events_ = recorder::EventSender();
  run_synchronizer(dir_.path(), root_, auth(true), std::move(receiver_), false, options_);
  auto sent = mock_.requests_to(testing::MockService::TELEMETRY_UPLOAD);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("X-Lap-Number"), "1");
  EXPECT_EQ(sent[0].header("X-Avg-Ambient-Temp"), "1.00");
  EXPECT_EQ(sent[1].header("X-Avg-Ambient-Temp"), "2.00");
  EXPECT_TRUE(stored_laps().empty());
}

// The token is cancelled before the loop starts, yet all queued events are still handled. The
// stray frame's error is logged with "on shutdown" in the message.
TEST_F(RunSynchronizerTest, QueuedEventsAreHandledAtShutdown) {
  send_session(1, 3, 1);
  send_stray_frame(9);
  root_.cancel();
  run_synchronizer(dir_.path(), root_, auth(true), std::move(receiver_), false, options_);
  // Every lap reached the worker; at shutdown each upload fails at its first read and the lap
  // is stored for the next run.
  EXPECT_EQ(stored_laps(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(logs_.contains("Error processing telemetry event on shutdown: Session 9 not found"));
  // The recorder's sends fail once the synchronizer has ended.
  EXPECT_FALSE(events_.send(recorder::DropLapEvent{1}).ok());
}

// Three laps are stored through store_lap next to one torn temporary file. Startup counts only the
// three whole laps and removes the temporary file.
TEST_F(RunSynchronizerTest, StartupCountsStoredLaps) {
  recorder::SessionInfo info;
  for (std::uint32_t lap = 1; lap <= 3; ++lap)
    ASSERT_TRUE(store_lap(session_dir(), info, recorder::Lap{lap, true, {}, 1.0f},
                          std::vector<std::uint8_t>{1})
                    .ok());
  std::ofstream(session_dir() / "lap_4.parquet.korvat-tmp") << "torn by a crash";
  events_ = recorder::EventSender();
  run_synchronizer(dir_.path(), root_, auth(false), std::move(receiver_), false, options_);
  EXPECT_EQ(logs_.count("Startup: found 3 unsynchronized laps on disk"), 1u);
  EXPECT_FALSE(fs::exists(session_dir() / "lap_4.parquet.korvat-tmp"));
}

// The first run, signed out, stores a lap under a folder path longer than 300 characters. A second
// run, signed in and on its own thread, must find and upload it.
TEST_F(RunSynchronizerTest, LapStoredUnderASessionsFolderPastMaxPathIsSentAfterARestart) {
  // Windows' old limit is 260 characters; the data folder alone goes past it.
  fs::path data = dir_.path();
  while (data.native().size() < 300) data /= std::string(40, 'd');
  const fs::path folder = data / "sessions" / "20250314-101500.0000-AMS2";
  ASSERT_GT(folder.native().size(), 300u);
  const auto send_lap = [&] {
    recorder::SessionInfo info;
    info.game = recorder::GameKind::Ams2;
    ASSERT_TRUE(events_.send(recorder::SessionStartEvent{
        folder, std::make_unique<recorder::SessionInfo>(info), 1}).ok());
    ASSERT_TRUE(events_.send(recorder::LapCompleteEvent{
        std::make_unique<recorder::Lap>(recorder::Lap{1, true, {}, 60.0f}),
        std::make_unique<recorder::LapHeader>(), 1}).ok());
  };
  send_lap();
  events_ = recorder::EventSender();
  run_synchronizer(data, root_, auth(false), std::move(receiver_), false, options_);
  ASSERT_EQ(scan_pending_laps(data / "sessions").size(), 1u);

  // The next run, signed in, sends what is stored and runs until it is stopped.
  auto [tx, rx] = make_channel<TelemetryEvent>();
  logs_.clear();
  // The new receiver moves into a shared_ptr captured by the lambda and is moved out again when
  // the thread calls run_synchronizer.
  auto thread = spawn_thread("synchronizer", [&, rx = std::make_shared<recorder::EventReceiver>(
                                                     std::move(rx))]() mutable {
    run_synchronizer(data, root_, auth(true), std::move(*rx), false, options_);
  });
  ASSERT_TRUE(thread.ok());
  // The wait result is kept while the token is cancelled and the thread joined, so the thread has
  // ended before any assertion below can return from the test.
  const bool sent_one = mock_.wait_for_requests(1, testing::EVENT_TIMEOUT);
  root_.cancel();
  thread->join();
  ASSERT_TRUE(sent_one) << "the stored lap was not sent";
  EXPECT_EQ(logs_.count("Startup: found 1 unsynchronized laps on disk"), 1u);
  // No failure to read the long sessions folder may be logged during the second run.
  for (const auto& m : logs_.messages()) EXPECT_FALSE(m.starts_with("Failed to read sessions directory")) << m;
  const auto sent = mock_.requests_to(testing::MockService::TELEMETRY_UPLOAD);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-Lap-Number"), "1");
  EXPECT_TRUE(scan_pending_laps(data / "sessions").empty());
}

// With nothing stored, no "Startup: found" line is logged at all, not even a count of zero.
TEST_F(RunSynchronizerTest, StartupWithNoStoredLapsLogsNothingOfThem) {
  events_ = recorder::EventSender();
  run_synchronizer(dir_.path(), root_, auth(false), std::move(receiver_), false, options_);
  for (const auto& m : logs_.messages()) EXPECT_FALSE(m.starts_with("Startup: found")) << m;
}

// The lap is sent while the loop runs on its own thread, and the token is cancelled right after.
// Signed out, the lap ends up stored either way.
TEST_F(RunSynchronizerTest, RunsOnItsOwnThreadUntilCancelled) {
  auto thread = spawn_thread("synchronizer", [&, rx = std::make_shared<recorder::EventReceiver>(
                                                     std::move(receiver_))]() mutable {
    run_synchronizer(dir_.path(), root_, auth(false), std::move(*rx), false, options_);
  });
  ASSERT_TRUE(thread.ok());
  send_session(1, 1, 1);
  root_.cancel();
  thread->join();
  // The lap was either handled before the flag was seen or in the drain: it is stored.
  EXPECT_EQ(stored_laps(), std::vector<std::uint32_t>{1});
}

}  // namespace
}  // namespace korvat::synchronizer
