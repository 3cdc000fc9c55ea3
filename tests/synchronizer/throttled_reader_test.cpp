/*
 * Tests ThrottledReader over bytes in memory and over a file, with a manual clock that records
 * each requested wait instead of sleeping. Unthrottled reads fill the caller's buffer and never
 * wait. Throttled reads return at most 4,096 bytes per call and pay for them at 65,536 bytes per
 * second, in waits of at most 25 ms. A cancelled shutdown token, seen before or during any of
 * those waits, fails the read with the shutdown text, and every later read fails the same way.
 */
#include "synchronizer/throttled_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace korvat::synchronizer {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::ManualClock;

// The byte at index i is (i * 7 + 3) mod 256, so bytes that are lost, repeated or reordered show
// up when the data is compared.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

// 10,000 bytes through an 8,192-byte buffer come back as 8,192, then the remaining 1,808, then 0
// for the end.
TEST(ThrottledReader, UnthrottledReadsFillTheBufferWithoutWaiting) {
  ManualClock clock;
  ShutdownToken token;
  const auto data = pattern(10'000);
  auto reader = ThrottledReader::from_bytes(data, token, UNTHROTTLED, clock);
  std::vector<std::uint8_t> buffer(8'192), got;
  std::vector<std::size_t> sizes;
  while (true) {
    auto n = reader.read(buffer);
    ASSERT_TRUE(n.ok());
    sizes.push_back(*n);
    if (*n == 0) break;
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8'192, 1'808, 0}));
  EXPECT_EQ(got, data);
  EXPECT_TRUE(clock.waits().empty());
}

// A 4,096-byte chunk costs 4,096 / 65,536 s = 62.5 ms, paid as 25 + 25 + 12.5 ms. The final 1,808
// bytes are paid as 25 ms plus the remainder.
TEST(ThrottledReader, ThrottledReadsComeInChunksEachFollowedByItsWait) {
  ManualClock clock;
  ShutdownToken token;
  const auto data = pattern(10'000);
  auto reader = ThrottledReader::from_bytes(data, token, THROTTLED, clock);
  std::vector<std::uint8_t> buffer(8'192), got;
  struct Step {
    std::size_t size;
    std::vector<nanoseconds> waits;
  };
  std::vector<Step> steps;
  while (true) {
    // Waits are cleared before each read, so each step records only the waits of its own read.
    clock.clear_waits();
    auto n = reader.read(buffer);
    ASSERT_TRUE(n.ok());
    steps.push_back({*n, clock.waits()});
    if (*n == 0) break;
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].size, 4'096u);
  EXPECT_EQ(steps[0].waits, (std::vector<nanoseconds>{25ms, 25ms, 12'500us}));
  EXPECT_EQ(steps[1].size, 4'096u);
  EXPECT_EQ(steps[1].waits, (std::vector<nanoseconds>{25ms, 25ms, 12'500us}));
  EXPECT_EQ(steps[2].size, 1'808u);
  // 1,808 / 65,536 s = 27.587890625 ms.
  EXPECT_EQ(steps[2].waits, (std::vector<nanoseconds>{25ms, 2'587'890ns}));
  EXPECT_EQ(steps[3].size, 0u);
  EXPECT_TRUE(steps[3].waits.empty());
  EXPECT_EQ(got, data);
}

// The token is cancelled before the first read, so the read fails without any wait and leaves the
// buffer's zeros in place. is_shutdown_abort recognises the error.
TEST(ThrottledReader, ShutdownBeforeTheFirstReadDeliversNothing) {
  ManualClock clock;
  ShutdownToken token;
  token.cancel();
  auto reader = ThrottledReader::from_bytes(pattern(100), token, THROTTLED, clock);
  std::vector<std::uint8_t> buffer(64, 0);
  auto r = reader.read(buffer);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Upload aborted by shutdown signal");
  EXPECT_TRUE(is_shutdown_abort(r.error()));
  EXPECT_TRUE(clock.waits().empty());
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0));
}

TEST(ThrottledReader, ShutdownAtAnyPointOfAChunkAbortsIt) {
  // The chunk's wait is 25 + 25 + 12.5 ms; a stop before each of the three waits, and one at
  // the very end (the deadline reached with the flag set), all fail the read.
  for (std::size_t cancel_at : {1u, 2u, 3u}) {
    // false cancels the token as wait cancel_at is requested, before time moves; true first
    // advances the clock by that wait.
    for (bool after_advance : {false, true}) {
      ManualClock clock;
      ShutdownToken token;
      auto reader = ThrottledReader::from_bytes(pattern(5'000), token, THROTTLED, clock);
      if (after_advance) {
        // Cancel after the clock has moved, i.e. during the wait.
        clock.on_wait = [&, cancel_at](std::size_t i) {
          if (i == cancel_at) clock.advance(clock.waits().back()), token.cancel();
        };
      } else {
        clock.on_wait = [&, cancel_at](std::size_t i) {
          if (i == cancel_at) token.cancel();
        };
      }
      std::vector<std::uint8_t> buffer(8'192);
      auto r = reader.read(buffer);
      ASSERT_FALSE(r.ok()) << cancel_at;
      EXPECT_EQ(r.error().message, SHUTDOWN_ABORT_TEXT);
      // No wait is requested after the one where the token was cancelled.
      EXPECT_EQ(clock.waits().size(), cancel_at);
      // Every later read fails the same way.
      auto again = reader.read(buffer);
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().message, SHUTDOWN_ABORT_TEXT);
    }
  }
}

// The first read returns its 4,096 bytes before the token is cancelled, so only the next read
// fails.
TEST(ThrottledReader, ShutdownBetweenReadsFailsTheNextRead) {
  ManualClock clock;
  ShutdownToken token;
  auto reader = ThrottledReader::from_bytes(pattern(5'000), token, THROTTLED, clock);
  std::vector<std::uint8_t> buffer(8'192);
  ASSERT_EQ(*reader.read(buffer), 4'096u);
  token.cancel();
  auto r = reader.read(buffer);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, SHUTDOWN_ABORT_TEXT);
}

// A file is read from byte 0 in chunks of at most 4,096 bytes. The total wait is 9,000 / 65,536 s,
// about 137.3 ms.
TEST(ThrottledReader, ReadsAFileFromItsStart) {
  testing::TempDir dir;
  const auto data = pattern(9'000);
  {
    std::ofstream out(dir / "lap.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  ManualClock clock;
  auto reader = ThrottledReader::open_file(dir / "lap.bin", ShutdownToken(), THROTTLED, clock);
  ASSERT_TRUE(reader.ok());
  std::vector<std::uint8_t> buffer(10'000), got;
  while (true) {
    auto n = reader->read(buffer);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    EXPECT_LE(*n, 4'096u);
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, data);
  // 9,000 bytes at 65,536 B/s.
  EXPECT_NEAR(std::chrono::duration<double>(clock.total_waited()).count(), 9'000.0 / 65'536.0, 1e-6);

  auto missing = ThrottledReader::open_file(dir / "none.bin", ShutdownToken(), THROTTLED, clock);
  ASSERT_FALSE(missing.ok());
  // The error text carries the OS error code 2, which means no such file.
  EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos) << missing.error().message;
}

}  // namespace
}  // namespace korvat::synchronizer
