/*
 * Drives the tray kit's D-Bus side end to end on a private session bus, with the test thread
 * acting as the panel that shows the icon. IconHost keeps an icon on its own thread, pumping it,
 * collecting its menu events and running tasks the test queues, so the icon can answer while the
 * test thread makes blocking bus calls. The helpers read item and dbusmenu replies through sd-bus
 * into plain structs that the tests compare. BusFixture points the kit at the private bus and
 * starts a watcher for the icon to register with; parameterized cases check the error text when no
 * bus is reachable.
 */
#include "platform/tray_kit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_error.h"
#include "support/event_timeout.h"
#include "support/joining_thread.h"
#include "support/scoped_env.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"

namespace korvat::platform {
namespace {

using testing::BusConnection;
using testing::PrivateSessionBus;
using testing::ScopedEnv;
using testing::TestStatusNotifierWatcher;

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";

// A 2x2 icon whose four pixels tell the byte order apart.
TrayIconImage small_icon(std::uint8_t tint = 0) {
  // The 16 values are the 2x2x4 bytes that tray_icon_from_rgba needs, so dereferencing its result
  // holds; `tint` changes only the first byte of the last pixel, which lets two icons be told
  // apart.
  return *tray_icon_from_rgba({10, 20, 30, 255, 40, 50, 60, 128, 70, 80, 90, 0, tint, 1, 2, 3}, 2,
                              2);
}

std::shared_ptr<TrayNativeMenu> sample_menu(const std::string& prefix = "m") {
  // Each entry is {id, label, check item, checked}: only the middle one is a check item, and it
  // starts unchecked. Ids carry `prefix`, so events from one menu can be told from another's.
  return std::make_shared<TrayNativeMenu>(std::vector<TrayMenuEntry>{
      {prefix + "-open", "Open_it", false, false},
      {prefix + "-auto", "Auto start", true, false},
      {prefix + "-exit", "Exit", false, false},
  });
}

// Keeps one icon alive on its own thread, pumping it the way the tray's loop does, so the test
// thread can talk to it over the bus.
class IconHost {
 public:
  // The kit and the icon are made on the host thread, which owns the icon until the thread's
  // function returns. The promise reports the build result once, so build_error() blocks until it
  // is known.
  explicit IconHost(TrayIconSettings settings) {
    thread_ = testing::JoiningThread([this, settings = std::move(settings)]() mutable {
      auto kit = make_system_tray_kit();
      auto built = kit->build(std::move(settings));
      if (!built) {
        // After a failed build the thread ends at once, so no loop runs and any task passed to
        // run() is never executed.
        built_.set_value(built.error().message);
        return;
      }
      auto icon = std::move(*built);
      built_.set_value("");
      while (!stop_) {
        icon->pump();
        // All pending events are drained each round in the order the icon gives them, so events()
        // keeps click order.
        while (auto event = icon->try_recv_menu_event()) {
          std::lock_guard lock(mutex_);
          events_.push_back(event->id);
        }
        std::deque<std::function<void(TrayIcon&)>> tasks;
        {
          std::lock_guard lock(mutex_);
          // Tasks are swapped out under the lock and run outside it, so a task working with the
          // icon never holds up run() or events() on the test thread.
          tasks.swap(tasks_);
        }
        for (auto& task : tasks) task(*icon);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  // Stopping joins the thread before any member it uses is destroyed. The icon is released when
  // the thread's function returns, so it is gone once stop() returns.
  ~IconHost() { stop(); }

  // Empty when the icon was built, else the kit's error.
  std::string build_error() { return built_future_.get(); }
  void stop() {
    stop_ = true;
    thread_.join();
  }
  // Runs `task` on the icon's thread and waits for it.
  void run(std::function<void(TrayIcon&)> task) {
    // The promise is held in a shared_ptr because std::function needs a copyable callable, and
    // std::promise can only be moved.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back([task = std::move(task), done](TrayIcon& icon) {
        task(icon);
        // This still runs when an assertion inside `task` returns early, because such an assertion
        // leaves only the task itself.
        done->set_value();
      });
    }
    // A task that never runs, as after a failed build, fails here after EVENT_TIMEOUT instead of
    // hanging the test.
    ASSERT_EQ(finished.wait_for(testing::EVENT_TIMEOUT), std::future_status::ready);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::promise<std::string> built_;
  std::shared_future<std::string> built_future_ = built_.get_future().share();
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::deque<std::function<void(TrayIcon&)>> tasks_;
  std::vector<std::string> events_;
  testing::JoiningThread thread_;
};

struct LayoutNode {
  std::int32_t id = 0;
  std::map<std::string, std::string> props;  // values as text: strings, true/false, numbers
  std::vector<LayoutNode> children;
};

// Reads one a{sv} map. For each entry it reads the name, peeks at the variant's inner signature,
// enters the variant with it and stores the value as text: strings as they are, booleans as "true"
// or "false", int32 as decimal, so a toggle-state of 0 becomes "0". Any other type fails the test.
// The two exits close the variant and then the dict entry. An ASSERT here returns only from this
// helper.
void read_property_map(sd_bus_message* m, std::map<std::string, std::string>& out) {
  ASSERT_GE(sd_bus_message_enter_container(m, 'a', "{sv}"), 0);
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* name = nullptr;
    ASSERT_GE(sd_bus_message_read(m, "s", &name), 0);
    char type = 0;
    const char* contents = nullptr;
    ASSERT_GE(sd_bus_message_peek_type(m, &type, &contents), 0);
    ASSERT_EQ(type, 'v');
    ASSERT_GE(sd_bus_message_enter_container(m, 'v', contents), 0);
    const std::string sig = contents;
    if (sig == "s") {
      const char* s = nullptr;
      ASSERT_GE(sd_bus_message_read(m, "s", &s), 0);
      out[name] = s;
    } else if (sig == "b") {
      int b = 0;
      ASSERT_GE(sd_bus_message_read(m, "b", &b), 0);
      out[name] = b ? "true" : "false";
    } else if (sig == "i") {
      std::int32_t i = 0;
      ASSERT_GE(sd_bus_message_read(m, "i", &i), 0);
      out[name] = std::to_string(i);
    } else {
      FAIL() << "unexpected property type " << sig;
    }
    ASSERT_GE(sd_bus_message_exit_container(m), 0);
    ASSERT_GE(sd_bus_message_exit_container(m), 0);
  }
  ASSERT_GE(sd_bus_message_exit_container(m), 0);
}

// Reads one (ia{sv}av) node and recurses into each child, which dbusmenu wraps in a variant. The
// exit after each child closes that variant, and the last two exits close the child array and then
// the node's struct.
void read_layout(sd_bus_message* m, LayoutNode& node) {
  ASSERT_GE(sd_bus_message_enter_container(m, 'r', "ia{sv}av"), 0);
  ASSERT_GE(sd_bus_message_read(m, "i", &node.id), 0);
  read_property_map(m, node.props);
  ASSERT_GE(sd_bus_message_enter_container(m, 'a', "v"), 0);
  while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
    node.children.emplace_back();
    read_layout(m, node.children.back());
    ASSERT_GE(sd_bus_message_exit_container(m), 0);
  }
  ASSERT_GE(sd_bus_message_exit_container(m), 0);
  ASSERT_GE(sd_bus_message_exit_container(m), 0);
}

struct Layout {
  std::uint32_t revision = 0;
  LayoutNode root;
};

// Calls GetLayout and reads the reply's revision and then its tree.
Layout get_layout(sd_bus* bus, const std::string& service, const std::string& menu_path,
                  std::int32_t parent = 0) {
  Layout layout;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The arguments are the parent id, a depth of -1 for the whole tree, and an empty property list,
  // so every property is sent.
  const int r = sd_bus_call_method(bus, service.c_str(), menu_path.c_str(), MENU_INTERFACE,
                                   "GetLayout", &error, &reply, "iias", parent, -1, 0);
  EXPECT_GE(r, 0) << (error.message ? error.message : "");
  sd_bus_error_free(&error);
  // A failed call yields an empty layout with revision 0 and no children, so the caller's size
  // checks fail instead of reading a reply.
  if (r < 0) return layout;
  EXPECT_GE(sd_bus_message_read(reply, "u", &layout.revision), 0);
  read_layout(reply, layout.root);
  sd_bus_message_unref(reply);
  return layout;
}

// The error name of a failed call, or "" when it succeeded.
std::string click(sd_bus* bus, const std::string& service, const std::string& menu_path,
                  std::int32_t id, const char* event = "clicked") {
  // Sends Event(id, event, an int32 variant of 0, timestamp 0) and waits for the reply. A refused
  // id comes back as an error name such as org.freedesktop.DBus.Error.InvalidArgs, and a failure
  // that carries no name gives "failed".
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(bus, service.c_str(), menu_path.c_str(), MENU_INTERFACE, "Event",
                                   &error, nullptr, "isvu", id, event, "i", 0, 0u);
  std::string name = r < 0 ? (error.name ? error.name : "failed") : "";
  sd_bus_error_free(&error);
  return name;
}

std::string string_property(sd_bus* bus, const std::string& service, const char* path,
                            const char* interface, const char* name) {
  char* value = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r =
      sd_bus_get_property_string(bus, service.c_str(), path, interface, name, &error, &value);
  sd_bus_error_free(&error);
  EXPECT_GE(r, 0) << name;
  std::string out = value ? value : "";
  // The string comes back as malloc'd memory and is freed here; a failed read leaves `value` null,
  // so the result is "".
  free(value);
  return out;
}

struct Pixmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> bytes;
};

std::vector<Pixmap> icon_pixmaps(sd_bus* bus, const std::string& service) {
  std::vector<Pixmap> out;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // IconPixmap is an array of (width, height, bytes) structs, one for each size offered.
  const int r = sd_bus_get_property(bus, service.c_str(), ITEM_PATH, ITEM_INTERFACE, "IconPixmap",
                                    &error, &reply, "a(iiay)");
  sd_bus_error_free(&error);
  EXPECT_GE(r, 0);
  if (r < 0) return out;
  EXPECT_GE(sd_bus_message_enter_container(reply, 'a', "(iiay)"), 0);
  while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
    Pixmap p;
    EXPECT_GE(sd_bus_message_read(reply, "ii", &p.width, &p.height), 0);
    const void* data = nullptr;
    std::size_t size = 0;
    EXPECT_GE(sd_bus_message_read_array(reply, 'y', &data, &size), 0);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // The array pointer refers into the reply, so the bytes are copied before the reply is
    // released.
    p.bytes.assign(bytes, bytes + size);
    EXPECT_GE(sd_bus_message_exit_container(reply), 0);
    out.push_back(std::move(p));
  }
  sd_bus_message_unref(reply);
  return out;
}

