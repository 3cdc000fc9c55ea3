#include "main/startup.h"

#include <fmt/format.h>

#include "main/text.h"

namespace korvat {

namespace fs = std::filesystem;

AppDirs build_app_dirs(const Args& args, const std::optional<fs::path>& local_app_data) {
  AppDirs d;
  d.app = local_app_data ? *local_app_data / "Korvat" : fs::path(".") / "Korvat";
  d.data = args.data ? fs::path(*args.data) : d.app / "data";
  d.sessions = d.data / "sessions";
  d.logs = args.log_dir ? fs::path(*args.log_dir) : d.app / "logs";
  return d;
}

Status create_app_dirs(const AppDirs& dirs) {
  for (const fs::path* p : {&dirs.app, &dirs.data, &dirs.sessions, &dirs.logs}) {
    std::error_code ec;
    fs::create_directories(*p, ec);
    if (ec) return make_error(fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
  return {};
}

ServerConfig resolve_server_config(const std::optional<std::string>& option, const TokenRead& token,
                                   const std::function<TokenRead()>& read_server_url) {
  ServerConfig c;
  auto fallback = [&](const Error& e) {
    c.base_url = option ? *option : DEFAULT_SERVER_URL;
    c.token.reset();
    c.registry_warning = e.message;
    return c;
  };
  if (!token.ok()) return fallback(token.error());
  c.token = *token;
  if (option && !is_blank(*option)) {
    c.base_url = std::string(trim_white_space(*option));
    return c;
  }
  TokenRead url = read_server_url();
  if (!url.ok()) return fallback(url.error());
  c.base_url = *url && !is_blank(**url) ? **url : DEFAULT_SERVER_URL;
  return c;
}

std::string format_uuid_v4(std::array<std::uint8_t, 16> b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

}  // namespace korvat
