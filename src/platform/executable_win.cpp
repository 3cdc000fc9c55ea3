#include "platform/executable.h"

#include <windows.h>

#include <vector>

#include "platform/os_error.h"

namespace korvat::platform {

Result<std::filesystem::path> current_executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return make_error(os_error_text(last_os_error()));
    // A full buffer means the path was cut: grow it and ask again.
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    if (buffer.size() >= 32768) return make_error(os_error_text(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace korvat::platform
