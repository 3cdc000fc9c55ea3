// The HKCU registry on the real calls; no <windows.h> here, its macros share our constants' names.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "support/temp_registry.h"

namespace korvat::platform {
namespace {

namespace reg = registry;

TEST(WindowsRegistry, KeysAndValuesKeepTheSystemErrorCodes) {
  testing::TempRegistry temp;
  reg::Key key;
  EXPECT_EQ(reg::open_key(u"Software\\KorvatTest\\Missing", reg::KEY_READ, key), reg::ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(reg::create_key(u"Software\\KorvatTest\\Agent", key), reg::ERROR_SUCCESS);
  const std::u16string text = u"h\u00e9llo";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.c_str());
  // The five UTF-16 characters plus the terminating zero make 6 units, at 2 bytes each, for 12
  // bytes.
  const auto size = static_cast<std::uint32_t>((text.size() + 1) * 2);
  ASSERT_EQ(reg::set_value(key, u"Name", reg::REG_SZ, bytes, size), reg::ERROR_SUCCESS);

  reg::Key read;
  ASSERT_EQ(reg::open_key(u"Software\\KorvatTest\\Agent", reg::KEY_READ, read), reg::ERROR_SUCCESS);
  std::uint32_t type = 0, got = 0;
  // A null buffer reports the stored type and the full 12-byte size.
  EXPECT_EQ(reg::query_value(read, u"Name", &type, nullptr, &got), reg::ERROR_SUCCESS);
  EXPECT_EQ(type, reg::REG_SZ);
  EXPECT_EQ(got, size);
  std::array<std::uint8_t, 4> small{};
  got = small.size();
  // A 4-byte buffer gives ERROR_MORE_DATA and reports the full 12 bytes needed.
  EXPECT_EQ(reg::query_value(read, u"Name", &type, small.data(), &got), reg::ERROR_MORE_DATA);
  EXPECT_EQ(got, size);
  std::vector<std::uint8_t> buffer(size);
  got = size;
  ASSERT_EQ(reg::query_value(read, u"Name", &type, buffer.data(), &got), reg::ERROR_SUCCESS);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + size), buffer);

  EXPECT_EQ(reg::query_value(read, u"Other", &type, nullptr, &got), reg::ERROR_FILE_NOT_FOUND);
  // A handle opened with KEY_READ cannot write, even to a value that already exists.
  EXPECT_EQ(reg::set_value(read, u"Name", reg::REG_SZ, bytes, size), reg::ERROR_ACCESS_DENIED);
  EXPECT_EQ(reg::delete_value(key, u"Name"), reg::ERROR_SUCCESS);
  // The first delete removed the value, so a second delete finds nothing.
  EXPECT_EQ(reg::delete_value(key, u"Name"), reg::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(reg::error_text(2), "The system cannot find the file specified. (os error 2)");
}

}  // namespace
}  // namespace korvat::platform
