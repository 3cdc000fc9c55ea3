#pragma once
// The tray's context menu for one state of the agent.
#include <memory>
#include <optional>
#include <string>

#include "platform/tray_kit.h"
#include "tray/tray_state.h"

namespace korvat::tray {

struct TrayMenu {
  TrayState state = TrayState::Unauthorized;
  std::shared_ptr<platform::TrayNativeMenu> menu;
  // The items' ids; every built item gets one not used before in this process.
  std::string dashboard;
  std::optional<std::string> status;  // signed in
  std::optional<std::string> login;   // signed out
  std::optional<std::string> update;  // an installer is ready
  std::string autostart;              // the check item
  bool autostart_checked = false;     // its mark as last recorded here
  std::string exit;
};

// "Dashboard...", "Status...." or "Login...", "Update..." when ready, the check item
// "Auto start", "Exit".
TrayMenu build_tray_menu(bool authorized, bool autostart, bool installer_ready);

}  // namespace korvat::tray
