#include "tray/tray_icon.h"

#include <string>

#include "config/settings.h"
#include "platform/open_url.h"
#include "platform/session_end.h"
#include "runtime/log.h"
#include "runtime/thread_util.h"
#include "tray/icon_gen.h"
#include "updater/installer_launch.h"
#include "web/browser.h"

namespace korvat::tray {

TrayHooks make_tray_hooks(std::shared_ptr<updater::UpdaterState> updater) {
  TrayHooks hooks;
  hooks.installer_ready = [updater] { return updater->installer_ready(); };
  hooks.watch_installer = [updater](std::function<void()> wake) { updater->set_ready_listener(std::move(wake)); };
  hooks.launch_installer = [updater] { return updater::launch_installer(*updater); };
  hooks.open_url = [](std::string_view url) {
    return platform::open_url(url, [](const std::string& why) {
      log::error(TRAY_LOG_TARGET, "Failed to open browser: {}", why);
    });
  };
  hooks.open_browser = [](std::uint16_t port, std::string_view token) {
    return web::open_browser(port, token);
  };
  return hooks;
}

TrayIconManager::TrayIconManager(std::shared_ptr<korvat_client::AuthState> auth, TrayHooks hooks,
                                 ShutdownToken shutdown, std::uint16_t web_port,
                                 std::unique_ptr<platform::TrayKit> kit)
    : auth_(std::move(auth)),
      hooks_(std::move(hooks)),
      shutdown_(std::move(shutdown)),
      web_port_(web_port),
      kit_(std::move(kit)) {}

bool TrayIconManager::installer_ready() const {
  return hooks_.installer_ready && hooks_.installer_ready();
}

void TrayIconManager::run() && {
  menu_ =
      build_tray_menu(auth_->is_authorized(), config::is_autostart_enabled(), installer_ready());
  auto built = kit_->build({menu_.menu, state_icon(menu_.state), std::string(TRAY_TOOLTIP)});
  if (!built) {
    log::error(TRAY_LOG_TARGET, "Failed to build tray icon: {}", built.error().message);
    // The icon's window would have heard a logoff; a hidden window of its own hears it instead,
    // until the agent stops.
    if (auto window = platform::open_session_end_window(); window.ok() && (*window)->native())
      (void)shutdown_.wait_timeout(std::chrono::nanoseconds::max());
    return;
  }
  std::unique_ptr<platform::TrayIcon> icon = std::move(*built);
  // The value the menu shows, not a second read: an installer stored in between must still
  // trigger a rebuild.
  bool last_ready = menu_.update.has_value();

  // The loop sleeps until something can have changed: the desktop's messages (a click) wake
  // the icon's wait, and so do a sign-in change, a stored installer and the stop. The stop's
  // wake also ends an open menu, whose loop would hold the thread until the menu is dismissed.
  const std::function<void()> wake = icon->waker();
  auth_->set_change_listener(wake);
  if (hooks_.watch_installer) hooks_.watch_installer(wake);
  const auto woken_at_stop = shutdown_.on_cancel(icon->stopper());

  if (!shutdown_.is_cancelled()) {
    for (;;) {
      icon->pump();
      const bool ready = installer_ready();
      // The message's value is not used: it only says the signed-in state may have changed.
      const bool auth_changed = auth_->try_recv_auth_change().status == RecvStatus::Ok;
      if (auth_changed || ready != last_ready) {
        rebuild(*icon, ready);
        last_ready = ready;
      }
      auto event = icon->try_recv_menu_event();
      if (event) handle_menu_event(*event);
      if (shutdown_.is_cancelled()) break;
      // One message and one event per cycle: when one was taken another may wait, and its wake
      // may have been spent already, so the next cycle comes at once.
      const bool more = auth_changed || event.has_value();
      icon->wait(more ? std::optional(std::chrono::milliseconds(0)) : std::nullopt);
      if (shutdown_.is_cancelled()) break;
    }
  }
  log::info(TRAY_LOG_TARGET, "Tray icon manager stopped");
}

void TrayIconManager::rebuild(platform::TrayIcon& icon, bool ready) {
  const bool authorized = auth_->is_authorized();
  TrayMenu next = build_tray_menu(authorized, config::is_autostart_enabled(), ready);
  // A failure to change the picture leaves the old one; the menu is replaced all the same.
  (void)icon.set_icon(state_icon(next.state));
  icon.set_menu(next.menu);
  menu_ = std::move(next);
  log::info(TRAY_LOG_TARGET, "Tray icon and menu updated for authorized: {}, update: {}",
            authorized, ready);
}

void TrayIconManager::handle_menu_event(const platform::TrayMenuEvent& event) {
  const std::string& id = event.id;
  if (id == menu_.dashboard) {
    log::info(TRAY_LOG_TARGET, "Opening dashboard: {}", DASHBOARD_URL);
    const Status opened =
        hooks_.open_url ? hooks_.open_url(DASHBOARD_URL) : make_error("No URL handler");
    if (!opened) log::error(TRAY_LOG_TARGET, "Failed to open browser: {}", opened.error().message);
  } else if ((menu_.status && id == *menu_.status) || (menu_.login && id == *menu_.login)) {
    const Status opened = hooks_.open_browser
                              ? hooks_.open_browser(web_port_, auth_->access_token())
                              : make_error("No URL handler");
    if (!opened) log::error(TRAY_LOG_TARGET, "Failed to open browser: {}", opened.error().message);
  } else if (menu_.update && id == *menu_.update) {
    const Status launched = hooks_.launch_installer ? hooks_.launch_installer()
                                                    : make_error("No update has been downloaded");
    if (!launched) log::error(TRAY_LOG_TARGET, "{}", launched.error().message);
  } else if (id == menu_.autostart) {
    switch_autostart();
  } else if (id == menu_.exit) {
    log::info(TRAY_LOG_TARGET, "Exit requested from tray menu");
    shutdown_.cancel();
  }
  // Anything else came from a menu that has been replaced since.
}

void TrayIconManager::switch_autostart() {
  // The kit has flipped the mark already, so it holds the state the user asked for.
  const bool enable = menu_.menu->is_checked(menu_.autostart).value_or(menu_.autostart_checked);
  const Status done = enable ? config::enable_autostart() : config::disable_autostart();
  if (done) {
    menu_.autostart_checked = enable;
    log::info(TRAY_LOG_TARGET, "Auto start set to {}", enable);
    return;
  }
  log::error(TRAY_LOG_TARGET, "Failed to update auto start to {}: {}", enable,
             done.error().message);
  // Show again what the registry holds.
  menu_.menu->set_checked(menu_.autostart, !enable);
  menu_.autostart_checked = !enable;
}

void run_tray_icon(std::shared_ptr<korvat_client::AuthState> auth, TrayHooks hooks,
                   ShutdownToken shutdown, std::uint16_t web_port) {
  TrayIconManager(std::move(auth), std::move(hooks), std::move(shutdown), web_port,
                  platform::make_system_tray_kit())
      .run();
}

Result<std::thread> spawn_tray(std::shared_ptr<korvat_client::AuthState> auth, TrayHooks hooks,
                               ShutdownToken shutdown, std::uint16_t web_port) {
  return spawn_thread("tray_icon", [auth = std::move(auth), hooks = std::move(hooks),
                                    shutdown = std::move(shutdown), web_port]() mutable {
    run_tray_icon(std::move(auth), std::move(hooks), std::move(shutdown), web_port);
  });
}

}  // namespace korvat::tray
