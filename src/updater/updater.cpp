/*
 * Checks the service for a newer agent release, downloads and unpacks its installer and records it
 * in UpdaterState, on a background thread. run_updater waits a first delay, then on each pass asks
 * update_check_due whether the saved check time is old enough. It then calls
 * check_and_download_update and saves the time unless the failure was a network one.
 * check_and_download_update reuses an installer that still verifies, or fetches the archive
 * through download_archive, extracts it with extract_installer and renames the result into place.
 * The thread ends on shutdown or once an installer is ready.
 */
#include "updater/updater.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/utf16.h"
#include "base/version.h"
#include "config/settings.h"
#include "korvat_client/client.h"
#include "korvat_client/http.h"
#include "platform/code_signature.h"
#include "platform/executable.h"
#include "platform/file_open.h"
#include "platform/os_error.h"
#include "runtime/log.h"
#include "runtime/thread_util.h"
#include "updater/installer_archive.h"

namespace korvat::updater {

namespace kc = korvat_client;
namespace fs = std::filesystem;

namespace {

// Connects like every service call; a large installer has no total limit, only a stall limit.
const kc::HttpTimeouts DOWNLOAD_TIMEOUTS{std::chrono::milliseconds(10'000), std::nullopt,
                                         kc::LowSpeedLimit{1024, std::chrono::seconds(60)}};
// Enough of a refused download's body to read the service's error text from.
constexpr std::size_t ERROR_BODY_KEPT = 64 * 1024;

// Closes the output on early returns; the success path releases it to check flush and close
// itself.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

constexpr std::string_view TRUST_ANCHORS_SETTING = "UpdateTrustAnchors";
constexpr std::string_view TRUST_ANCHORS_FILE = "update-trust.pem";

// The C runtime's file calls report through errno.
std::string os_error_now() { return platform::errno_text(errno); }

// Only these statuses are followed; any other 3xx, or a redirect without Location, goes on to the
// status check and is refused.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The target of a redirect from `from`: absolute, scheme-relative, host-relative or path-relative.
std::string resolve_location(std::string_view from, std::string_view location) {
  if (location.find("://") != std::string_view::npos &&
      location.find("://") < location.find_first_of("/?#"))
    return std::string(location);
  const auto scheme_end = from.find("://");
  const std::string_view scheme = from.substr(0, scheme_end);
  if (location.starts_with("//")) return fmt::format("{}:{}", scheme, location);
  const auto authority_end = from.find_first_of("/?#", scheme_end + 3);
  const std::string_view origin = from.substr(0, authority_end);
  if (location.starts_with("/")) return fmt::format("{}{}", origin, location);
  std::string_view path = authority_end == std::string_view::npos ? std::string_view("/") : from.substr(authority_end);
  path = path.substr(0, path.find_first_of("?#"));
  path = path.substr(0, path.rfind('/') + 1);
  if (path.empty()) path = "/";
  return fmt::format("{}{}{}", origin, path, location);
}

// Streams the installer archive into `archive`, following redirects to https only.
kc::ApiResult<void> download_archive(std::string url, const fs::path& archive, const std::string& ca_file) {
  for (int redirects = 0;; ++redirects) {
    // The file is reopened with "wb" on each pass, so a redirect response's body is discarded when
    // the next target is fetched.
    std::unique_ptr<std::FILE, FileCloser> out(platform::open_file(archive, "wb"));
    if (!out) return kc::ApiError::network(os_error_now());

    std::uint64_t written = 0;
    bool too_large = false;
    std::string head;
    kc::HttpRequest request;
    request.method = kc::HttpMethod::Get;
    request.url = url;
    request.timeouts = DOWNLOAD_TIMEOUTS;
    request.ca_file = ca_file;
    // Keeps the first ERROR_BODY_KEPT bytes for an error answer while writing at most
    // MAX_INSTALLER_SIZE bytes. Reaching that limit fails the transfer, so an archive of exactly
    // that size is refused too.
    request.body_sink = [&](std::span<const std::uint8_t> bytes) -> Status {
      if (head.size() < ERROR_BODY_KEPT)
        head.append(reinterpret_cast<const char*>(bytes.data()),
                    std::min(bytes.size(), ERROR_BODY_KEPT - head.size()));
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), MAX_INSTALLER_SIZE - written));
      if (take > 0 && std::fwrite(bytes.data(), 1, take, out.get()) != take) return make_error(os_error_now());
      written += take;
      if (written >= MAX_INSTALLER_SIZE) {
        too_large = true;
        return make_error("Installer is too large");
      }
      return {};
    };

