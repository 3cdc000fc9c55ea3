/*
 * Reads the running program's path from the Linux /proc/self/exe link, and turns any failure into
 * the OS error text.
 */
#include "platform/executable.h"

#include <system_error>

#include "platform/os_error.h"

namespace korvat::platform {

Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(os_error_text(ec.value()));
  return path;
}

}  // namespace korvat::platform
