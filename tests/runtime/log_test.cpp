/*
 * Tests the logger's line format, which carries local time with the offset, the thread name and
 * the level. It also checks the plain file copy, the optionally coloured stdout copy, the daily
 * rotation at local midnight and the limit on kept numbered files. The fixture pins the local zone
 * to UTC+1 through TZ, drives the logger from a settable clock held in an atomic, and points
 * stdout at a temporary file it reads back. Tests stop the logger before reading its output, and
 * TearDown stops it again before closing that file.
 */
#include "runtime/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/thread_util.h"
#include "support/temp_dir.h"

namespace korvat::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// Local time zone UTC+1 for the test's duration.
struct FixedZone {
  std::string old;
  bool had;
  // In the POSIX TZ string "KVT-1" the sign is inverted, so -1 means one hour east of UTC, that is
  // +01:00. tzset makes the C library reload the setting.
  FixedZone() {
    const char* tz = std::getenv("TZ");
    had = tz != nullptr;
    if (had) old = tz;
    ::setenv("TZ", "KVT-1", 1);
    ::tzset();
  }
  // Puts back the earlier TZ, or removes it if none was set, so later tests see the original zone.
  ~FixedZone() {
    if (had) ::setenv("TZ", old.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

system_clock::time_point at(int y, unsigned m, unsigned d, int h, int min, int s, int micros) {
  return sys_days{year{y} / month{m} / day{d}} + hours(h) + minutes(min) + seconds(s) +
         microseconds(micros);
}

struct LoggerFixture : ::testing::Test {
  FixedZone zone;
  testing::TempDir dir;
  // The time is kept as a raw tick count in an atomic, because the logger may read the clock from
  // threads other than the test's. It starts at 13:25:02.123456 UTC.
  std::atomic<system_clock::time_point::rep> now{at(2026, 3, 1, 13, 25, 2, 123456).time_since_epoch().count()};
  std::FILE* out = std::tmpfile();

  void set_now(system_clock::time_point t) { now = t.time_since_epoch().count(); }

  bool start(int colored = 0) {
    LoggerConfig c;
    c.dir = dir.path();
    // The clock reads now on every call, so set_now changes the timestamp and the day of later
    // lines.
    c.clock = [this] { return system_clock::time_point(system_clock::duration(now.load())); };
    c.stdout_stream = out;
    c.stdout_colored = colored;
    return start_logger(std::move(c));
  }
  std::string stdout_text() {
    std::fflush(out);
    // Rewinding moves the read position back to the beginning, after everything the logger wrote.
    std::rewind(out);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
    return s;
  }
  void TearDown() override {
    stop_logger();
    std::fclose(out);
  }
};

TEST(LogFormat, LineHasLocalTimeThreadLevelAndMessage) {
  FixedZone zone;
  // 13:25 UTC is shown as 14:25 with +01:00, and the fraction always has six digits.
  EXPECT_EQ(format_log_line(at(2026, 3, 1, 13, 25, 2, 123456), "main", Level::Info, "hello"),
            "2026-03-01 14:25:02.123456 +01:00 [main] INFO hello");
  // Warn lines are wrapped in 256-colour code 208 and a reset, info lines get no colour, and error
  // lines start with code 196.
  EXPECT_EQ(format_log_line_colored(at(2026, 3, 1, 13, 25, 2, 0), "t", Level::Warn, "w"),
            "\x1b[38;5;208m2026-03-01 14:25:02.000000 +01:00 [t] WARN w\x1b[0m");
  EXPECT_EQ(format_log_line_colored(at(2026, 3, 1, 13, 25, 2, 0), "t", Level::Info, "i"),
            "2026-03-01 14:25:02.000000 +01:00 [t] INFO i");
  EXPECT_EQ(format_log_line_colored(at(2026, 3, 1, 13, 25, 2, 0), "t", Level::Error, "e").substr(0, 11),
            "\x1b[38;5;196m");
}

TEST_F(LoggerFixture, WritesFileAndPlainStdoutWithThreadNames) {
  ASSERT_TRUE(start());
  info("korvat_agent", "from main");
  // debug is below the level that gets written, so its line appears in neither copy.
  debug("korvat_agent", "not shown");
  auto named = spawn_thread("synchronizer", [] { warn("x", "from sync"); });
  ASSERT_TRUE(named.ok());
  named->join();
  // A thread not started through spawn_thread has no name and is logged as <unnamed>.
  std::thread([] { error("x", "from nobody"); }).join();
  stop_logger();
  std::string expected =
      "2026-03-01 14:25:02.123456 +01:00 [main] INFO from main\n"
      "2026-03-01 14:25:02.123456 +01:00 [synchronizer] WARN from sync\n"
      "2026-03-01 14:25:02.123456 +01:00 [<unnamed>] ERROR from nobody\n";
  // All three lines share one timestamp because the clock was never moved.
  EXPECT_EQ(read_file(dir / "korvat_rCURRENT.log"), expected);
  EXPECT_EQ(stdout_text(), expected);
}

TEST_F(LoggerFixture, ColoursOnlyTheTerminalCopy) {
  ASSERT_TRUE(start(1));
  warn("x", "careful");
  info("x", "plain");
  stop_logger();
  EXPECT_EQ(read_file(dir / "korvat_rCURRENT.log").find('\x1b'), std::string::npos);
  std::string tty = stdout_text();
  EXPECT_EQ(tty.rfind("\x1b[38;5;208m", 0), 0u);
  EXPECT_NE(tty.find("careful\x1b[0m\n"), std::string::npos);
  EXPECT_NE(tty.find("\n2026-03-01 14:25:02.123456 +01:00 [main] INFO plain\n"), std::string::npos);
}

TEST_F(LoggerFixture, RotatesAtLocalMidnightAndKeepsFiveNumberedFiles) {
  ASSERT_TRUE(start());
  // 22:59:59 UTC is 23:59:59 local; the next second is a new local day.
  for (int day = 1; day <= 8; ++day) {
    // Each day writes a line at 23:59:59 local and then one at 00:00 local, which triggers a
    // rotation. Eight rotations produce 00000 through 00007, and only the five highest survive
    // next to rCURRENT.
    set_now(at(2026, 3, static_cast<unsigned>(day), 22, 59, 59, 0));
    info("x", "day {} end", day);
    set_now(at(2026, 3, static_cast<unsigned>(day), 23, 0, 0, 0));
    info("x", "day {} start", day + 1);
  }
  stop_logger();
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"korvat_r00003.log", "korvat_r00004.log",
                                             "korvat_r00005.log", "korvat_r00006.log",
                                             "korvat_r00007.log", "korvat_rCURRENT.log"}));
  EXPECT_NE(read_file(dir / "korvat_r00007.log").find("day 8 end"), std::string::npos);
  EXPECT_NE(read_file(dir / "korvat_rCURRENT.log").find("day 9 start"), std::string::npos);
}

