// The end-session messages as the system sends them at a logoff, and the close that taskkill
// posts, to the agent's own hidden window and to the tray icon's window.
#include "platform/session_end.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/done_flag.h"
#include "platform/tray_kit.h"
#include "support/event_timeout.h"
#include "support/joining_thread.h"

namespace korvat::platform {
namespace {

using namespace std::chrono_literals;

// A tray icon of this thread.
Result<std::unique_ptr<TrayIcon>> build_tray_icon() {
  auto image = tray_icon_from_rgba(std::vector<std::uint8_t>(16 * 16 * 4, 0xFF), 16, 16);
  if (!image) return image.take_error();
  auto menu = std::make_shared<TrayNativeMenu>(std::vector<TrayMenuEntry>{{"exit", "Exit"}});
  return make_system_tray_kit()->build({menu, *image, "Korvat Telemetry Agent"});
}

// The icon's window belongs to this thread (found by its class among the thread's windows);
// the system's messages come from elsewhere.
std::vector<HWND> tray_windows() {
  std::vector<HWND> windows;
  ::EnumThreadWindows(
      ::GetCurrentThreadId(),
      [](HWND hwnd, LPARAM found) -> BOOL {
        wchar_t name[64] = {};
        ::GetClassNameW(hwnd, name, 64);
        if (std::wstring(name) == L"KorvatTrayWindow")
          reinterpret_cast<std::vector<HWND>*>(found)->push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&windows));
  return windows;
}

// Stands in for the agent: the stop stores the queued laps a little later, on another thread.
class SessionEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    set_session_end_handler(SessionEndHandler{
        [this] {
          ++stops_;
          if (saver_.joinable()) return;
          saver_ = testing::JoiningThread([this] {
            std::this_thread::sleep_for(200ms);
            saved_.set();
          });
        },
        [this](std::chrono::milliseconds limit) {
          ++waits_;
          return saved_.wait_for(limit);
        },
        [this] { ++closes_; }});
  }
  void TearDown() override {
    set_session_end_handler({});
    saver_.join();
  }

  // Sends a message to a window of another thread, as the system does.
  static LRESULT send(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    DWORD_PTR result = 0;
    const auto limit = static_cast<UINT>(std::chrono::milliseconds(testing::EVENT_TIMEOUT).count());
    EXPECT_NE(::SendMessageTimeoutW(hwnd, message, wparam, lparam, SMTO_NORMAL, limit, &result), 0);
    return static_cast<LRESULT>(result);
  }

  // Posts a close to a tray icon's window, as taskkill does, and lets the icon's pump hand it on.
  static bool tray_window_survives_a_posted_close() {
    auto icon = build_tray_icon();
    EXPECT_TRUE(icon.ok()) << icon.error().message;
    const std::vector<HWND> windows = tray_windows();
    EXPECT_EQ(windows.size(), 1u);
    if (!icon.ok() || windows.size() != 1) return false;
    EXPECT_NE(::PostMessageW(windows.front(), WM_CLOSE, 0, 0), 0);
    (*icon)->pump();
    return ::IsWindow(windows.front()) != FALSE;
  }

  std::atomic<int> stops_{0}, waits_{0}, closes_{0};
  DoneFlag saved_;
  testing::JoiningThread saver_;
};

TEST_F(SessionEnd, LogoffStopsTheAgentAndAnswersOnlyOnceTheLapsAreStored) {
  auto window = open_session_end_window();
  ASSERT_TRUE(window.ok()) << window.error().message;
  HWND hwnd = static_cast<HWND>((*window)->native());
  ASSERT_NE(hwnd, nullptr);

  // The query is answered at once and stops nothing: another program may still cancel.
  EXPECT_EQ(send(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  EXPECT_EQ(stops_.load(), 0);
  // The end itself stops the agent and returns only once the laps are stored.
  EXPECT_EQ(send(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF), 0);
  EXPECT_EQ(stops_.load(), 1);
  EXPECT_EQ(waits_.load(), 1);
  EXPECT_TRUE(saved_.is_set());
}

TEST_F(SessionEnd, CancelledEndOfSessionStopsNothing) {
  auto window = open_session_end_window();
  ASSERT_TRUE(window.ok()) << window.error().message;
  HWND hwnd = static_cast<HWND>((*window)->native());
  EXPECT_EQ(send(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
  EXPECT_EQ(send(hwnd, WM_ENDSESSION, FALSE, 0), 0);
  EXPECT_EQ(stops_.load(), 0);
  EXPECT_EQ(waits_.load(), 0);
}

TEST_F(SessionEnd, TrayIconWindowTakesTheMessagesToo) {
  auto icon = build_tray_icon();
  ASSERT_TRUE(icon.ok()) << icon.error().message;
  const std::vector<HWND> windows = tray_windows();
  ASSERT_EQ(windows.size(), 1u);
  std::atomic<bool> answered{false};
  LRESULT query = 0, end = -1;
  testing::JoiningThread system([&] {
    query = send(windows.front(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    end = send(windows.front(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    answered = true;
  });
  const auto until = std::chrono::steady_clock::now() + testing::EVENT_TIMEOUT;
  while (!answered && std::chrono::steady_clock::now() < until) {
    (*icon)->pump();
    std::this_thread::sleep_for(5ms);
  }
  system.join();
  EXPECT_EQ(query, TRUE);
  EXPECT_EQ(end, 0);
  EXPECT_EQ(stops_.load(), 1);
  EXPECT_TRUE(saved_.is_set());
}

TEST_F(SessionEnd, CloseOfTheHiddenWindowStopsTheAgentAndLeavesTheWindow) {
  auto window = open_session_end_window();
  ASSERT_TRUE(window.ok()) << window.error().message;
  HWND hwnd = static_cast<HWND>((*window)->native());
  EXPECT_EQ(send(hwnd, WM_CLOSE, 0, 0), 0);
  EXPECT_EQ(closes_.load(), 1);
  EXPECT_EQ(stops_.load(), 0);  // not a logoff: nothing waits for the save
  EXPECT_NE(::IsWindow(hwnd), FALSE);
}

TEST_F(SessionEnd, CloseOfTheTrayIconWindowStopsTheAgentAndLeavesTheIcon) {
  EXPECT_TRUE(tray_window_survives_a_posted_close());
  EXPECT_EQ(closes_.load(), 1);
}

TEST_F(SessionEnd, WithoutACloseHandlerTheWindowClosesAsByDefault) {
  set_session_end_handler({});
  EXPECT_FALSE(tray_window_survives_a_posted_close());
}

}  // namespace
}  // namespace korvat::platform
