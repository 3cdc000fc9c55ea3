/*
 * Tests the agent's self-updater against a local HTTPS fixture server that scripts the answers of
 * the latest-release endpoint and the download path. A check asks for the latest release, compares
 * its version with the running one, downloads the zip, extracts the installer, checks its size and
 * its signature against the configured trust anchors, and leaves only the finished installer in
 * the updates directory. SetUp builds the PKI, TLS files, signed installer, archive and state;
 * each test then scripts answers with announce and serve_archive. Tests call
 * check_and_download_update directly, or run_updater on its own thread with a ManualClock whose
 * on_wait hook watches each wait and can cancel the loop. Results are read from the returned path,
 * the server's request log, the files left behind and the last-check time saved in the registry.
 */
#include "updater/updater.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "fixtures/test_installer.h"
#include "fixtures/test_pki.h"
#include "fixtures/update_server.h"
#include "fixtures/zip_builder.h"
#include "platform/executable.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"
#include "updater/installer_launch.h"

namespace korvat::updater {
namespace {

using namespace korvat::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Kind = korvat_client::ApiError::Kind;

// The release endpoint that every check asks first; tests compare request paths and request counts
// against it.
constexpr const char* LATEST = "/api/v1/agent/latest";
// A path rather than a full url, so an announced download url defaults to something the updater
// must join to its base url.
constexpr const char* DOWNLOAD = "/dl/setup.zip";

// Members are built in declaration order, so registry and dir exist before the paths, the PKI, the
// TLS files and the server that depend on them. SetUp runs after all of them and fills installer,
// archive and state.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    // The updater finds its trust anchors through this setting, so it must name the file that
    // SigningPki::make was given before any check runs.
    ASSERT_TRUE(config::write_registry_string(config::AGENT_KEY, u"UpdateTrustAnchors", anchors.string()).ok());
    // The test installer is told the starts path; started_pids reads that path later, in the
    // launch test.
    write_test_installer(dir / "installer", starts, InstallerRun::Ends);
    // Signed with the test PKI's leaf so that verification against the anchors succeeds; an
    // unsigned file under the same name is rejected and downloaded again.
    sign_file(dir / "installer", pki.leaf);
    installer = read_binary_file(dir / "installer");
    // The announced size is installer.size(), the extracted file's size and not the zip's;
    // announcing one byte more gives "Installer has a wrong size".
    archive = build_zip({{"KorvatAgentSetup.exe", installer}});
    state = make_state(server.base_url());
  }