// Returns the first direct child with that label, or nullptr when none has it; grandchildren are
// not searched.
const LayoutNode* child_labelled(const LayoutNode& root, const std::string& label) {
  for (const auto& child : root.children) {
    auto it = child.props.find("label");
    if (it != child.props.end() && it->second == label) return &child;
  }
  return nullptr;
}

bool name_has_owner(sd_bus* bus, const std::string& name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                         name.c_str()) >= 0) {
    sd_bus_message_read(reply, "b", &owned);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return owned != 0;
}

// A private bus with a watcher, and the kit pointed at it.
struct BusFixture {
  // The members are built in this order: the bus, the variable that points the kit at it, the
  // watcher and the client connection, all on the bus's address. They are destroyed in reverse
  // order, so the bus outlives everything that uses it.
  PrivateSessionBus bus;
  ScopedEnv env{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  // Held by pointer so a test can drop the watcher and start a new one, as a panel restart does.
  std::unique_ptr<TestStatusNotifierWatcher> watcher =
      std::make_unique<TestStatusNotifierWatcher>(bus.address());
  BusConnection client{bus.address()};
};

TEST(TrayKit, IconFromRgbaChecksTheSize) {
  // 2 by 2 pixels at 4 bytes each need exactly 16 bytes, so 15 fails, and a 0 by 0 icon with no
  // bytes fails too.
  EXPECT_TRUE(tray_icon_from_rgba(std::vector<std::uint8_t>(16), 2, 2).ok());
  EXPECT_FALSE(tray_icon_from_rgba(std::vector<std::uint8_t>(15), 2, 2).ok());
  EXPECT_FALSE(tray_icon_from_rgba({}, 0, 0).ok());
}

TEST(TrayKit, PixmapIsArgbInNetworkOrder) {
  // Each RGBA pixel comes out with its alpha byte first: {10, 20, 30, 255} becomes {255, 10, 20,
  // 30}, and the tinted last pixel {7, 1, 2, 3} becomes {3, 7, 1, 2}.
  EXPECT_EQ(
      argb32_network_order(small_icon(7)),
      (std::vector<std::uint8_t>{255, 10, 20, 30, 128, 40, 50, 60, 0, 70, 80, 90, 3, 7, 1, 2}));
}

TEST(TrayKit, BuildFailsWithoutASessionBus) {
  testing::TempDir dir;
  // The address names a socket path in a fresh, empty directory, so connecting fails. rfind at
  // position 0 checks only that the message starts with the prefix.
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  auto built = make_system_tray_kit()->build({sample_menu(), small_icon(), "tip"});
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message.rfind("Cannot connect to the D-Bus session bus: ", 0), 0u)
      << built.error().message;
}

