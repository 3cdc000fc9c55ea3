/*
 * Builds the context menu for one combination of sign-in, auto-start and installer readiness, and
 * sets the icon state from the same flags. Each item gets a fresh id, so an id from a menu built
 * earlier never equals one in the new TrayMenu.
 */
#include "tray/tray_menu.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace korvat::tray {
namespace {

// Shared by every build in the process; ids start at "1" and never repeat.
std::atomic<std::uint64_t> item_counter{0};

std::string next_item_id() { return std::to_string(++item_counter); }

}  // namespace

TrayMenu build_tray_menu(bool authorized, bool autostart, bool installer_ready) {
  TrayMenu menu;
  std::vector<platform::TrayMenuEntry> items;
  auto add = [&items](std::string text, bool check = false, bool checked = false) {
    items.push_back({next_item_id(), std::move(text), check, checked});
    return items.back().id;
  };
  menu.dashboard = add("Dashboard...");
  if (authorized) {
    menu.status = add("Status....");
  } else {
    menu.login = add("Login...");
  }
  if (installer_ready) menu.update = add("Update...");
  menu.autostart = add("Auto start", true, autostart);
  menu.autostart_checked = autostart;
  menu.exit = add("Exit");
  menu.menu = std::make_shared<platform::TrayNativeMenu>(std::move(items));
  if (!authorized) {
    menu.state = TrayState::Unauthorized;
  } else {
    menu.state = installer_ready ? TrayState::UpdateReady : TrayState::Authorized;
  }
  return menu;
}

}  // namespace korvat::tray
