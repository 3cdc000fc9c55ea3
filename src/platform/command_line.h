#pragma once
// The process's arguments as UTF-8 text.
#include <string>
#include <string_view>
#include <vector>

namespace korvat::platform {

// On Windows the arguments are read from the UTF-16 command line (the `argv` of main holds them
// in the ANSI code page, which loses every character it has no place for); elsewhere `argv`.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Windows: a UTF-16 command line split by the system's rules, each argument converted to UTF-8
// (an unpaired surrogate becomes U+FFFD).
std::vector<std::string> split_command_line(std::u16string_view command_line);

}  // namespace korvat::platform
