/*
 * Turns Windows error codes and C runtime errno values into UTF-8 messages followed by " (os error
 * N)", falling back to "Unknown error" when the system has no text. error_code_text chooses
 * between the two by the error code's category.
 */
#include "platform/os_error.h"

#include <windows.h>

#include <cstring>
#include <cwchar>

#include <fmt/format.h>

#include "base/utf16.h"

namespace korvat::platform {

std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
  // buffer. That is why a pointer to the pointer is passed, and why LocalFree releases it
  // afterwards.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    // length counts UTF-16 units without the terminator.
    std::u16string_view wide(reinterpret_cast<const char16_t*>(buffer), length);
    // The system's messages end with a line break.
    while (!wide.empty() && (wide.back() == u'\r' || wide.back() == u'\n' || wide.back() == u' '))
      wide.remove_suffix(1);
    text = utf16_to_utf8(wide);
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (text.empty()) text = "Unknown error";
  return fmt::format("{} (os error {})", text, code);
}

std::string errno_text(int code) {
  wchar_t buffer[256] = {};
  std::string text;
  // The buffer size is given in wide characters, 256, not in bytes.
  if (::_wcserror_s(buffer, sizeof buffer / sizeof buffer[0], code) == 0)
    text = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), std::wcslen(buffer)));
  if (text.empty()) text = "Unknown error";
  return fmt::format("{} (os error {})", text, code);
}

std::string error_code_text(const std::error_code& code) {
  if (code.category() == std::system_category()) return os_error_text(code.value());
  if (code.category() == std::generic_category()) return errno_text(code.value());
  return fmt::format("{} (os error {})", code.message(), code.value());
}

int last_os_error() { return static_cast<int>(::GetLastError()); }

}  // namespace korvat::platform
