#pragma once
// The notification-area icon and its context menu. The icon, its menu and its events belong to
// the thread that built it: only that thread pumps and touches it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvat::platform {

// Straight-alpha RGBA pixels, rows top to bottom, 4 bytes a pixel.
struct TrayIconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// An icon from RGBA pixels; fails when the size is empty or does not match the pixels.
Result<TrayIconImage> tray_icon_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height);

// The same pixels as ARGB32 in network byte order (A, R, G, B per pixel).
std::vector<std::uint8_t> argb32_network_order(const TrayIconImage& image);

// One item of the menu, top to bottom; items are enabled and have no accelerator.
struct TrayMenuEntry {
  std::string id;  // unique in the process
  std::string text;
  bool check = false;    // a check item
  bool checked = false;  // its mark
};

// The menu the icon shows. The kit flips a check item's mark on a click, before it delivers the
// click as a menu event, so the mark can be read afterwards. Safe to use from any thread.
class TrayNativeMenu {
 public:
  explicit TrayNativeMenu(std::vector<TrayMenuEntry> items);
  TrayNativeMenu(const TrayNativeMenu&) = delete;
  TrayNativeMenu& operator=(const TrayNativeMenu&) = delete;

  std::vector<TrayMenuEntry> items() const;
  std::optional<TrayMenuEntry> find(std::string_view id) const;
  // Nothing when no check item has this id.
  std::optional<bool> is_checked(std::string_view id) const;
  // False when no check item has this id.
  bool set_checked(std::string_view id, bool checked);
  // Flips a check item's mark; false when no check item has this id.
  bool toggle(std::string_view id);

 private:
  mutable std::mutex mutex_;
  std::vector<TrayMenuEntry> items_;
};

// A click on a menu item, named by the item's id.
struct TrayMenuEvent {
  std::string id;
};

struct TrayIconSettings {
  std::shared_ptr<TrayNativeMenu> menu;
  TrayIconImage icon;
  std::string tooltip;
};

// One icon in the notification area; the icon goes away when this is destroyed.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Handles everything waiting for the icon and its menu, without blocking.
  virtual void pump() = 0;
  // Blocks until something waits to be pumped, a waker() call arrives or `timeout` passes
  // (nothing: no time limit).
  virtual void wait(std::optional<std::chrono::milliseconds> timeout) = 0;
  // Ends the icon thread's current or next wait; safe to call from any thread, also after the
  // icon is gone (it does nothing then).
  virtual std::function<void()> waker() = 0;
  // The waker for the stop: it also ends a menu that is open, and none opens after it, so that
  // the icon's thread is not held in a menu nobody will use. Where the desktop draws the menu
  // outside the pump, this is waker().
  virtual std::function<void()> stopper() { return waker(); }
  virtual Status set_icon(const TrayIconImage& icon) = 0;
  // Shows `menu` from now on; the old menu is let go.
  virtual void set_menu(std::shared_ptr<TrayNativeMenu> menu) = 0;
  // The oldest menu event not taken yet, without waiting.
  virtual std::optional<TrayMenuEvent> try_recv_menu_event() = 0;
};

class TrayKit {
 public:
  virtual ~TrayKit() = default;
  // The menu opens on a left or right click; the icon comes back when the notification area
  // is re-created. The error says why no icon could be made.
  virtual Result<std::unique_ptr<TrayIcon>> build(TrayIconSettings settings) = 0;
};

// The desktop's own notification area.
std::unique_ptr<TrayKit> make_system_tray_kit();

}  // namespace korvat::platform
