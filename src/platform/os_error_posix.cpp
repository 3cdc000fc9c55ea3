#include "platform/os_error.h"

#include <errno.h>
#include <string.h>

#include <fmt/format.h>

namespace korvat::platform {

std::string os_error_text(int code) {
  char buf[256];
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

int last_os_error() { return errno; }

}  // namespace korvat::platform
