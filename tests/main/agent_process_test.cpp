// The real korvat-agent binary, started as a user would start it.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "config/settings.h"
#include "main/utf16.h"
#include "support/scoped_env.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace korvat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Subprocess;

struct AgentProcess : ::testing::Test {
  testing::TempDir home;
  fs::path registry = home / "registry";
  testing::ScopedEnv env{"KORVAT_REGISTRY_ROOT", registry.string()};
  fs::path app = home / ".local/share/Korvat";

  std::map<std::string, std::optional<std::string>> environment() {
    return {{"HOME", home.path().string()},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"KORVAT_REGISTRY_ROOT", registry.string()},
            {"KORVAT_SHM_PREFIX", "korvat-agent-test-" + std::to_string(::getpid()) + "-"}};
  }
  std::unique_ptr<Subprocess> start(std::vector<std::string> args) {
    args.insert(args.begin(), KORVAT_AGENT_BINARY);
    return std::make_unique<Subprocess>(args, environment(), home.path());
  }
  std::string current_log() { return testing::read_text_file(app / "logs/korvat_rCURRENT.log"); }
};

TEST_F(AgentProcess, AutostartSwitchesActAloneAndRegistrationWins) {
  auto reg = start({"--unregister-autostart", "--register-autostart"});
  ASSERT_EQ(reg->wait(20s), 0);
  EXPECT_EQ(reg->out(), "Auto start enabled successfully.\n");
  auto value = config::read_registry_string(config::RUN_KEY, config::AUTOSTART_VALUE);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "\"" + fs::canonical(KORVAT_AGENT_BINARY).string() + "\"");
  EXPECT_FALSE(fs::exists(app));  // no directory, log or lock

  auto unreg = start({"--unregister-autostart"});
  ASSERT_EQ(unreg->wait(20s), 0);
  EXPECT_EQ(unreg->out(), "Auto start disabled successfully.\n");
  EXPECT_FALSE(config::is_autostart_enabled());
}

TEST_F(AgentProcess, AutostartFailureExitsWithOne) {
  // A file where the hive's key folder must go makes the write fail.
  fs::create_directories(registry);
  { std::ofstream(registry / "Software") << "x"; }
  auto reg = start({"--register-autostart"});
  ASSERT_EQ(reg->wait(20s), 1);
  EXPECT_EQ(reg->err().rfind("Failed to enable auto start: ", 0), 0u) << reg->err();
}

TEST_F(AgentProcess, UsageErrorExitsWithTwoBeforeMakingAnything) {
  auto p = start({"--web-port", "65536"});
  ASSERT_EQ(p->wait(20s), 2);
  EXPECT_FALSE(p->err().empty());
  EXPECT_FALSE(fs::exists(app));
}

TEST_F(AgentProcess, SecondAgentReportsTheFirstAndExitsZero) {
  auto first = start({"--server-url", " http://127.0.0.1:9 "});
  ASSERT_TRUE(testing::eventually([&] {
    return current_log().find("Sessions directory: ") != std::string::npos;
  }));
  auto second = start({});
  ASSERT_EQ(second->wait(20s), 0);
  EXPECT_EQ(second->err(), "Korvat Telemetry Agent is already running. Exiting.\n");
  EXPECT_TRUE(first->running());

  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(20s), 0);
  std::string log = current_log();
  EXPECT_NE(log.find("[main] WARN Korvat Telemetry Agent is already running. Exiting."), std::string::npos);
  EXPECT_NE(log.find("WARN Ctrl+C received. Stopping Korvat Telemetry Agent"), std::string::npos);
  EXPECT_TRUE(fs::exists(app / "korvat-agent.lock"));
  // The option is stored untrimmed.
  auto stored = config::read_registry_string(config::AGENT_KEY, config::SERVER_URL_VALUE);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, " http://127.0.0.1:9 ");
}

TEST_F(AgentProcess, StartLogsItsDirectoriesAndStopsOnEachConsoleSignal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    fs::path logs = home / ("l" + std::to_string(sig));
    auto p = start({"--data", (home / "d").string(), "--log-dir", logs.string()});
    ASSERT_TRUE(testing::eventually([&] {
      return testing::read_text_file(logs / "korvat_rCURRENT.log").find("Sessions directory") !=
             std::string::npos;
    }));
    p->signal(sig);
    ASSERT_EQ(p->wait(20s), 0) << sig;
    std::string log = testing::read_text_file(logs / "korvat_rCURRENT.log");
    for (const std::string& line : std::vector<std::string>{"INFO Starting Korvat Telemetry Agent v1.8.0",
                             "INFO Application directory: " + app.string(),
                             "INFO Logs directory: " + logs.string(),
                             "INFO Data directory: " + (home / "d").string(),
                             "INFO Sessions directory: " + (home / "d/sessions").string()})
      EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_TRUE(fs::is_directory(home / "d/sessions"));
  }
}

}  // namespace
}  // namespace korvat
