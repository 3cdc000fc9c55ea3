#include "main/args.h"

#include <CLI/CLI.hpp>

namespace korvat {

ParsedArgs parse_args(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  Args args;
  CLI::App app{"", "korvat-agent"};
  app.set_version_flag("--version", "korvat-agent 1.8.0");
  const auto non_empty = CLI::Validator(
      [](std::string& v) { return v.empty() ? std::string("an empty value is not allowed") : std::string(); },
      "PATH");
  auto once = [](CLI::Option* o) { return o->multi_option_policy(CLI::MultiOptionPolicy::Throw); };

  once(app.add_option("--data", args.data,
                      "Location of data dir (default: platform local app data directory)")
           ->type_name("DATA")
           ->check(non_empty));
  once(app.add_option("--log-dir", args.log_dir,
                      "Location of log dir (default: platform local app data directory)")
           ->type_name("LOG_DIR")
           ->check(non_empty));
  once(app.add_option("--server-url", args.server_url, "Base URL of Korvat server")
           ->type_name("SERVER_URL"));
  once(app.add_option("--web-port", args.web_port, "Local web server port (0 for automatic port)")
           ->type_name("WEB_PORT")
           ->default_str("0")
           ->check(CLI::Range(0, 65535)));
  auto flag = [&](const char* name, bool& target, const char* help) {
    app.add_flag(name, target, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  };
  flag("--open-browser", args.open_browser,
       "Open web browser on the agent registration/status page after startup");
  flag("--register-autostart", args.register_autostart,
       "Register agent to start automatically on Windows startup and exit");
  flag("--unregister-autostart", args.unregister_autostart,
       "Unregister agent from starting automatically on Windows startup and exit");
  flag("--full-speed-upload", args.full_speed_upload,
       "Upload laps to Korvat server at full speed without delays");

  std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  std::reverse(rest.begin(), rest.end());  // CLI11 takes the arguments last first
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "error: " << e.what() << "\n";
    err << "Run with --help for more information.\n";
    return 2;
  }
  return args;
}

}  // namespace korvat
