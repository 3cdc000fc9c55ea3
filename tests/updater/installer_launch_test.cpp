/*
 * Tests launch_installer on an updater state whose downloaded installer is a generated program,
 * signed by a test PKI whose trust anchors SetUp registers in a temporary registry. Launches are
 * counted with started_pids on the starts path given to each generated installer. Process ends are
 * detected through /proc. The cases are a missing download, two concurrent launches, a relaunch
 * after exit, an unsigned file, descriptor inheritance and a deleted file.
 */
#include "updater/installer_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "platform/file_open.h"
#include "fixtures/test_installer.h"
#include "fixtures/test_pki.h"
#include "support/joining_thread.h"
#include "support/log_capture.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"

namespace korvat::updater {
namespace {

using namespace korvat::testing;
namespace fs = std::filesystem;

// Ended: gone, or a zombie that nobody has asked about yet.
bool has_ended(int pid) {
  // The command name sits in parentheses and may itself contain ')' or spaces, so the state letter
  // is looked for after the last ')'. A zombie shows as ") Z ", and an empty read counts as ended.
  const std::string stat = read_text_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0);
}

// Members are initialized in declaration order, so dir must come before anchors and starts, which
// are paths inside it, and anchors must come before pki, which is built from it.
class InstallerLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config::write_registry_string(config::AGENT_KEY, u"UpdateTrustAnchors", anchors.string()).ok());
  }
  // A signed stand-in installer, stored as the downloaded one.
  fs::path store_installer(InstallerRun run, bool sign = true) {
    const fs::path path = dir / "KorvatAgentSetup-1.9.0.exe";
    write_test_installer(path, starts, run);
    if (sign) sign_file(path, pki.leaf);
    state.set_downloaded_installer(path);
    return path;
  }

  TempRegistry registry;
  TempDir dir;
  fs::path anchors = dir / "anchors.pem";
  fs::path starts = dir / "starts";
  SigningPki pki = SigningPki::make(anchors);
  UpdaterState state{dir / "updates", std::make_shared<korvat_client::AuthState>(
                                          "access", korvat_client::ClientSettings{"https://127.0.0.1:1", {}})};
  StartedInstallers cleanup{starts};
};

TEST_F(InstallerLaunch, WithoutADownloadNothingStarts) {
  EXPECT_FALSE(state.installer_ready());
  auto r = launch_installer(state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "No update has been downloaded");
}

TEST_F(InstallerLaunch, TwoLaunchesAtOnceStartOneInstaller) {
  const fs::path path = store_installer(InstallerRun::KeepsRunning);
  LogCapture logs;
  // Both threads wait on the latch until both have arrived, so the two calls overlap. The results
  // start as errors, so a call that never ran fails the check.
  std::latch go(2);
  Result<void> results[2] = {make_error("not run"), make_error("not run")};
  testing::JoiningThread callers[2];
  for (int i = 0; i < 2; ++i) {
    callers[i] = testing::JoiningThread([&, i] {
      go.arrive_and_wait();
      results[i] = launch_installer(state);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_TRUE(results[0].ok()) << results[0].error().message;
  EXPECT_TRUE(results[1].ok()) << results[1].error().message;
  // The process starts asynchronously, hence eventually: both calls succeed, yet only one process
  // is recorded.
  ASSERT_TRUE(eventually([&] { return started_pids(starts).size() == 1; }));

  // A click while it runs starts nothing and logs nothing.
  EXPECT_TRUE(launch_installer(state).ok());
  // Three successful calls and one log line show that only the call which actually starts a
  // process logs.
  EXPECT_EQ(logs.count("Launching installer " + path.string()), 1u);
  EXPECT_EQ(started_pids(starts).size(), 1u);
}

TEST_F(InstallerLaunch, AfterTheInstallerHasEndedTheNextLaunchStartsItAgain) {
  store_installer(InstallerRun::Ends);
  ASSERT_TRUE(launch_installer(state).ok());
  ASSERT_TRUE(eventually([&] { return started_pids(starts).size() == 1; }));
  const int first = started_pids(starts)[0];
  // Waiting until the first process is a zombie or gone makes the next call find it ended rather
  // than running.
  ASSERT_TRUE(eventually([&] { return has_ended(first); }));
  ASSERT_TRUE(launch_installer(state).ok());
  ASSERT_TRUE(eventually([&] { return started_pids(starts).size() == 2; }));
}

TEST_F(InstallerLaunch, AnInstallerThatDoesNotVerifyIsNeverStarted) {
  const fs::path path = store_installer(InstallerRun::Ends, /*sign=*/false);
  LogCapture logs;
  // The second attempt is refused just like the first, and the refusal is returned rather than
  // logged.
  for (int i = 0; i < 2; ++i) {
    auto r = launch_installer(state);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find(path.string()), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("not signed"), std::string::npos) << r.error().message;
  }
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_TRUE(started_pids(starts).empty());
}

TEST_F(InstallerLaunch, TheInstallerInheritsNoDescriptorOfTheAgent) {
  store_installer(InstallerRun::Ends);
  // One descriptor that the agent opens itself without close-on-exec (as a library might), and
  // one through the platform's file opening, as the log file is.
  const fs::path leaked = dir / "leaked-descriptor";
  const fs::path log_file = dir / "korvat_rCURRENT.log";
  write_text_file(leaked, "");
  // A plain open without O_CLOEXEC, so only the launcher itself can keep this descriptor from
  // reaching the child.
  const int fd = ::open(leaked.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::FILE* log = platform::open_file(log_file, "ab");
  ASSERT_NE(log, nullptr);

  ASSERT_TRUE(launch_installer(state).ok());
  const fs::path fds = starts.string() + ".fds";
  // The .fds file next to starts is read as the list of descriptors the started process held. It
  // is read only after that process has ended.
  ASSERT_TRUE(eventually([&] { return started_pids(starts).size() == 1 && fs::exists(fds); }));
  ASSERT_TRUE(eventually([&] { return has_ended(started_pids(starts)[0]); }));
  const std::string held = read_text_file(fds);
  EXPECT_EQ(held.find(leaked.filename().string()), std::string::npos) << held;
  EXPECT_EQ(held.find(log_file.filename().string()), std::string::npos) << held;
  ::close(fd);
  std::fclose(log);
}

TEST_F(InstallerLaunch, ADeletedInstallerCannotBeStarted) {
  const fs::path path = store_installer(InstallerRun::Ends);
  fs::remove(path);
  auto r = launch_installer(state);
  ASSERT_FALSE(r.ok());
  // The OS error text and errno 2 (ENOENT) pass through into the message.
  EXPECT_EQ(r.error().message, "Failed to start installer: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korvat::updater
