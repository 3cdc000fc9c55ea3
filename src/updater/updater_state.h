#pragma once
// What the updater shares with the tray, the local page and the installer launch.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "korvat_client/auth.h"
#include "platform/process.h"

namespace korvat::updater {

class UpdaterState {
 public:
  UpdaterState(std::filesystem::path updates_dir, std::shared_ptr<korvat_client::AuthState> auth);

  UpdaterState(const UpdaterState&) = delete;
  UpdaterState& operator=(const UpdaterState&) = delete;

  // `updates` under the application directory; only the updater writes in it.
  const std::filesystem::path& updates_dir() const { return updates_dir_; }
  korvat_client::AuthState& auth() const { return *auth_; }

  // Whether a downloaded installer is stored (the tray and the status page offer it then).
  bool installer_ready() const;
  std::optional<std::filesystem::path> downloaded_installer() const;
  // Stores the path of the extracted installer; set once per run, never cleared.
  void set_downloaded_installer(std::filesystem::path path);
  // Called after the path is stored, on the storing thread (the tray's waker); must not block.
  void set_ready_listener(std::function<void()> listener);

  // A CA bundle that the downloads trust instead of the system's: for tests with their own CA.
  std::string tls_ca_file;

 private:
  friend Result<void> launch_installer(UpdaterState& state);

  const std::filesystem::path updates_dir_;
  const std::shared_ptr<korvat_client::AuthState> auth_;
  mutable std::mutex downloaded_mutex_;
  std::optional<std::filesystem::path> downloaded_installer_;
  std::function<void()> ready_listener_;  // guarded by downloaded_mutex_
  // The installer started last; only launch_installer touches it, under its own lock.
  std::mutex process_mutex_;
  std::optional<platform::Process> installer_process_;
};

}  // namespace korvat::updater
