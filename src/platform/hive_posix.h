#pragma once
// Where the file-backed registry hive lives (POSIX side only).
#include <filesystem>
#include <optional>

namespace korvat::platform::registry {

// $KORVAT_REGISTRY_ROOT, else $XDG_CONFIG_HOME/korvat/registry, else ~/.config/korvat/registry;
// nothing when none of them is set. Read on every call, never cached.
std::optional<std::filesystem::path> hive_root();

// mkdir -p with mode 0700 for the directories it makes; 0 or an errno value.
int make_private_directories(const std::filesystem::path& path);

}  // namespace korvat::platform::registry
