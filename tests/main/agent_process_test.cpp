// The real korvat-agent binary, started as a user would start it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "base/utf16.h"
#include "config/settings.h"
#include "support/scoped_env.h"
#include <httplib.h>

#include "fixtures/mock_service.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace korvat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Subprocess;

// Each test gets its own temporary home. The registry root is set here, in the test process, and
// also passed to the child by environment(). That way config::read_registry_string and
// config::write_registry_string in the test touch the same hive the agent uses. app is the default
// application folder the tests expect when no --data or --log-dir is given.
struct AgentProcess : ::testing::Test {
  testing::TempDir home;
  fs::path registry = home / "registry";
  testing::ScopedEnv env{"KORVAT_REGISTRY_ROOT", registry.string()};
  fs::path app = home / ".local/share/Korvat";

  // The two XDG variables are mapped to nullopt so that, as the tests expect, the default folders
  // follow HOME alone. The shared-memory prefix carries this test process's pid, so suites running
  // in different processes get different prefixes.
  std::map<std::string, std::optional<std::string>> environment() {
    return {{"HOME", home.path().string()},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"KORVAT_REGISTRY_ROOT", registry.string()},
            {"KORVAT_SHM_PREFIX", "korvat-agent-test-" + std::to_string(::getpid()) + "-"}};
  }
  // The agent binary becomes argv[0], and the child runs with the fixture's environment and the
  // temporary home as its working directory.
  std::unique_ptr<Subprocess> start(std::vector<std::string> args) {
    args.insert(args.begin(), KORVAT_AGENT_BINARY);
    return std::make_unique<Subprocess>(args, environment(), home.path());
  }
  // This is only the log of a run that took the default log folder; tests that pass --log-dir read
  // their own path instead.
  std::string current_log() { return testing::read_text_file(app / "logs/korvat_rCURRENT.log"); }
};

// Both autostart switches on one command line still exit 0, and registration is what happens. The
// stored value is the binary's canonical path wrapped in double quotes. The autostart switches
// make no application folder, log or lock.
TEST_F(AgentProcess, AutostartSwitchesActAloneAndRegistrationWins) {
  auto reg = start({"--unregister-autostart", "--register-autostart"});
  ASSERT_EQ(reg->wait(20s), 0);
  EXPECT_EQ(reg->out(), "Auto start enabled successfully.\n");
  // This reads the hive under the fixture's registry root, which is the one the child wrote.
  auto value = config::read_registry_string(config::RUN_KEY, config::AUTOSTART_VALUE);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "\"" + fs::canonical(KORVAT_AGENT_BINARY).string() + "\"");
  EXPECT_FALSE(fs::exists(app));  // no directory, log or lock

  auto unreg = start({"--unregister-autostart"});
  ASSERT_EQ(unreg->wait(20s), 0);
  EXPECT_EQ(unreg->out(), "Auto start disabled successfully.\n");
  EXPECT_FALSE(config::is_autostart_enabled());
}

// A plain file named Software in the registry root stands where the agent must create a key
// folder.
TEST_F(AgentProcess, AutostartFailureExitsWithOne) {
  // A file where the hive's key folder must go makes the write fail.
  fs::create_directories(registry);
  { std::ofstream(registry / "Software") << "x"; }
  auto reg = start({"--register-autostart"});
  ASSERT_EQ(reg->wait(20s), 1);
  // rfind(prefix, 0) == 0 checks that standard error starts with the prefix, whatever system
  // reason follows it.
  EXPECT_EQ(reg->err().rfind("Failed to enable auto start: ", 0), 0u) << reg->err();
}

// 65536 is one past the largest 16-bit port. Exit code 2 marks a usage error, and it comes before
// any folder is created.
TEST_F(AgentProcess, UsageErrorExitsWithTwoBeforeMakingAnything) {
  auto p = start({"--web-port", "65536"});
  ASSERT_EQ(p->wait(20s), 2);
  EXPECT_FALSE(p->err().empty());
  EXPECT_FALSE(fs::exists(app));
}

