#include <windows.h>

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

Status DurableFile::commit() {
  if (!handle_) return make_error("file already closed");
  if (!::FlushFileBuffers(handle_->file)) return last_error();
  HANDLE h = handle_->file;
  handle_->file = INVALID_HANDLE_VALUE;
  ::CloseHandle(h);
  // Write-through makes the rename itself durable; Windows has no folder flush.
  if (!::MoveFileExW(system_path(temp_).c_str(), system_path(target_).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error e = last_error();
    handle_.reset();
    ::DeleteFileW(system_path(temp_).c_str());
    return e;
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
