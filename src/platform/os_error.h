#pragma once
#include <string>
#include <system_error>

namespace korvat::platform {

// The system's message for an error code followed by " (os error N)". On Windows the code is a
// Windows error code (GetLastError, Winsock, registry); an errno value is not one.
std::string os_error_text(int code);
// The C runtime's message for an errno value (fopen, fwrite, strerror's table) followed by
// " (os error N)".
std::string errno_text(int code);
// By the code's kind: a system-category code as os_error_text, a generic-category one (errno)
// as errno_text.
std::string error_code_text(const std::error_code& code);
// The calling thread's last OS error code.
int last_os_error();

}  // namespace korvat::platform
