/*
 * Parses the agent's command line by hand. define builds a CLI11 app only to print help, and
 * parse_args walks the arguments against two tables: value options and flags. Each option may
 * appear once. A value option takes an inline "=value" or the next argument, and a flag refuses
 * any value. The result is either the filled Args or an exit code, with the text already written
 * to `out` or `err`.
 */
#include "main/args.h"

#include <array>
#include <functional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/utf16.h"
#include "base/version.h"
#include "main/startup.h"
#include "platform/known_folders.h"
#include "platform/registry.h"

namespace korvat {
namespace {

// This text is shared by the --version answer and the version flag shown in help.
std::string version_text() { return fmt::format("korvat-agent {}", AGENT_VERSION); }

// The folders a run without the options takes, as it would take them now.
std::string default_folder_text(const std::filesystem::path& folder, bool found) {
  return fmt::format("(default: {}, {})", path_to_utf8(folder),
                     found ? "under the platform local app data directory"
                           : "as no platform local app data directory was found");
}

// The definition gives the help text; the arguments are read by parse_args below, since the
// library's own reading takes the next argument after "--name=", flag values ("--flag=false")
// and octal or hexadecimal port spellings, none of which this command line has.
void define(CLI::App& app, Args& args) {
  const auto local_app_data = platform::local_app_data_folder();
  // The defaults are built from an empty Args, so help shows the folders a run without --data or
  // --log-dir would use. When no local app data folder exists, build_app_dirs bases them on
  // "./Korvat".
  const AppDirs dirs = build_app_dirs(Args{}, local_app_data);
  app.set_version_flag("--version", version_text());
  app.add_option("--data", args.data,
                 "Location of data dir " + default_folder_text(dirs.data, local_app_data.has_value()))
      ->type_name("DATA");
  app.add_option("--log-dir", args.log_dir,
                 "Location of log dir " + default_folder_text(dirs.logs, local_app_data.has_value()))
      ->type_name("LOG_DIR");
  app.add_option("--server-url", args.server_url, "Base URL of Korvat server")->type_name("SERVER_URL");
  app.add_option("--web-port", args.web_port, "Local web server port (0 for automatic port)")
      ->type_name("WEB_PORT")
      ->default_str("0");
  app.add_flag("--open-browser", args.open_browser,
               "Open web browser on the agent registration/status page after startup");
  // Elsewhere the entry is only a value in the agent's own hive, which no logon reads.
  const bool logon = platform::registry::run_key_starts_programs_at_logon();
  // The help text depends on whether the run key starts programs at logon on this platform.
  app.add_flag("--register-autostart", args.register_autostart,
               logon ? "Register agent to start automatically on Windows startup and exit"
                     : "Write the autostart entry into the agent's registry hive (nothing starts the agent "
                       "from it at a Linux logon) and exit");
  app.add_flag("--unregister-autostart", args.unregister_autostart,
               logon ? "Unregister agent from starting automatically on Windows startup and exit"
                     : "Remove the autostart entry from the agent's registry hive and exit");
  app.add_flag("--full-speed-upload", args.full_speed_upload,
               "Upload laps to Korvat server at full speed without delays");
}

// Unsigned decimal digits only: no sign, no base prefix; leading zeros are still decimal.
std::optional<std::uint16_t> parse_port_value(std::string_view text) {
  // Digits are checked and accumulated one at a time, with the limit tested after each digit.
  // "000080" gives 80, "65535" is taken, and "65536" fails on its last digit. The running value
  // never exceeds 65535 * 10 + 9, so it cannot overflow.
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

struct ValueOption {
  std::string_view name;
  // Empty when the value is taken, else why it is refused.
  std::function<std::string(Args&, const std::string&)> store;
};

struct FlagOption {
  std::string_view name;
  bool Args::*field;
};

std::string store_path(std::optional<std::string>& field, const std::string& value) {
  // An empty value is refused whether it comes inline ("--data=") or as a separate empty argument.
  if (value.empty()) return "an empty value is not allowed";
  field = value;
  return {};
}

// The table is a function-local static, so its lambdas are built once, on first use.
const std::array<ValueOption, 4>& value_options() {
  static const std::array<ValueOption, 4> options{{
      {"--data", [](Args& a, const std::string& v) { return store_path(a.data, v); }},
      {"--log-dir", [](Args& a, const std::string& v) { return store_path(a.log_dir, v); }},
      {"--server-url",
       [](Args& a, const std::string& v) {
         // Any text is stored, even empty text. resolve_server_config in startup decides what a
         // blank one means.
         a.server_url = v;
         return std::string();
       }},
      {"--web-port",
       [](Args& a, const std::string& v) {
         auto port = parse_port_value(v);
         if (!port) return std::string("not an unsigned decimal number from 0 to 65535");
         a.web_port = *port;
         return std::string();
       }},
  }};
  return options;
}

constexpr std::array<FlagOption, 4> FLAG_OPTIONS{{
    {"--open-browser", &Args::open_browser},
    {"--register-autostart", &Args::register_autostart},
    {"--unregister-autostart", &Args::unregister_autostart},
    {"--full-speed-upload", &Args::full_speed_upload},
}};

}  // namespace

ParsedArgs parse_args(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  Args args;
  // Each usage error writes two lines to `err` and ends the process with exit code 2.
  auto usage_error = [&](const std::string& message) {
    err << "error: " << message << "\n";
    err << "Run with --help for more information.\n";
    return ParsedArgs(2);
  };

  // The views point at option-table names, which are string literals, not at `arg`, so they stay
  // valid across iterations.
  std::vector<std::string_view> seen;
  auto first_time = [&](std::string_view name) {
    for (auto s : seen)
      if (s == name) return false;
    seen.push_back(name);
    return true;
  };

  // Index 0 is the program name and is skipped.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Help returns at once, so arguments after it are never checked. "--help --bogus" prints help,
    // while "--bogus --help" is a usage error.
    if (arg == "--help" || arg == "-h") {
      // Made only here: its defaults look up the local app data folder.
      CLI::App app{"", "korvat-agent"};
      Args unused;  // the definition's own targets; parse_args fills `args`
      define(app, unused);
      out << app.help();
      return 0;
    }
    if (arg == "--version") {
      out << version_text() << "\n";
      return 0;
    }
    const auto eq = arg.find('=');
    const std::string_view name = std::string_view(arg).substr(0, eq);
    const bool has_inline = eq != std::string::npos;

    bool known = false;
    for (const auto& option : value_options()) {
      if (option.name != name) continue;
      known = true;
      // Repeats are caught before any value is read. "--data a --data b" fails on the second
      // "--data".
      if (!first_time(option.name)) return usage_error(fmt::format("{} was given more than once", name));
      std::string value;
      if (has_inline) {
        value = arg.substr(eq + 1);  // the empty text included
      } else if (i + 1 < argv.size() && !(argv[i + 1].size() > 1 && argv[i + 1][0] == '-')) {
        value = argv[++i];
      } else {
        return usage_error(fmt::format("{} requires a value", name));
      }
      if (auto why = option.store(args, value); !why.empty())
        return usage_error(fmt::format("invalid value '{}' for {}: {}", value, name, why));
    }
    for (const auto& flag : FLAG_OPTIONS) {
      if (flag.name != name) continue;
      known = true;
      // The inline test comes before the repeat test, so "--open-browser=true" reports that it
      // takes no value.
      if (has_inline) return usage_error(fmt::format("{} takes no value", name));
      if (!first_time(flag.name)) return usage_error(fmt::format("{} was given more than once", name));
      args.*flag.field = true;
    }
    // Positional words, single-dash options other than -h, and misspelled names all end here.
    if (!known) return usage_error(fmt::format("unexpected argument '{}'", arg));
  }
  return args;
}

}  // namespace korvat
