#include "platform/file_open.h"

namespace korvat::platform {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

}  // namespace korvat::platform
