#pragma once
// Pieces of start-up that are decided from inputs alone, so they can be tested as tables.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "main/args.h"

namespace korvat {

struct AppDirs {
  std::filesystem::path app;
  std::filesystem::path data;
  std::filesystem::path sessions;
  std::filesystem::path logs;
};

// `local_app_data` is the known folder, nothing when it cannot be determined.
AppDirs build_app_dirs(const Args& args, const std::optional<std::filesystem::path>& local_app_data);
// Creates the four directories in order; the first failure stops the rest.
Status create_app_dirs(const AppDirs& dirs);

struct ServerConfig {
  std::string base_url;
  std::optional<std::string> token;
  std::optional<std::string> registry_warning;  // the error text of a failed registry read
};

using TokenRead = Result<std::optional<std::string>>;
// The base URL and stored token from the option and the two registry reads. `read_server_url`
// is called only when the token read succeeded and the option is absent or blank.
ServerConfig resolve_server_config(const std::optional<std::string>& option, const TokenRead& token,
                                   const std::function<TokenRead()>& read_server_url);

}  // namespace korvat
