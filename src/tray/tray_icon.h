#pragma once
// The agent's icon in the notification area and its menu, on the thread tray_icon.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "korvat_client/auth.h"
#include "platform/tray_kit.h"
#include "runtime/shutdown_token.h"
#include "tray/tray_menu.h"
#include "updater/updater_state.h"

namespace korvat::tray {

inline constexpr std::string_view TRAY_LOG_TARGET = "korvat_agent::tray";
inline constexpr std::string_view TRAY_TOOLTIP = "Korvat Telemetry Agent";
inline constexpr std::string_view DASHBOARD_URL = "https://korvat.example/dashboard";

// What the tray needs of the updater and of the browser; start-up fills it in.
struct TrayHooks {
  // UpdaterState::installer_ready; empty: never ready.
  std::function<bool()> installer_ready;
  // Has `wake` called once an installer is stored (UpdaterState's ready listener); empty: never.
  std::function<void(std::function<void()> wake)> watch_installer;
  // launch_installer; empty: "No update has been downloaded".
  std::function<Status()> launch_installer;
  // The system's default URL handler (platform::open_url).
  std::function<Status(std::string_view url)> open_url;
  // web::open_browser: the local page at this port with the run's access token.
  std::function<Status(std::uint16_t port, std::string_view access_token)> open_browser;
};

// The hooks of a run: the updater's installer slot and launch, the system's URL handler and
// the local page's open_browser.
TrayHooks make_tray_hooks(std::shared_ptr<updater::UpdaterState> updater);

class TrayIconManager {
 public:
  // `web_port` is 0 when the local page did not start.
  TrayIconManager(std::shared_ptr<korvat_client::AuthState> auth, TrayHooks hooks,
                  ShutdownToken shutdown, std::uint16_t web_port,
                  std::unique_ptr<platform::TrayKit> kit);

  // Returns when the root token is cancelled, or at once when the icon cannot be built.
  void run() &&;

 private:
  bool installer_ready() const;
  void rebuild(platform::TrayIcon& icon, bool ready);
  void handle_menu_event(const platform::TrayMenuEvent& event);
  void switch_autostart();

  std::shared_ptr<korvat_client::AuthState> auth_;
  TrayHooks hooks_;
  ShutdownToken shutdown_;
  std::uint16_t web_port_;
  std::unique_ptr<platform::TrayKit> kit_;
  TrayMenu menu_;
};

// The body of tray_icon with the desktop's notification area.
void run_tray_icon(std::shared_ptr<korvat_client::AuthState> auth, TrayHooks hooks,
                   ShutdownToken shutdown, std::uint16_t web_port);

// Starts the thread tray_icon running run_tray_icon; start-up joins it at shutdown.
Result<std::thread> spawn_tray(std::shared_ptr<korvat_client::AuthState> auth, TrayHooks hooks,
                               ShutdownToken shutdown, std::uint16_t web_port);

}  // namespace korvat::tray
