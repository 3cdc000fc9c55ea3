// The end-session messages as the system sends them at a logoff, to the agent's own hidden
// window and to the tray icon's window.
#include "platform/session_end.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/done_flag.h"
#include "platform/tray_kit.h"

namespace korvat::platform {
namespace {

using namespace std::chrono_literals;

// Stands in for the agent: the stop stores the queued laps a little later, on another thread.
class SessionEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    set_session_end_handler(SessionEndHandler{
        [this] {
          ++stops_;
          if (saver_.joinable()) return;
          saver_ = std::thread([this] {
            std::this_thread::sleep_for(200ms);
            saved_.set();
          });
        },
        [this](std::chrono::milliseconds limit) {
          ++waits_;
          return saved_.wait_for(limit);
        }});
  }
  void TearDown() override {
    set_session_end_handler({});
    if (saver_.joinable()) saver_.join();
  }

  // Sends a message to a window of another thread, as the system does.
  static LRESULT send(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    DWORD_PTR result = 0;
    EXPECT_NE(::SendMessageTimeoutW(hwnd, message, wparam, lparam, SMTO_NORMAL, 30'000, &result), 0);
    return static_cast<LRESULT>(result);
  }

  std::atomic<int> stops_{0}, waits_{0};
  DoneFlag saved_;
  std::thread saver_;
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
  auto kit = make_system_tray_kit();
  auto pixels = std::vector<std::uint8_t>(16 * 16 * 4, 0xFF);
  auto image = tray_icon_from_rgba(pixels, 16, 16);
  ASSERT_TRUE(image.ok());
  auto menu = std::make_shared<TrayNativeMenu>(std::vector<TrayMenuEntry>{{"exit", "Exit"}});
  auto icon = kit->build({menu, *image, "Korvat Telemetry Agent"});
  ASSERT_TRUE(icon.ok()) << icon.error().message;

  // The icon's window belongs to this thread (found by its class among the thread's windows);
  // the system's messages come from elsewhere.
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
  ASSERT_EQ(windows.size(), 1u);
  std::atomic<bool> answered{false};
  LRESULT query = 0, end = -1;
  std::thread system([&] {
    query = send(windows.front(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    end = send(windows.front(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    answered = true;
  });
  const auto until = std::chrono::steady_clock::now() + 30s;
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

}  // namespace
}  // namespace korvat::platform
