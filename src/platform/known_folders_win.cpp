/*
 * Looks up the user's local application-data and Documents folders through the shell's
 * known-folder lookup, giving nothing when the lookup fails or yields an empty path.
 */
#include "platform/known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace korvat::platform {

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && path != nullptr && path[0] != L'\0') out = std::filesystem::path(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> local_app_data_folder() { return known_folder(FOLDERID_LocalAppData); }

std::optional<std::filesystem::path> documents_folder() { return known_folder(FOLDERID_Documents); }

}  // namespace korvat::platform