// A socket file nobody listens on, as a bus that died leaves behind.
void leave_stale_socket(const std::filesystem::path& path) {
  // Binding creates the socket file. Closing it without listen() leaves a file with nothing behind
  // it, so a later connect is refused, which the dead-bus case expects as ECONNREFUSED.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The length leaves the last byte of the zeroed sun_path as the terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  ::close(fd);
}

// How the session bus is (not) found, and what the failure says about it.
struct NoBusCase {
  std::string name;
  bool address_set;      // DBUS_SESSION_BUS_ADDRESS=unix:path=<dir>/no-bus, else unset
  bool runtime_dir_set;  // XDG_RUNTIME_DIR=<dir>, else unset
  bool stale_socket;     // <dir>/bus is a socket nobody listens on
  // The text after "Cannot connect to the D-Bus session bus: ", from the temp dir.
  std::function<std::string(const std::string& dir)> reason;
};

void PrintTo(const NoBusCase& c, std::ostream* os) { *os << c.name; }

// The case name becomes the suffix of each generated test's name, so the names must stay unique.
std::string no_bus_case_name(const ::testing::TestParamInfo<NoBusCase>& info) {
  return info.param.name;
}

class TrayKitNoBus : public ::testing::TestWithParam<NoBusCase> {};

TEST_P(TrayKitNoBus, SaysWhereItLookedForTheBus) {
  const NoBusCase& c = GetParam();
  testing::TempDir dir;
  if (c.stale_socket) leave_stale_socket(dir / "bus");
  // An empty optional unsets the variable for this scope, so each case controls both variables
  // whatever the runner's environment holds.
  ScopedEnv env(
      "DBUS_SESSION_BUS_ADDRESS",
      c.address_set ? std::optional("unix:path=" + (dir / "no-bus").string()) : std::nullopt);
  env.set("XDG_RUNTIME_DIR", c.runtime_dir_set ? std::optional(dir.path().string()) : std::nullopt);
  auto built = make_system_tray_kit()->build({sample_menu(), small_icon(), "tip"});
  ASSERT_FALSE(built.ok());
  // The whole message is compared, so the text after the prefix must match the case's reason
  // exactly.
  EXPECT_EQ(built.error().message,
            "Cannot connect to the D-Bus session bus: " + c.reason(dir.path().string()));
  EXPECT_EQ(built.error().message.find("No medium found"), std::string::npos);
}

