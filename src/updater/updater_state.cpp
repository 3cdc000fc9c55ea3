/*
 * Shares one stored installer path across threads behind one mutex; the first path stored wins and
 * triggers the ready listener.
 */
#include "updater/updater_state.h"

#include "runtime/thread_util.h"

namespace korvat::updater {

UpdaterState::UpdaterState(std::filesystem::path updates_dir, std::shared_ptr<korvat_client::AuthState> auth)
    : updates_dir_(std::move(updates_dir)), auth_(std::move(auth)) {}

bool UpdaterState::installer_ready() const {
  auto lock = lock_unpoisoned(downloaded_mutex_);
  return downloaded_installer_.has_value();
}

std::optional<std::filesystem::path> UpdaterState::downloaded_installer() const {
  auto lock = lock_unpoisoned(downloaded_mutex_);
  return downloaded_installer_;
}

void UpdaterState::set_downloaded_installer(std::filesystem::path path) {
  auto lock = lock_unpoisoned(downloaded_mutex_);
  // Later calls change nothing and do not call the listener again.
  if (downloaded_installer_) return;
  downloaded_installer_ = std::move(path);
  // Runs with downloaded_mutex_ held, so the listener must not call methods that take that lock.
  if (ready_listener_) ready_listener_();
}

void UpdaterState::set_ready_listener(std::function<void()> listener) {
  auto lock = lock_unpoisoned(downloaded_mutex_);
  ready_listener_ = std::move(listener);
}

}  // namespace korvat::updater