  // Each state gets the updates directory and an access token; the latest request still carries no
  // Authorization header. tls_ca_file lets the client trust the fixture server's certificate.
  std::shared_ptr<UpdaterState> make_state(const std::string& base_url) {
    auto s = std::make_shared<UpdaterState>(
        updates, std::make_shared<korvat_client::AuthState>("access", korvat_client::ClientSettings{base_url, {}}));
    s->tls_ca_file = tls.ca.string();
    return s;
  }
  // Scripts the latest-release answer with this version, url and the installer's byte count.
  void announce(const std::string& version, const std::string& url = DOWNLOAD) {
    server.set_answer(LATEST, UpdateAnswer::json(latest_release_json(version, url, installer.size())));
  }
  void serve_archive() {
    UpdateAnswer a;
    a.body = archive;
    server.set_answer(DOWNLOAD, a);
  }
  // Only the finished installer may be left: never the archive or the extraction file.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error code keeps a missing updates directory from throwing, so the list is then empty;
    // sorting makes the comparison independent of directory order.
    for (const auto& e : fs::directory_iterator(updates, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::optional<std::string> last_check() const {
    auto r = config::read_registry_string(config::AGENT_KEY, config::LAST_UPDATE_CHECK_VALUE);
    // A failed read becomes a sentinel that matches neither nullopt nor any saved time, so it can
    // never pass a comparison by accident.
    return r.ok() ? *r : std::optional<std::string>("(read failed)");
  }

  TempRegistry registry;
  TempDir dir;
  fs::path anchors = dir / "anchors.pem";
  fs::path starts = dir / "starts";
  fs::path updates = dir / "app" / "updates";
  SigningPki pki = SigningPki::make(anchors);
  TlsFiles tls = TlsFiles::make(dir.path());
  UpdateServer server{tls};
  std::string installer;
  std::string archive;
  std::shared_ptr<UpdaterState> state;
  StartedInstallers cleanup{starts};
};

TEST(UpdateTrustAnchors, TheSettingNamesThemElseTheFileBesideTheExecutable) {
  TempRegistry registry;
  TempDir dir;
  // The test program has no update-trust.pem beside it, so without the setting there are none.
  ASSERT_FALSE(fs::exists(platform::current_executable_path()->parent_path() / "update-trust.pem"));
  // Neither the setting nor a file beside the executable exists, so no anchors are found.
  EXPECT_EQ(update_trust_anchors(), std::nullopt);
  ASSERT_TRUE(config::write_registry_string(config::AGENT_KEY, u"UpdateTrustAnchors", (dir / "a.pem").string()).ok());
  // The setting's path is returned as written, even though a.pem was never created.
  EXPECT_EQ(update_trust_anchors(), dir / "a.pem");
}

TEST_F(Updater, ANewerReleaseIsDownloadedOverHttpsAndExtracted) {
  announce("1.9.0");
  serve_archive();
  auto r = check_and_download_update(*state);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
  // The installer is named after the announced version.
  EXPECT_EQ(**r, updates / "KorvatAgentSetup-1.9.0.exe");
  EXPECT_EQ(read_binary_file(**r), installer);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"KorvatAgentSetup-1.9.0.exe"});

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, LATEST);
  // The latest request reports the running version, 1.8.0, and sends no Authorization header
  // despite the state's access token.
  EXPECT_EQ(requests[0].header("X-Agent-Version"), "1.8.0");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[1].path, DOWNLOAD);
  // The download request carries no version header.
  EXPECT_EQ(requests[1].header("X-Agent-Version"), std::nullopt);
}

TEST_F(Updater, TheSameOrAnOlderReleaseMeansUpToDate) {
  serve_archive();
  // Each is no newer than 1.8.0. " 1.8 " passes, so blanks around the version are accepted and a
  // missing third part still compares as not newer.
  for (const char* version : {"1.8.0", "1.7.9", " 1.8 ", "0.99"}) {
    announce(version);
    auto r = check_and_download_update(*state);
    ASSERT_TRUE(r.ok()) << version << ": " << r.error().to_string();
    EXPECT_FALSE(r->has_value()) << version;
  }
  // No up-to-date answer leads to a download.
  EXPECT_EQ(server.request_count(DOWNLOAD), 0u);
}

