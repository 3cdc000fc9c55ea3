#pragma once
// Runs a program (the real korvat-agent in tests) with its own environment and captured output.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/event_timeout.h"

namespace korvat::testing {

class Subprocess {
 public:
  // Starts `argv[0]` with `argv`; `env` entries replace or add to the current environment
  // (an empty optional removes the variable). Output goes to files in `output_dir`.
  Subprocess(std::vector<std::string> argv,
             const std::map<std::string, std::optional<std::string>>& env,
             const std::filesystem::path& output_dir);
  ~Subprocess();  // kills the process if it still runs
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // The exit code, or nothing when it did not end within the time (-signal for a signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  bool running();
  std::string out() const;
  std::string err() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_path_, err_path_;
};

// Polls `condition` until it holds or the time is up (for waiting on another process).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = EVENT_TIMEOUT);

std::string read_text_file(const std::filesystem::path& path);

}  // namespace korvat::testing