// The log's copy of the line goes to the log file only: standard error carries it to the user.
TEST_F(AgentProcess, SecondAgentWithTheSameFoldersShowsItsLineOnce) {
  // Both agents get the same data and log folders, so the second finds the first already running.
  const std::vector<std::string> folders{"--data", (home / "d").string(), "--log-dir", (home / "l").string()};
  auto first = start(folders);
  const fs::path log = home / "l/korvat_rCURRENT.log";
  // Waiting for the sessions line means the first agent is past directory setup before the second
  // starts.
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_text_file(log).find("Sessions directory: ") != std::string::npos;
  }));
  auto second = start(folders);
  ASSERT_EQ(second->wait(20s), 0);
  const std::string line = "Korvat Telemetry Agent is already running. Exiting.";
  EXPECT_EQ(second->err(), line + "\n");
  EXPECT_EQ(second->out(), "");
  // In the log the line carries the "[main] WARN " prefix; on standard error it stands bare.
  EXPECT_NE(testing::read_text_file(log).find("[main] WARN " + line + "\n"), std::string::npos);
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(20s), 0);
}

// The server URL has spaces around it and points at local port 9. The second agent takes no
// options, so it uses the same default folders as the first.
TEST_F(AgentProcess, SecondAgentReportsTheFirstAndExitsZero) {
  auto first = start({"--server-url", " http://127.0.0.1:9 "});
  ASSERT_TRUE(testing::eventually([&] {
    return current_log().find("Sessions directory: ") != std::string::npos;
  }));
  auto second = start({});
  ASSERT_EQ(second->wait(20s), 0);
  EXPECT_EQ(second->err(), "Korvat Telemetry Agent is already running. Exiting.\n");
  // The second agent's exit leaves the first one running.
  EXPECT_TRUE(first->running());

  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(20s), 0);
  std::string log = current_log();
  EXPECT_NE(log.find("[main] WARN Korvat Telemetry Agent is already running. Exiting."), std::string::npos);
  EXPECT_NE(log.find("WARN Ctrl+C received. Stopping Korvat Telemetry Agent"), std::string::npos);
  // The lock file stays in the application folder after a clean stop.
  EXPECT_TRUE(fs::exists(app / "korvat-agent.lock"));
  // The option is stored untrimmed.
  auto stored = config::read_registry_string(config::AGENT_KEY, config::SERVER_URL_VALUE);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, " http://127.0.0.1:9 ");
}

// Standard error is seen only from a shell: the log has the line too, the log folder made alone.
TEST_F(AgentProcess, ADirectoryErrorGoesToStandardErrorAndToTheLog) {
  { std::ofstream(home / "blocker") << "a file where a folder should go"; }
  // Creating a folder under a regular file fails with "Not a directory", which is error 20 on
  // Linux.
  const fs::path data = home / "blocker" / "data";
  auto p = start({"--data", data.string(), "--log-dir", (home / "logs").string()});
  const std::string error =
      "Failed to create application directories: cannot create " + data.string() + ": Not a directory (os error 20)";
  // Without its sessions folder the agent does not run on.
  const std::string refusal =
      "Cannot use the sessions directory " + (data / "sessions").string() + ": Not a directory (os error 20)";
  const fs::path log = home / "logs" / "korvat_rCURRENT.log";
  // Exit code 1, with both lines on standard error in that order: the creation failure, then the
  // refusal to use the sessions folder.
  ASSERT_EQ(p->wait(20s), 1);
  EXPECT_EQ(p->err(), error + "\n" + refusal + "\n");
  for (const std::string& line : {error, refusal})
    EXPECT_NE(testing::read_text_file(log).find("[main] ERROR " + line + "\n"), std::string::npos)
        << testing::read_text_file(log);
}

// Each console signal gets a fresh run with its own log folder, all sharing one data folder. Every
// run must log its folders and exit 0 on the signal.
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
    // The application directory is still the default app folder even when both --data and
    // --log-dir are given.
    for (const std::string& line : std::vector<std::string>{"INFO Starting Korvat Telemetry Agent v1.8.0",
                             "INFO Application directory: " + app.string(),
                             "INFO Logs directory: " + logs.string(),
                             "INFO Data directory: " + (home / "d").string(),
                             "INFO Sessions directory: " + (home / "d/sessions").string()})
      EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_TRUE(fs::is_directory(home / "d/sessions"));
  }
}

TEST_F(AgentProcess, RefusesASessionsFolderItCannotUseAndNamesIt) {
  // A file where the data folder should be: no session folder can ever be made in it.
  { std::ofstream(home / "d") << "a file"; }
  // Made here: the directories after the one that failed are not made at start.
  const fs::path logs = home / "logs";
  // The log folder is created beforehand so the error line has a log to land in.
  fs::create_directories(logs);
  auto p = start({"--data", (home / "d").string(), "--log-dir", logs.string()});
  ASSERT_EQ(p->wait(20s), 1);
  const std::string line = "Cannot use the sessions directory " + (home / "d/sessions").string() + ": ";
  EXPECT_NE(p->err().find(line), std::string::npos) << p->err();
  const std::string log = testing::read_text_file(logs / "korvat_rCURRENT.log");
  // The same refusal appears on standard error and, with the ERROR level, in the log.
  EXPECT_NE(log.find("ERROR " + line), std::string::npos) << log;
}

