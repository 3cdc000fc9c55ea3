#include "support/undeletable_file.h"

#include <windows.h>

namespace korvat::testing {

// Open for reading without FILE_SHARE_DELETE: others may read the file but not delete it.
UndeletableFile::UndeletableFile(std::filesystem::path path) : path_(std::move(path)) {
  HANDLE h = ::CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    handle_ = h;
    held_ = true;
  }
}

void UndeletableFile::release() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  held_ = false;
}

}  // namespace korvat::testing
