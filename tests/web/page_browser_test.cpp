// The local page in a real browser: Debian chromium driven by npm playwright-core.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "fixtures/mock_service.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "web/browser.h"
#include "web/web_harness.h"

namespace korvat::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MockService;
using testing::ScriptedAnswer;

const fs::path READERS = fs::path(KORVAT_SOURCE_DIR) / "tests" / "readers";
const fs::path DRIVER = fs::path(KORVAT_SOURCE_DIR) / "tests" / "fixtures" / "browser_page_driver.cjs";

// Screenshots are kept beside the test binary's working directory as artifacts.
fs::path artifact_dir() {
  if (const char* dir = std::getenv("KORVAT_ARTIFACT_DIR")) return fs::path(dir) / "browser";
  return fs::current_path() / "artifacts" / "browser";
}

// Escapes only the double quote and the backslash, then wraps the result in quotes: a"b becomes
// "a\"b". No other character is escaped.
std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Binds a UDP socket on loopback with port 0 so the kernel picks a free port. The socket stays
// open for the object's lifetime, so the port stays taken, and the driver receives it as busyPort.
// Throws when the socket cannot be created or bound.
class HeldUdpPort {
 public:
  HeldUdpPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname fills in the kernel's chosen port in network byte order; ntohs converts it.
    port_ = ntohs(a.sin_port);
  }
  ~HeldUdpPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Any failed read, including a missing value, yields nullopt, so a setting that was never written
// compares equal to std::nullopt.
std::optional<std::string> setting(std::u16string_view name) {
  auto r = config::read_registry_string(config::AGENT_KEY, name);
  return r.ok() ? *r : std::nullopt;
}

TEST(PageInBrowser, SignInSettingsSignOutAndAStoppedAgent) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing: run scripts/setup.sh --test";
  ASSERT_TRUE(fs::exists(READERS / "node_modules" / "playwright-core"))
      << "playwright-core is missing: run scripts/setup.sh --test";

  MockService mock;
  // Only the first scripted login answer is a refusal, which the driver's "login-refused"
  // screenshot depends on.
  mock.push_answer(MockService::LOGIN, ScriptedAnswer::error(401, "wrong password"));
  WebHarness web({mock.base_url(), std::nullopt});
  HeldUdpPort busy;
  // The slot tokens are taken before the driver starts, so the checks below can see whether the
  // page's setting changes cancelled them.
  ShutdownToken iracing_slot = web.games->slot(4).token;
  ShutdownToken f1_slot = web.games->slot(6).token;
  testing::TempDir handshake;

  const std::string config = "{\"readers\": " + json_text(READERS.string()) +
                             ", \"url\": " + json_text(page_address(web.port, web.auth->access_token())) +
                             ", \"artifacts\": " + json_text(artifact_dir().string()) +
                             ", \"handshake\": " + json_text(handshake.path().string()) +
                             ", \"busyPort\": " + std::to_string(busy.port()) +
                             ", \"email\": \"driver@example.com\", \"password\": \"right\"}";
  // Chromium keeps its crash database and GTK its dconf cache under the home folder: the
  // handshake folder, removed with the test, stands in for it.
  testing::Subprocess driver({"/usr/bin/node", DRIVER.string(), config},
                             {{"HOME", handshake.path().string()},
                              {"XDG_CONFIG_HOME", std::nullopt},
                              {"XDG_CACHE_HOME", std::nullopt}},
                             handshake.path());

  const bool ready = testing::eventually([&] { return fs::exists(handshake / "ready-to-stop") || !driver.running(); },
                                         120s);
  ASSERT_TRUE(ready) << driver.out() << driver.err();
  ASSERT_TRUE(fs::exists(handshake / "ready-to-stop")) << driver.out() << driver.err();

  // What the page did so far, seen from the agent's side.
  EXPECT_EQ(setting(u"Game.iracing"), "0");
  EXPECT_TRUE(iracing_slot.is_cancelled());
  EXPECT_EQ(setting(u"F1UdpPort"), "20777");
  EXPECT_EQ(setting(u"F1ForwardPorts"), "20779 20778");
  EXPECT_TRUE(f1_slot.is_cancelled());
  EXPECT_EQ(mock.requests_to(MockService::LOGIN).size(), 3u);
  EXPECT_TRUE(web.auth->is_authorized());

  web.stop();
  { std::ofstream(handshake / "stopped") << ""; }
  // An empty result means the driver did not exit within 60 s.
  const auto code = driver.wait(60s);
  ASSERT_TRUE(code.has_value()) << driver.out() << driver.err();
  EXPECT_EQ(*code, 0) << driver.out() << driver.err();
  std::cout << driver.out();
  EXPECT_NE(driver.out().find("done"), std::string::npos) << driver.out();
  EXPECT_EQ(setting(u"Game.ams2"), std::nullopt);  // the agent was gone: nothing written
  // Each of these screenshots must have been saved by the driver.
  for (const char* shot : {"login", "login-refused", "status", "status-settings", "signed-out", "agent-stopped"})
    EXPECT_TRUE(fs::exists(artifact_dir() / (std::string(shot) + ".png"))) << shot;
}

}  // namespace
}  // namespace korvat::web
