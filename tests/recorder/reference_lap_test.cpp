// The lap the Windows build stored (tests/recorder/reference_lap_win_test.cpp, run first by
// .ci/run): the same bytes as this build writes, and what DuckDB and cbor2 read from it is the lap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fixtures/reference_lap.h"
#include "support/lap_readers.h"
#include "synchronizer/disk_storage.h"

namespace korvat::testing {
namespace {

// The test compares three things: the lap file the Windows run left in a shared directory, what
// this build encodes for the same reference lap, and what the lap readers make of the file.
TEST(WindowsLapFiles, TheWindowsBuildWroteTheseBytesAndTheReadersAgree) {
  const char* in = std::getenv("KORVAT_WINDOWS_LAP_DIR");
  // The test is skipped rather than failed when the variable is unset or empty, so it can run
  // outside the pipeline that provides it.
  if (in == nullptr || *in == '\0') {
    GTEST_SKIP() << "KORVAT_WINDOWS_LAP_DIR is not set (no lap file of the Windows build to check)";
  }
  const ReferenceLap lap = reference_lap();
  // The directory must hold exactly one lap, and its session info and lap number must match the
  // reference.
  const auto pending = synchronizer::scan_pending_laps(in);
  ASSERT_EQ(pending.size(), 1u) << "the Windows suite stores one lap in " << in;
  EXPECT_EQ(pending[0].info, lap.session);
  EXPECT_EQ(pending[0].lap, lap.lap);

  std::ifstream file(pending[0].path, std::ios::binary);
  // The whole file is read byte for byte into a vector. The empty braces stand for the
  // end-of-stream iterator.
  const std::vector<std::uint8_t> windows_bytes{std::istreambuf_iterator<char>(file), {}};
  const std::vector<std::uint8_t> linux_bytes = encode_reference_lap(lap);
  ASSERT_EQ(windows_bytes.size(), linux_bytes.size());
  // The sizes are asserted equal first, so mismatch can walk linux_bytes alongside windows_bytes
  // without running past its end. The reported offset is the first differing byte.
  const auto diff = std::mismatch(windows_bytes.begin(), windows_bytes.end(), linux_bytes.begin());
  EXPECT_TRUE(diff.first == windows_bytes.end())
      << "first differing byte at " << (diff.first - windows_bytes.begin());

  // Only the three columns checked below are requested. The call as a whole and the single file's
  // report can each fail on their own.
  auto reports = read_lap_files({pending[0].path}, {"gear", "rpm", "drs_active"});
  ASSERT_TRUE(reports.ok()) << reports.error().message;
  ASSERT_EQ(reports->size(), 1u);
  const LapFileReport& r = (*reports)[0];
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(header_text(r.header, "track_name"), lap.header.track_name);
  EXPECT_EQ(header_text(r.header, "car"), lap.header.car);
  ASSERT_EQ(r.rows, lap.frames.size());
  for (std::size_t i = 0; i < lap.frames.size(); ++i) {
    ASSERT_EQ(r.columns.at("gear")[i], lap.frames[i].gear) << "row " << i;
    ASSERT_EQ(r.columns.at("rpm")[i], lap.frames[i].rpm) << "row " << i;
    // drs_active is a bool in the frame but reads back as a number, so true must equal 1.0 and
    // false 0.0.
    ASSERT_EQ(r.columns.at("drs_active")[i], lap.frames[i].drs_active ? 1.0 : 0.0) << "row " << i;
  }
}

}  // namespace
}  // namespace korvat::testing