TEST_F(Updater, FailuresGiveTheirErrorAndLeaveNoArchiveOrExtractionFile) {
  struct Case {
    const char* label;
    std::function<void()> script;
    Kind kind;
    std::string text;  // the display text, or a part of it when it ends with "*"
  };
  const auto latest = [&](UpdateAnswer a) { server.set_answer(LATEST, std::move(a)); };
  const auto download = [&](UpdateAnswer a) { server.set_answer(DOWNLOAD, std::move(a)); };
  const auto redirect = [](std::string location) {
    UpdateAnswer a;
    a.status = 302;
    a.headers = {{"Location", std::move(location)}};
    return a;
  };
  // Built once outside the table: the real archive is served, but one byte more is announced.
  const std::string wrong_size_json = latest_release_json("1.9.0", DOWNLOAD, installer.size() + 1);
  const Case cases[] = {
      {"bad version", [&] { latest(UpdateAnswer::json(latest_release_json("v1.9.0", DOWNLOAD, 1))); }, Kind::Data,
       "Data error: Bad version v1.9.0"},
      {"four-part version", [&] { latest(UpdateAnswer::json(latest_release_json("1.8.0.1", DOWNLOAD, 1))); },
       Kind::Data, "Data error: Bad version 1.8.0.1"},
      {"empty version", [&] { latest(UpdateAnswer::json(latest_release_json("", DOWNLOAD, 1))); }, Kind::Data,
       "Data error: Bad version "},
      {"not json", [&] { latest(UpdateAnswer::json("<html>")); }, Kind::Data, "Data error: *"},
      {"missing member", [&] { latest(UpdateAnswer::json(R"({"version": "1.9.0", "size_bytes": 1})")); },
       Kind::Data, "Data error: missing field `download_url`"},
      {"answer over 10 MiB",
       [&] { latest(UpdateAnswer::json(std::string(10'485'761, ' ') + latest_release_json("1.9.0", DOWNLOAD, 1))); },
       Kind::Data, "Data error: *"},
      {"latest 401", [&] { latest(UpdateAnswer::json(R"({"error": "no"})", 401)); }, Kind::Unauthorized, "*"},
      {"latest 429", [&] { latest(UpdateAnswer::json(R"({"error": "slow down"})", 429)); }, Kind::RateLimited,
       "Rate limited: slow down"},
      {"latest 500", [&] { latest(UpdateAnswer::json(R"({"error": "boom"})", 500)); }, Kind::Server,
       "Server error: boom"},
      {"http download url", [&] { announce("1.9.0", "http://127.0.0.1:9/setup.zip"); }, Kind::Server,
       "Server error: Installer is not served over https"},
      {"download url in capitals", [&] { announce("1.9.0", "HTTPS://127.0.0.1:9/setup.zip"); }, Kind::Server,
       "Server error: Installer is not served over https"},
      {"redirect to http",
       [&] {
         announce("1.9.0");
         // The latest answer is valid; only the redirect leads to plain http, and it is refused
         // like an announced http url.
         download(redirect("http://127.0.0.1:9/setup.zip"));
       },
       Kind::Server, "Server error: Installer is not served over https"},
      {"redirect loop",
       [&] {
         announce("1.9.0");
         // The download redirects to itself, so the updater's redirect limit ends the request.
         download(redirect(DOWNLOAD));
       },
       Kind::Server, "Server error: Too many redirects"},
      {"download 404",
       [&] {
         announce("1.9.0");
         download(UpdateAnswer::json(R"({"error": "gone"})", 404));
       },
       Kind::Server, "Server error: gone"},
      {"network drop mid-download",
       [&] {
         announce("1.9.0");
         UpdateAnswer a;
         a.body = archive;
         // The connection drops halfway through the body; the partial download must not be left
         // behind.
         a.drop_after = archive.size() / 2;
         download(a);
       },
       Kind::Network, "Network error: *"},
      {"announced size differs",
       [&] {
         // The extracted file is the real installer, but its size differs by one from the
         // announced size.
         latest(UpdateAnswer::json(wrong_size_json));
         serve_archive();
       },
       Kind::Server, "Server error: Installer has a wrong size"},
      {"not an archive",
       [&] {
         announce("1.9.0");
         UpdateAnswer a;
         // The raw installer is sent where a zip is expected, so extraction fails.
         a.body = installer;
         download(a);
       },
       Kind::Server, "Server error: *"},
  };
  for (const auto& c : cases) {
    // Reset before every case, so a case that does not script the download sees a 404 and not the
    // previous case's answer.
    UpdateAnswer missing;
    missing.status = 404;
    server.set_answer(DOWNLOAD, missing);
    c.script();
    auto r = check_and_download_update(*state);
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error().kind(), c.kind) << c.label << ": " << r.error().to_string();
    const std::string text = r.error().to_string();
    // A trailing "*" makes the expected text a prefix: "Data error: *" matches any data error.
    if (c.text.ends_with("*")) {
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 1))) << c.label << ": " << text;
    } else {
      EXPECT_EQ(text, c.text) << c.label;
    }
    // Whatever failed, no archive and no partial extraction file may remain.
    for (const auto& name : leftovers())
      EXPECT_FALSE(name.ends_with(".zip") || name.ends_with(".part")) << c.label << ": " << name;
  }
}

