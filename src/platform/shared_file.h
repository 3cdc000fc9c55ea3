#pragma once
// Files that another program may still hold: reading a file its writer shares with us, and
// asking whether a writer holds it now. Windows opens with FILE_SHARE_READ | FILE_SHARE_WRITE |
// FILE_SHARE_DELETE; the writer's own sharing mode decides whether the open succeeds.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace korvat::platform {

class SharedFile {
 public:
  // Opens a regular file read-only; the open itself never blocks (a FIFO or device is refused).
  static Result<SharedFile> open_for_reading(const std::filesystem::path& path);

  SharedFile() = default;
  SharedFile(SharedFile&& other) noexcept;
  SharedFile& operator=(SharedFile&& other) noexcept;
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  ~SharedFile();

  // Up to `size` bytes; 0 at the end of the file.
  Result<std::size_t> read(void* buffer, std::size_t size);
  // The file's length from its metadata.
  Result<std::uint64_t> length() const;
  bool is_open() const { return handle_ >= 0; }

 private:
  explicit SharedFile(std::intptr_t handle) : handle_(handle) {}
  void close();
  std::intptr_t handle_ = -1;
};

// Called before any thread starts. Where the check below asks the system to be told of writers,
// a writer that opens the file meanwhile makes the system signal this process; from here on
// that signal is ignored, so it can never end the process.
void prepare_file_checks();

// True when the regular file can be opened for reading and writing now and no other handle has
// it open for writing (on systems that cannot tell, the open alone decides). Nothing stays open.
// Safe from the signal above even when prepare_file_checks was not called.
bool is_file_openable_now(const std::filesystem::path& path);

// Writes `bytes` to `path` (created or truncated) and flushes them to the disk before returning.
Status write_file_flushed(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvat::platform
