/*
 * Tests FileLock::acquire's three outcomes: Locked, HeldByOther for a path already locked, and
 * Failed with the system's error text when the path cannot be opened.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace korvat::platform {
namespace {

using testing::TempDir;

TEST(FileLock, SecondHolderOfOnePathIsHeldByOther) {
  TempDir dir;
  // The sub directory does not exist yet, so reaching Locked means acquire creates the missing
  // parent directory.
  const auto path = dir / "sub" / "agent.lock";
  FileLock first = FileLock::acquire(path);
  ASSERT_EQ(first.outcome(), FileLock::Outcome::Locked) << first.error();
  // flock belongs to the open file description, so a second open conflicts in one process too.
  FileLock second = FileLock::acquire(path);
  EXPECT_EQ(second.outcome(), FileLock::Outcome::HeldByOther);
  EXPECT_TRUE(second.error().empty());

  // After the move the lock is still held, now by moved, and release frees it for a fresh acquire.
  FileLock moved = std::move(first);
  EXPECT_EQ(FileLock::acquire(path).outcome(), FileLock::Outcome::HeldByOther);
  moved.release();
  EXPECT_EQ(FileLock::acquire(path).outcome(), FileLock::Outcome::Locked);
}

TEST(FileLock, ExistingContentIsKept) {
  TempDir dir;
  const auto path = dir / "agent.lock";
  std::ofstream(path) << "keep";
  {
    FileLock lock = FileLock::acquire(path);
    EXPECT_EQ(lock.outcome(), FileLock::Outcome::Locked);
  }
  // Acquiring and dropping the lock leaves the four bytes written before in place.
  EXPECT_EQ(std::filesystem::file_size(path), 4u);
}

TEST(FileLock, UnopenablePathFailsWithTheSystemText) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  FileLock lock = FileLock::acquire(dir / "file" / "agent.lock");
  EXPECT_EQ(lock.outcome(), FileLock::Outcome::Failed);
  EXPECT_EQ(lock.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace korvat::platform