// The cases run from no hint at all, to a runtime directory with no socket (ENOENT), to one whose
// socket refuses connections (ECONNREFUSED). In the last case a given address wins over the
// directory's dead socket, and only its path's ENOENT is reported.
INSTANTIATE_TEST_SUITE_P(
    Platform, TrayKitNoBus,
    ::testing::Values(
        NoBusCase{"NeitherVariableSet", false, false, false,
                  [](const std::string&) {
                    return std::string(
                        "no session bus address: DBUS_SESSION_BUS_ADDRESS is not set, and "
                        "XDG_RUNTIME_DIR is not set either, so there is no $XDG_RUNTIME_DIR/bus "
                        "to try");
                  }},
        NoBusCase{"RuntimeDirWithoutBus", false, true, false,
                  [](const std::string& dir) {
                    return "DBUS_SESSION_BUS_ADDRESS is not set, and there is no bus at " + dir +
                           "/bus: " + os_error_text(ENOENT);
                  }},
        NoBusCase{"RuntimeDirWithDeadBus", false, true, true,
                  [](const std::string& dir) {
                    return "DBUS_SESSION_BUS_ADDRESS is not set, and there is no bus at " + dir +
                           "/bus: " + os_error_text(ECONNREFUSED);
                  }},
        // An address that is given is the one to fix: the system's text says enough.
        NoBusCase{"AddressGiven", true, true, true,
                  [](const std::string&) { return os_error_text(ENOENT); }}),
    no_bus_case_name);

