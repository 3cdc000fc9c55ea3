#pragma once
// The open file behind a SignedExecutable (POSIX side only).
#include <sys/stat.h>

#include <filesystem>

#include "platform/code_signature.h"

namespace korvat::platform {

struct SignedExecutable::Handle {
  int fd = -1;
  std::filesystem::path path;
  // What the file looked like when it was verified; a start refuses a file changed since.
  struct stat verified {};
  ~Handle();
};

// True when the open file still has the identity, size and times it had when it was verified.
bool unchanged_since_verified(const SignedExecutable::Handle& handle);

}  // namespace korvat::platform
