#pragma once
// Creating a folder with the parents it lacks, failing with the system's own error.
#include <filesystem>
#include <system_error>

namespace korvat::platform {

// Creates `dir` and every missing folder above it; a folder that is there already is no error.
// The error is the system's own: a Windows error code (system category, so error_code_text
// gives the system's message) on Windows, errno on POSIX.
std::error_code make_directories(const std::filesystem::path& dir);

}  // namespace korvat::platform
