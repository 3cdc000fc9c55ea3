#pragma once
// Keeps the sim's disk telemetry switched on: irsdkEnableDisk= and irsdkAutoLogDisk= in app.ini.
#include <filesystem>
#include <string>

namespace korvat::games::iracing {

inline constexpr const char* APP_INI_TEMP_NAME = "app.ini.korvat-tmp";

// Sets each key's digit to 1 where it is another digit; true when a byte changed.
bool enable_disk_telemetry_keys(std::string& ini);

// Rewrites app.ini through app.ini.korvat-tmp when a key needs switching; logs its outcome.
void enable_disk_telemetry(const std::filesystem::path& app_ini);

}  // namespace korvat::games::iracing
