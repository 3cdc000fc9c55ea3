/*
 * Creates a folder and its missing parents, and returns the filesystem error code.
 */
#include "platform/directories.h"

namespace korvat::platform {

std::error_code make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return ec;
}

}  // namespace korvat::platform
