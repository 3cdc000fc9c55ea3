#pragma once
// std::fopen for a path in the system's own encoding (UTF-16 names on Windows).
#include <cstdio>
#include <filesystem>

namespace korvat::platform {

// `mode` as for std::fopen; null with the C library's error set when the file cannot be opened.
// The file is not inherited by programs the agent starts.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

}  // namespace korvat::platform
