/*
 * Checks how iRacing's app.ini is rewritten so that disk telemetry is switched on. The
 * parameterized cases call enable_disk_telemetry_keys on text in memory and compare both the
 * edited text and the changed flag it returns. The AppIni tests call enable_disk_telemetry on real
 * files in a temporary folder and capture the log lines it writes.
 */
#include "games/iracing/iracing_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace korvat::games::iracing {
namespace {

struct IniCase {
  const char* name;
  std::string before;
  std::string after;
  // Failure reports name the case, not its bytes.
  friend void PrintTo(const IniCase& c, std::ostream* os) { *os << c.name; }
};

class AppIniKeys : public ::testing::TestWithParam<IniCase> {};

TEST_P(AppIniKeys, SwitchesOnlyTheDigitAfterTheKey) {
  std::string ini = GetParam().before;
  // The returned flag must be true exactly when the text changed, so the cases whose before and
  // after match also check that no change is reported.
  EXPECT_EQ(enable_disk_telemetry_keys(ini), GetParam().before != GetParam().after);
  EXPECT_EQ(ini, GetParam().after);
}

// Only the character right after the '=' counts: a 1 there is already set (10 stays), any other
// digit becomes 1 (20 turns into 10), and a space, a non-digit, a missing value, a commented line
// or other letter case leave the line alone; a missing key is never added.
INSTANTIATE_TEST_SUITE_P(
    Lines, AppIniKeys,
    ::testing::Values(
        IniCase{"EnableZero", "[Misc]\nirsdkEnableDisk=0\n", "[Misc]\nirsdkEnableDisk=1\n"},
        IniCase{"AutoLogAlreadyOn", "   irsdkAutoLogDisk=1\n", "   irsdkAutoLogDisk=1\n"},
        IniCase{"BothWithCrlf", "irsdkEnableDisk=0\r\n\tirsdkAutoLogDisk=7 ; note\r\n",
                "irsdkEnableDisk=1\r\n\tirsdkAutoLogDisk=1 ; note\r\n"},
        IniCase{"TenCountsAsSet", "irsdkEnableDisk=10\n", "irsdkEnableDisk=10\n"},
        IniCase{"TwentyBecomesTen", "irsdkEnableDisk=20\n", "irsdkEnableDisk=10\n"},
        IniCase{"SpaceBeforeDigit", "irsdkEnableDisk= 0\n", "irsdkEnableDisk= 0\n"},
        IniCase{"Commented", ";irsdkEnableDisk=0\n", ";irsdkEnableDisk=0\n"},
        IniCase{"OtherCase", "IRSDKENABLEDISK=0\n", "IRSDKENABLEDISK=0\n"},
        IniCase{"NotADigit", "irsdkEnableDisk=x\n", "irsdkEnableDisk=x\n"},
        IniCase{"KeyAtTheEndWithoutValue", "irsdkEnableDisk=", "irsdkEnableDisk="},
        IniCase{"LastLineWithoutLineEnd", "a=1\nirsdkAutoLogDisk=0", "a=1\nirsdkAutoLogDisk=1"},
        IniCase{"InvalidUtf8Kept", "\xFF\xFE=\x80\nirsdkEnableDisk=0\n",
                "\xFF\xFE=\x80\nirsdkEnableDisk=1\n"},
        IniCase{"MissingKeyNotAdded", "[Misc]\nother=0\n", "[Misc]\nother=0\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// Reads in binary mode so the CRLF line ends the tests write are compared byte for byte.
std::string read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(AppIni, ChangedFileIsReplacedThroughTheTemporaryFile) {
  testing::TempDir dir;
  testing::LogCapture logs;
  const auto ini = dir / "app.ini";
  std::ofstream(ini, std::ios::binary) << "[Misc]\r\nirsdkEnableDisk=0\r\n";
  enable_disk_telemetry(ini);
  EXPECT_EQ(read(ini), "[Misc]\r\nirsdkEnableDisk=1\r\n");
  // The edit is written to app.ini.korvat-tmp first, and that file must be gone once it has
  // replaced app.ini.
  EXPECT_FALSE(std::filesystem::exists(dir / "app.ini.korvat-tmp"));
  EXPECT_TRUE(logs.contains("iRacing: Enabled disk telemetry in " + ini.string()));

  logs.clear();
  enable_disk_telemetry(ini);  // nothing left to change: nothing written, nothing logged
  EXPECT_TRUE(logs.messages().empty());
}

TEST(AppIni, FailedTemporaryWriteLeavesTheFileAsItWas) {
  testing::TempDir dir;
  testing::LogCapture logs;
  const auto ini = dir / "app.ini";
  std::ofstream(ini, std::ios::binary) << "irsdkAutoLogDisk=0\n";
  // A folder sitting at the temporary file's path makes that write fail before app.ini is touched.
  std::filesystem::create_directory(dir / "app.ini.korvat-tmp");
  enable_disk_telemetry(ini);
  EXPECT_EQ(read(ini), "irsdkAutoLogDisk=0\n");
  EXPECT_TRUE(logs.contains("iRacing: Failed to enable disk telemetry in " + ini.string() +
                            ": Is a directory (os error 21)"));
}

TEST(AppIni, MissingFileIsSkippedSilently) {
  testing::TempDir dir;
  testing::LogCapture logs;
  enable_disk_telemetry(dir / "app.ini");
  // A missing app.ini is not created, and nothing is logged about it.
  EXPECT_FALSE(std::filesystem::exists(dir / "app.ini"));
  EXPECT_TRUE(logs.messages().empty());
}

}  // namespace
}  // namespace korvat::games::iracing
