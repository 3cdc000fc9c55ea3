/*
 * Implements SharedFile and the file checks with Win32 handles kept in the integer field, where -1
 * means none. Every open goes through open_regular, which keeps only disk files. Reads share
 * everything with the writer, while the openability check shares only reading, so a writer holding
 * the file makes it fail. Writes loop until all bytes are written, then flush before closing.
 */
#include "platform/shared_file.h"

#include <windows.h>

#include <climits>

#include "platform/os_error.h"

namespace korvat::platform {
namespace {

Error last_error() { return make_error(os_error_text(last_os_error())); }

HANDLE native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Opens a regular file without denying its writer anything; a device or folder is refused.
HANDLE open_regular(const std::filesystem::path& path, DWORD access, DWORD share) {
  HANDLE file = ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  // A pipe, console or other device handle is closed and reported as ERROR_INVALID_PARAMETER,
  // which last_error turns into the message.
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

}  // namespace

Result<SharedFile> SharedFile::open_for_reading(const std::filesystem::path& path) {
  HANDLE file = open_regular(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  return SharedFile(reinterpret_cast<std::intptr_t>(file));
}

// The source is left at -1, so only this object closes the handle.
SharedFile::SharedFile(SharedFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

SharedFile::~SharedFile() { close(); }

void SharedFile::close() {
  if (handle_ >= 0) ::CloseHandle(native(handle_));
  handle_ = -1;
}

Result<std::size_t> SharedFile::read(void* buffer, std::size_t size) {
  if (handle_ < 0) return make_error(os_error_text(ERROR_INVALID_HANDLE));
  DWORD n = 0;
  // ReadFile takes a DWORD count, so each call is capped at 1 GiB. A request for 5 GiB returns at
  // most 1073741824 bytes, and the caller reads again.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (::ReadFile(native(handle_), buffer, want, &n, nullptr) == 0) return last_error();
  // At the end of the file ReadFile succeeds with n of 0, which is the 0 the caller sees as end of
  // file.
  return static_cast<std::size_t>(n);
}

Result<std::uint64_t> SharedFile::length() const {
  if (handle_ < 0) return make_error(os_error_text(ERROR_INVALID_HANDLE));
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(native(handle_), &size) == 0) return last_error();
  return static_cast<std::uint64_t>(size.QuadPart);
}

// Sharing modes tell of writers here; no signal is involved.
void prepare_file_checks() {}

bool is_file_openable_now(const std::filesystem::path& path) {
  // Sharing only reading: a writer that holds the file makes this open fail with a sharing
  // violation, which is what tells a file still being written.
  HANDLE file = open_regular(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
  if (file == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(file);
  return true;
}

Status write_file_flushed(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  int error = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    // The same 1 GiB cap applies to each write. A short write only moves done forward, and the
    // loop goes on until every byte is written.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (::WriteFile(file, bytes.data() + done, chunk, &n, nullptr) == 0) {
      error = last_os_error();
      break;
    }
    done += n;
  }
  // The flush is skipped after a failed write, but the handle is closed in every case. The first
  // error met is the one reported.
  if (error == 0 && ::FlushFileBuffers(file) == 0) error = last_os_error();
  if (::CloseHandle(file) == 0 && error == 0) error = last_os_error();
  if (error != 0) return make_error(os_error_text(error));
  return {};
}

}  // namespace korvat::platform
