// The notification-area icon on the real window calls (run under Wine in CI). A click on an item
// reaches the icon's window as WM_COMMAND with the item's number, as a chosen popup item does.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/tray_kit.h"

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
  std::thread waking([wake = icon.waker()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    wake();
  });
  auto start = Clock::now();
  icon.wait(std::chrono::seconds(20));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  waking.join();

  icon.pump();
  std::thread clicking([window] {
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
