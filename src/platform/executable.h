#pragma once
#include <filesystem>

#include "base/result.h"

namespace korvat::platform {

// Full path of the running executable.
Result<std::filesystem::path> current_executable_path();

}  // namespace korvat::platform