TEST(TrayKit, RegistersAndShowsIconTooltipAndMenuOverTheBus) {
  BusFixture f;
  IconHost host({sample_menu(), small_icon(), "Korvat Telemetry Agent"});
  ASSERT_EQ(host.build_error(), "");
  // The icon registers with the watcher asynchronously, so the test waits for it. The registered
  // name is the item's service and must start with org.kde.StatusNotifierItem-.
  ASSERT_TRUE(f.watcher->wait_for_registrations(1));
  const std::string service = f.watcher->registered()[0];
  EXPECT_EQ(service.rfind("org.kde.StatusNotifierItem-", 0), 0u) << service;

  sd_bus* c = f.client.get();
  EXPECT_EQ(string_property(c, service, ITEM_PATH, ITEM_INTERFACE, "Title"),
            "Korvat Telemetry Agent");
  EXPECT_EQ(string_property(c, service, ITEM_PATH, ITEM_INTERFACE, "Status"), "Active");
  EXPECT_EQ(string_property(c, service, ITEM_PATH, ITEM_INTERFACE, "Category"),
            "ApplicationStatus");

  // ToolTip: icon name, icon pixmaps, title, description.
  sd_bus_message* reply = nullptr;
  // ToolTip is a struct of icon name, pixmaps, title and description. The pixmaps are skipped
  // here, and the icon name is expected to be empty.
  ASSERT_GE(sd_bus_get_property(c, service.c_str(), ITEM_PATH, ITEM_INTERFACE, "ToolTip", nullptr,
                                &reply, "(sa(iiay)ss)"),
            0);
  const char *icon_name = nullptr, *title = nullptr, *description = nullptr;
  ASSERT_GE(sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss"), 0);
  ASSERT_GE(sd_bus_message_read(reply, "s", &icon_name), 0);
  ASSERT_GE(sd_bus_message_skip(reply, "a(iiay)"), 0);
  ASSERT_GE(sd_bus_message_read(reply, "ss", &title, &description), 0);
  EXPECT_STREQ(title, "Korvat Telemetry Agent");
  EXPECT_STREQ(icon_name, "");
  sd_bus_message_unref(reply);

  const auto pixmaps = icon_pixmaps(c, service);
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].width, 2);
  EXPECT_EQ(pixmaps[0].height, 2);
  EXPECT_EQ(pixmaps[0].bytes, argb32_network_order(small_icon()));

  int item_is_menu = 0;
  // ItemIsMenu and Menu tell the host where the dbusmenu object lives; the menu tests below all
  // use its path, /MenuBar.
  ASSERT_GE(sd_bus_get_property_trivial(c, service.c_str(), ITEM_PATH, ITEM_INTERFACE, "ItemIsMenu",
                                        nullptr, 'b', &item_is_menu),
            0);
  EXPECT_TRUE(item_is_menu);
  reply = nullptr;
  ASSERT_GE(sd_bus_get_property(c, service.c_str(), ITEM_PATH, ITEM_INTERFACE, "Menu", nullptr,
                                &reply, "o"),
            0);
  const char* menu_path = nullptr;
  ASSERT_GE(sd_bus_message_read(reply, "o", &menu_path), 0);
  const std::string menu = menu_path;
  sd_bus_message_unref(reply);
  EXPECT_EQ(menu, "/MenuBar");

  const Layout layout = get_layout(c, service, menu);
  EXPECT_EQ(layout.root.id, 0);
  EXPECT_EQ(layout.root.props.at("children-display"), "submenu");
  ASSERT_EQ(layout.root.children.size(), 3u);
  // The underscore in "Open_it" comes back doubled, so dbusmenu shows it as a plain character
  // instead of a mnemonic marker.
  EXPECT_EQ(layout.root.children[0].props.at("label"), "Open__it");
  EXPECT_EQ(layout.root.children[1].props.at("label"), "Auto start");
  EXPECT_EQ(layout.root.children[2].props.at("label"), "Exit");
  // Only the check item has a toggle-type, and its toggle-state is the int 0, read back as the
  // text "0".
  EXPECT_EQ(layout.root.children[1].props.at("toggle-type"), "checkmark");
  EXPECT_EQ(layout.root.children[1].props.at("toggle-state"), "0");
  EXPECT_EQ(layout.root.children[2].props.count("toggle-type"), 0u);
  for (const auto& child : layout.root.children) {
    EXPECT_EQ(child.props.at("enabled"), "true");
    EXPECT_TRUE(child.children.empty());
  }

  // A property filter and the per-item calls.
  const std::int32_t exit_id = layout.root.children[2].id;
  reply = nullptr;
  // GetGroupProperties takes an array of ids and an array of property names. With ["label"] as the
  // filter, the reply for the Exit item holds only its label.
  ASSERT_GE(
      sd_bus_call_method(c, service.c_str(), menu.c_str(), MENU_INTERFACE, "GetGroupProperties",
                         nullptr, &reply, "aias", 1, exit_id, 1, "label"),
      0);
  ASSERT_GE(sd_bus_message_enter_container(reply, 'a', "(ia{sv})"), 0);
  // ASSERT_GT rather than GE: entering returns 0 on an empty array, which would mean no item came
  // back.
  ASSERT_GT(sd_bus_message_enter_container(reply, 'r', "ia{sv}"), 0);
  std::int32_t id = 0;
  std::map<std::string, std::string> props;
  ASSERT_GE(sd_bus_message_read(reply, "i", &id), 0);
  read_property_map(reply, props);
  EXPECT_EQ(id, exit_id);
  EXPECT_EQ(props, (std::map<std::string, std::string>{{"label", "Exit"}}));
  sd_bus_message_unref(reply);

  reply = nullptr;
  ASSERT_GE(sd_bus_call_method(c, service.c_str(), menu.c_str(), MENU_INTERFACE, "AboutToShow",
                               nullptr, &reply, "i", 0),
            0);
  int need_update = 1;
  ASSERT_GE(sd_bus_message_read(reply, "b", &need_update), 0);
  EXPECT_FALSE(need_update);
  sd_bus_message_unref(reply);

  std::uint32_t version = 0;
  ASSERT_GE(sd_bus_get_property_trivial(c, service.c_str(), menu.c_str(), MENU_INTERFACE, "Version",
                                        nullptr, 'u', &version),
            0);
  EXPECT_EQ(version, 3u);
}