TEST_F(Updater, AnUnreachableServiceIsANetworkError) {
  // Nothing listens on loopback port 1, so the connection fails before any HTTP exchange.
  auto r = check_and_download_update(*make_state("https://127.0.0.1:1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Network);
}

TEST_F(Updater, ADownloadPathIsJoinedToTheBaseUrlAndRedirectsToHttpsAreFollowed) {
  // A trailing "//" on the base url must still join with the announced "/first".
  auto joined = make_state(server.base_url() + "//");
  announce("1.9.0", "/first");
  // The relative Location "second" resolves against /first to /second, which then redirects with
  // an absolute https url to the archive.
  UpdateAnswer to_relative{302, "", "text/plain", {{"Location", "second"}}, std::nullopt};
  UpdateAnswer to_absolute{302, "", "text/plain", {{"Location", server.base_url() + DOWNLOAD}}, std::nullopt};
  server.set_answer("/first", to_relative);
  server.set_answer("/second", to_absolute);
  serve_archive();
  auto r = check_and_download_update(*joined);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(read_binary_file(**r), installer);
}

TEST_F(Updater, AVerifiedInstallerFromAnEarlierRunIsOfferedWithoutDownloading) {
  announce("1.9.0");
  serve_archive();
  ASSERT_TRUE(check_and_download_update(*state).ok());
  // A fresh state keeps nothing in memory, so reuse can only come from the verified file in the
  // updates directory.
  auto again = check_and_download_update(*make_state(server.base_url()));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(**again, updates / "KorvatAgentSetup-1.9.0.exe");
  EXPECT_EQ(server.request_count(DOWNLOAD), 1u);
}

TEST_F(Updater, AnInstallerFromAnEarlierRunThatDoesNotVerifyIsDownloadedAgain) {
  fs::create_directories(updates);
  // A shell script under the final installer name fails verification and must be replaced.
  write_text_file(updates / "KorvatAgentSetup-1.9.0.exe", "#!/bin/sh\nexit 0\n");
  // A stale extraction file from an earlier run is removed as well.
  write_text_file(updates / "stale.part", "x");
  announce("1.9.0");
  serve_archive();
  auto r = check_and_download_update(*state);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(read_binary_file(**r), installer);
  EXPECT_EQ(server.request_count(DOWNLOAD), 1u);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"KorvatAgentSetup-1.9.0.exe"});
}

// Runs the updater on a thread of its own (it lowers its thread's priority) with a fake clock.
void run_updater_with(std::shared_ptr<UpdaterState> state, ShutdownToken root, ManualClock& clock) {
  // The lambda captures by reference, and join finishes before the function returns, so state,
  // root and clock stay valid for the thread.
  std::thread t([&] { run_updater(std::move(state), root, clock); });
  t.join();
}

TEST_F(Updater, ARecentCheckHoldsTheNextOneBackForADay) {
  ManualClock clock;
  announce("1.8.0");
  const std::uint64_t start = unix_seconds(clock.now_utc());
  // The last check is saved 30 s before the fake clock's start.
  ASSERT_TRUE(config::write_registry_string(config::AGENT_KEY, config::LAST_UPDATE_CHECK_VALUE,
                                            std::to_string(start - 30))
                  .ok());
  ShutdownToken root;
  std::vector<std::size_t> requests_at_wait;
  // on_wait gets the 1-based index of each wait; the LATEST count is recorded as that wait begins.
  clock.on_wait = [&](std::size_t n) {
    requests_at_wait.push_back(server.request_count(LATEST));
    // Cancelling at the 27th wait ends the loop, so exactly 27 waits are seen.
    if (n == 27) root.cancel();
  };
  run_updater_with(state, root, clock);

  ASSERT_EQ(requests_at_wait.size(), 27u);
  const auto waits = clock.waits();
  EXPECT_EQ(waits[0], 300s);
  for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_EQ(waits[i], 3600s);
  // 30 s + 300 s + 24 h of hourly passes: the 25th pass is the first whose saved time is a day old.
  for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(requests_at_wait[i], 0u) << i;
  EXPECT_EQ(requests_at_wait[25], 1u);
  EXPECT_EQ(requests_at_wait[26], 1u);
  // The saved time is the check's own time: start + 300 for the first wait plus 24 hourly waits,
  // an age of 86,730 s from the old value.
  EXPECT_EQ(last_check(), std::to_string(start + 300 + 24 * 3600));
}

