#include "platform/directories.h"

#include <windows.h>

#include <vector>

namespace korvat::platform {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::error_code system_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

}  // namespace

// The C runtime's mkdir that std::filesystem uses turns the system's error into an errno, and
// not always the right one (a drive that is not there reads as a name too long): CreateDirectoryW
// is asked directly, so its own error is the one reported.
std::error_code make_directories(const fs::path& dir) {
  if (dir.empty()) return system_error(ERROR_PATH_NOT_FOUND);  // what the system says to ""
  // The missing folders, deepest first. A root (a drive, a share) is never created: the folder
  // below it says why it cannot be made.
  std::vector<fs::path> missing;
  for (fs::path at = dir; !at.empty();) {
    const DWORD attributes = ::GetFileAttributesW(at.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      // A file by the folder's own name; one further up fails the folder below it.
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && missing.empty())
        return system_error(ERROR_ALREADY_EXISTS);
      break;
    }
    if (at == at.root_path()) break;
    missing.push_back(at);
    fs::path parent = at.parent_path();
    if (parent == at) break;
    at = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::CreateDirectoryW(it->c_str(), nullptr) != 0) continue;
    const DWORD error = ::GetLastError();
    // Made meanwhile by someone else, or named twice ("a\b\" and "a\b").
    if (error == ERROR_ALREADY_EXISTS && is_folder(*it)) continue;
    return system_error(error);
  }
  return {};
}

}  // namespace korvat::platform