TEST(TrayKit, ClicksBecomeMenuEventsAndACheckItemFlipsFirst) {
  BusFixture f;
  auto menu = sample_menu();
  IconHost host({menu, small_icon(), "tip"});
  ASSERT_EQ(host.build_error(), "");
  ASSERT_TRUE(f.watcher->wait_for_registrations(1));
  const std::string service = f.watcher->registered()[0];
  sd_bus* c = f.client.get();

  int toggle_signals = 0;
  sd_bus_slot* slot = nullptr;
  // Counts ItemsPropertiesUpdated signals from the menu. The callback runs only while the client
  // connection is being processed, as in process_until below.
  ASSERT_GE(sd_bus_match_signal(
                c, &slot, service.c_str(), "/MenuBar", MENU_INTERFACE, "ItemsPropertiesUpdated",
                [](sd_bus_message*, void* count, sd_bus_error*) {
                  ++*static_cast<int*>(count);
                  return 0;
                },
                &toggle_signals),
            0);

  const Layout layout = get_layout(c, service, "/MenuBar");
  ASSERT_EQ(layout.root.children.size(), 3u);
  const std::int32_t auto_id = child_labelled(layout.root, "Auto start")->id;
  const std::int32_t exit_id = child_labelled(layout.root, "Exit")->id;

  // A "hovered" event is accepted but yields no menu event; only the two clicks show up in the
  // host's events.
  EXPECT_EQ(click(c, service, "/MenuBar", auto_id, "hovered"), "");
  EXPECT_EQ(click(c, service, "/MenuBar", auto_id), "");
  EXPECT_EQ(click(c, service, "/MenuBar", exit_id), "");
  // An id that is not in the menu is refused with InvalidArgs and yields no event.
  EXPECT_EQ(click(c, service, "/MenuBar", 9999), "org.freedesktop.DBus.Error.InvalidArgs");

  // Events pass through the host thread's loop, so the test polls until both arrive.
  ASSERT_TRUE(testing::eventually([&] { return host.events().size() >= 2; }));
  EXPECT_EQ(host.events(), (std::vector<std::string>{"m-auto", "m-exit"}));
  // The check item is already flipped by the time its event is seen.
  EXPECT_EQ(menu->is_checked("m-auto"), true);
  EXPECT_TRUE(f.client.process_until([&] { return toggle_signals >= 1; }));
  const Layout after = get_layout(c, service, "/MenuBar");
  EXPECT_EQ(child_labelled(after.root, "Auto start")->props.at("toggle-state"), "1");

  // A mark set back by the program reaches the host too.
  menu->set_checked("m-auto", false);
  // Unchecking from the program side sends a second ItemsPropertiesUpdated, and the layout goes
  // back to "0".
  EXPECT_TRUE(f.client.process_until([&] { return toggle_signals >= 2; }));
  EXPECT_EQ(child_labelled(get_layout(c, service, "/MenuBar").root, "Auto start")
                ->props.at("toggle-state"),
            "0");
  sd_bus_slot_unref(slot);
}

