/*
 * Tests the registry-backed settings against a TempRegistry, a per-test hive that the tests can
 * also reach as files and directories under its root. They cover raw string reads across value
 * types and encodings, writes and deletes, the warning logged for an unreadable setting, F1 port
 * parsing, game switches, the protected registration token with its key file, and the autostart
 * value under RUN_KEY. Helpers write raw typed bytes so reads can be fed values the write
 * functions never produce.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "platform/executable.h"
#include "platform/registry.h"
#include "support/log_capture.h"
#include "support/temp_registry.h"

namespace korvat::config {
namespace {

namespace reg = platform::registry;
using testing::LogCapture;
using testing::TempRegistry;

// Puts each UTF-16 unit low byte first, the layout the write test finds stored, so tests can build
// exact raw data, lone surrogates included.
std::vector<std::uint8_t> utf16le(std::u16string_view units) {
  std::vector<std::uint8_t> out;
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// Writes bytes of any type through the low-level registry calls, bypassing write_registry_string;
// an ASSERT failing in this void helper only returns from it, so the calling test carries on.
void put_raw(std::u16string_view subkey, std::u16string_view name, std::uint32_t type,
             const std::vector<std::uint8_t>& data) {
  reg::Key key;
  ASSERT_EQ(reg::create_key(subkey, key), 0);
  ASSERT_EQ(reg::set_value(key, name, type, data.data(), static_cast<std::uint32_t>(data.size())), 0);
}

// Appends the terminating NUL that string values normally carry.
std::u16string with_nul(std::u16string s) { return s + u'\0'; }

struct ReadCase {
  const char* label;
  std::optional<std::uint32_t> type;  // nothing: the value is not written
  std::vector<std::uint8_t> data;
  std::optional<std::string> expected;
  std::string error;  // non-empty: the read fails with this text
};

// The exact text read_registry_string fails with for a value whose type is not a string type.
const std::string BAD_TYPE = "The file type being saved or retrieved has been blocked. (os error 222)";

// Blank values, whether empty, zero bytes or only white space, read as absent, while a non-blank
// value comes back untrimmed; trailing NULs are dropped, a multi-string joins its parts with
// newlines, an expandable string is not expanded, bad surrogates become replacement characters and
// an odd last byte is ignored.
std::vector<ReadCase> read_cases() {
  using std::u16string;
  return {
      {"missing value", std::nullopt, {}, std::nullopt, ""},
      {"empty", reg::REG_SZ, utf16le(with_nul(u"")), std::nullopt, ""},
      {"no data at all", reg::REG_SZ, {}, std::nullopt, ""},
      {"spaces only", reg::REG_SZ, utf16le(with_nul(u"   ")), std::nullopt, ""},
      {"unicode blanks only", reg::REG_SZ, utf16le(with_nul(u"\u3000\u00A0\t\u2028")), std::nullopt, ""},
      {"with NUL", reg::REG_SZ, utf16le(with_nul(u"abc")), "abc", ""},
      {"without NUL", reg::REG_SZ, utf16le(u"abc"), "abc", ""},
      {"several NULs", reg::REG_SZ, utf16le(u16string(u"abc\0\0\0", 6)), "abc", ""},
      {"untrimmed", reg::REG_SZ, utf16le(with_nul(u" x ")), " x ", ""},
      {"multi", reg::REG_MULTI_SZ, utf16le(u16string(u"a\0b\0\0", 5)), "a\nb", ""},
      {"expand", reg::REG_EXPAND_SZ, utf16le(with_nul(u"%TEMP%")), "%TEMP%", ""},
      {"unpaired surrogate", reg::REG_SZ, utf16le(u16string{u'a', char16_t(0xD800), u'b'}),
       "a\xEF\xBF\xBD" "b", ""},
      {"lone low surrogate at end", reg::REG_SZ, utf16le(u16string{u'a', char16_t(0xDC00)}),
       "a\xEF\xBF\xBD", ""},
      {"surrogate pair", reg::REG_SZ, utf16le(u"\U0001F600"), "\xF0\x9F\x98\x80", ""},
      {"odd last byte", reg::REG_SZ, {'a', 0, 'b'}, "a", ""},
      {"dword", reg::REG_DWORD, {0x29, 0x51, 0, 0}, std::nullopt, BAD_TYPE},
      {"binary", reg::REG_BINARY, utf16le(u"abc"), std::nullopt, BAD_TYPE},
      {"none", reg::REG_NONE, utf16le(u"abc"), std::nullopt, BAD_TYPE},
      {"type 12", 12u, utf16le(u"abc"), std::nullopt, BAD_TYPE},
  };
}

TEST(Settings, ReadRegistryStringTable) {
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(c.label);
    TempRegistry hive;
    // Another value in the key makes the "missing value" row test an existing key that lacks the
    // value, and shows reads pick the named value.
    put_raw(AGENT_KEY, u"Other", reg::REG_SZ, utf16le(with_nul(u"x")));
    if (c.type) {
      put_raw(AGENT_KEY, u"Value", *c.type, c.data);
    }
    auto read = read_registry_string(AGENT_KEY, u"Value");
    if (!c.error.empty()) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, c.error);
    } else {
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(*read, c.expected);
    }
  }
}

TEST(Settings, MissingKeyReadsAsNothing) {
  TempRegistry hive;
  auto read = read_registry_string(u"Software\\Korvat\\Nowhere", u"Value");
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->has_value());
}

TEST(Settings, ValueLongerThanTheFirstBufferIsReadWhole) {
  TempRegistry hive;
  // 3000 characters followed by a multibyte character, so a truncated read or a split last
  // character would show.
  const std::string text(3000, 'x');
  ASSERT_TRUE(write_registry_string(AGENT_KEY, u"Long", text + "\xE2\x82\xAC").ok());
  auto read = read_registry_string(AGENT_KEY, u"Long");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(**read, text + "\xE2\x82\xAC");
}

TEST(Settings, WriteStoresUtf16WithTerminatingNul) {
  TempRegistry hive;
  ASSERT_TRUE(write_registry_string(AGENT_KEY, u"ServerUrl", "h\xC3\xA9").ok());
  reg::Key key;
  ASSERT_EQ(reg::open_key(AGENT_KEY, reg::KEY_READ, key), 0);
  std::uint32_t type = 0;
  // query_value reports the stored length in size, which then trims the buffer before the byte
  // comparison.
  std::vector<std::uint8_t> data(64);
  std::uint32_t size = static_cast<std::uint32_t>(data.size());
  ASSERT_EQ(reg::query_value(key, u"ServerUrl", &type, data.data(), &size), 0);
  EXPECT_EQ(type, reg::REG_SZ);
  data.resize(size);
  EXPECT_EQ(data, utf16le(with_nul(u"h\u00E9")));
}

TEST(Settings, WriteReplacesAndDeleteRemoves) {
  TempRegistry hive;
  ASSERT_TRUE(write_registry_string(AGENT_KEY, u"V", "one").ok());
  ASSERT_TRUE(write_registry_string(AGENT_KEY, u"V", "two").ok());
  EXPECT_EQ(**read_registry_string(AGENT_KEY, u"V"), "two");
  ASSERT_TRUE(delete_registry_value(AGENT_KEY, u"V").ok());
  EXPECT_FALSE(read_registry_string(AGENT_KEY, u"V")->has_value());
  // Deleting a value already gone, or one under a key that does not exist, also succeeds.
  EXPECT_TRUE(delete_registry_value(AGENT_KEY, u"V").ok());
  EXPECT_TRUE(delete_registry_value(u"Software\\Korvat\\Missing", u"V").ok());
}

TEST(Settings, WriteFailureCarriesTheSystemText) {
  TempRegistry hive;
  // A plain file where the hive wants a key directory.
  std::filesystem::create_directories(hive.root() / "Software");
  // The key cannot be created, and the system's error text is passed on unchanged.
  std::ofstream(hive.root() / "Software" / "Korvat") << "x";
  auto status = write_registry_string(AGENT_KEY, u"V", "x");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "The system cannot find the path specified. (os error 3)");
}

TEST(Settings, UnreadableSettingIsLoggedAndTheDefaultUsed) {
  TempRegistry hive;
  LogCapture logs;
  // A DWORD is not a string type, so the read fails; read_f1_settings logs exactly one warning
  // naming the value and falls back to 20777.
  put_raw(AGENT_KEY, u"F1UdpPort", reg::REG_DWORD, {0x2A, 0x51, 0, 0});
  EXPECT_EQ(read_f1_settings().udp_port, 20777);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "korvat_agent::config::settings");
  EXPECT_EQ(records[0].message, "Failed to read setting F1UdpPort: " + BAD_TYPE);
}

TEST(Settings, MissingAndBlankSettingsLogNothing) {
  TempRegistry hive;
  LogCapture logs;
  // Absent and whitespace-only values both read as nothing and neither is logged, unlike a value
  // of the wrong type.
  EXPECT_FALSE(read_setting("ServerUrl").has_value());
  ASSERT_TRUE(write_registry_string(AGENT_KEY, u"ServerUrl", "   ").ok());
  EXPECT_FALSE(read_setting("ServerUrl").has_value());
  EXPECT_TRUE(logs.records().empty());
}

TEST(Settings, F1SettingsTable) {
  struct Case {
    std::optional<std::string> port;
    std::optional<std::string> forward;
    std::uint16_t udp_port;
    std::vector<std::uint16_t> forward_ports;
  };
  // A port of 0, 65536 or non-numeric text falls back to 20777, surrounding spaces are allowed;
  // the forward list takes commas, semicolons, colons and spaces as separators and drops
  // duplicates, but one bad entry empties the whole list. No row logs anything.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 20777, {}},
      {"0", std::nullopt, 20777, {}},
      {"65536", std::nullopt, 20777, {}},
      {"abc", std::nullopt, 20777, {}},
      {" 20800 ", std::nullopt, 20800, {}},
      {"65535", "20778, 20779", 65535, {20778, 20779}},
      {std::nullopt, "20778 x", 20777, {}},
      {std::nullopt, "20778;20778:20779", 20777, {20778, 20779}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port.value_or("<none>") + " / " + c.forward.value_or("<none>"));
    TempRegistry hive;
    LogCapture logs;
    if (c.port) {
      ASSERT_TRUE(write_registry_string(AGENT_KEY, u"F1UdpPort", *c.port).ok());
    }
    if (c.forward) {
      ASSERT_TRUE(write_registry_string(AGENT_KEY, u"F1ForwardPorts", *c.forward).ok());
    }
    const F1Settings settings = read_f1_settings();
    EXPECT_EQ(settings.udp_port, c.udp_port);
    EXPECT_EQ(settings.forward_ports, c.forward_ports);
    EXPECT_TRUE(logs.records().empty());
  }
}

TEST(Settings, GameIsDisabledOnlyByExactlyZero) {
  // Only the exact text "0" disables a game; spaces, leading zeros or words leave it enabled, and
  // another game's switch is unaffected.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"0", false}, {"0 ", true}, {" 0", true},
      {"00", true},         {"false", true}, {"1", true},
  };
  for (const auto& [value, enabled] : cases) {
    SCOPED_TRACE(value.value_or("<none>"));
    TempRegistry hive;
    if (value) {
      ASSERT_TRUE(write_registry_string(AGENT_KEY, u"Game.f1", *value).ok());
    }
    EXPECT_EQ(is_game_enabled("f1"), enabled);
    EXPECT_TRUE(is_game_enabled("ams2"));
  }
}

TEST(Settings, ProtectedTokenRoundTrip) {
  TempRegistry hive;
  // The non-ASCII tail checks that the token round-trips as exact UTF-8 bytes.
  const std::string token = "agt_0123456789abcdef\xC3\xA9";
  ASSERT_TRUE(store_registration_token(token).ok());
  const auto stored = read_registry_string(AGENT_KEY, u"RegistrationToken");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_TRUE((*stored)->starts_with(PROTECTED_TOKEN_PREFIX));
  EXPECT_EQ((*stored)->find("agt_"), std::string::npos);
  auto loaded = load_registration_token();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(*loaded, token);
}

TEST(Settings, NoTokenLoadsAsNothing) {
  TempRegistry hive;
  auto loaded = load_registration_token();
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());
}

TEST(Settings, PlainTokenIsLoadedAndStoredAgainProtected) {
  TempRegistry hive;
  LogCapture logs;
  // A plain token loads as it is and is silently rewritten in protected form; the second load then
  // reads that protected form.
  ASSERT_TRUE(write_registry_string(AGENT_KEY, u"RegistrationToken", "plain-token").ok());
  auto loaded = load_registration_token();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, "plain-token");
  const auto stored = read_registry_string(AGENT_KEY, u"RegistrationToken");
  EXPECT_TRUE((*stored)->starts_with(PROTECTED_TOKEN_PREFIX));
  EXPECT_EQ(*load_registration_token(), "plain-token");
  EXPECT_TRUE(logs.records().empty());
}

TEST(Settings, PlainTokenStillLoadsWhenProtectingItFails) {
  TempRegistry hive;
  LogCapture logs;
  ASSERT_TRUE(write_registry_string(AGENT_KEY, u"RegistrationToken", "plain-token").ok());
  // A directory where the key file belongs: protection cannot get a key.
  std::filesystem::create_directory(hive.data_protection_key());
  // With a directory in the key file's place the rewrite fails, which is only logged as a warning:
  // the plain token is still returned and stays stored.
  auto loaded = load_registration_token();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, "plain-token");
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_TRUE(records[0].message.starts_with(
      "Failed to store registration token in protected form: "));
  EXPECT_EQ(**read_registry_string(AGENT_KEY, u"RegistrationToken"), "plain-token");
}

TEST(Settings, TokenProtectedWithAnotherKeyFailsToLoad) {
  TempRegistry hive;
  ASSERT_TRUE(store_registration_token("secret").ok());
  // Another user's key: the next use makes a fresh key file in place of this one.
  std::filesystem::remove(hive.data_protection_key());
  // The fresh key cannot open data protected with the removed one, so the load fails with the
  // system's invalid-data error instead of returning nothing.
  auto loaded = load_registration_token();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message, "The data is invalid. (os error 13)");
}

TEST(Settings, MalformedProtectedTokenFailsToLoad) {
  TempRegistry hive;
  // Prefixed values whose payload is not Base64, or is Base64 the protection cannot open, fail to
  // load instead of being taken as plain tokens.
  ASSERT_TRUE(write_registry_string(AGENT_KEY, u"RegistrationToken", "dpapi:not base64!").ok());
  EXPECT_FALSE(load_registration_token().ok());
  ASSERT_TRUE(write_registry_string(AGENT_KEY, u"RegistrationToken", "dpapi:AAAA").ok());
  EXPECT_FALSE(load_registration_token().ok());
}

TEST(Settings, AutostartEnableTwiceLeavesOneQuotedValue) {
  TempRegistry hive;
  ASSERT_TRUE(enable_autostart().ok());
  ASSERT_TRUE(enable_autostart().ok());
  // The value is the executable path in double quotes, and the second enable overwrites it rather
  // than adding another value.
  const auto exe = platform::current_executable_path();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(**read_registry_string(RUN_KEY, u"KorvatAgent"), "\"" + exe->string() + "\"");
  EXPECT_TRUE(is_autostart_enabled());
  // Every value in the hive is a .value file under its root, so exactly one such file shows the
  // second enable added nothing.
  std::size_t values = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(hive.root()))
    values += entry.is_regular_file() && entry.path().extension() == ".value";
  EXPECT_EQ(values, 1u);
  ASSERT_TRUE(disable_autostart().ok());
  EXPECT_FALSE(is_autostart_enabled());
}

TEST(Settings, DisableAutostartWhenMissingSucceeds) {
  TempRegistry hive;
  EXPECT_TRUE(disable_autostart().ok());
  EXPECT_FALSE(is_autostart_enabled());
}

TEST(Settings, AutostartEnabledIsAnyNonBlankString) {
  TempRegistry hive;
  // Any non-blank string counts as enabled, even one naming another executable; a blank string or
  // a non-string value does not.
  ASSERT_TRUE(write_registry_string(RUN_KEY, u"KorvatAgent", "\"C:\\Other\\agent.exe\"").ok());
  EXPECT_TRUE(is_autostart_enabled());
  ASSERT_TRUE(write_registry_string(RUN_KEY, u"KorvatAgent", " ").ok());
  EXPECT_FALSE(is_autostart_enabled());
  put_raw(RUN_KEY, u"KorvatAgent", reg::REG_DWORD, {1, 0, 0, 0});
  EXPECT_FALSE(is_autostart_enabled());
}

}  // namespace
}  // namespace korvat::config
