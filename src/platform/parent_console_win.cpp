#include "platform/parent_console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <memory>

namespace korvat::platform {
namespace {

// A windowed program started without redirection has no handle behind the stream, and the C
// runtime gives the stream a negative descriptor.
bool leads_somewhere(std::FILE* stream, DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  return ::_fileno(stream) >= 0 && handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

bool attach_once() {
  // Refused with ERROR_ACCESS_DENIED when the process has a console already.
  static const bool attached =
      ::AttachConsole(ATTACH_PARENT_PROCESS) != 0 || ::GetLastError() == ERROR_ACCESS_DENIED;
  return attached;
}

// A stream of its own on the console's screen buffer: a C stream without a descriptor cannot be
// reopened everywhere (Wine's C runtime refuses it).
struct ConsoleStream {
  explicit ConsoleStream(int fd) : buffer(fd, std::ios::out), stream(&buffer) {}
  __gnu_cxx::stdio_filebuf<char> buffer;
  std::ostream stream;
};

std::ostream& on_console(std::ostream& given, std::unique_ptr<ConsoleStream>& kept) {
  if (kept) return kept->stream;
  if (!attach_once()) return given;
  HANDLE handle = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return given;
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_TEXT | _O_WRONLY);
  if (fd < 0) {
    ::CloseHandle(handle);
    return given;
  }
  kept = std::make_unique<ConsoleStream>(fd);
  return kept->stream;
}

}  // namespace

CallerStreams caller_streams() {
  // Kept to the process's end, as the standard streams are; flushed and closed at exit.
  static std::unique_ptr<ConsoleStream> out, err;
  return {leads_somewhere(stdout, STD_OUTPUT_HANDLE) ? std::cout : on_console(std::cout, out),
          leads_somewhere(stderr, STD_ERROR_HANDLE) ? std::cerr : on_console(std::cerr, err)};
}

}  // namespace korvat::platform