TEST(TrayKit, NewMenuAndNewIconAreAnnounced) {
  BusFixture f;
  IconHost host({sample_menu("old"), small_icon(), "tip"});
  ASSERT_EQ(host.build_error(), "");
  ASSERT_TRUE(f.watcher->wait_for_registrations(1));
  const std::string service = f.watcher->registered()[0];
  sd_bus* c = f.client.get();

  std::uint32_t announced_revision = 0;
  int new_icons = 0;
  sd_bus_slot* layout_slot = nullptr;
  sd_bus_slot* icon_slot = nullptr;
  ASSERT_GE(sd_bus_match_signal(
                c, &layout_slot, service.c_str(), "/MenuBar", MENU_INTERFACE, "LayoutUpdated",
                [](sd_bus_message* m, void* out, sd_bus_error*) {
                  // LayoutUpdated carries (revision, parent). Only the revision is kept, so a
                  // non-zero value means the signal came.
                  std::int32_t parent = 0;
                  sd_bus_message_read(m, "ui", static_cast<std::uint32_t*>(out), &parent);
                  return 0;
                },
                &announced_revision),
            0);
  ASSERT_GE(sd_bus_match_signal(
                c, &icon_slot, service.c_str(), ITEM_PATH, ITEM_INTERFACE, "NewIcon",
                [](sd_bus_message*, void* count, sd_bus_error*) {
                  ++*static_cast<int*>(count);
                  return 0;
                },
                &new_icons),
            0);

  const Layout before = get_layout(c, service, "/MenuBar");
  const std::int32_t old_exit = child_labelled(before.root, "Exit")->id;

  // set_menu and set_icon run on the host thread, which owns the icon, and run() waits until both
  // are done.
  host.run([](TrayIcon& icon) {
    icon.set_menu(std::make_shared<TrayNativeMenu>(
        std::vector<TrayMenuEntry>{{"new-exit", "Exit", false, false}}));
    ASSERT_TRUE(icon.set_icon(small_icon(99)).ok());
  });
  ASSERT_TRUE(f.client.process_until([&] { return announced_revision != 0 && new_icons == 1; }));

  const Layout after = get_layout(c, service, "/MenuBar");
  // The revision announced in the signal is the one GetLayout now returns, and it is higher than
  // before the change.
  EXPECT_EQ(after.revision, announced_revision);
  EXPECT_GT(after.revision, before.revision);
  ASSERT_EQ(after.root.children.size(), 1u);
  // The new Exit gets a different id, so an id kept from the old menu does not reach the new one
  // and is refused below.
  EXPECT_NE(after.root.children[0].id, old_exit);
  // An item of the old menu is gone.
  EXPECT_EQ(click(c, service, "/MenuBar", old_exit), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(click(c, service, "/MenuBar", after.root.children[0].id), "");
  ASSERT_TRUE(testing::eventually([&] { return host.events().size() == 1; }));
  EXPECT_EQ(host.events()[0], "new-exit");

  const auto pixmaps = icon_pixmaps(c, service);
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].bytes, argb32_network_order(small_icon(99)));
  sd_bus_slot_unref(layout_slot);
  sd_bus_slot_unref(icon_slot);
}

TEST(TrayKit, RegistersAgainWhenTheWatcherComesBack) {
  BusFixture f;
  IconHost host({sample_menu(), small_icon(), "tip"});
  ASSERT_EQ(host.build_error(), "");
  ASSERT_TRUE(f.watcher->wait_for_registrations(1));
  const std::string service = f.watcher->registered()[0];

  // The panel quits and starts again.
  f.watcher.reset();
  // The new watcher starts on the same bus, and the icon registers with it again under the same
  // service name without being rebuilt.
  f.watcher = std::make_unique<TestStatusNotifierWatcher>(f.bus.address());
  ASSERT_TRUE(f.watcher->wait_for_registrations(1));
  EXPECT_EQ(f.watcher->registered(), std::vector<std::string>{service});
}

