#include <windows.h>

#include <algorithm>

#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "platform/os_error.h"

namespace korvat::platform {

struct DurableFile::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  }
};

void DurableFile::HandleDeleter::operator()(Handle* handle) const noexcept { delete handle; }

namespace {
Error last_error() { return make_error(os_error_text(last_os_error())); }

// A program that holds the target or the temporary file open without FILE_SHARE_DELETE makes the
// rename fail until it lets go; a folder or a read-only file in the target's place refuses for good.
bool held_by_another_program(DWORD error, const std::filesystem::path& target) {
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return false;
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES ||
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}
}  // namespace

Result<DurableFile> DurableFile::create(std::filesystem::path target) {
  DurableFile file;
  file.temp_ = target;
  file.temp_ += std::string(DURABLE_TEMP_SUFFIX);
  file.target_ = std::move(target);
  // The extended form: a session folder may lie past MAX_PATH.
  HANDLE h = ::CreateFileW(system_path(file.temp_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  file.handle_.reset(new Handle);
  file.handle_->file = h;
  return file;
}

Status DurableFile::write(std::span<const std::uint8_t> bytes) {
  if (!handle_) return make_error("file already closed");
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(handle_->file, p, chunk, &written, nullptr)) return last_error();
    p += written;
    left -= written;
  }
  return {};
}

Status DurableFile::sync() {
  if (!handle_) return make_error("file already closed");
  if (!::FlushFileBuffers(handle_->file)) return last_error();
  return {};
}

Status DurableFile::commit(std::chrono::milliseconds patience) {
  if (!handle_) return make_error("file already closed");
  if (!::FlushFileBuffers(handle_->file)) return last_error();
  HANDLE h = handle_->file;
  handle_->file = INVALID_HANDLE_VALUE;
  ::CloseHandle(h);
  const std::filesystem::path from = system_path(temp_);
  const std::filesystem::path to = system_path(target_);
  const ULONGLONG started = ::GetTickCount64();
  DWORD pause_ms = 1;
  // Write-through makes the rename itself durable; Windows has no folder flush.
  while (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    if (!held_by_another_program(error, to) ||
        ::GetTickCount64() - started >= static_cast<ULONGLONG>(patience.count())) {
      handle_.reset();
      ::DeleteFileW(from.c_str());
      return make_error(os_error_text(static_cast<int>(error)));
    }
    ::Sleep(pause_ms);
    pause_ms = std::min<DWORD>(pause_ms * 2, 50);
  }
  handle_.reset();
  in_place_ = true;
  return {};
}

Status sync_directory(const std::filesystem::path& dir) {
  // Folder entries cannot be flushed on their own on Windows; a missing folder is still an error.
  const DWORD attributes = ::GetFileAttributesW(system_path(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  return {};
}

}  // namespace korvat::platform
