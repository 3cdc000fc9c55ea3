// The tray with the real notification-area kit, against a private session bus.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "platform/tray_kit.h"
#include "support/event_timeout.h"
#include "support/joining_thread.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"
#include "tray/icon_gen.h"
#include "tray/tray_icon.h"

namespace korvat::tray {
namespace {

using testing::BusConnection;
using testing::LogCapture;
using testing::PrivateSessionBus;
using testing::ScopedEnv;
using testing::TempRegistry;
using testing::TestStatusNotifierWatcher;

// Menus are read and clicked through this interface at /MenuBar of the tray's bus name.
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";

// An AuthState nobody has signed in with; the tray built from it shows the signed-out picture and
// a Login item.
std::shared_ptr<korvat_client::AuthState> signed_out_auth() {
  return std::make_shared<korvat_client::AuthState>(
      "6f1e0c9a-3b2d-4e8f-a7c6-5d4b3a291807",
      korvat_client::ClientSettings{"https://service.test", std::nullopt});
}

// Menu item ids by label, read with GetLayout.
std::vector<std::pair<std::string, std::int32_t>> menu_items(sd_bus* bus,
                                                             const std::string& service) {
  std::vector<std::pair<std::string, std::int32_t>> items;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // Asks for the whole layout from the root (parent 0, depth -1) with only the label property, so
  // every property read below is a string in a variant.
  const int r = sd_bus_call_method(bus, service.c_str(), "/MenuBar", MENU_INTERFACE, "GetLayout",
                                   &error, &reply, "iias", 0, -1, 1, "label");
  sd_bus_error_free(&error);
  EXPECT_GE(r, 0);
  if (r < 0) return items;
  std::uint32_t revision = 0;
  std::int32_t root = 0;
  // The reply is the revision, then the root as (id, properties, children); the root's properties
  // are skipped and only its direct children are walked.
  sd_bus_message_read(reply, "u", &revision);
  sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
  sd_bus_message_read(reply, "i", &root);
  sd_bus_message_skip(reply, "a{sv}");
  sd_bus_message_enter_container(reply, 'a', "v");
  // Each child arrives as a variant holding its own (id, properties, children); nested children
  // are skipped, and the return codes of the reads inside are not checked.
  while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
    std::int32_t id = 0;
    const char* label = nullptr;
    const char* name = nullptr;
    sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    sd_bus_message_read(reply, "i", &id);
    sd_bus_message_enter_container(reply, 'a', "{sv}");
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
      sd_bus_message_read(reply, "s", &name);
      sd_bus_message_read(reply, "v", "s", &label);
      sd_bus_message_exit_container(reply);
    }
    sd_bus_message_exit_container(reply);
    sd_bus_message_skip(reply, "av");
    sd_bus_message_exit_container(reply);
    sd_bus_message_exit_container(reply);
    // label points into the reply, so it is copied into the string here, before the reply is
    // released; an item without a label gets "".
    items.emplace_back(label ? label : "", id);
  }
  sd_bus_message_unref(reply);
  return items;
}

std::int32_t id_of(const std::vector<std::pair<std::string, std::int32_t>>& items,
                   const std::string& label) {
  for (const auto& [text, id] : items) {
    if (text == label) return id;
  }
  // Records a failure and returns -1, an id no item has, so the click that follows still runs.
  ADD_FAILURE() << "no item " << label;
  return -1;
}

// Sends a "clicked" event with an int 0 payload and timestamp 0; the result is sd_bus's, negative
// on failure.
int click(sd_bus* bus, const std::string& service, std::int32_t id) {
  return sd_bus_call_method(bus, service.c_str(), "/MenuBar", MENU_INTERFACE, "Event", nullptr,
                            nullptr, "isvu", id, "clicked", "i", 0, 0u);
}

TEST(TrayIcon, NoSessionBusMeansNoTray) {
  TempRegistry hive;
  testing::TempDir dir;
  // The address names a socket that does not exist in a fresh temporary directory, so connecting
  // fails.
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  LogCapture logs;
  ShutdownToken root;
  run_tray_icon(signed_out_auth(), {}, root, 0);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  // rfind at position 0 checks only that the message starts with this prefix; the rest is the
  // system's error text.
  EXPECT_EQ(records[0].message.rfind(
                "Failed to build tray icon: Cannot connect to the D-Bus session bus: ", 0),
            0u)
      << records[0].message;
  // A tray that cannot start logs once and leaves the root token alone, so the agent keeps
  // running.
  EXPECT_FALSE(root.is_cancelled());
}

