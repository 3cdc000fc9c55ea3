#pragma once
#include <string>

namespace korvat::platform {

// The system's message for an error code followed by " (os error N)".
std::string os_error_text(int code);
// The calling thread's last OS error code.
int last_os_error();

}  // namespace korvat::platform
