// The iRacing ledger's text. File names that are not valid text (an unpaired surrogate on Windows,
// which NTFS allows; bytes that are not UTF-8 elsewhere) are listed, named and remembered, never
// thrown on; its file errors read as the C runtime's.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "games/iracing/ibt_collector.h"
#include "games/iracing/ibt_ledger.h"
#include "platform/file_open.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "support/temp_dir.h"

namespace korvat::games::iracing {
namespace {

namespace fs = std::filesystem;

fs::path odd_name() {
#ifdef _WIN32
  return fs::path(std::wstring(L"lap\xD800.ibt"));
#else
  return fs::path("lap\xFF.ibt");
#endif
}

TEST(IbtFileNames, NameThatIsNotValidTextIsNamedWithReplacement) {
  const fs::path path = fs::path("telemetry") / odd_name();
  EXPECT_TRUE(is_ibt_entry(path));
  EXPECT_EQ(file_name_string(path), "lap\xEF\xBF\xBD.ibt");
}

TEST(IbtFileNames, NameThatIsNotValidTextIsListedAndRememberedWithReplacement) {
  testing::TempDir dir;
  const fs::path telemetry = dir.path() / "telemetry";
  fs::create_directories(telemetry);
  std::FILE* f = platform::open_file(telemetry / odd_name(), "wb");
  // Wine keeps names as UTF-8 on its host's file system, which has no place for the surrogate.
  if (f == nullptr) GTEST_SKIP() << "this file system cannot hold the name";
  std::fputs("ibt", f);
  std::fclose(f);

  const auto files = list_ibt_files(telemetry);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(file_name_string(files[0]), "lap\xEF\xBF\xBD.ibt");

  // The first run records what is there, one line per name.
  auto ledger = IbtLedger::load(dir.path() / IBT_LEDGER_FILE_NAME, telemetry);
  ASSERT_TRUE(ledger.ok()) << ledger.error().message;
  EXPECT_TRUE(ledger->contains("lap\xEF\xBF\xBD.ibt"));
  std::ifstream in(dir.path() / IBT_LEDGER_FILE_NAME, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "lap\xEF\xBF\xBD.ibt\n");
}

TEST(IbtLedger, UnreadableLedgerReportsTheRuntimeError) {
  testing::TempDir dir;
  const fs::path ledger_path = dir.path() / IBT_LEDGER_FILE_NAME;
  fs::create_directories(ledger_path);  // a folder where the file should be
  auto ledger = IbtLedger::load(ledger_path, dir.path() / "telemetry");
  ASSERT_FALSE(ledger.ok());
#ifdef _WIN32
  // errno 13, not Windows error 13 ("The data is invalid.").
  EXPECT_EQ(ledger.error().message, platform::errno_text(EACCES));
#else
  EXPECT_EQ(ledger.error().message, platform::errno_text(EISDIR));
#endif
}

// Windows' old limit is 260 characters: a data folder past it holds a ledger as the store's files.
TEST(IbtLedger, LedgerInAFolderPastMaxPathIsWrittenAndReadBack) {
  testing::TempDir dir;
  fs::path data = dir.path();
  while (data.native().size() < 300) data /= std::string(40, 'd');
  ASSERT_TRUE(platform::make_directories(data).ok());
  const fs::path ledger_path = data / IBT_LEDGER_FILE_NAME;
  {
    auto ledger = IbtLedger::load(ledger_path, data / "telemetry");
    ASSERT_TRUE(ledger.ok()) << ledger.error().message;
    ASSERT_TRUE(ledger->remember("lap.ibt").ok());
  }
  auto again = IbtLedger::load(ledger_path, data / "telemetry");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_TRUE(again->contains("lap.ibt"));
}

}  // namespace
}  // namespace korvat::games::iracing
