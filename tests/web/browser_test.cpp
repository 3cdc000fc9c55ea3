#include "web/browser.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "web/local_server.h"

namespace korvat::web {
namespace {

using testing::eventually;
using testing::read_text_file;

constexpr const char* TOKEN = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// A stand-in for xdg-open that records what it was given and what it inherited.
void write_fake_handler(const testing::TempDir& dir) {
  const auto script = dir / "xdg-open";
  // The mask is read with built-ins before anything forks: while the shell waits for a child it
  // blocks signals itself, and a reader running then would see that mask instead.
  std::ofstream(script) << "#!/bin/sh\n"
                           "while read -r key value; do [ \"$key\" = SigBlk: ] && blocked=\"$value\"; done"
                           " < /proc/$$/status\n"
                           "out=\"$(dirname \"$0\")\"\n"
                           "{ echo \"$#\"; echo \"$1\"; printf 'SigBlk:\\t%s\\n' \"$blocked\";\n"
                           "  for f in /proc/$$/fd/*; do readlink \"$f\"; done; } > \"$out/seen.tmp\"\n"
                           "mv \"$out/seen.tmp\" \"$out/seen\"\n";
  ::chmod(script.c_str(), 0755);
}

TEST(OpenBrowser, HandsTheFullAddressToTheHandlerAndLogsItWithoutTheToken) {
  testing::TempDir dir;
  write_fake_handler(dir);
  testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  testing::LogCapture logs;
  // A listening socket and a blocked signal that the browser must not inherit.
  auto server = LocalServer::bind(0);
  ASSERT_TRUE(server.ok());
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto r = open_browser(43210, TOKEN);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message;

  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "seen"); }));
  const std::string seen = read_text_file(dir / "seen");
  EXPECT_TRUE(seen.starts_with("1\nhttp://127.0.0.1:43210/?token=" + std::string(TOKEN) + "\n")) << seen;
  EXPECT_NE(seen.find("SigBlk:\t0000000000000000"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("socket:"), std::string::npos) << seen;
  EXPECT_TRUE(logs.contains("Opening browser at: http://127.0.0.1:43210/?token="));
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find(TOKEN), std::string::npos) << m;
}

TEST(OpenBrowser, PortZeroIsPassedOnUnchecked) {
  testing::TempDir dir;
  write_fake_handler(dir);
  testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  ASSERT_TRUE(open_browser(0, TOKEN).ok());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "seen"); }));
  EXPECT_NE(read_text_file(dir / "seen").find("http://127.0.0.1:0/?token="), std::string::npos);
}

// As xdg-open without a desktop: it starts, prints the address and exits 3. The callers' line
// comes once it has ended, without the token.
TEST(OpenBrowser, AHandlerThatStartsAndThenFailsIsLoggedAsAFailureWithoutTheToken) {
  testing::TempDir dir;
  const auto script = dir / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\necho \"no method available for opening '$1'\"\nexit 3\n";
  ::chmod(script.c_str(), 0755);
  testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  testing::LogCapture logs;
  ASSERT_TRUE(open_browser(43210, TOKEN).ok());
  ASSERT_TRUE(eventually([&] { return logs.contains("Failed to open browser: xdg-open exited with status 3"); }));
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find(TOKEN), std::string::npos) << r.message;
    if (r.message.starts_with("Failed to open browser")) {
      EXPECT_EQ(r.level, log::Level::Error);
    }
  }
}

TEST(OpenBrowser, NoHandlerIsAnError) {
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().string());
  auto r = open_browser(43210, TOKEN);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("xdg-open"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("(os error 2)"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace korvat::web