TEST_F(LoggerFixture, StartMovesAnEarlierCurrentFileToTheNextNumber) {
  // Numbers 00000 and 00001 are taken, so starting moves the earlier current file to 00002, the
  // next free number.
  for (const char* n : {"korvat_rCURRENT.log", "korvat_r00000.log", "korvat_r00001.log"})
    std::ofstream(dir / n) << "old " << n;
  ASSERT_TRUE(start());
  EXPECT_EQ(read_file(dir / "korvat_r00002.log"), "old korvat_rCURRENT.log");
  set_now(at(2026, 3, 2, 12, 0, 0, 0));
  info("x", "next day");
  stop_logger();
  // The line dated the next day rotates the current file into 00003.
  EXPECT_TRUE(fs::exists(dir / "korvat_r00003.log"));
}

TEST_F(LoggerFixture, StartMoveCleansUpLikeARotation) {
  std::ofstream(dir / "korvat_rCURRENT.log") << "yesterday";
  // With 00000 to 00006 present, starting moves the current file to 00007 and then prunes down to
  // the five highest numbers, 00003 to 00007.
  for (unsigned n = 0; n < 7; ++n) std::ofstream(dir / fmt::format("korvat_r{:05}.log", n)) << n;
  ASSERT_TRUE(start());
  stop_logger();
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"korvat_r00003.log", "korvat_r00004.log",
                                             "korvat_r00005.log", "korvat_r00006.log",
                                             "korvat_r00007.log", "korvat_rCURRENT.log"}));
  EXPECT_EQ(read_file(dir / "korvat_r00007.log"), "yesterday");
}

TEST_F(LoggerFixture, MissingDirectoryMeansNoLogAndNoFailure) {
  LoggerConfig c;
  c.dir = dir / "missing";
  c.stdout_stream = out;
  // A missing directory makes start_logger return false. Logging calls after that write nothing,
  // not even to stdout.
  EXPECT_FALSE(start_logger(std::move(c)));
  info("x", "dropped");
  EXPECT_EQ(stdout_text(), "");
}

}  // namespace
}  // namespace korvat::log
