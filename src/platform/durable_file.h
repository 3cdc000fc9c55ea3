#pragma once
// Replacing a file so that a crash leaves either its old content or the new one, never a torn
// file: the bytes go to a temporary file beside it, are flushed to disk, and the temporary file
// is then renamed over the target.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"

namespace korvat::platform {

// Ends the name of every temporary file; a name ending in it is never a finished file.
inline constexpr std::string_view DURABLE_TEMP_SUFFIX = ".korvat-tmp";

// How long a replace waits for another program to let go of the target or the temporary file.
// On Windows a program that holds one open without FILE_SHARE_DELETE (any C runtime reader, a
// scanner, an editor) makes the rename fail while it holds it; a POSIX rename never waits.
inline constexpr std::chrono::milliseconds REPLACE_PATIENCE{2000};

class DurableFile {
 public:
  // Opens "<target>.korvat-tmp" for writing (created or truncated). The error is the OS text.
  static Result<DurableFile> create(std::filesystem::path target);

  DurableFile(DurableFile&&) noexcept;
  DurableFile& operator=(DurableFile&&) noexcept;
  ~DurableFile();  // when not committed: closes and deletes the temporary file

  Status write(std::span<const std::uint8_t> bytes);
  Status write(std::string_view text);
  // Flushes the data written so far to disk; the file stays temporary until commit().
  Status sync();
  // Flushes the data to disk, renames the temporary file over the target and flushes the folder.
  // A rename refused while another program holds a file is tried again for up to `patience`.
  Status commit(std::chrono::milliseconds patience = REPLACE_PATIENCE);
  // True once commit() has renamed the file into place, even when the folder's flush after the
  // rename then failed: the target holds the new content.
  bool in_place() const { return in_place_; }

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  DurableFile() = default;
  void discard();
  struct Handle;  // each platform's own
  struct HandleDeleter {
    void operator()(Handle* handle) const noexcept;
  };
  std::unique_ptr<Handle, HandleDeleter> handle_;
  std::filesystem::path target_;
  std::filesystem::path temp_;
  bool in_place_ = false;
};

// Writes `bytes` to `target` through a DurableFile.
Status write_file_durably(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// Flushes a folder's entries (a created, renamed or removed name) to disk.
Status sync_directory(const std::filesystem::path& dir);

}  // namespace korvat::platform
