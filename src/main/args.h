#pragma once
// The agent's command line.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace korvat {

struct Args {
  std::optional<std::string> data;
  std::optional<std::string> log_dir;
  std::optional<std::string> server_url;
  std::uint16_t web_port = 0;
  bool open_browser = false;
  bool register_autostart = false;
  bool unregister_autostart = false;
  bool full_speed_upload = false;
};

// Either the parsed options or the exit code the process ends with (help/version 0, usage
// error 2), the parser having written its text to `out` or `err`.
using ParsedArgs = std::variant<Args, int>;

ParsedArgs parse_args(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace korvat