    auto response = kc::send_request(request);
    if (!response) {
      // A transfer the sink stopped for size is a server error, so run_updater saves the check
      // time rather than retrying next pass.
      if (too_large) return kc::ApiError::server("Installer is too large");
      return kc::ApiError::network(response.error().message);
    }
    if (is_redirect(response->status)) {
      if (auto location = response->header("Location")) {
        // Counts only followed redirects: once the limit is reached, one more Location ends the
        // download.
        if (redirects == MAX_DOWNLOAD_REDIRECTS) return kc::ApiError::server("Too many redirects");
        url = resolve_location(url, *location);
        // The archive must not arrive over plain http, not even by way of a redirect.
        if (!url.starts_with("https://")) return kc::ApiError::server("Installer is not served over https");
        continue;
      }
    }
    if (response->status < 200 || response->status > 299) {
      // Only the kept head of the body is given to check_response for the error text.
      response->body = std::move(head);
      auto refused = kc::check_response(std::move(*response));
      return refused.take_error();
    }
    std::FILE* file = out.release();
    // The flush error is captured before fclose can change errno, and it is reported in preference
    // to a close error.
    const bool flushed = std::fflush(file) == 0;
    const std::string flush_error = flushed ? std::string() : os_error_now();
    if (std::fclose(file) != 0 || !flushed) return kc::ApiError::network(flushed ? os_error_now() : flush_error);
    return {};
  }
}

fs::path with_extension(fs::path path, std::string_view extension) {
  path.replace_extension(extension);
  return path;
}

}  // namespace

bool update_check_due(const Result<std::optional<std::string>>& last_check,
                      std::chrono::system_clock::time_point now) {
  // The check is due when the value cannot be read, is absent or is not a decimal number.
  if (!last_check.ok() || !last_check.value()) return true;
  const auto saved = parse_unsigned_decimal(*last_check.value());
  if (!saved) return true;
  const std::uint64_t current = unix_seconds(now);
  // The age is the distance either way, so a saved time in the future also counts: saved 1000 and
  // now 900 give an age of 100.
  const std::uint64_t age = current > *saved ? current - *saved : *saved - current;
  return age > static_cast<std::uint64_t>(UPDATE_CHECK_MIN_AGE.count());
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Times before the epoch count as 0.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string installer_download_url(std::string_view base_url, std::string_view download_url) {
  // A path starting with '/' is joined to the server's base URL; anything else is used as given
  // and must pass the caller's https check.
  if (download_url.starts_with("/")) return kc::join_url(base_url, download_url);
  return std::string(download_url);
}

fs::path installer_path(const fs::path& updates_dir, std::string_view version) {
  // The version text goes into the name as given: "1.4.0" gives KorvatAgentSetup-1.4.0.exe.
  return updates_dir / fmt::format("KorvatAgentSetup-{}.exe", version);
}

std::optional<fs::path> update_trust_anchors() {
  // A configured setting wins. Otherwise the result is update-trust.pem beside the executable when
  // that file exists, else nullopt.
  if (auto setting = config::read_setting(TRUST_ANCHORS_SETTING)) return fs::path(*setting);
  auto exe = platform::current_executable_path();
  if (!exe) return std::nullopt;
  auto beside = exe->parent_path() / TRUST_ANCHORS_FILE;
  std::error_code ec;
  if (!fs::exists(beside, ec)) return std::nullopt;
  return beside;
}

kc::ApiResult<std::optional<fs::path>> check_and_download_update(const UpdaterState& state) {
  const std::string base_url = state.auth().current_server_url();
  kc::HttpRequest request;
  request.method = kc::HttpMethod::Get;
  request.url = kc::join_url(base_url, kc::AGENT_LATEST_PATH);
  request.add_header("X-Agent-Version", AGENT_VERSION);
  request.timeouts = kc::API_CALL_TIMEOUTS;
  request.ca_file = state.tls_ca_file;
  auto sent = kc::send_request(request);
  if (!sent) return kc::ApiError::network(sent.error().message);
  auto answer = kc::check_response(std::move(*sent));
  if (!answer) return answer.take_error();
  if (answer->body_too_long)
    return kc::ApiError::data(fmt::format("response body exceeds {} bytes", kc::MAX_RESPONSE_BODY));
  auto release = parse_latest_release(answer->body);
  if (!release) return kc::ApiError::data(release.error().message);

  const auto version = parse_version(release->version);
  if (!version) return kc::ApiError::data(fmt::format("Bad version {}", release->version));
  // An empty optional means the release is not newer than this agent; an equal version counts as
  // up to date.
  if (!(*version > *parse_version(AGENT_VERSION))) return std::optional<fs::path>();

  const std::string url = installer_download_url(base_url, release->download_url);
  if (!url.starts_with("https://")) return kc::ApiError::server("Installer is not served over https");

  const fs::path installer = installer_path(state.updates_dir(), release->version);
  std::error_code ec;
  // symlink_status does not follow links, so a link at the installer's path also counts as a file
  // there.
  if (fs::exists(fs::symlink_status(installer, ec))) {
    // A file left by an earlier run is offered only when it still verifies.
    auto signed_file = platform::open_signed_executable(installer, update_trust_anchors());
    if (signed_file) return std::optional<fs::path>(installer);
    log::warn(LOG_TARGET, "Downloading the installer again: {} failed its signature check: {}",
              path_to_utf8(installer), signed_file.error().message);
  }

  // The updates directory is emptied and recreated, which also drops installers of other versions.
  // Only the result of create_directories decides failure, since it resets `ec`.
  fs::remove_all(state.updates_dir(), ec);
  fs::create_directories(state.updates_dir(), ec);
  if (ec) return kc::ApiError::network(platform::error_code_text(ec));

  const fs::path archive = with_extension(installer, ".zip");
  const fs::path part = with_extension(installer, ".part");
  // Removes both intermediate files before passing the error on, so a failed attempt leaves no
  // archive or partial installer behind.
  const auto fail = [&](kc::ApiError error) {
    std::error_code ignored;
    fs::remove(archive, ignored);
    fs::remove(part, ignored);
    return error;
  };

  if (auto downloaded = download_archive(url, archive, state.tls_ca_file); !downloaded)
    return fail(downloaded.take_error());
  // Extraction goes to the .part file, so in this function the installer's own name is created
  // only by the rename below, after the data is checked.
  if (auto extracted = extract_installer(archive, part, release->size_bytes); !extracted)
    return fail(kc::ApiError::server(extracted.error().message));
  // The installer is started as a program of its own.
  fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec,
                  fs::perm_options::replace, ec);
  if (ec) return fail(kc::ApiError::server(platform::error_code_text(ec)));

  fs::remove(archive, ec);
  // The archive is removed before the rename; a rename failure is reported as a network error.
  fs::rename(part, installer, ec);
  if (ec) return kc::ApiError::network(platform::error_code_text(ec));
  return std::optional<fs::path>(installer);
}

