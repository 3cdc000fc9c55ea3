#include "platform/command_line.h"

namespace korvat::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// POSIX programs receive their arguments already split; there is no command line to split.
std::vector<std::string> split_command_line(std::u16string_view) { return {}; }

}  // namespace korvat::platform
