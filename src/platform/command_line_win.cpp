/*
 * Reads the process arguments from the UTF-16 command line, split by CommandLineToArgvW and
 * converted to UTF-8, and falls back to main's argv when that yields nothing.
 */
#include "platform/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>

#include "platform/win_text.h"

namespace korvat::platform {

std::vector<std::string> split_command_line(std::u16string_view command_line) {
  const std::wstring text = to_wide(command_line);
  int count = 0;
  // Splits by the shell's rules into one allocation that LocalFree releases.
  wchar_t** arguments = ::CommandLineToArgvW(text.c_str(), &count);
  std::vector<std::string> out;
  // A failed split returns an empty list, which makes the caller fall back to argv.
  if (arguments == nullptr) return out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(from_wide(arguments[i]));
  ::LocalFree(arguments);
  return out;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  const wchar_t* line = ::GetCommandLineW();
  if (line != nullptr) {
    std::vector<std::string> out = split_command_line(
        std::u16string_view(reinterpret_cast<const char16_t*>(line), std::wcslen(line)));
    if (!out.empty()) return out;
  }
  // Reached when there is no command line or splitting produced nothing.
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace korvat::platform