// Each case scripts the service's agent-status answer and gives the log line the agent must write
// for it: 200 with authorized true is accepted, 401 is unauthorized, and 500 is reported with the
// server's text.
TEST_F(AgentProcess, StoredTokenIsCheckedProtectedAndItsVerdictLogged) {
  struct Case {
    testing::ScriptedAnswer answer;
    std::string line;
  } cases[] = {
      {testing::ScriptedAnswer::json(200, R"({"authorized": true})"),
       "INFO Agent token verified successfully with Korvat server"},
      {testing::ScriptedAnswer::error(401, "bad token"),
       "WARN Agent token is not authorized. Switching to login state"},
      {testing::ScriptedAnswer::error(500, "down"),
       "ERROR Failed to verify agent token: Server error: down. Switching to login state"},
  };
  int round = 0;
  // Every round starts a new mock service, writes the plain token again and uses its own log
  // folder, so nothing carries over between rounds.
  for (auto& c : cases) {
    testing::MockService service;
    service.set_answer(testing::MockService::AGENT_STATUS, c.answer);
    ASSERT_TRUE(config::write_registry_string(config::AGENT_KEY, config::REGISTRATION_TOKEN_VALUE,
                                              "plain-token")
                    .ok());
    fs::path logs = home / ("logs" + std::to_string(++round));
    auto p = start({"--server-url", service.base_url(), "--log-dir", logs.string()});
    ASSERT_TRUE(testing::eventually([&] {
      return testing::read_text_file(logs / "korvat_rCURRENT.log").find(c.line) != std::string::npos;
    })) << testing::read_text_file(logs / "korvat_rCURRENT.log");
    p->signal(SIGTERM);
    ASSERT_EQ(p->wait(20s), 0);
    // Exactly one status request per run, and its body carries the plain token.
    auto requests = service.requests_to(testing::MockService::AGENT_STATUS);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("plain-token"), std::string::npos);
    // The plain token read at start-up was stored again in protected form.
    auto stored = config::read_registry_string(config::AGENT_KEY, config::REGISTRATION_TOKEN_VALUE);
    // The read succeeds and a value is present.
    ASSERT_TRUE(stored.ok() && *stored);
    // The stored text now begins with the protected-token prefix.
    EXPECT_EQ(stored->value().rfind(config::PROTECTED_TOKEN_PREFIX, 0), 0u);
    // load_registration_token turns the protected form back into the original token.
    auto loaded = config::load_registration_token();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, "plain-token");
  }
}

// The token is only spaces, and the URL is plain http to a non-local host. The agent logs its
// refusal of the URL and writes no "Agent token" line at all.
TEST_F(AgentProcess, PlainHttpToAnotherHostIsRefusedAndBlankTokenMakesNoRequest) {
  testing::MockService service;
  ASSERT_TRUE(config::write_registry_string(config::AGENT_KEY, config::REGISTRATION_TOKEN_VALUE, "   ").ok());
  auto p = start({"--server-url", "http://telemetry.example.org"});
  ASSERT_TRUE(testing::eventually([&] {
    return current_log().find("Refusing server URL http://telemetry.example.org") != std::string::npos;
  })) << current_log();
  p->signal(SIGTERM);
  ASSERT_EQ(p->wait(20s), 0);
  EXPECT_EQ(current_log().find("Agent token"), std::string::npos);
}

// A TCP port that was free a moment ago.
std::uint16_t free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // a{} leaves sin_port at zero, so bind lets the system choose a free loopback port; getsockname
  // then reads back which one it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port comes back in network byte order.
  return ntohs(a.sin_port);
}

