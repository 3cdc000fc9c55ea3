#include "platform/file_open.h"

#include <string>

namespace korvat::platform {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  // Modes are ASCII letters only.
  const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), wide_mode.c_str());
}

}  // namespace korvat::platform
