#pragma once
// The console of the program's caller. The Windows program is a windowed one and has none of its
// own, so what it answers to a user typing it into cmd.exe or PowerShell (help, version, a usage
// error, the autostart switches) shows only on the console of the process that started it.
#include <ostream>

namespace korvat::platform {

struct CallerStreams {
  std::ostream& out;
  std::ostream& err;
};

// The standard output and error for those answers: the streams the process was given, and in
// place of one that leads nowhere, the parent's console, attached to only then and only when the
// parent has one. The running agent never calls this, so it takes no console. POSIX: std::cout
// and std::cerr, which are the caller's already.
CallerStreams caller_streams();

}  // namespace korvat::platform