// A fake xdg-open prints the address it received, page token included, to both its output streams,
// leaves a marker file and exits with status 3. A second case uses a PATH with no opener at all.
// Neither case may let the token reach the agent's standard output, standard error or log.
TEST_F(AgentProcess, NoBrowserOpenerCanPrintThePageTokenWhereTheAgentWrites) {
  // An opener that fails as xdg-open does without a desktop: it prints the address it was given.
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  const fs::path seen = home / "opener-done";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\n"
                                     "echo \"xdg-open: no method available for opening '$1'\"\n"
                                     "echo \"xdg-open: no method available for opening '$1'\" >&2\n"
                                     "touch '" << seen.string() << "'\n"
                                     "exit 3\n";
  // owner_all includes the execute bit, so the script can run.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const fs::path no_opener = home / "empty-bin";
  fs::create_directories(no_opener);
  // Any run's page token: a lower-case UUID version 4.
  const std::regex token("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // opener_runs marks the case where the fake opener is found on PATH and its exit status must be
  // logged.
  struct Case {
    std::string path;
    std::string logged;
    bool opener_runs;
  } cases[] = {
      {bin.string() + ":/usr/bin:/bin", "INFO Opening browser at: http://127.0.0.1:", true},
      {no_opener.string(), "ERROR Failed to open browser: failed to start xdg-open: ", false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path logs = home / ("browser-logs" + std::to_string(++round));
    // A copy of the fixture's environment with PATH replaced. This is why the Subprocess is built
    // directly here rather than through start().
    auto env = environment();
    env["PATH"] = c.path;
    Subprocess p({KORVAT_AGENT_BINARY, "--open-browser", "--log-dir", logs.string()}, env, home.path());
    ASSERT_TRUE(testing::eventually([&] {
      return testing::read_text_file(logs / "korvat_rCURRENT.log").find(c.logged) != std::string::npos;
    })) << testing::read_text_file(logs / "korvat_rCURRENT.log");
    // The marker file proves the opener ran. Its exit status 3 must then show up as the agent's
    // own error line.
    if (c.opener_runs) {
      ASSERT_TRUE(testing::eventually([&] { return fs::exists(seen); }));
      // Its failure is the agent's own line, once it has ended.
      EXPECT_TRUE(testing::eventually([&] {
        return testing::read_text_file(logs / "korvat_rCURRENT.log")
                   .find("ERROR Failed to open browser: xdg-open exited with status 3") != std::string::npos;
      })) << testing::read_text_file(logs / "korvat_rCURRENT.log");
    }
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(20s), 0);
    // The token pattern is searched for in everything the agent produced; a single match fails the
    // case.
    for (const std::string& text : {p.out(), p.err(), testing::read_text_file(logs / "korvat_rCURRENT.log")})
      EXPECT_FALSE(std::regex_search(text, token)) << text;
  }
}

// The first agent is given a free port. A request without a token gets 401 and a fixed body. A
// second agent given the same port logs the failure and keeps running.
TEST_F(AgentProcess, ServesThePageOnTheGivenPortAndGoesOnWhenItIsTaken) {
  const std::uint16_t port = free_tcp_port();
  auto first = start({"--web-port", std::to_string(port)});
  httplib::Client client("127.0.0.1", port);
  int status = 0;
  std::string body;
  // The loop retries until the server answers at all, then records that answer.
  ASSERT_TRUE(testing::eventually([&] {
    auto answer = client.Get("/");
    if (!answer) return false;
    status = answer->status;
    body = answer->body;
    return true;
  })) << port << current_log();
  EXPECT_EQ(status, 401);
  EXPECT_EQ(body, "Unauthorized: Invalid or missing token parameter");

  // A second agent on another home finds the port taken and runs without the page.
  testing::TempDir other_home;
  // A separate HOME and registry root give the second agent its own folders and hive, so only the
  // port is shared.
  auto env = environment();
  env["HOME"] = other_home.path().string();
  env["KORVAT_REGISTRY_ROOT"] = (other_home / "registry").string();
  Subprocess second({KORVAT_AGENT_BINARY, "--web-port", std::to_string(port)}, env, other_home.path());
  fs::path second_log = other_home / ".local/share/Korvat/logs/korvat_rCURRENT.log";
  // The line names the address it could not listen on, then the system's reason.
  const std::string refused =
      "ERROR Failed to start web server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": ";
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_text_file(second_log).find(refused) != std::string::npos;
  })) << testing::read_text_file(second_log);
  // Failing to listen does not stop the agent.
  EXPECT_TRUE(second.running());
  second.signal(SIGTERM);
  first->signal(SIGTERM);
  EXPECT_EQ(second.wait(20s), 0);
  EXPECT_EQ(first->wait(20s), 0);
  // Both finds are equal only when "token=" never occurs (both npos) or its first occurrence is
  // followed straight by a newline, that is, logged with an empty value.
  EXPECT_EQ(current_log().find("token="), current_log().find("token=\n"));  // never the token value
}

}  // namespace
}  // namespace korvat
