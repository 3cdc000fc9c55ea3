/*
 * Converts text between UTF-8 and wide strings through the UTF-16 helpers, copying one code unit
 * at a time.
 */
#pragma once
// Wide-character text for the Windows calls (Windows side only).
#include <string>
#include <string_view>

#include "base/utf16.h"

namespace korvat::platform {

inline std::wstring to_wide(std::string_view utf8) {
  const std::u16string text = utf8_to_utf16(utf8);
  return std::wstring(text.begin(), text.end());
}

inline std::wstring to_wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

inline std::string from_wide(std::wstring_view wide) {
  // Reads the wchar_t units as char16_t in place, which relies on the 16-bit wchar_t of Windows.
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

}  // namespace korvat::platform
