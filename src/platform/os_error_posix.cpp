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

int last_os_error() { return errno; }

}  // namespace korvat::platform
