#pragma once
// Runs a helper program (an independent reader) without a shell and collects its output.
#include <filesystem>
#include <string>
#include <vector>

namespace korvat::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when the program could not be started or did not exit normally
  std::string out;
  std::string err;
};

// argv[0] is looked up on PATH. Standard output and error are collected in full.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::filesystem::path& working_dir = {});

// The project's source tree (tests/readers lives there).
std::filesystem::path source_dir();

}  // namespace korvat::testing
