#pragma once
// Asks the service once a day for a newer release, downloads its installer archive over https
// and extracts the installer into `updates`; it never starts the installer itself.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "korvat_client/api_error.h"
#include "korvat_client/auth.h"
#include "runtime/clock.h"
#include "runtime/shutdown_token.h"
#include "updater/updater_state.h"

namespace korvat::updater {

inline constexpr std::string_view LOG_TARGET = "korvat_agent::updater";

inline constexpr std::chrono::seconds UPDATE_FIRST_DELAY{300};
inline constexpr std::chrono::seconds UPDATE_CHECK_MIN_AGE{86'399};
inline constexpr std::chrono::seconds UPDATE_RETRY_INTERVAL{3'600};
inline constexpr std::uint64_t MAX_INSTALLER_SIZE = 268'435'456;
// Redirects of the installer download that are followed (each one to https only).
inline constexpr int MAX_DOWNLOAD_REDIRECTS = 10;

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "1", "1.9" and "1.9.0" (white space trimmed; a "+" before a number allowed); nothing for
// anything else.
std::optional<Version> parse_version(std::string_view text);

struct LatestRelease {
  std::string version;
  std::string download_url;
  std::uint64_t size_bytes = 0;
};

// The latest-release answer: a JSON object with the three members (others ignored); a member
// given twice, missing or of another type is an error with the reader's text.
Result<LatestRelease> parse_latest_release(std::string_view body);

// An unsigned decimal: optional "+", digits only, at most 2^64 - 1.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// Whether a check is due, from the read of LastUpdateCheck and the time now: a failed read,
// a missing or unreadable value, or a time more than UPDATE_CHECK_MIN_AGE away either way.
bool update_check_due(const Result<std::optional<std::string>>& last_check,
                      std::chrono::system_clock::time_point now);

// Unix seconds of `now`; 0 before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

// The download URL of a release: `download_url` joined to the base when it begins with "/".
std::string installer_download_url(std::string_view base_url, std::string_view download_url);

// KorvatAgentSetup-{version}.exe (and .zip, .part), the version as the service sent it.
std::filesystem::path installer_path(const std::filesystem::path& updates_dir, std::string_view version);

// The PEM file a downloaded installer's signer must chain to: the one the UpdateTrustAnchors
// setting names, else update-trust.pem beside the executable; nothing when neither names a file.
std::optional<std::filesystem::path> update_trust_anchors();

// Nothing when no newer release exists, else the path of the extracted installer.
korvat_client::ApiResult<std::optional<std::filesystem::path>> check_and_download_update(
    const UpdaterState& state);

// Writes the current Unix time to LastUpdateCheck; logs its own failure.
void save_update_check_time(Clock& clock = system_clock());

// The body of the thread `updater`: returns when the root token is cancelled during a wait, or
// once an installer has been stored.
void run_updater(std::shared_ptr<UpdaterState> state, ShutdownToken root, Clock& clock = system_clock());

// Starts the thread `updater` (never joined: main detaches it).
Result<std::thread> spawn_updater(std::shared_ptr<UpdaterState> state, ShutdownToken root);

}  // namespace korvat::updater
