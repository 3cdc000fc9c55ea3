/*
 * Tests the registry layer against a hive stored as files, using Windows-style error codes. The
 * put and get helpers write and read a value through create_key and set_value, and through
 * open_key and query_value. get returns the code through rc_out so tests can check it. The hive
 * root comes from KORVAT_REGISTRY_ROOT, then XDG_CONFIG_HOME, then HOME; each key is a folder and
 * each value a file named with a ".value" suffix. Other tests use TempRegistry, or set the
 * variables through ScopedEnv, so they never touch a real hive.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"

namespace korvat::platform::registry {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::TempRegistry;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The key's code is returned if creating the key fails, and set_value's code otherwise. Zero means
// both calls succeeded.
int put(std::u16string_view subkey, std::u16string_view name, std::string_view data,
        std::uint32_t type = REG_BINARY) {
  Key key;
  if (const int rc = create_key(subkey, key); rc != 0) return rc;
  const auto b = bytes(data);
  return set_value(key, name, type, b.data(), static_cast<std::uint32_t>(b.size()));
}

// The 256-byte buffer limits what can be read. A longer value gives a nonzero code, and get then
// returns an empty string.
std::string get(std::u16string_view subkey, std::u16string_view name, int* rc_out = nullptr) {
  Key key;
  int rc = open_key(subkey, KEY_READ, key);
  std::vector<std::uint8_t> data(256);
  std::uint32_t size = static_cast<std::uint32_t>(data.size());
  if (rc == 0) rc = query_value(key, name, nullptr, data.data(), &size);
  if (rc_out) *rc_out = rc;
  if (rc != 0) return {};
  // query_value has replaced size with the number of bytes it actually stored.
  return std::string(data.begin(), data.begin() + size);
}

std::size_t files_outside(const std::filesystem::path& inside, const std::filesystem::path& top) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
    const auto rel = std::filesystem::relative(e.path(), inside);
    // A relative path that is empty, or that starts with "..", lies outside the folder given as
    // inside. Only regular files are counted.
    if (e.is_regular_file() && (rel.empty() || *rel.begin() == "..")) ++n;
  }
  return n;
}

TEST(Registry, SetThenQueryGivesTypeAndBytes) {
  TempRegistry hive;
  // A REG_MULTI_SZ value with an embedded zero, three bytes in all, must come back byte for byte.
  ASSERT_EQ(put(u"Software\\Korvat\\Agent", u"V", std::string("a\0b", 3), REG_MULTI_SZ), 0);
  Key key;
  ASSERT_EQ(open_key(u"Software\\Korvat\\Agent", KEY_READ, key), 0);
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  // A null buffer asks only for the value's type and size.
  ASSERT_EQ(query_value(key, u"V", &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(size, 3u);
  std::uint8_t small[2];
  size = sizeof small;
  // A 2-byte buffer is too small for 3 bytes, so the call gives ERROR_MORE_DATA and sets size to
  // the 3 bytes needed.
  EXPECT_EQ(query_value(key, u"V", &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(get(u"Software\\Korvat\\Agent", u"V"), std::string("a\0b", 3));
}

TEST(Registry, MissingKeysAndValuesGiveNotFoundCodes) {
  TempRegistry hive;
  int rc = 0;
  get(u"Software\\Nothing", u"V", &rc);
  // A missing key may report either "file" or "path" not found.
  EXPECT_TRUE(rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) << rc;
  ASSERT_EQ(put(u"Software\\K", u"A", "x"), 0);
  get(u"Software\\K", u"B", &rc);
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
  Key key;
  ASSERT_EQ(create_key(u"Software\\K", key), 0);
  // Deleting a value that does not exist gives ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(delete_value(key, u"B"), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, NoHiveWithoutAnyHomeGivesPathNotFound) {
  ScopedEnv env("KORVAT_REGISTRY_ROOT", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  Key key;
  // With all three variables unset there is nowhere to put a hive, and the key is left closed.
  EXPECT_EQ(create_key(u"Software\\K", key), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(key.is_open());
}

TEST(Registry, HiveRootFollowsXdgConfigHomeThenHome) {
  TempDir dir;
  ScopedEnv env("KORVAT_REGISTRY_ROOT", std::nullopt);
  env.set("XDG_CONFIG_HOME", (dir / "xdg").string());
  env.set("HOME", (dir / "home").string());
  ASSERT_EQ(put(u"Software\\K", u"V", "1"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "xdg" / "korvat" / "registry" / "Software" / "K"));
  // A relative XDG_CONFIG_HOME is ignored, so the root falls back to .config under HOME.
  env.set("XDG_CONFIG_HOME", "relative/ignored");
  ASSERT_EQ(put(u"Software\\K", u"V", "2"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "home" / ".config" / "korvat" / "registry" /
                                            "Software" / "K"));
  // The .config folder made under HOME is readable and writable by its owner only, with mode 0700.
  EXPECT_EQ(std::filesystem::status(dir / "home" / ".config").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(Registry, ReadOnlyKeyRefusesWrites) {
  TempRegistry hive;
  ASSERT_EQ(put(u"Software\\K", u"V", "1"), 0);
  Key key;
  ASSERT_EQ(open_key(u"Software\\K", KEY_READ, key), 0);
  const std::uint8_t b = 1;
  EXPECT_EQ(set_value(key, u"V", REG_BINARY, &b, 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(delete_value(key, u"V"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(get(u"Software\\K", u"V"), "1");
  Key closed;
  std::uint32_t size = 0;
  // A default-constructed Key is not open, so querying it gives ERROR_INVALID_HANDLE.
  EXPECT_EQ(query_value(closed, u"V", nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
}

TEST(Registry, HostileNamesStayInsideTheHiveAndApart) {
  TempDir top;
  ScopedEnv env("KORVAT_REGISTRY_ROOT", (top / "hive").string());
  const std::vector<std::u16string> names = {
      u"..", u".", u"../../escape", u"..\\..\\escape", u"/etc/passwd", u"a/b", u"a\\b",
      u"%2F", u"a%2Fb", std::u16string(u"nul\0name", 8), u"", u"x.value", u"x",
      u"data-protection.key", std::u16string{u'a', char16_t(0xD800)}, u"a\uFFFD",
  };
  // Each of the 16 names stores its own index, so names that could collide on disk, such as "x"
  // and "x.value" or "a/b" and "a%2Fb", must read back different values.
  for (std::size_t i = 0; i < names.size(); ++i)
    ASSERT_EQ(put(u"Software\\K", names[i], std::to_string(i)), 0) << i;
  // Subkeys that climb with ".." must also stay inside the hive.
  for (const std::u16string subkey : {u"..\\..\\..\\escape", u"..", u"a/../../b"})
    ASSERT_EQ(put(subkey, u"V", "k"), 0);

  EXPECT_EQ(files_outside(top / "hive", top.path()), 0u);
  EXPECT_FALSE(std::filesystem::exists(top / "escape"));
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(get(u"Software\\K", names[i]), std::to_string(i)) << i;
  // The ".." subkey is stored as an ordinary key and can be read back under that same name.
  EXPECT_EQ(get(u"..", u"V"), "k");
}

TEST(Registry, WritesLeaveNoTempFiles) {
  TempRegistry hive;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(put(u"Software\\K", u"V", std::to_string(i)), 0);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(hive.root() / "Software" / "K"))
    files.push_back(e.path().filename().string());
  // Three writes leave only the value file, holding the last value written.
  EXPECT_EQ(files, std::vector<std::string>{"V.value"});
  EXPECT_EQ(get(u"Software\\K", u"V"), "2");
}

TEST(Registry, ErrorTextTable) {
  const std::vector<std::pair<int, std::string>> cases = {
      {2, "The system cannot find the file specified. (os error 2)"},
      {3, "The system cannot find the path specified. (os error 3)"},
      {5, "Access is denied. (os error 5)"},
      {222, "The file type being saved or retrieved has been blocked. (os error 222)"},
      {234, "More data is available. (os error 234)"},
  };
  // These are the Windows system messages for each code, followed by the code in parentheses.
  for (const auto& [code, text] : cases) EXPECT_EQ(error_text(code), text);
}

}  // namespace
}  // namespace korvat::platform::registry
