#pragma once
// Starting the downloaded installer when the user asks (tray "Update..." and the page's /update).
#include "base/result.h"
#include "updater/updater_state.h"

namespace korvat::updater {

// Starts the downloaded installer once its signature verifies. Success also when the installer
// started before still runs (nothing is started then); the error text is for the caller to log.
// Safe to call from several threads at once: at most one installer is started.
Result<void> launch_installer(UpdaterState& state);

}  // namespace korvat::updater
