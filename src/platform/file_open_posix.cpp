#include "platform/file_open.h"

#include <string>

namespace korvat::platform {

// Close-on-exec ("e"), so no program the agent starts inherits its files.
std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

}  // namespace korvat::platform
