// The store killed (SIGKILL) at random points while it writes laps: after a restart every lap it
// had reported stored is found once, intact, and uploaded exactly once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/mock_service.h"
#include "korvat_client/auth.h"
#include "platform/durable_file.h"
#include "runtime/log.h"
#include "recorder/telemetry_v2.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "synchronizer/disk_storage.h"
#include "synchronizer/worker.h"

namespace korvat::synchronizer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A whole lap file of its own for each number (only whole ones are sent), of varying size.
std::vector<std::uint8_t> lap_bytes(std::uint32_t number) {
  recorder::LapHeader header;
  header.track_name = "crash " + std::to_string(number);
  std::vector<recorder::TelemetryFrame> frames(100 + number % 97);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    frames[i].lap_time = static_cast<float>(i) * 0.016f;
    frames[i].speed = static_cast<float>((i * 31 + number * 7) % 300);
  }
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(recorder::encode_lap_file(header, frames, bytes).ok());
  return bytes;
}

fs::path folder_of(const fs::path& sessions, std::uint32_t number) {
  // Several laps per session folder, several folders.
  return sessions / fmt::format("20250314-{:06}.0000-AMS2", number / 8);
}

recorder::Lap lap_of(std::uint32_t number) {
  return recorder::Lap{number, number % 2 == 0, {1.0f, 2.0f}, 60.0f + static_cast<float>(number)};
}

// The child: stores laps from `first` on, writing each number to `fd` once it is stored.
[[noreturn]] void store_forever(const fs::path& sessions, std::uint32_t first, int fd) {
  recorder::SessionInfo info;
  info.track = "crash";
  for (std::uint32_t n = first;; ++n) {
    if (!store_lap(folder_of(sessions, n), info, lap_of(n), lap_bytes(n))) _exit(3);
    const std::string line = std::to_string(n) + "\n";
    if (::write(fd, line.data(), line.size()) < 0) _exit(4);
  }
}

TEST(SessionStoreCrash, KilledWritesLoseNoStoredLapAndUploadEachOnce) {
  testing::TempDir dir;
  const fs::path sessions = dir / "sessions";
  std::mt19937 random(12345);
  std::set<std::uint32_t> confirmed;

  for (int round = 0; round < 12; ++round) {
    const std::uint32_t first = static_cast<std::uint32_t>(round) * 1000 + 1;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      store_forever(sessions, first, fds[1]);
    }
    ::close(fds[1]);
    // Let it store a random number of laps, then kill it wherever it is.
    const int wanted = std::uniform_int_distribution<int>(1, 12)(random);
    std::string pending;
    int got = 0;
    char buf[256];
    while (got < wanted) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto pos = pending.find('\n'); pos != std::string::npos; pos = pending.find('\n')) {
        confirmed.insert(static_cast<std::uint32_t>(std::stoul(pending.substr(0, pos))));
        pending.erase(0, pos + 1);
        ++got;
      }
    }
    ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 3000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Lines written before the kill are stored laps too.
    while (true) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    for (auto pos = pending.find('\n'); pos != std::string::npos; pos = pending.find('\n')) {
      confirmed.insert(static_cast<std::uint32_t>(std::stoul(pending.substr(0, pos))));
      pending.erase(0, pos + 1);
    }
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;
  }
  ASSERT_FALSE(confirmed.empty());

  // The restart: what a kill interrupted is finished, stale temporary files go, every
  // session.json reads, every confirmed lap is listed once with its whole file.
  {
    testing::LogCapture finishing;
    finish_interrupted_stores(sessions);
    for (const auto& r : finishing.records()) EXPECT_EQ(r.level, log::Level::Info) << r.message;
  }
  testing::LogCapture logs;
  remove_stale_temp_files(sessions);
  auto laps = scan_pending_laps(sessions);
  EXPECT_TRUE(logs.records().empty()) << logs.messages()[0];
  // No lap file with its name is left out of session.json: a kill never leaves a whole lap
  // that no run would send.
  std::set<fs::path> listed;
  for (const auto& p : laps) listed.insert(p.path);
  for (const auto& e : fs::recursive_directory_iterator(sessions)) {
    if (e.path().extension() != ".parquet") continue;
    EXPECT_TRUE(listed.contains(e.path())) << e.path() << " is not listed";
  }
  std::map<std::uint32_t, int> seen;
  for (const auto& p : laps) {
    ++seen[p.lap.number];
    EXPECT_EQ(p.lap, lap_of(p.lap.number));
    std::ifstream in(p.path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto expected = lap_bytes(p.lap.number);
    EXPECT_EQ(content, std::string(expected.begin(), expected.end())) << p.path;
  }
  for (auto n : confirmed) EXPECT_EQ(seen[n], 1) << "lap " << n;
  for (const auto& e : fs::recursive_directory_iterator(sessions))
    EXPECT_FALSE(e.path().string().ends_with(platform::DURABLE_TEMP_SUFFIX)) << e.path();

  // Uploaded exactly once each, then the store is empty.
  testing::MockService mock;
  testing::ManualClock clock;
  auto auth = std::make_shared<korvat_client::AuthState>(
      "access", korvat_client::ClientSettings{mock.base_url(), std::string("tok")});
  auto [tx, rx] = make_channel<JobMessage>();
  UploadIndicators indicators;
  indicators.pending_laps->store(laps.size());
  UploadWorker worker(sessions, auth, ShutdownToken(), std::move(rx), indicators,
                      std::make_shared<FrameBufferPool>(), true, clock);
  worker.set_job_recv_timeout(0ns);
  for (std::size_t i = 0; i < laps.size() + 2; ++i) ASSERT_TRUE(worker.run_pass());
  std::map<std::string, int> uploaded;
  for (const auto& r : mock.requests_to(testing::MockService::TELEMETRY_UPLOAD))
    ++uploaded[*r.header("X-Lap-Number")];
  EXPECT_EQ(uploaded.size(), seen.size());
  for (const auto& [n, count] : seen) EXPECT_EQ(uploaded[std::to_string(n)], 1) << "lap " << n;
  EXPECT_TRUE(scan_pending_laps(sessions).empty());
}

}  // namespace
}  // namespace korvat::synchronizer
