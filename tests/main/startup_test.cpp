/*
 * Tests the start-up helpers. resolve_server_config chooses the base URL and token from the
 * command-line option and the registry reads. build_app_dirs derives the folder set, and
 * create_app_dirs creates it and reports failures with the system's reason. format_uuid_v4 formats
 * the page token. The registry URL reader is a callback, so the table can check when it is called.
 */
#include "main/startup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/utf16.h"
#include "korvat_client/auth.h"
#include "korvat_client/base_url.h"
#include "platform/os_error.h"
#include "platform/random.h"
#include "support/temp_dir.h"
#ifdef _WIN32
#include "support/missing_drive.h"
#endif

namespace korvat {
namespace {

using Opt = std::optional<std::string>;
using korvat_client::DEFAULT_SERVER_URL;

// A non-blank option is trimmed and the stored URL is never read (case 0). An absent or blank
// option reads it, and a stored URL is kept untrimmed (case 1). A failed read drops the token and
// warns with the value's name and message. base_url then falls back to the option as given, or to
// DEFAULT_SERVER_URL when the option is absent: " " stays " ", and "" stays "".
TEST(ServerConfig, ResolutionTable) {
  struct Case {
    Opt option;
    TokenRead token;
    std::optional<TokenRead> url;  // nothing: must not be read
    std::string base_url;
    Opt resolved_token;
    Opt warning;
  };
  const Error broken{"The file type being saved or retrieved has been blocked. (os error 222)"};
  const std::string token_warning = "RegistrationToken: " + broken.message;
  const std::string url_warning = "ServerUrl: " + broken.message;
  std::vector<Case> cases;
  cases.push_back({"  https://a.example/  ", Opt("tok"), std::nullopt, "https://a.example/", "tok", std::nullopt});
  cases.push_back({std::nullopt, Opt(" tok "), TokenRead(Opt("  https://stored ")), "  https://stored ", " tok ", std::nullopt});
  cases.push_back({"   ", Opt(), TokenRead(Opt()), DEFAULT_SERVER_URL, std::nullopt, std::nullopt});
  cases.push_back({std::nullopt, Opt(), TokenRead(Opt()), DEFAULT_SERVER_URL, std::nullopt, std::nullopt});
  cases.push_back({" ", TokenRead(broken), std::nullopt, " ", std::nullopt, token_warning});
  cases.push_back({std::nullopt, TokenRead(broken), std::nullopt, DEFAULT_SERVER_URL, std::nullopt, token_warning});
  cases.push_back({std::nullopt, Opt("tok"), TokenRead(broken), DEFAULT_SERVER_URL, std::nullopt, url_warning});
  cases.push_back({"", Opt("tok"), TokenRead(broken), "", std::nullopt, url_warning});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // read records whether the callback ran; it must match whether the case supplies a URL read.
    bool read = false;
    ServerConfig r = resolve_server_config(c.option, c.token, [&] {
      read = true;
      return c.url ? *c.url : TokenRead(Opt());
    });
    EXPECT_EQ(read, c.url.has_value()) << i;
    EXPECT_EQ(r.base_url, c.base_url) << i;
    EXPECT_EQ(r.token, c.resolved_token) << i;
    EXPECT_EQ(r.registry_warning, c.warning) << i;
  }
}

// With a platform folder, app is that folder's Korvat and data, sessions and logs hang under it.
// Without one, app is ./Korvat. A --data value is used as given, with sessions below it, while
// logs stay under app.
TEST(AppDirs, OptionsAndFallbackFolder) {
  Args none;
  AppDirs d = build_app_dirs(none, std::filesystem::path("/home/u/.local/share"));
  EXPECT_EQ(d.app, "/home/u/.local/share/Korvat");
  EXPECT_EQ(d.data, "/home/u/.local/share/Korvat/data");
  EXPECT_EQ(d.sessions, "/home/u/.local/share/Korvat/data/sessions");
  EXPECT_EQ(d.logs, "/home/u/.local/share/Korvat/logs");

  Args rel;
  rel.data = "mydata";
  AppDirs r = build_app_dirs(rel, std::nullopt);
  EXPECT_EQ(r.app, "./Korvat");
  EXPECT_EQ(r.data, "mydata");
  EXPECT_EQ(r.sessions, "mydata/sessions");
  EXPECT_EQ(r.logs, "./Korvat/logs");
}

TEST(AppDirs, OptionValuesAreUtf8Paths) {
  Args args;
  args.data = "C:\\Dane\\\xC5\x81\xC3\xB3" "d\xC5\xBA";  // C:\Dane\Łódź
  args.log_dir = "\xC5\x81ogi";
  AppDirs d = build_app_dirs(args, std::nullopt);
  EXPECT_EQ(path_to_utf8(d.data), *args.data);
  EXPECT_EQ(path_to_utf8(d.logs), *args.log_dir);
#ifdef _WIN32
  // Not read in the ANSI code page, which has no place for these letters.
  EXPECT_EQ(d.data.native(), L"C:\\Dane\\\u0141\u00F3d\u017A");
  EXPECT_EQ(d.logs.native(), L"\u0141ogi");
#endif
}

// Creating the data folder under a file fails. The message starts with "cannot create <data>: ".
// The app folder was already made, and the later log folder is never attempted, so the creation
// order is app, then data, then logs.
TEST(AppDirs, FailureNamesTheFolderAndSkipsTheRest) {
  testing::TempDir home;
  const std::filesystem::path blocker = home / "blocker";
  std::ofstream(blocker) << "a file where a folder should go";
  Args args;
  args.data = path_to_utf8(blocker / "data");
  args.log_dir = path_to_utf8(home / "logs");
  AppDirs dirs = build_app_dirs(args, home.path());
  auto made = create_app_dirs(dirs);
  ASSERT_FALSE(made.ok());
  const std::string named = "cannot create " + path_to_utf8(dirs.data) + ": ";
  EXPECT_EQ(made.error().message.substr(0, named.size()), named) << made.error().message;
  EXPECT_GT(made.error().message.size(), named.size());  // the system's reason follows
  EXPECT_TRUE(std::filesystem::is_directory(dirs.app));
  EXPECT_FALSE(std::filesystem::exists(home / "logs"));  // not attempted after the failure
}

// The reason is the system's own: errno's text on Linux, the Windows error's text and code on
// Windows, where the C runtime's errno for a drive that is not there reads "File name too long".
TEST(AppDirs, FailureCarriesTheSystemsOwnReason) {
  testing::TempDir home;
  Args args;
#ifdef _WIN32
  const std::string drive = testing::missing_drive();
  ASSERT_FALSE(drive.empty()) << "every drive letter is taken";
  args.data = drive + "\\nodrive\\data";
  const std::string reason = platform::os_error_text(static_cast<int>(testing::missing_drive_error()));
#else
  std::ofstream(home / "blocker") << "a file where a folder should go";
  args.data = path_to_utf8(home / "blocker" / "data");
  const std::string reason = "Not a directory (os error 20)";
#endif
  auto made = create_app_dirs(build_app_dirs(args, home.path()));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message, "cannot create " + *args.data + ": " + reason);
}

// Twenty tokens from fresh random bytes must all be 36 characters with dashes at 8, 13, 18 and 23,
// the version digit 4 at 14 and a variant digit of 8, 9, a or b at 19. All twenty must also be
// distinct.
TEST(AccessToken, IsLowerCaseUuidVersion4AndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::array<std::uint8_t, 16> bytes{};
    ASSERT_TRUE(platform::fill_random(bytes).ok());
    std::string t = korvat_client::format_uuid_v4(bytes);
    ASSERT_EQ(t.size(), 36u);
    EXPECT_EQ(t[8], '-');
    EXPECT_EQ(t[13], '-');
    EXPECT_EQ(t[18], '-');
    EXPECT_EQ(t[23], '-');
    EXPECT_EQ(t[14], '4');
    EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos);
    for (char c : t) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 20u);
  std::array<std::uint8_t, 16> ff;
  ff.fill(0xFF);
  // All-0xFF input shows the fixed bits. Byte 6 becomes 0x4F, giving the "4f" at position 14. Byte
  // 8 becomes 0xBF, since its top two bits are forced to 10, giving the "bf" at position 19.
  EXPECT_EQ(korvat_client::format_uuid_v4(ff), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

}  // namespace
}  // namespace korvat
