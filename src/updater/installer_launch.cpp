/*
 * Starts the installer recorded in UpdaterState after checking that the file exists and carries a
 * valid signature. It keeps the started process, so a second request while that process runs
 * starts nothing.
 */
#include "updater/installer_launch.h"

#include <system_error>

#include <fmt/format.h>

#include "base/utf16.h"
#include "platform/code_signature.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "runtime/thread_util.h"
#include "updater/updater.h"

namespace korvat::updater {

Result<void> launch_installer(UpdaterState& state) {
  std::filesystem::path path;
  {
    // The path is copied out so the download lock is not held during the signature check and
    // start.
    auto lock = lock_unpoisoned(state.downloaded_mutex_);
    if (!state.downloaded_installer_) return make_error("No update has been downloaded");
    path = *state.downloaded_installer_;
  }

  // Held from the check to the store, so two callers at once start one installer.
  auto lock = lock_unpoisoned(state.process_mutex_);
  // When the process state cannot be read or the process has ended, a new installer is started.
  if (state.installer_process_) {
    auto running = state.installer_process_->is_running();
    if (running.ok() && *running) return {};
  }

  // A file that is gone cannot be started; say so rather than blame its signature.
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link counts as present and is left to
  // the signature check.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    return make_error(fmt::format(
        "Failed to start installer: {}",
        platform::error_code_text(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory))));

  auto program = platform::open_signed_executable(path, update_trust_anchors());
  if (!program)
    return make_error(fmt::format("Installer {} failed its signature check: {}", path_to_utf8(path),
                                  program.error().message));

  log::info(LOG_TARGET, "Launching installer {}", path_to_utf8(path));
  // The process is started from what the signature check returned, not from the path.
  auto process = platform::start_process(*program);
  if (!process) return make_error(fmt::format("Failed to start installer: {}", process.error().message));
  state.installer_process_ = std::move(*process);
  return {};
}

}  // namespace korvat::updater
