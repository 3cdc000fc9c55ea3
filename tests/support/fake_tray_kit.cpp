/*
 * A fake tray backend for tests. FakeTrayKit::build stores the settings in a shared Screen and
 * returns a FakeTrayIcon that records every call into that same Screen, so a test can read the
 * tooltip, icon, menu and call counters and script clicks. click queues an item's id looked up by
 * its text; the next pump turns queued clicks into menu events, which try_recv_menu_event hands
 * out in order. The icon shares ownership of the Screen, so the Screen outlives it.
 */
#include "support/fake_tray_kit.h"

#include <gtest/gtest.h>

namespace korvat::testing {
namespace {

class FakeTrayIcon final : public platform::TrayIcon {
 public:
  explicit FakeTrayIcon(std::shared_ptr<FakeTrayKit::Screen> screen) : screen_(std::move(screen)) {}
  // Destroying the icon marks the tray as no longer shown.
  ~FakeTrayIcon() override { screen_->shown = false; }

  void pump() override {
    ++screen_->pumps;
    while (!screen_->clicks.empty()) {
      std::string id = std::move(screen_->clicks.front());
      screen_->clicks.pop_front();
      // A check item's mark flips before the click is delivered.
      if (screen_->menu) screen_->menu->toggle(id);
      screen_->events.push_back({std::move(id)});
    }
  }
  void wait(std::optional<std::chrono::milliseconds> timeout) override {
    screen_->waits.push_back(timeout);
    // wait never blocks; on_wait lets a test act, such as queueing a click, at the moment the code
    // under test would sleep.
    if (screen_->on_wait) screen_->on_wait();
  }
  std::function<void()> waker() override {
    // The lambda holds its own shared pointer, so calling it stays valid after the icon is
    // destroyed.
    return [screen = screen_] { ++screen->wakes; };
  }
  std::function<void()> stopper() override {
    return [screen = screen_] {
      ++screen->wakes;
      ++screen->stops;
    };
  }
  Status set_icon(const platform::TrayIconImage& icon) override {
    ++screen_->set_icon_calls;
    // On the scripted error the call is still counted, but the stored icon stays as it was.
    if (screen_->set_icon_error) return make_error(*screen_->set_icon_error);
    screen_->icon = icon;
    return {};
  }
  void set_menu(std::shared_ptr<platform::TrayNativeMenu> menu) override {
    ++screen_->set_menu_calls;
    screen_->menu = std::move(menu);
  }
  std::optional<platform::TrayMenuEvent> try_recv_menu_event() override {
    if (screen_->events.empty()) return std::nullopt;
    auto event = std::move(screen_->events.front());
    screen_->events.pop_front();
    return event;
  }

 private:
  std::shared_ptr<FakeTrayKit::Screen> screen_;
};

}  // namespace

Result<std::unique_ptr<platform::TrayIcon>> FakeTrayKit::build(
    platform::TrayIconSettings settings) {
  ++screen_->builds;
  // With a scripted error nothing is stored and shown stays as it was; builds still counts the
  // attempt.
  if (screen_->build_error) return make_error(*screen_->build_error);
  screen_->shown = true;
  screen_->tooltip = std::move(settings.tooltip);
  screen_->icon = std::move(settings.icon);
  screen_->menu = std::move(settings.menu);
  return std::unique_ptr<platform::TrayIcon>(std::make_unique<FakeTrayIcon>(screen_));
}

std::vector<std::string> menu_texts(const FakeTrayKit::Screen& screen) {
  std::vector<std::string> texts;
  if (!screen.menu) return texts;
  for (const auto& item : screen.menu->items()) texts.push_back(item.text);
  return texts;
}

std::string item_id(const FakeTrayKit::Screen& screen, const std::string& text) {
  if (screen.menu) {
    for (const auto& item : screen.menu->items()) {
      if (item.text == text) return item.id;
    }
  }
  // An unknown text adds a non-fatal failure and returns an empty id, which click then queues as
  // it is.
  ADD_FAILURE() << "no menu item " << text;
  return {};
}

void click(FakeTrayKit::Screen& screen, const std::string& text) {
  screen.clicks.push_back(item_id(screen, text));
}

}  // namespace korvat::testing
