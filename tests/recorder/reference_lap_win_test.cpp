// The Windows build stores the reference lap where the Linux suite's independent readers check it
// (KORVAT_WINDOWS_LAP_DIR, a Linux path; .ci/run sets it for both suites).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixtures/reference_lap.h"
#include "synchronizer/disk_storage.h"

namespace korvat::testing {
namespace {

TEST(WindowsLapFiles, StoreTheReferenceLapForTheLinuxReaders) {
  const ReferenceLap lap = reference_lap();
  const std::vector<std::uint8_t> bytes = encode_reference_lap(lap);
  ASSERT_FALSE(bytes.empty());
  const char* out = std::getenv("KORVAT_WINDOWS_LAP_DIR");
  if (out == nullptr || *out == '\0') GTEST_SKIP() << "KORVAT_WINDOWS_LAP_DIR is not set";
  std::string dir = out;
  if (dir.front() == '/') dir = "Z:" + dir;  // Wine shows the Linux root as drive Z:
  const std::filesystem::path root(dir);
  const auto stored =
      synchronizer::store_lap(root / REFERENCE_SESSION_FOLDER, lap.session, lap.lap, bytes);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  const auto pending = synchronizer::scan_pending_laps(root);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].info, lap.session);
  EXPECT_EQ(pending[0].lap, lap.lap);
}

}  // namespace
}  // namespace korvat::testing
