#pragma once
// An in-process notification area for tests of the tray: it records what the tray shows and
// delivers clicks the way a desktop would, at the tray's next pump. One thread only.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray_kit.h"

namespace korvat::testing {

class FakeTrayKit final : public platform::TrayKit {
 public:
  struct Screen {
    std::optional<std::string> build_error;     // the next build fails with this
    std::optional<std::string> set_icon_error;  // set_icon fails with this
    int builds = 0;
    bool shown = false;  // an icon exists
    std::string tooltip;
    platform::TrayIconImage icon;
    std::shared_ptr<platform::TrayNativeMenu> menu;
    int set_icon_calls = 0;
    int set_menu_calls = 0;
    int pumps = 0;
    // The tray's waits, in order; `on_wait` runs in each (the test's script between cycles).
    std::vector<std::optional<std::chrono::milliseconds>> waits;
    std::function<void()> on_wait;
    std::atomic<int> wakes{0};  // waker() and stopper() calls, from any thread
    std::atomic<int> stops{0};  // stopper() calls alone
    std::deque<std::string> clicks;  // item ids, taken at the next pump
    std::deque<platform::TrayMenuEvent> events;
  };

  FakeTrayKit() : screen_(std::make_shared<Screen>()) {}
  std::shared_ptr<Screen> screen() const { return screen_; }

  Result<std::unique_ptr<platform::TrayIcon>> build(platform::TrayIconSettings settings) override;

 private:
  std::shared_ptr<Screen> screen_;
};

// The texts of the menu shown, top to bottom.
std::vector<std::string> menu_texts(const FakeTrayKit::Screen& screen);
// The id of the shown item with this text; fails the test when there is none.
std::string item_id(const FakeTrayKit::Screen& screen, const std::string& text);
// Clicks the shown item with this text (delivered at the next pump).
void click(FakeTrayKit::Screen& screen, const std::string& text);

}  // namespace korvat::testing