// The usual start without a desktop session: no variable points at a bus.
TEST(TrayIcon, NoBusAddressAtAllIsSaidInWords) {
  TempRegistry hive;
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  LogCapture logs;
  ShutdownToken root;
  run_tray_icon(signed_out_auth(), {}, root, 0);
  EXPECT_EQ(logs.count("Failed to build tray icon: Cannot connect to the D-Bus session bus: "
                       "no session bus address: DBUS_SESSION_BUS_ADDRESS is not set, and "
                       "XDG_RUNTIME_DIR is not set either, so there is no $XDG_RUNTIME_DIR/bus "
                       "to try"),
            1u)
      << ::testing::PrintToString(logs.messages());
  // The message above is the only record written.
  EXPECT_EQ(logs.records().size(), 1u) << ::testing::PrintToString(logs.messages());
  EXPECT_FALSE(root.is_cancelled());
}

TEST(TrayIcon, ExitClickedOverTheBusStopsTheAgent) {
  TempRegistry hive;
  PrivateSessionBus bus;
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // Stands in for the desktop's notification host and records each item that registers on the
  // private bus.
  TestStatusNotifierWatcher watcher(bus.address());
  BusConnection client(bus.address());
  LogCapture logs;
  ShutdownToken root;

  // Fulfilled by the waiter once the tray thread has joined, so the test can wait for the tray's
  // end with a timeout.
  auto stopped = std::make_shared<std::promise<void>>();
  auto tray_done = stopped->get_future();
  auto thread = spawn_tray(signed_out_auth(), {}, root, 0);
  ASSERT_TRUE(thread.ok());
  // The root's cancel stops the tray, should the test leave before its Exit click.
  testing::JoiningThread waiter(
      [&] {
        thread->join();
        stopped->set_value();
      },
      [&] { root.cancel(); });

  ASSERT_TRUE(watcher.wait_for_registrations(1));
  // The first registered item's bus name addresses every call below.
  const std::string service = watcher.registered()[0];
  sd_bus* c = client.get();

  // The red picture of a signed-out agent, as ARGB in network order.
  sd_bus_message* reply = nullptr;
  ASSERT_GE(
      sd_bus_get_property(c, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                          "IconPixmap", nullptr, &reply, "a(iiay)"),
      0);
  std::int32_t width = 0, height = 0;
  const void* data = nullptr;
  std::size_t size = 0;
  ASSERT_GT(sd_bus_message_enter_container(reply, 'a', "(iiay)"), 0);
  ASSERT_GT(sd_bus_message_enter_container(reply, 'r', "iiay"), 0);
  ASSERT_GE(sd_bus_message_read(reply, "ii", &width, &height), 0);
  ASSERT_GE(sd_bus_message_read_array(reply, 'y', &data, &size), 0);
  const std::vector<std::uint8_t> argb(static_cast<const std::uint8_t*>(data),
                                       static_cast<const std::uint8_t*>(data) + size);
  sd_bus_message_unref(reply);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  ASSERT_EQ(argb.size(), 4096u);
  // Byte offset of row 16, column 5: (16*32+5)*4 = 2068. ARGB puts alpha first, so the opaque
  // signed-out fill reads 255, 230, 40, 60.
  const std::size_t left = (16 * 32 + 5) * 4;
  EXPECT_EQ((std::vector<std::uint8_t>(argb.begin() + left, argb.begin() + left + 4)),
            (std::vector<std::uint8_t>{255, 230, 40, 60}));
  EXPECT_EQ(argb, platform::argb32_network_order(state_icon(TrayState::Unauthorized)));

  char* title = nullptr;
  ASSERT_GE(sd_bus_get_property_string(c, service.c_str(), "/StatusNotifierItem",
                                       "org.kde.StatusNotifierItem", "Title", nullptr, &title),
            0);
  EXPECT_STREQ(title, "Korvat Telemetry Agent");
  // sd_bus_get_property_string returns a copy the caller must free.
  free(title);

  const auto items = menu_items(c, service);
  std::vector<std::string> labels;
  for (const auto& item : items) labels.push_back(item.first);
  EXPECT_EQ(labels, (std::vector<std::string>{"Dashboard...", "Login...", "Auto start", "Exit"}));

  // Auto start over the bus writes the Run key.
  ASSERT_GE(click(c, service, id_of(items, "Auto start")), 0);
  // The click returns before the setting is written; the log line marks when it is done.
  ASSERT_TRUE(testing::eventually([&] { return logs.contains("Auto start set to true"); }));
  EXPECT_TRUE(config::is_autostart_enabled());

  ASSERT_GE(click(c, service, id_of(items, "Exit")), 0);
  // A bounded wait; on timeout the root is cancelled so the tray thread ends and the join below
  // returns.
  const bool ended = tray_done.wait_for(testing::EVENT_TIMEOUT) == std::future_status::ready;
  if (!ended) root.cancel();  // let the thread go so the test can end
  // Joined before the assertion so that a failure does not leave the test with the tray thread
  // still running.
  waiter.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_EQ(logs.count("Exit requested from tray menu"), 1u);
  // The stop message is the last thing the tray logs.
  EXPECT_EQ(logs.messages().back(), "Tray icon manager stopped");
}

}  // namespace
}  // namespace korvat::tray
