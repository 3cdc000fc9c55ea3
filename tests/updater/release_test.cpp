/*
 * Table-driven tests for the updater's helpers: version parsing and ordering, parsing of the
 * latest-release JSON body, deciding from a saved Unix timestamp whether a check is due, and
 * building the installer's URL and file path. Each row pairs an input with its expected value or
 * error phrase. The label or input is streamed into the failure output so a failing row can be
 * found.
 */
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "updater/updater.h"

namespace korvat::updater {
namespace {

using namespace std::chrono_literals;

TEST(ParseVersion, ReadsUpToThreeNumbersAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    std::optional<Version> expected;
  };
  // Surrounding whitespace, including U+00A0 and U+3000, is trimmed. Each part may carry one '+'
  // and leading zeros and may reach the u64 maximum, and missing parts become 0. A value one past
  // the maximum, a fourth part, an empty part, a '-', inner spaces or a suffix are refused.
  const Case cases[] = {
      {"1.8.0", Version{1, 8, 0}},
      {"1.9", Version{1, 9, 0}},
      {"2", Version{2, 0, 0}},
      {"  1.8.1\t", Version{1, 8, 1}},
      {"\u00a01.2.3\u3000", Version{1, 2, 3}},
      {"+1.+2.+3", Version{1, 2, 3}},
      {"18446744073709551615.0.1", Version{18446744073709551615ull, 0, 1}},
      {"007.08.0009", Version{7, 8, 9}},
      {"18446744073709551616", std::nullopt},
      {"1.8.0.1", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"v1.9.0", std::nullopt},
      {"1..9", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".1", std::nullopt},
      {"1.", std::nullopt},
      {"+", std::nullopt},
      {"1.+", std::nullopt},
      {"-1.0.0", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"++1", std::nullopt},
      {"1,2,3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << "\"" << c.text << "\"";
}

TEST(ParseVersion, ComparesMajorThenMinorThenPatch) {
  const Version agent = *parse_version("1.8.0");
  EXPECT_FALSE(*parse_version("1.8.0") > agent);
  EXPECT_FALSE(*parse_version("1.7.9") > agent);
  // 0.99.99 is older despite its larger minor and patch, because major is compared first.
  EXPECT_FALSE(*parse_version("0.99.99") > agent);
  EXPECT_TRUE(*parse_version("1.8.1") > agent);
  EXPECT_TRUE(*parse_version("1.9") > agent);
  EXPECT_TRUE(*parse_version("2") > agent);
}

TEST(LatestRelease, ReadsTheThreeMembersAndIgnoresOthers) {
  // The "version" inside "notes" is nested, so it neither counts as a duplicate nor replaces the
  // top-level string.
  auto r = parse_latest_release(
      R"({"notes": {"a": [1, {"b": null}], "version": 5}, "version": "1.9.0",)"
      R"( "download_url": "/dl/x.zip", "size_bytes": 18446744073709551615, "extra": true})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->version, "1.9.0");
  EXPECT_EQ(r->download_url, "/dl/x.zip");
  EXPECT_EQ(r->size_bytes, 18446744073709551615ull);
}

TEST(LatestRelease, RefusesDuplicateMissingAndMistypedMembers) {
  struct Case {
    std::string body;
    std::string error_part;
  };
  // size_bytes must be a non-negative integer with no fraction or exponent that fits in 64 bits.
  // So 1.0 and 1e3 are refused as the wrong type, and -1 as the wrong value. An empty error_part
  // matches any message, because find("") returns 0.
  const Case cases[] = {
      {R"({"version": "1.9.0", "version": "2.0.0", "download_url": "/x", "size_bytes": 1})", "duplicate field `version`"},
      {R"({"version": "1.9.0", "download_url": "/x", "size_bytes": 1, "size_bytes": 1})", "duplicate field `size_bytes`"},
      {R"({"download_url": "/x", "size_bytes": 1})", "missing field `version`"},
      {R"({"version": "1.9.0", "size_bytes": 1})", "missing field `download_url`"},
      {R"({"version": "1.9.0", "download_url": "/x"})", "missing field `size_bytes`"},
      {R"({"version": 190, "download_url": "/x", "size_bytes": 1})", "invalid type"},
      {R"({"version": "1.9.0", "download_url": null, "size_bytes": 1})", "invalid type"},
      {R"({"version": "1.9.0", "download_url": ["/x"], "size_bytes": 1})", "invalid type"},
      {R"({"version": "1.9.0", "download_url": "/x", "size_bytes": -1})", "invalid value"},
      {R"({"version": "1.9.0", "download_url": "/x", "size_bytes": 1.5})", "invalid type"},
      {R"({"version": "1.9.0", "download_url": "/x", "size_bytes": 1.0})", "invalid type"},
      {R"({"version": "1.9.0", "download_url": "/x", "size_bytes": 1e3})", "invalid type"},
      {R"({"version": "1.9.0", "download_url": "/x", "size_bytes": 18446744073709551616})", "invalid type"},
      {R"({"version": "1.9.0", "download_url": "/x", "size_bytes": "1"})", "invalid type"},
      {R"({"version": "1.9.0", "download_url": "/x", "size_bytes": {}})", "invalid type"},
      {R"(["1.9.0", "/x", 1])", "invalid type"},
      {R"("1.9.0")", "invalid type"},
      {R"({"version": "1.9.0", "download_url": "/x", "size_bytes": 1} {})", ""},
      {R"({"version": "1.9.0", "download_url": "/x", "size_bytes": 1)", ""},
      {"", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_latest_release(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << c.body << " -> " << r.error().message;
  }
}

TEST(LatestRelease, RefusesNestingDeeperThanTheLimit) {
  std::string deep = R"({"version": "1.9.0", "download_url": "/x", "size_bytes": 1, "n": )";
  // The 200 brackets sit under the ignored member "n", so the depth limit also applies to values
  // that are skipped; with the outer object the depth reaches 201.
  deep += std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(parse_latest_release(deep).ok());
}

TEST(UpdateCheckDue, FollowsTheSavedTimeAndItsForm) {
  // now is 1,700,000,000 s. A saved time is due once it is at least 86,400 s away in either
  // direction.
  const auto now = std::chrono::system_clock::time_point(1'700'000'000s);
  const std::uint64_t t = 1'700'000'000;
  using Read = Result<std::optional<std::string>>;
  struct Case {
    const char* label;
    Read read;
    bool due;
  };
  const auto value = [](std::string s) { return Read(std::optional<std::string>(std::move(s))); };
  // Digits with an optional '+' are read, and unlike parse_version no spaces are trimmed. A read
  // error, absence or an unreadable value makes the check due. So do 0, which is 1.7 billion
  // seconds ago, and the u64 maximum, which is far ahead.
  const Case cases[] = {
      {"read error", Read(make_error("denied")), true},
      {"missing", Read(std::optional<std::string>()), true},
      {"30 s ago", value(std::to_string(t - 30)), false},
      {"86,399 s ago", value(std::to_string(t - 86'399)), false},
      {"86,400 s ago", value(std::to_string(t - 86'400)), true},
      {"86,399 s ahead", value(std::to_string(t + 86'399)), false},
      {"86,400 s ahead", value(std::to_string(t + 86'400)), true},
      {"two days ahead", value(std::to_string(t + 2 * 86'400)), true},
      {"leading plus", value("+" + std::to_string(t - 30)), false},
      {"leading space", value(" 123"), true},
      {"leading space, recent", value(" " + std::to_string(t - 30)), true},
      {"trailing space", value(std::to_string(t - 30) + " "), true},
      {"not a number", value("yesterday"), true},
      {"negative", value("-5"), true},
      {"lone plus", value("+"), true},
      {"largest u64", value("18446744073709551615"), true},
      {"overflow", value("18446744073709551616"), true},
      {"zero", value("0"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(update_check_due(c.read, now), c.due) << c.label;
}

TEST(UpdateCheckDue, AClockBefore1970CountsAsZero) {
  const auto before = std::chrono::system_clock::time_point(-5000s);
  // A clock at -5000 s is read as 0. "100" is then 100 s ahead and not due, while "86400" is
  // exactly one day ahead and due.
  EXPECT_EQ(unix_seconds(before), 0u);
  EXPECT_FALSE(update_check_due(std::optional<std::string>("100"), before));
  EXPECT_TRUE(update_check_due(std::optional<std::string>("86400"), before));
}

TEST(InstallerDownloadUrl, JoinsAPathToTheBaseAndKeepsAbsoluteUrls) {
  struct Case {
    std::string base, download_url, expected;
    bool https;
  };
  // Trailing slashes on the base are dropped and its path is kept, and a download_url starting
  // with '/' is appended to it. Every other value here, including the uppercase scheme and the
  // leading space, comes back unchanged.
  const Case cases[] = {
      {"https://svc.example//", "/dl/setup.zip", "https://svc.example/dl/setup.zip", true},
      {"https://svc.example/api", "/dl/setup.zip", "https://svc.example/api/dl/setup.zip", true},
      {"http://127.0.0.1:9", "/dl/setup.zip", "http://127.0.0.1:9/dl/setup.zip", false},
      {"https://svc.example", "https://cdn.example/setup.zip", "https://cdn.example/setup.zip", true},
      {"https://svc.example", "HTTPS://cdn.example/setup.zip", "HTTPS://cdn.example/setup.zip", false},
      {"https://svc.example", "http://cdn.example/setup.zip", "http://cdn.example/setup.zip", false},
      {"https://svc.example", "dl/setup.zip", "dl/setup.zip", false},
      {"https://svc.example", " https://cdn.example/setup.zip", " https://cdn.example/setup.zip", false},
  };
  for (const auto& c : cases) {
    const std::string url = installer_download_url(c.base, c.download_url);
    EXPECT_EQ(url, c.expected);
    EXPECT_EQ(url.starts_with("https://"), c.https) << url;
  }
}

TEST(InstallerPath, UsesTheVersionAsSent) {
  EXPECT_EQ(installer_path("/u", "1.9.0"), std::filesystem::path("/u/KorvatAgentSetup-1.9.0.exe"));
  // The version goes into the file name verbatim with its spaces, and none of parse_version's
  // trimming is applied.
  EXPECT_EQ(installer_path("/u", " 1.9 "), std::filesystem::path("/u/KorvatAgentSetup- 1.9 .exe"));
}

}  // namespace
}  // namespace korvat::updater