void save_update_check_time(Clock& clock) {
  // Stored as decimal Unix seconds, the form update_check_due reads back. A failed write is only
  // logged, so the next pass checks again.
  const std::string now = fmt::format("{}", unix_seconds(clock.now_utc()));
  if (auto s = config::write_registry_string(config::AGENT_KEY, config::LAST_UPDATE_CHECK_VALUE, now); !s)
    log::warn(LOG_TARGET, "Failed to save update check time: {}", s.error().message);
}

void run_updater(std::shared_ptr<UpdaterState> state, ShutdownToken root, Clock& clock) {
  set_background_priority();
  // A true result from wait ends the thread; the first check runs only after UPDATE_FIRST_DELAY.
  if (clock.wait(root, UPDATE_FIRST_DELAY)) return;
  for (;;) {
    const auto last_check = config::read_registry_string(config::AGENT_KEY, config::LAST_UPDATE_CHECK_VALUE);
    if (update_check_due(last_check, clock.now_utc())) {
      auto result = check_and_download_update(*state);
      if (!result) {
        log::warn(LOG_TARGET, "Update check failed: {}", result.error());
        // A network failure is tried again at the next pass instead of a day later.
        if (result.error().kind() != kc::ApiError::Kind::Network) save_update_check_time(clock);
      } else if (!*result) {
        log::info(LOG_TARGET, "Agent is up to date");
        save_update_check_time(clock);
      } else {
        log::info(LOG_TARGET, "Update downloaded to {}", (*result)->string());
        state->set_downloaded_installer(std::move(**result));
      }
    }
    // Once the state reports an installer ready, the loop returns without waiting again.
    if (state->installer_ready()) return;
    if (clock.wait(root, UPDATE_RETRY_INTERVAL)) return;
  }
}

// Runs the updater on a thread named "updater"; an exception escaping it is logged and ends only
// that thread.
Result<std::thread> spawn_updater(std::shared_ptr<UpdaterState> state, ShutdownToken root) {
  return spawn_thread("updater", [state = std::move(state), root = std::move(root)]() mutable {
    try {
      run_updater(std::move(state), std::move(root));
    } catch (const std::exception& e) {
      log::error(LOG_TARGET, "Updater stopped: {}", e.what());
    }
  });
}

}  // namespace korvat::updater
