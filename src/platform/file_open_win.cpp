#include "platform/file_open.h"

#include <string>

#include "platform/file_system.h"

namespace korvat::platform {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  // Modes are ASCII letters only.
  const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  // The long form, so a file in a folder past MAX_PATH opens as the store's files do.
  return ::_wfopen(system_path(path).c_str(), wide_mode.c_str());
}

}  // namespace korvat::platform
