#pragma once
// Exclusive whole-file lock without waiting (LockFileEx), held while the FileLock lives.
#include <filesystem>
#include <memory>
#include <string>

namespace korvat::platform {

class FileLock {
 public:
  enum class Outcome { Locked, HeldByOther, Failed };

  FileLock();
  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();  // unlocks and closes

  // Creates the folder and the file when missing (never truncates) and locks it.
  static FileLock acquire(const std::filesystem::path& path);

  Outcome outcome() const { return outcome_; }
  // The OS error text when the outcome is Failed.
  const std::string& error() const { return error_; }
  void release();

 private:
  Outcome outcome_ = Outcome::Failed;
  std::string error_;
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace korvat::platform
