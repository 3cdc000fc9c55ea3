#include "games/shared_memory/shared_memory_view.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/shm_writer.h"

namespace korvat::games::shared_memory {
namespace {

using testing::ShmObject;
using testing::ShmPrefix;

// A uint32 at offset 0, shared by the tests below.
constexpr Field<std::uint32_t> FIRST{0};

TEST(SharedMemoryView, MissingMappingIsNotRunning) {
  ShmPrefix prefix;
  auto view = open_shared_memory("$pcars2$", 16);
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error().what(), "Failed to connect to shared memory.  Game is not running?");
}

TEST(SharedMemoryView, OpensNamesAsTheyAreAndReportsWholePages) {
  ShmPrefix prefix;
  ShmObject page("$pcars2$", 20'700);
  page.write(FIRST, 14u);
  auto view = open_shared_memory("$pcars2$", 20'700);
  ASSERT_TRUE(view.ok()) << view.error().what();
  // The view's size is rounded up to whole pages. With 4 KiB pages, 20700 bytes becomes six pages,
  // 24576.
  EXPECT_EQ(view->size() % testing::system_page_size(), 0u);
  EXPECT_GE(view->size(), 20'700u);
  EXPECT_EQ(read_field(view->bytes(), FIRST), 14u);
  // A view sees what the game writes later.
  page.write(FIRST, 15u);
  EXPECT_EQ(read_field(view->bytes(), FIRST), 15u);
}

TEST(SharedMemoryView, TooSmallMappingIsRefusedWithBothSizes) {
  ShmPrefix prefix;
  const std::size_t small = 2 * testing::system_page_size();
  // An object of small - 100 bytes rounds up to small. The message therefore reports small, and
  // need small + 1 misses by a single byte.
  ShmObject page("$pcars2$", small - 100);
  auto view = open_shared_memory("$pcars2$", small + 1);
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error().what(), fmt::format("Shared Memory ({} bytes) less than expoected ({} bytes)",
                                             small, small + 1));
}

TEST(SharedMemoryView, EmptyMappingCannotBeMapped) {
  ShmPrefix prefix;
  // A zero-size object exists, so the error comes from the mapping step rather than from the
  // not-running check.
  ShmObject page("$R3E", 0);
  auto view = open_shared_memory("$R3E", 2016);
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error().what(), "Failed to map shared memory.");
}

TEST(SharedMemoryView, RefusesNamesWithNulOrSlash) {
  ShmPrefix prefix;
  ShmObject page("x", 64);
  // The explicit length keeps the embedded NUL. The slash name is not rejected, but it finds no
  // object rather than reaching "x".
  auto nul = open_shared_memory(std::string_view("x\0y", 3), 1);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().what(), "Invalid shared memory name: it contains a NUL byte");
  auto slash = open_shared_memory("../x", 1);
  ASSERT_FALSE(slash.ok());
  EXPECT_EQ(slash.error().what(), "Failed to connect to shared memory.  Game is not running?");
}

TEST(SharedMemoryView, LocalNameIsPreferredOverBareOne) {
  ShmPrefix prefix;
  ShmObject local("Local\\acpmf_physics", 1024);
  ShmObject bare("acpmf_physics", 1024);
  local.write(FIRST, 1u);
  bare.write(FIRST, 2u);
  auto view = open_shared_memory_local_first("acpmf_physics", 296);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(read_field(view->bytes(), FIRST), 1u);
}

TEST(SharedMemoryView, BareNameIsTheFallback) {
  ShmPrefix prefix;
  ShmObject bare("acpmf_physics", 1024);
  bare.write(FIRST, 2u);
  auto view = open_shared_memory_local_first("acpmf_physics", 296);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(read_field(view->bytes(), FIRST), 2u);
}

TEST(SharedMemoryView, TooSmallLocalFallsBackAndTheBareResultIsTheResult) {
  ShmPrefix prefix;
  const std::size_t need = 2 * testing::system_page_size();
  ShmObject local("Local\\acpmf_graphics", 16);
  {
    auto view = open_shared_memory_local_first("acpmf_graphics", need);
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.error().what(), "Failed to connect to shared memory.  Game is not running?");
  }
  ShmObject bare("acpmf_graphics", need);
  bare.write(FIRST, 2u);
  auto view = open_shared_memory_local_first("acpmf_graphics", need);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(read_field(view->bytes(), FIRST), 2u);
}

TEST(SharedMemoryView, ReadsBeyondThePageAreZeroNotACrash) {
  const std::array<std::byte, 6> bytes{std::byte{1}, std::byte{0}, std::byte{0},
                                       std::byte{0}, std::byte{7}, std::byte{0}};
  // The bytes 1,0,0,0 read as 1, which takes a little-endian layout.
  EXPECT_EQ(read_field(PageBytes(bytes), Field<std::uint32_t>{0}), 1u);
  // Offset 4 plus 4 bytes is 8, which is past 6, so the whole value is 0 and not a partial read.
  EXPECT_EQ(read_field(PageBytes(bytes), Field<std::uint32_t>{4}), 0u);  // would run past the end
  // Offset 4 plus 2 bytes ends exactly at 6, so the read is in bounds: the bytes 7,0 give 7.
  EXPECT_EQ(read_field(PageBytes(bytes), Field<std::uint16_t>{4}), 7u);
  EXPECT_EQ(read_field(PageBytes(bytes), Field<std::uint16_t>{1'000'000}), 0u);
  // load_counter keeps the same bound. From offset 1, the bytes 0,0,0,7 give 0x07000000.
  EXPECT_EQ(load_counter(PageBytes(bytes), Field<std::uint32_t>{4}), 0u);
  // An unaligned counter is still read.
  EXPECT_EQ(load_counter(PageBytes(bytes).subspan(1), Field<std::uint32_t>{0}), 0x07000000u);
}

}  // namespace
}  // namespace korvat::games::shared_memory