TEST_F(Updater, ASavedTimeInTheFutureMeansACheckAtTheFirstPass) {
  ManualClock clock;
  LogCapture logs;
  announce("1.8.0");
  const std::uint64_t start = unix_seconds(clock.now_utc());
  ASSERT_TRUE(config::write_registry_string(config::AGENT_KEY, config::LAST_UPDATE_CHECK_VALUE,
                                            std::to_string(start + 2 * 86'400))
                  .ok());
  ShutdownToken root;
  clock.on_wait = [&](std::size_t n) {
    if (n == 2) root.cancel();
  };
  run_updater_with(state, root, clock);
  EXPECT_EQ(server.request_count(LATEST), 1u);
  EXPECT_EQ(logs.count("Agent is up to date"), 1u);
  // The future value is replaced by the time of the check.
  EXPECT_EQ(last_check(), std::to_string(start + 300));
}

TEST_F(Updater, ANetworkFailureIsRetriedHourlyAndOtherFailuresWaitADay) {
  for (bool network : {true, false}) {
    // Deleting the value makes each iteration's first pass check.
    ASSERT_TRUE(config::delete_registry_value(config::AGENT_KEY, config::LAST_UPDATE_CHECK_VALUE).ok());
    ManualClock clock;
    LogCapture logs;
    server.set_answer(LATEST, UpdateAnswer::json(R"({"error": "boom"})", 500));
    ShutdownToken root;
    clock.on_wait = [&](std::size_t n) {
      // Three waits in all: 300 s, then two hourly waits, with a pass after each of the first two.
      if (n == 3) root.cancel();
    };
    run_updater_with(make_state(network ? "https://127.0.0.1:1" : server.base_url()), root, clock);
    std::size_t failures = 0;
    for (const auto& r : logs.records())
      if (r.level == log::Level::Warn && r.message.starts_with("Update check failed: ")) ++failures;
    if (network) {
      // Both passes fail on the network, because a network failure saves no time and is retried an
      // hour later.
      EXPECT_EQ(failures, 2u);
      EXPECT_EQ(last_check(), std::nullopt);
    } else {
      EXPECT_EQ(failures, 1u);
      EXPECT_EQ(logs.count("Update check failed: Server error: boom"), 1u);
      // The server error saves the time of the first pass, start + 300. At the third wait the
      // clock is at start + 3900, so the second pass was skipped as too recent.
      EXPECT_EQ(last_check(), std::to_string(unix_seconds(clock.now_utc()) - 3600));
    }
  }
}

TEST_F(Updater, ADownloadedInstallerIsOfferedAndEndsTheThread) {
  ManualClock clock;
  LogCapture logs;
  announce("1.9.0");
  serve_archive();
  ShutdownToken root;
  EXPECT_FALSE(state->installer_ready());
  run_updater_with(state, root, clock);

  // Only the initial 300 s wait: after a download the loop ends instead of waiting again.
  EXPECT_EQ(clock.waits(), std::vector<std::chrono::nanoseconds>{300s});
  // The thread ended by itself, not through the token.
  EXPECT_FALSE(root.is_cancelled());
  ASSERT_TRUE(state->installer_ready());
  const fs::path path = updates / "KorvatAgentSetup-1.9.0.exe";
  EXPECT_EQ(state->downloaded_installer(), path);
  EXPECT_EQ(logs.count("Update downloaded to " + path.string()), 1u);
  // A successful download saves no last-check time.
  EXPECT_EQ(last_check(), std::nullopt);

  ASSERT_TRUE(launch_installer(*state).ok());
  // The launch is asynchronous, so the test waits until the test installer has recorded its one
  // start.
  ASSERT_TRUE(eventually([&] { return started_pids(starts).size() == 1; }));
}

TEST_F(Updater, ShutdownDuringTheFirstWaitEndsTheThreadWithoutACheck) {
  ManualClock clock;
  announce("1.9.0");
  ShutdownToken root;
  // Cancelled before the run, so the first wait returns at once and no pass follows.
  root.cancel();
  run_updater_with(state, root, clock);
  EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
}  // namespace korvat::updater
