/*
 * Finds the user's data and Documents folders from XDG environment variables, falling back to
 * fixed paths under $HOME. A variable counts only when its value is an absolute path. Each
 * function returns nothing when neither its variable nor HOME qualifies.
 */
#include "platform/known_folders.h"

#include <cstdlib>
#include <string_view>

namespace korvat::platform {

namespace {

// Relative values are ignored, as the XDG base directory rules ask.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> xdg_or_home(const char* xdg_name, std::string_view under_home) {
  if (auto xdg = absolute_env(xdg_name)) return xdg;
  if (auto home = absolute_env("HOME")) return *home / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> local_app_data_folder() {
  return xdg_or_home("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> documents_folder() {
  return xdg_or_home("XDG_DOCUMENTS_DIR", "Documents");
}

}  // namespace korvat::platform
