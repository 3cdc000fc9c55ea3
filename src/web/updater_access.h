#pragma once
// What the local page needs of the updater: whether an installer is ready and starting it.
// Start-up fills it from UpdaterState.
#include <functional>

#include "base/result.h"

namespace korvat::web {

struct UpdaterAccess {
  std::function<bool()> installer_ready;      // empty: no installer
  std::function<Status()> launch_installer;   // empty: "No update has been downloaded"

  bool is_installer_ready() const { return installer_ready && installer_ready(); }
  Status launch() const {
    if (!launch_installer) return make_error("No update has been downloaded");
    return launch_installer();
  }
};

}  // namespace korvat::web
