#pragma once
#include <filesystem>
#include <optional>

namespace korvat::platform {

// The local application-data folder (FOLDERID_LocalAppData); nothing when it cannot be found.
std::optional<std::filesystem::path> local_app_data_folder();
// The user's Documents folder (FOLDERID_Documents); nothing when it cannot be found.
std::optional<std::filesystem::path> documents_folder();

}  // namespace korvat::platform
