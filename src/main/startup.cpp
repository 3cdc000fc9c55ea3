#include "main/startup.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf16.h"
#include "korvat_client/base_url.h"
#include "platform/file_system.h"

namespace korvat {

namespace fs = std::filesystem;

AppDirs build_app_dirs(const Args& args, const std::optional<fs::path>& local_app_data) {
  AppDirs d;
  d.app = local_app_data ? *local_app_data / "Korvat" : fs::path(".") / "Korvat";
  // The options are UTF-8 text; a plain path(std::string) would read them in the ANSI code page.
  d.data = args.data ? utf8_to_path(*args.data) : d.app / "data";
  d.sessions = d.data / "sessions";
  d.logs = args.log_dir ? utf8_to_path(*args.log_dir) : d.app / "logs";
  return d;
}

Status create_app_dirs(const AppDirs& dirs) {
  for (const fs::path* p : {&dirs.app, &dirs.data, &dirs.sessions, &dirs.logs}) {
    // Which of the four folders failed is what the user has to fix.
    if (auto made = platform::make_directories(*p); !made)
      return make_error(fmt::format("cannot create {}: {}", path_to_utf8(*p), made.error().message));
  }
  return {};
}

ServerConfig resolve_server_config(const std::optional<std::string>& option, const TokenRead& token,
                                   const std::function<TokenRead()>& read_server_url) {
  ServerConfig c;
  // The warning names the value that could not be read.
  auto fallback = [&](std::string_view value, const Error& e) {
    c.base_url = option ? *option : korvat_client::DEFAULT_SERVER_URL;
    c.token.reset();
    c.registry_warning = fmt::format("{}: {}", value, e.message);
    return c;
  };
  if (!token.ok()) return fallback("RegistrationToken", token.error());
  c.token = *token;
  if (option && !is_blank(*option)) {
    c.base_url = std::string(trim_white_space(*option));
    return c;
  }
  TokenRead url = read_server_url();
  if (!url.ok()) return fallback("ServerUrl", url.error());
  c.base_url = *url && !is_blank(**url) ? **url : korvat_client::DEFAULT_SERVER_URL;
  return c;
}

}  // namespace korvat
