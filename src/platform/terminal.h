#pragma once
#include <cstdio>

namespace korvat::platform {

// Whether the stream is a terminal (coloured log lines go only there).
bool is_terminal(std::FILE* stream);
// Whether writes to the stream reach anything: false for the standard output of a windowed
// program started without a console or redirection.
bool has_output(std::FILE* stream);
// Turns on escape-sequence processing of the console when there is one; nothing elsewhere.
void enable_terminal_colours();

}  // namespace korvat::platform
