// The notification-area icon on the real window calls (run under Wine in CI). A click on an item
// reaches the icon's window as WM_COMMAND with the item's number, as a chosen popup item does.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/tray_kit.h"
#include "support/event_timeout.h"
#include "support/joining_thread.h"

namespace korvat::platform {
namespace {

// Wine makes windows only on an X display; Windows always has a desktop.
bool wine_without_display() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const bool wine = ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  return wine && std::getenv("DISPLAY") == nullptr;
}

HWND tray_window_of_this_thread() {
  HWND found = nullptr;
  ::EnumThreadWindows(
      ::GetCurrentThreadId(),
      [](HWND hwnd, LPARAM out) -> BOOL {
        wchar_t name[64] = {};
        ::GetClassNameW(hwnd, name, 64);
        if (std::wstring_view(name) != L"KorvatTrayWindow") return TRUE;
        *reinterpret_cast<HWND*>(out) = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// The icon's callback message, as the shell sends it for a click on the icon.
constexpr UINT ICON_CLICKED = WM_APP + 1;

// A popup menu of `thread` on the screen: the system's menu windows have the class "#32768".
bool menu_shown(DWORD thread) {
  bool shown = false;
  ::EnumThreadWindows(
      thread,
      [](HWND hwnd, LPARAM out) -> BOOL {
        wchar_t name[64] = {};
        ::GetClassNameW(hwnd, name, 64);
        if (std::wstring_view(name) != L"#32768" || !::IsWindowVisible(hwnd)) return TRUE;
        *reinterpret_cast<bool*>(out) = true;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&shown));
  return shown;
}

// Clicks the icon and pumps: the click opens the menu, whose loop runs inside the pump until the
// menu ends. Another thread watches meanwhile: `on_menu` runs there once the menu is shown, and a
// menu still there well after it is cancelled from outside, so that the pump returns. Says
// whether a menu was shown and whether it had to be dismissed.
struct MenuRun {
  bool shown = false;
  bool dismissed = false;
};
MenuRun click_and_pump(TrayIcon& icon, HWND window, const std::function<void()>& on_menu) {
  const DWORD thread = ::GetCurrentThreadId();
  std::atomic<bool> pumped{false};
  MenuRun run;
  testing::JoiningThread desktop(
      [&] {
        while (!pumped && !menu_shown(thread)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (pumped) return;
        run.shown = true;
        on_menu();
        // The menu's end is the state waited for; one that has not ended by then will not.
        const auto until = std::chrono::steady_clock::now() + testing::EVENT_TIMEOUT;
        while (!pumped && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        while (!pumped) {
          run.dismissed = true;
          ::PostMessageW(window, WM_CANCELMODE, 0, 0);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      },
      [&] { pumped = true; });
  ::PostMessageW(window, ICON_CLICKED, 0, WM_RBUTTONUP);
  icon.pump();
  pumped = true;
  desktop.join();
  return run;
}

TrayIconSettings sample_settings(std::shared_ptr<TrayNativeMenu> menu) {
  return {std::move(menu), *tray_icon_from_rgba(std::vector<std::uint8_t>(16 * 16 * 4, 200), 16, 16),
          "Korvat & co"};
}

TEST(WindowsTray, ChosenItemsArriveInOrderAndACheckItemFlipsFirst) {
  auto menu = std::make_shared<TrayNativeMenu>(std::vector<TrayMenuEntry>{
      {"open", "Open & see", false, false}, {"auto", "Auto start", true, false}});
  auto built = make_system_tray_kit()->build(sample_settings(menu));
  if (!built && wine_without_display()) GTEST_SKIP() << "Wine has no X display (run under xvfb-run)";
  ASSERT_TRUE(built.ok()) << built.error().message;
  auto& icon = **built;
  HWND window = tray_window_of_this_thread();
  ASSERT_NE(window, nullptr);

  ::PostMessageW(window, WM_COMMAND, 2, 0);
  ::PostMessageW(window, WM_COMMAND, 1, 0);
  ::PostMessageW(window, WM_COMMAND, 9, 0);  // no such item
  icon.pump();
  auto first = icon.try_recv_menu_event();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, "auto");
  EXPECT_EQ(menu->is_checked("auto"), true);
  auto second = icon.try_recv_menu_event();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, "open");
  EXPECT_FALSE(icon.try_recv_menu_event().has_value());

  // A new menu is what later clicks name.
  icon.set_menu(std::make_shared<TrayNativeMenu>(
      std::vector<TrayMenuEntry>{{"exit", "Exit", false, false}}));
  ::PostMessageW(window, WM_COMMAND, 1, 0);
  icon.pump();
  auto third = icon.try_recv_menu_event();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->id, "exit");
}

// The wait sleeps until the window's messages or a waker on another thread end it.
TEST(WindowsTray, AWaitEndsOnAMessageOrAWakerAndOtherwiseLastsItsTime) {
  using Clock = std::chrono::steady_clock;
  auto built = make_system_tray_kit()->build(sample_settings(std::make_shared<TrayNativeMenu>(
      std::vector<TrayMenuEntry>{{"exit", "Exit", false, false}})));
  if (!built && wine_without_display()) GTEST_SKIP() << "Wine has no X display (run under xvfb-run)";
  ASSERT_TRUE(built.ok()) << built.error().message;
  auto& icon = **built;
  HWND window = tray_window_of_this_thread();
  ASSERT_NE(window, nullptr);

  bool lasted = false;
  for (int i = 0; i < 3 && !lasted; ++i) {
    icon.pump();
    const auto start = Clock::now();
    icon.wait(std::chrono::milliseconds(300));
    lasted = Clock::now() - start >= std::chrono::milliseconds(250);
  }
  EXPECT_TRUE(lasted);

  icon.pump();
  testing::JoiningThread waking([wake = icon.waker()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    wake();
  });
  auto start = Clock::now();
  icon.wait(std::chrono::seconds(20));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  waking.join();

  icon.pump();
  testing::JoiningThread clicking([window] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::PostMessageW(window, WM_COMMAND, 1, 0);
  });
  start = Clock::now();
  icon.wait(std::chrono::seconds(20));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  clicking.join();
  icon.pump();
  auto event = icon.try_recv_menu_event();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->id, "exit");
}

// A stop, from any thread, ends the menu's own loop inside the pump; after it no menu opens.
TEST(WindowsTray, TheStopEndsAnOpenMenuAndNoneOpensAfterIt) {
  auto built = make_system_tray_kit()->build(sample_settings(std::make_shared<TrayNativeMenu>(
      std::vector<TrayMenuEntry>{{"open", "Open", false, false}, {"exit", "Exit", false, false}})));
  if (!built && wine_without_display()) GTEST_SKIP() << "Wine has no X display (run under xvfb-run)";
  ASSERT_TRUE(built.ok()) << built.error().message;
  auto& icon = **built;
  HWND window = tray_window_of_this_thread();
  ASSERT_NE(window, nullptr);
  const std::function<void()> stop = icon.stopper();

  MenuRun stopped = click_and_pump(icon, window, stop);
  ASSERT_TRUE(stopped.shown);
  EXPECT_FALSE(stopped.dismissed);
  EXPECT_FALSE(icon.try_recv_menu_event().has_value());

  MenuRun after = click_and_pump(icon, window, [] {});
  EXPECT_FALSE(after.shown);
  EXPECT_FALSE(icon.try_recv_menu_event().has_value());
}

TEST(WindowsTray, IconChangesAndTheWindowGoesWithTheIcon) {
  auto built = make_system_tray_kit()->build(sample_settings(nullptr));
  if (!built && wine_without_display()) GTEST_SKIP() << "Wine has no X display (run under xvfb-run)";
  ASSERT_TRUE(built.ok()) << built.error().message;
  EXPECT_TRUE((*built)->set_icon(*tray_icon_from_rgba({1, 2, 3, 4}, 1, 1)).ok());
  // The notification area coming back re-adds the icon without disturbing it.
  ::PostMessageW(tray_window_of_this_thread(), ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  (*built)->pump();
  EXPECT_FALSE((*built)->try_recv_menu_event().has_value());
  built->reset();
  EXPECT_EQ(tray_window_of_this_thread(), nullptr);
}

}  // namespace
}  // namespace korvat::platform
