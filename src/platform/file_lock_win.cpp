#include "platform/file_lock.h"

#include <windows.h>

#include <system_error>

#include "platform/file_system.h"
#include "platform/os_error.h"

namespace korvat::platform {

struct FileLock::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
  ~Handle() {
    // Closing the handle releases its lock.
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  }
};

FileLock::FileLock() = default;
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

FileLock FileLock::acquire(const std::filesystem::path& path) {
  FileLock lock;
  if (path.has_parent_path()) {
    if (auto made = make_directories(path.parent_path()); !made) {
      lock.error_ = made.error().message;
      return lock;
    }
  }
  auto handle = std::make_unique<Handle>();
  // Shared for reading, writing and deleting: the lock, not the sharing mode, keeps a second
  // agent out, and an uninstaller may remove the file while an agent runs.
  handle->file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle->file == INVALID_HANDLE_VALUE) {
    lock.error_ = os_error_text(last_os_error());
    return lock;
  }
  OVERLAPPED at{};
  if (::LockFileEx(handle->file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &at) == 0) {
    const int code = last_os_error();
    if (code == ERROR_LOCK_VIOLATION) {
      lock.outcome_ = Outcome::HeldByOther;
    } else {
      lock.error_ = os_error_text(code);
    }
    return lock;
  }
  lock.outcome_ = Outcome::Locked;
  lock.handle_ = std::move(handle);
  return lock;
}

void FileLock::release() { handle_.reset(); }

}  // namespace korvat::platform
