/*
 * Tests protect_data and unprotect_data against a temporary hive whose key file path the tests
 * inspect: the round trip, tamper detection, and refusal when the 32-byte key file is missing or
 * readable by others.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_registry.h"

namespace korvat::platform {
namespace {

using testing::TempRegistry;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DataProtection, RoundTripWithAPrivateKeyFile) {
  TempRegistry hive;
  const auto plain = bytes("agent token");
  auto blob = protect_data(plain);
  ASSERT_TRUE(blob.ok()) << blob.error().message;
  // The plaintext must not appear anywhere in the blob as a contiguous run.
  EXPECT_EQ(std::search(blob->begin(), blob->end(), plain.begin(), plain.end()), blob->end());
  auto back = unprotect_data(*blob);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, plain);
  // Two protections of one text differ (fresh nonce) and both open.
  auto again = protect_data(plain);
  EXPECT_NE(*again, *blob);
  EXPECT_EQ(*unprotect_data(*again), plain);
  // The key file is created with owner read and write only, and holds 32 bytes.
  const auto status = std::filesystem::status(hive.data_protection_key());
  EXPECT_EQ(status.permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::file_size(hive.data_protection_key()), 32u);
}

TEST(DataProtection, AlteredOrForeignBlobsFail) {
  TempRegistry hive;
  auto blob = protect_data(bytes("secret"));
  ASSERT_TRUE(blob.ok());
  // Flipping one bit at every position of the blob must make unprotect fail.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    auto altered = *blob;
    altered[i] ^= 0x01;
    EXPECT_FALSE(unprotect_data(altered).ok()) << i;
  }
  EXPECT_FALSE(unprotect_data(std::vector<std::uint8_t>(blob->begin(), blob->end() - 1)).ok());
  EXPECT_FALSE(unprotect_data({}).ok());

  // Without the key file the blob cannot be opened, and the error carries this exact text.
  std::filesystem::remove(hive.data_protection_key());
  auto foreign = unprotect_data(*blob);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().message, "The data is invalid. (os error 13)");
}

TEST(DataProtection, KeyFileOthersCanReadIsRefused) {
  TempRegistry hive;
  auto blob = protect_data(bytes("secret"));
  ASSERT_TRUE(blob.ok());
  // Adding group read to the key file makes both directions refuse, even though the blob was made
  // with that same key.
  std::filesystem::permissions(hive.data_protection_key(), std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  EXPECT_FALSE(unprotect_data(*blob).ok());
  EXPECT_FALSE(protect_data(bytes("x")).ok());
}

}  // namespace
}  // namespace korvat::platform
