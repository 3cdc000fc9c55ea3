#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace korvat::platform {

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r: returns a pointer that may or may not be `buffer`.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, code);
}

// errno values are the system's own codes here.
std::string errno_text(int code) { return os_error_text(code); }

std::string error_code_text(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return os_error_text(code.value());
  return fmt::format("{} (os error {})", code.message(), code.value());
}

int last_os_error() { return errno; }

}  // namespace korvat::platform
