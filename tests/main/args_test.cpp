/*
 * Tests parse_args, which returns either an exit code or the parsed Args, writing any messages to
 * the given output and error streams. The parse helper runs it with a program name prepended and
 * collects both streams into an Outcome. The tables check exit codes and which stream is written,
 * option values taken verbatim, and decimal port parsing. The help test builds the default folders
 * through local_app_data_folder and build_app_dirs under several environments and expects the help
 * to show exactly those paths.
 */
#include "main/args.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/utf16.h"
#include "main/startup.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "support/scoped_env.h"

namespace korvat {
namespace {

struct Outcome {
  // A code of -1 means parse_args returned Args rather than an exit code.
  int code = -1;  // -1: parsed
  Args args;
  std::string out, err;
};

Outcome parse(std::vector<std::string> a) {
  // parse_args expects argv[0] to be the program name, as on a real command line.
  a.insert(a.begin(), "korvat-agent");
  std::ostringstream out, err;
  auto r = parse_args(a, out, err);
  Outcome o;
  // If the variant holds an int, parsing stopped with that exit code; otherwise it holds the
  // parsed Args.
  if (auto* code = std::get_if<int>(&r)) o.code = *code;
  else o.args = std::get<Args>(r);
  o.out = out.str();
  o.err = err.str();
  return o;
}

// Without arguments every optional path is empty, the port is 0 and every flag is off.
TEST(Args, NoArgumentsGiveDefaults) {
  auto o = parse({});
  ASSERT_EQ(o.code, -1);
  EXPECT_FALSE(o.args.data || o.args.log_dir || o.args.server_url);
  EXPECT_EQ(o.args.web_port, 0);
  EXPECT_FALSE(o.args.open_browser || o.args.register_autostart || o.args.unregister_autostart ||
               o.args.full_speed_upload);
}

// on_stdout true means only standard output was written, false means only standard error; the two
// checks together require exactly one stream. Help and version exit 0, and every rejection exits
// 2. Examples include a missing value ("--data" alone), a repeated option or flag, a short option,
// and a positional argument.
TEST(Args, ExitCodesAndStreams) {
  struct Case {
    std::vector<std::string> argv;
    int code;
    bool on_stdout;
  } cases[] = {
      {{"--help"}, 0, true},
      {{"--version"}, 0, true},
      {{"--web-port", "65536"}, 2, false},
      {{"--web-port=-1"}, 2, false},
      {{"--web-port", "abc"}, 2, false},
      {{"--data", ""}, 2, false},
      {{"--data="}, 2, false},
      {{"--log-dir", ""}, 2, false},
      {{"--bogus"}, 2, false},
      {{"--data"}, 2, false},
      {{"--data", "a", "--data", "b"}, 2, false},
      {{"--open-browser", "--open-browser"}, 2, false},
      {{"-d", "x"}, 2, false},
      {{"positional"}, 2, false},
      // After "=" the value is what follows, the empty text included.
      {{"--log-dir="}, 2, false},
      {{"--data=", "x"}, 2, false},
      // Unsigned decimal only: no base prefixes, no sign.
      {{"--web-port", "0x9C41"}, 2, false},
      {{"--web-port=0o47101"}, 2, false},
      {{"--web-port=0b1"}, 2, false},
      {{"--web-port=+80"}, 2, false},
      {{"--web-port="}, 2, false},
      {{"--web-port", "99999999999999999999"}, 2, false},
      // A flag takes no value.
      {{"--register-autostart=false"}, 2, false},
      {{"--open-browser=yes"}, 2, false},
      {{"--full-speed-upload="}, 2, false},
  };
  for (const auto& c : cases) {
    auto o = parse(c.argv);
    std::string what = ::testing::PrintToString(c.argv);
    EXPECT_EQ(o.code, c.code) << what;
    EXPECT_EQ(!o.out.empty(), c.on_stdout) << what;
    EXPECT_EQ(!o.err.empty(), !c.on_stdout) << what;
  }
}

// The version output names the command and version, and the help lists each option with its
// description.
TEST(Args, VersionNamesCommandAndVersion) {
  EXPECT_NE(parse({"--version"}).out.find("korvat-agent 1.8.0"), std::string::npos);
  auto help = parse({"--help"}).out;
  for (const char* text : {"--data", "DATA", "Location of data dir (default: ",
                           "Local web server port (0 for automatic port)",
                           "Upload laps to Korvat server at full speed without delays"})
    EXPECT_NE(help.find(text), std::string::npos) << text;
}

// The help's defaults are the ones a run takes: the folders under the local app data folder
// found now (the current directory's Korvat without one), port 0, and what the system does with
// an autostart entry.
TEST(Args, HelpGivesEachDefaultAsARunTakesIt) {
  struct Case {
    const char* what;
    std::optional<std::string> xdg_data_home, home;
  } cases[] = {
      {"XDG_DATA_HOME", "/xdg/share", "/home/u"},
      {"HOME only", std::nullopt, "/home/u"},
      {"neither", std::nullopt, std::nullopt},
  };
  // This decides which autostart wording the help must use. It is read once because it does not
  // depend on the environment cases below.
  const bool logon = platform::registry::run_key_starts_programs_at_logon();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This iteration sets or clears XDG_DATA_HOME and HOME. The platform folder and the default
    // AppDirs are computed under the same environment the help is produced in.
    testing::ScopedEnv env("XDG_DATA_HOME", c.xdg_data_home);
    env.set("HOME", c.home);
    const auto folder = platform::local_app_data_folder();
    const AppDirs dirs = build_app_dirs(Args{}, folder);
    // The help's note depends on whether a platform folder was found.
    const std::string where = folder ? "under the platform local app data directory"
                                     : "as no platform local app data directory was found";
    const std::string help = parse({"--help"}).out;
    const std::vector<std::string> texts{
        "--data DATA",
        "Location of data dir (default: " + path_to_utf8(dirs.data) + ", " + where + ")",
        "--log-dir LOG_DIR",
        "Location of log dir (default: " + path_to_utf8(dirs.logs) + ", " + where + ")",
        "--web-port WEB_PORT=0",
        logon ? "Register agent to start automatically on Windows startup and exit"
              : "Write the autostart entry into the agent's registry hive (nothing starts the agent "
                "from it at a Linux logon) and exit",
        logon ? "Unregister agent from starting automatically on Windows startup and exit"
              : "Remove the autostart entry from the agent's registry hive and exit",
    };
    for (const std::string& text : texts)
      EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  }
}

// An empty --server-url is accepted, unlike an empty --data or --log-dir in the table above. 65535
// is the top port accepted, and register and unregister may appear together.
TEST(Args, ValuesAreTakenAsGiven) {
  auto o = parse({"--data=rel/data", "--log-dir", "/tmp/l", "--server-url", "", "--web-port",
                  "65535", "--open-browser", "--register-autostart", "--unregister-autostart",
                  "--full-speed-upload"});
  ASSERT_EQ(o.code, -1) << o.err;
  EXPECT_EQ(o.args.data, "rel/data");
  EXPECT_EQ(o.args.log_dir, "/tmp/l");
  EXPECT_EQ(o.args.server_url, "");
  EXPECT_EQ(o.args.web_port, 65535);
  EXPECT_TRUE(o.args.open_browser && o.args.register_autostart && o.args.unregister_autostart &&
              o.args.full_speed_upload);
  EXPECT_EQ(parse({"--server-url", "  http://x  "}).args.server_url, "  http://x  ");
}

// "--server-url=" takes the empty text, so the next argument is read as its own flag and not as
// the value. A value may begin with dashes ("--data=--x") or contain "=".
TEST(Args, ValueAfterEqualsIsTheRestOfTheArgument) {
  auto o = parse({"--server-url=", "--register-autostart"});
  ASSERT_EQ(o.code, -1) << o.err;
  EXPECT_EQ(o.args.server_url, "");
  EXPECT_TRUE(o.args.register_autostart);
  EXPECT_EQ(parse({"--server-url="}).args.server_url, "");
  EXPECT_EQ(parse({"--server-url=https://h/?a=b"}).args.server_url, "https://h/?a=b");
  EXPECT_EQ(parse({"--data=--x"}).args.data, "--x");
}

// Leading zeros do not switch to octal: "047101" gives 47101 and "080" gives 80, in both the
// spaced and the "=" form.
TEST(Args, WebPortIsDecimalWhateverItsLeadingZeros) {
  struct Case {
    const char* text;
    std::uint16_t port;
  } cases[] = {{"047101", 47101}, {"080", 80}, {"00", 0}, {"0000065535", 65535}};
  for (const auto& c : cases) {
    auto o = parse({"--web-port", c.text});
    ASSERT_EQ(o.code, -1) << c.text << o.err;
    EXPECT_EQ(o.args.web_port, c.port) << c.text;
    EXPECT_EQ(parse({std::string("--web-port=") + c.text}).args.web_port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace korvat
