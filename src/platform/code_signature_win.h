#pragma once
// The open file behind a SignedExecutable (Windows side only).
#include <windows.h>

#include <filesystem>

#include "platform/code_signature.h"

namespace korvat::platform {

// Held open sharing only reading from before the check until the start, so nobody can change,
// replace or delete the verified file in between.
struct SignedExecutable::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
  std::filesystem::path path;
  ~Handle();
};

}  // namespace korvat::platform
