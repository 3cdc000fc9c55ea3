#include "platform/terminal.h"

#include <io.h>
#include <windows.h>

#include <initializer_list>

namespace korvat::platform {

bool is_terminal(std::FILE* stream) {
  if (stream == nullptr) return false;
  const int fd = ::_fileno(stream);
  if (fd < 0 || ::_isatty(fd) == 0) return false;
  // _isatty is also true for NUL and other character devices: only a console counts.
  HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

bool has_output(std::FILE* stream) {
  if (stream == nullptr) return false;
  // A windowed program without a console has no handle behind its standard streams: the C
  // runtime gives them a negative descriptor.
  if (::_fileno(stream) < 0) return false;
  if (stream == stdout) {
    HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  }
  return true;
}

void enable_terminal_colours() {
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || ::GetConsoleMode(handle, &mode) == 0) continue;
    ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

}  // namespace korvat::platform
