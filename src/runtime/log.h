#pragma once
// Process-wide logger: "{time} [{thread}] {LEVEL} {message}" lines to korvat_rCURRENT.log
// (rotated daily into numbered files) and to standard output.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korvat::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_word(Level level);

// Fixed level specification: Info and more severe pass.
inline constexpr std::string_view LOG_SPEC = "info";

struct LoggerConfig {
  std::filesystem::path dir;
  bool duplicate_to_stdout = true;
  // The clock that stamps records and decides the daily rotation (injectable for tests).
  std::function<std::chrono::system_clock::time_point()> clock;
  // Where the standard-output copy goes and whether it is coloured; defaults: stdout, isatty(stdout).
  std::FILE* stdout_stream = nullptr;
  int stdout_colored = -1;  // -1: decide from the stream, 0: plain, 1: coloured
  // Appends to an existing current file without rotating it: for a second agent that only
  // reports that another one runs, so it never moves the running agent's log away.
  bool append_only = false;
};

// Starts the logger; false when it could not start (the run goes on without log output).
bool start_logger(LoggerConfig config);
// Stops the logger (tests): closes the file and finishes the clean-up thread's pending work.
void stop_logger();

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

std::string format_log_line(std::chrono::system_clock::time_point time, std::string_view thread,
                            Level level, std::string_view message);
std::string format_log_line_colored(std::chrono::system_clock::time_point time,
                                    std::string_view thread, Level level,
                                    std::string_view message);
// Local time as "%Y-%m-%d %H:%M:%S%.6f %:z".
std::string format_local_time(std::chrono::system_clock::time_point time);

// The name shown between the brackets for the calling thread.
std::string current_thread_display_name();

// Observers see every record that passes the level filter (used by tests to read log lines).
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
int add_observer(Observer observer);
void remove_observer(int id);

template <typename... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <typename... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Error, target, f, std::forward<A>(args)...);
}
template <typename... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <typename... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Info, target, f, std::forward<A>(args)...);
}
template <typename... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <typename... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Trace, target, f, std::forward<A>(args)...);
}

}  // namespace korvat::log