TEST(TrayKit, WaitsForAWatcherThatStartsLater) {
  PrivateSessionBus bus;
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  IconHost host({sample_menu(), small_icon(), "tip"});
  ASSERT_EQ(host.build_error(), "");
  // The watcher starts only after the icon is built; the icon still registers once the watcher
  // appears.
  TestStatusNotifierWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.wait_for_registrations(1));
  EXPECT_EQ(watcher.registered().size(), 1u);
}

TEST(TrayKit, DestroyedIconLeavesTheBus) {
  BusFixture f;
  IconHost host({sample_menu(), small_icon(), "tip"});
  ASSERT_EQ(host.build_error(), "");
  ASSERT_TRUE(f.watcher->wait_for_registrations(1));
  const std::string service = f.watcher->registered()[0];
  EXPECT_TRUE(name_has_owner(f.client.get(), service));
  // stop() joins the host thread, and the icon is destroyed as that thread ends. The check right
  // after expects the service name to be released by then.
  host.stop();
  EXPECT_FALSE(name_has_owner(f.client.get(), service));
}

}  // namespace
}  // namespace korvat::platform

namespace korvat::platform {
namespace {

// The icon's wait sleeps until the bus brings something (a click) or a waker is called.
TEST(TrayKit, AWaitEndsOnAClickOrAWakerAndOtherwiseLastsItsTime) {
  using Clock = std::chrono::steady_clock;
  BusFixture f;
  // Here the icon lives on the test thread itself, without IconHost, so the test calls pump and
  // wait directly.
  auto built = make_system_tray_kit()->build({sample_menu(), small_icon(), "tip"});
  ASSERT_TRUE(built.ok()) << built.error().message;
  TrayIcon& icon = **built;
  // Registration needs the icon to be pumped, so pump and a short wait alternate until the watcher
  // has it or EVENT_TIMEOUT passes.
  const auto registered_by = Clock::now() + testing::EVENT_TIMEOUT;
  while (f.watcher->registered().empty() && Clock::now() < registered_by) {
    icon.pump();
    icon.wait(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(f.watcher->registered().size(), 1u);
  const std::string service = f.watcher->registered()[0];

  // Nothing to do: the wait runs to its end (one of a few tries, should the bus bring a stray
  // signal).
  bool lasted = false;
  // A 300 ms wait counts as lasting its time at 250 ms. Up to three tries allow for a stray bus
  // message ending one wait early.
  for (int i = 0; i < 3 && !lasted; ++i) {
    icon.pump();
    const auto start = Clock::now();
    icon.wait(std::chrono::milliseconds(300));
    lasted = Clock::now() - start >= std::chrono::milliseconds(250);
  }
  EXPECT_TRUE(lasted);

  // A waker called on another thread.
  icon.pump();
  // The waker is copied into the other thread, which calls it after 100 ms, so the 20 s wait must
  // end well before 10 s.
  testing::JoiningThread waking([wake = icon.waker()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    wake();
  });
  auto start = Clock::now();
  icon.wait(std::chrono::seconds(20));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  waking.join();

  // A click: the host's calls must be answered by the icon, so they run on another thread.
  testing::JoiningThread host([&] {
    // get_layout and click block until the icon replies, and the icon replies only when the test
    // thread pumps, so the host's calls run on this thread of their own.
    const Layout layout = get_layout(f.client.get(), service, "/MenuBar");
    EXPECT_EQ(click(f.client.get(), service, "/MenuBar", child_labelled(layout.root, "Exit")->id), "");
  });
  start = Clock::now();
  std::optional<TrayMenuEvent> event;
  // Each round waits until the bus brings something, pumps to handle it and looks for an event.
  // Several rounds may be needed, because the host asks for the layout before it clicks.
  while (!event && Clock::now() - start < testing::EVENT_TIMEOUT) {
    icon.wait(std::chrono::seconds(20));
    icon.pump();
    event = icon.try_recv_menu_event();
  }
  host.join();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->id, "m-exit");
}

}  // namespace
}  // namespace korvat::platform
