/*
 * POSIX answers to the terminal queries: descriptor checks only, and colours need no switching on.
 */
#include "platform/terminal.h"

#include <unistd.h>

namespace korvat::platform {

bool is_terminal(std::FILE* stream) { return stream != nullptr && ::isatty(::fileno(stream)) == 1; }

bool has_output(std::FILE* stream) { return stream != nullptr && ::fileno(stream) >= 0; }

void enable_terminal_colours() {}

}  // namespace korvat::platform
