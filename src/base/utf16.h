#pragma once
// UTF-8 <-> UTF-16 for text that crosses Windows-style interfaces (registry names and values,
// paths, the command line).
#include <filesystem>
#include <string>
#include <string_view>

namespace korvat {

// Malformed UTF-8 becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// An unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

void append_utf8(std::string& out, char32_t c);

// A path as UTF-8 text, for log lines and stored values. Never throws, unlike path::string()
// on Windows for a name with an unpaired surrogate (which NTFS allows): that becomes U+FFFD, as
// do bytes that are not UTF-8 in a POSIX name.
std::string path_to_utf8(const std::filesystem::path& path);
// The path named by UTF-8 text (on Windows through UTF-16, never the ANSI code page).
std::filesystem::path utf8_to_path(std::string_view text);

}  // namespace korvat
