// The notification-area icon on a Linux desktop: a StatusNotifierItem on the D-Bus session bus,
// registered with the desktop's StatusNotifierWatcher, with its menu exported as a
// com.canonical.dbusmenu object. Everything runs in pump() on the thread that built the icon.
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "platform/os_error.h"
#include "platform/poll_posix.h"
#include "platform/tray_kit.h"

namespace korvat::platform {
namespace {

// The object paths and interface names the item and its menu are exported under; the watcher and
// the host reach the icon through them.
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_ID = "korvat-agent";
// Reported as the menu's Version property.
constexpr std::uint32_t DBUSMENU_VERSION = 3;
// The error name returned when a host names a menu id that is not shown.
constexpr const char* UNKNOWN_ITEM_ERROR = "org.freedesktop.DBus.Error.InvalidArgs";
// The id of the menu's invisible root; shown items start at 1, so none of them can be 0.
constexpr std::int32_t ROOT_ID = 0;

// sd-bus returns errors as negative errno values, so the sign is flipped before the text is looked
// up.
std::string bus_error(int r) { return os_error_text(-r); }

// Without DBUS_SESSION_BUS_ADDRESS, sd-bus tries $XDG_RUNTIME_DIR/bus; its errors for that case
// ("No medium found" when XDG_RUNTIME_DIR is unset too) do not say where it looked.
std::string session_bus_error(int r) {
  // With an explicit address, the plain error text already tells what failed.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return bus_error(r);
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // For example, neither variable set and -ENOMEDIUM gives this longer message instead of "No
  // medium found".
  if (runtime_dir == nullptr && r == -ENOMEDIUM) {
    return "no session bus address: DBUS_SESSION_BUS_ADDRESS is not set, and XDG_RUNTIME_DIR is "
           "not set either, so there is no $XDG_RUNTIME_DIR/bus to try";
  }
  // Only "missing" and "refused" are known to mean no bus at that path; other errors keep their
  // plain text.
  if (runtime_dir != nullptr && (r == -ENOENT || r == -ECONNREFUSED)) {
    return fmt::format("DBUS_SESSION_BUS_ADDRESS is not set, and there is no bus at {}/bus: {}",
                       runtime_dir, bus_error(r));
  }
  return bus_error(r);
}

// dbusmenu labels treat "_" as the access-key marker; our texts have none.
std::string menu_label(std::string_view text) {
  // Each "_" is doubled, so "Save_as" becomes "Save__as" and shows an underscore instead of an
  // access key.
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

// One value of a menu item's property map.
struct MenuProperty {
  // The property name as the dbusmenu host reads it.
  const char* name;
  char type;  // 's', 'b' or 'i'
  // Holds the value of an 's' property.
  std::string text;
  // Holds the value of an 'i' property, or of a 'b' property, which is true when nonzero.
  std::int32_t number = 0;
};

// What the host was last told about one item; the dbusmenu id is fresh for every menu shown.
struct ShownItem {
  // The id the host uses for this item; it is never reused for another item.
  std::int32_t menu_id;
  // A copy of the entry, whose checked is the mark the host was last told, not the menu's current
  // mark.
  TrayMenuEntry entry;
};

// Writes props as an a{sv} dictionary, each value wrapped in a variant of its own type; an empty
// wanted list writes every property, otherwise only the ones it names.
int append_property_map(sd_bus_message* m, const std::vector<MenuProperty>& props,
                        const std::vector<std::string>& wanted) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  for (const auto& p : props) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), p.name) == wanted.end()) {
      continue;
    }
    const char sig[2] = {p.type, '\0'};
    if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0) return r;
    if ((r = sd_bus_message_append(m, "s", p.name)) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'v', sig)) < 0) return r;
    if (p.type == 's') {
      r = sd_bus_message_append(m, "s", p.text.c_str());
    } else if (p.type == 'b') {
      // sd-bus reads a 'b' argument as an int, so the bool is passed widened.
      r = sd_bus_message_append(m, "b", static_cast<int>(p.number != 0));
    } else {
      r = sd_bus_message_append(m, "i", p.number);
    }
    if (r < 0) return r;
    // The first close ends the variant, the second the dictionary entry.
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
  }
  return sd_bus_message_close_container(m);
}

// Appends the strings of an "as" array to out; reading returns 0 at the end of the array, which
// ends the loop.
int read_string_array(sd_bus_message* m, std::vector<std::string>& out) {
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return r;
  const char* s = nullptr;
  while ((r = sd_bus_message_read(m, "s", &s)) > 0) out.emplace_back(s);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Reads an "ai" array in one piece, replacing out with it; size comes back in bytes and is divided
// into int32 elements.
int read_int_array(sd_bus_message* m, std::vector<std::int32_t>& out) {
  const void* data = nullptr;
  std::size_t size = 0;
  const int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r < 0) return r;
  out.resize(size / sizeof(std::int32_t));
  if (size > 0) std::memcpy(out.data(), data, out.size() * sizeof(std::int32_t));
  return 0;
}

// Writes values as one "ai" array; an empty vector gives an empty array.
int append_int_array(sd_bus_message* m, const std::vector<std::int32_t>& values) {
  return sd_bus_message_append_array(m, 'i', values.data(), values.size() * sizeof(std::int32_t));
}

// Writes an a(iiay) pixmap list: one entry when there are pixels, an empty list when argb is null
// or empty.
int append_pixmaps(sd_bus_message* m, const std::vector<std::uint8_t>* argb, std::int32_t width,
                   std::int32_t height) {
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  if (r < 0) return r;
  if (argb != nullptr && !argb->empty()) {
    if ((r = sd_bus_message_open_container(m, 'r', "iiay")) < 0) return r;
    if ((r = sd_bus_message_append(m, "ii", width, height)) < 0) return r;
    if ((r = sd_bus_message_append_array(m, 'y', argb->data(), argb->size())) < 0) return r;
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
  }
  return sd_bus_message_close_container(m);
}

// Numbers the icons of this process for their bus names; atomic since icons may be built on
// different threads.
std::atomic<unsigned> item_counter{0};

// An eventfd that a waker writes and the icon's wait polls beside the bus.
struct EventCounter {
  int fd = -1;
  static std::shared_ptr<EventCounter> create() {
    auto counter = std::make_shared<EventCounter>();
    // Non-blocking, so clear() returns at once even when nothing has been signalled.
    counter->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return counter;
  }
  ~EventCounter() {
    if (fd >= 0) ::close(fd);
  }
  // Each signal adds 1 to the counter, which makes the descriptor readable; the result of the
  // write is not needed.
  void signal() const {
    const std::uint64_t one = 1;
    if (fd >= 0) [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
  // One read returns the whole count and resets it to 0, so several signals before a wait end only
  // that one wait.
  void clear() const {
    std::uint64_t count = 0;
    if (fd >= 0) [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
  }
};

// A StatusNotifierItem with its dbusmenu menu on one session-bus connection. The bus calls these
// handlers from within pump(), which also publishes marks that other threads changed; wakers and
// set_checked are the only ways in from other threads.
class StatusNotifierIcon final : public TrayIcon {
 public:
  static Result<std::unique_ptr<TrayIcon>> create(TrayIconSettings settings);
  ~StatusNotifierIcon() override;

  void pump() override;
  void wait(std::optional<std::chrono::milliseconds> timeout) override;
  std::function<void()> waker() override;
  Status set_icon(const TrayIconImage& icon) override;
  void set_menu(std::shared_ptr<TrayNativeMenu> menu) override;
  std::optional<TrayMenuEvent> try_recv_menu_event() override;

 private:
  explicit StatusNotifierIcon(TrayIconSettings settings);
  Status start();
  void register_with_watcher();
  void show_menu(std::shared_ptr<TrayNativeMenu> menu);
  void publish_check_marks();
  void emit_toggle_states(const std::vector<const ShownItem*>& changed);
  const ShownItem* find_shown(std::int32_t menu_id) const;
  std::vector<MenuProperty> properties_of(const ShownItem* item) const;  // nullptr: the root
  int append_layout(sd_bus_message* m, const ShownItem* item, std::int32_t depth,
                    const std::vector<std::string>& wanted) const;
  // False when the id names no item (the root never takes a click).
  bool handle_event(std::int32_t menu_id, std::string_view event_id);

  // Bus callbacks.
  static int get_property(sd_bus*, const char* path, const char* interface, const char* property,
                          sd_bus_message* reply, void* self, sd_bus_error* error);
  static int ignore_call(sd_bus_message* m, void*, sd_bus_error*);
  static int on_get_layout(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_get_group_properties(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_get_property(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_event(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_event_group(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_about_to_show(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_about_to_show_group(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_watcher_owner_changed(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_registered(sd_bus_message* m, void*, sd_bus_error* error);

  static const sd_bus_vtable ITEM_VTABLE[];
  static const sd_bus_vtable MENU_VTABLE[];

  // Owned by the icon; created in start() and closed in the destructor.
  sd_bus* bus_ = nullptr;
  // Written by wakers on other threads; outlives the icon while a waker holds it.
  std::shared_ptr<EventCounter> wakeups_ = EventCounter::create();
  // Keep the two exported objects and the NameOwnerChanged match alive; unreferencing a slot
  // removes what it registered.
  sd_bus_slot* item_slot_ = nullptr;
  sd_bus_slot* menu_slot_ = nullptr;
  sd_bus_slot* watcher_match_ = nullptr;
  // Set once sd_bus_process fails; from then on pump does nothing, wait polls only the wakeup
  // descriptor, and the bus calls are skipped.
  bool broken_ = false;
  // This item's own well-known name, sent to the watcher so it can find the item.
  std::string bus_name_;
  std::string tooltip_;
  TrayIconImage icon_;
  // The icon's pixels already in the order the IconPixmap property needs, rebuilt whenever the
  // icon changes.
  std::vector<std::uint8_t> pixmap_;
  std::shared_ptr<TrayNativeMenu> menu_;
  // The items the host sees, in menu order; publish_check_marks keeps pointers into it only while
  // it is not resized.
  std::vector<ShownItem> shown_;
  // Starts at 1 because 0 is the root; show_menu only ever moves it forward.
  std::int32_t next_menu_id_ = 1;
  // Sent with every layout and LayoutUpdated, so the host can tell an old layout from a new one.
  std::uint32_t revision_ = 0;
  // Clicks in arrival order, queued by handle_event and taken out by try_recv_menu_event.
  std::deque<TrayMenuEvent> events_;
};

// The StatusNotifierItem interface. IconPixmap is the only property not marked constant, since
// set_icon replaces it and announces that with NewIcon; the four methods for clicks and scrolls
// only reply.
const sd_bus_vtable StatusNotifierIcon::ITEM_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", &StatusNotifierIcon::get_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", &StatusNotifierIcon::get_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", &StatusNotifierIcon::get_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", &StatusNotifierIcon::get_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", &StatusNotifierIcon::get_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", &StatusNotifierIcon::get_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", &StatusNotifierIcon::get_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", &StatusNotifierIcon::get_property, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", &StatusNotifierIcon::get_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", &StatusNotifierIcon::get_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", &StatusNotifierIcon::get_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", &StatusNotifierIcon::get_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", &StatusNotifierIcon::get_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", &StatusNotifierIcon::get_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", &StatusNotifierIcon::get_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", &StatusNotifierIcon::get_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", &StatusNotifierIcon::ignore_call,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Activate", "ii", "", &StatusNotifierIcon::ignore_call,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", &StatusNotifierIcon::ignore_call,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", &StatusNotifierIcon::ignore_call, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

// The dbusmenu interface: its properties come from get_property, and each method has its own
// handler below.
const sd_bus_vtable StatusNotifierIcon::MENU_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", &StatusNotifierIcon::get_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", &StatusNotifierIcon::get_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", &StatusNotifierIcon::get_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", &StatusNotifierIcon::get_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", &StatusNotifierIcon::on_get_layout,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})",
                  &StatusNotifierIcon::on_get_group_properties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", &StatusNotifierIcon::on_get_property,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", &StatusNotifierIcon::on_event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", &StatusNotifierIcon::on_event_group,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", &StatusNotifierIcon::on_about_to_show,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", &StatusNotifierIcon::on_about_to_show_group,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

// The pixmap is built at once so property reads only copy bytes; when no menu is given an empty
// one is used, so menu_ is never null for the methods that dereference it.
StatusNotifierIcon::StatusNotifierIcon(TrayIconSettings settings)
    : tooltip_(std::move(settings.tooltip)), icon_(std::move(settings.icon)) {
  pixmap_ = argb32_network_order(icon_);
  show_menu(settings.menu ? std::move(settings.menu)
                          : std::make_shared<TrayNativeMenu>(std::vector<TrayMenuEntry>{}));
}

// The match and both objects are removed before the connection closes, since all of them refer to
// this object and to the bus.
StatusNotifierIcon::~StatusNotifierIcon() {
  sd_bus_slot_unref(watcher_match_);
  sd_bus_slot_unref(menu_slot_);
  sd_bus_slot_unref(item_slot_);
  // Closing the connection drops our bus name, which tells the watcher the item is gone.
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

// Built on the heap because the vtables and the match get this as their userdata, so the object
// must not move; when start fails, the partly started icon is destroyed here.
Result<std::unique_ptr<TrayIcon>> StatusNotifierIcon::create(TrayIconSettings settings) {
  std::unique_ptr<StatusNotifierIcon> icon(new StatusNotifierIcon(std::move(settings)));
  if (auto s = icon->start(); !s) return s.take_error();
  return std::unique_ptr<TrayIcon>(std::move(icon));
}

Status StatusNotifierIcon::start() {
  // Connects to the session bus of the user.
  int r = sd_bus_open_user(&bus_);
  if (r < 0) {
    // A failed open leaves bus_ null, so the destructor has no connection to close.
    bus_ = nullptr;
    return make_error("Cannot connect to the D-Bus session bus: " + session_bus_error(r));
  }
  // Process id and counter make the name unique, e.g. the second icon of process 4321 gets
  // "org.kde.StatusNotifierItem-4321-2".
  bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++item_counter);
  // The name is owned before registering, because the watcher is given this name and looks the
  // item up by it.
  if ((r = sd_bus_request_name(bus_, bus_name_.c_str(), 0)) < 0) {
    return make_error(fmt::format("Cannot own the bus name {}: {}", bus_name_, bus_error(r)));
  }
  if ((r = sd_bus_add_object_vtable(bus_, &item_slot_, ITEM_PATH, ITEM_INTERFACE, ITEM_VTABLE,
                                    this)) < 0 ||
      (r = sd_bus_add_object_vtable(bus_, &menu_slot_, MENU_PATH, MENU_INTERFACE, MENU_VTABLE,
                                    this)) < 0) {
    return make_error("Cannot export the tray icon on the session bus: " + bus_error(r));
  }
  // Matches only the bus daemon's NameOwnerChanged signal for the watcher's name, so the callback
  // hears when a watcher appears or leaves.
  const std::string rule = fmt::format(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='{}'",
      WATCHER_NAME);
  if ((r = sd_bus_add_match(bus_, &watcher_match_, rule.c_str(),
                            &StatusNotifierIcon::on_watcher_owner_changed, this)) < 0) {
    return make_error("Cannot watch for the notification area: " + bus_error(r));
  }
  // No watcher yet is fine: the desktop may start its notification area after us, and the
  // match above registers the item once it appears.
  register_with_watcher();
  // Sends the queued registration call now instead of waiting for the first pump.
  sd_bus_flush(bus_);
  return {};
}

// Asks the current watcher, if any, to show this item; the reply goes to on_registered, and any
// failure only leaves the icon unregistered.
void StatusNotifierIcon::register_with_watcher() {
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &call, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME,
                                         "RegisterStatusNotifierItem");
  if (r < 0) return;
  // Turning auto-start off keeps the bus from starting a watcher service just for this call.
  sd_bus_message_set_auto_start(call, 0);
  // A floating call: it lives and dies with the connection.
  if (sd_bus_message_append(call, "s", bus_name_.c_str()) >= 0) {
    sd_bus_call_async(bus_, nullptr, call, &StatusNotifierIcon::on_registered, nullptr, 0);
  }
  sd_bus_message_unref(call);
}

// Runs every pending bus callback: sd_bus_process returns a positive value while it did work and 0
// once none is left. Marks changed on other threads are then sent to the host.
void StatusNotifierIcon::pump() {
  if (broken_) return;
  for (;;) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) {
      // The bus went away; the icon is gone with it and nothing brings it back.
      broken_ = true;
      return;
    }
    if (r == 0) break;
  }
  publish_check_marks();
}

// Sleeps on two descriptors, the wakeup counter and the bus, until one is readable or the nearer
// of the caller's deadline and the bus's own deadline passes.
void StatusNotifierIcon::wait(std::optional<std::chrono::milliseconds> timeout) {
  pollfd fds[2] = {{wakeups_->fd, POLLIN, 0}, {-1, 0, 0}};
  std::optional<PollClock::time_point> deadline = deadline_after(timeout);
  if (!broken_) {
    fds[1].fd = sd_bus_get_fd(bus_);
    const int events = sd_bus_get_events(bus_);
    // When sd-bus reports no events of interest, readability is still watched so incoming calls
    // end the wait.
    fds[1].events = static_cast<short>(events > 0 ? events : POLLIN);
    // The bus may have a deadline of its own (a pending call's time-out): CLOCK_MONOTONIC, in µs.
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
                                   static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
      // A deadline already past gives 0; the wait is capped at INT32_MAX milliseconds. For
      // example, until 5,000,000 and now 4,200,000 give 800,000 µs, which replaces the caller's
      // deadline only if it comes earlier.
      const std::uint64_t left_us =
          until <= now_us ? 0 : std::min<std::uint64_t>(until - now_us, std::uint64_t{INT32_MAX} * 1000u);
      const auto bus_deadline = PollClock::now() + std::chrono::microseconds(left_us);
      if (!deadline || bus_deadline < *deadline) deadline = bus_deadline;
    }
  }
  // Without a usable bus, only the wakeup counter is polled; it is cleared only when it was
  // signalled, so the next wait blocks again.
  if (poll_until(fds, fds[1].fd >= 0 ? 2 : 1, deadline) > 0 && (fds[0].revents & POLLIN) != 0)
    wakeups_->clear();
}

// The lambda holds its own reference to the counter, which keeps the descriptor open after the
// icon is destroyed.
std::function<void()> StatusNotifierIcon::waker() {
  return [counter = wakeups_] { counter->signal(); };
}

// The new pixels are kept even when the bus is gone; hosts read them again when NewIcon arrives.
Status StatusNotifierIcon::set_icon(const TrayIconImage& icon) {
  icon_ = icon;
  pixmap_ = argb32_network_order(icon_);
  if (broken_) return make_error("The session bus connection is closed");
  const int r = sd_bus_emit_signal(bus_, ITEM_PATH, ITEM_INTERFACE, "NewIcon", "");
  if (r < 0) return make_error("Cannot announce the new icon: " + bus_error(r));
  return {};
}

// LayoutUpdated carries the new revision and the root id, which tells the host to fetch the whole
// layout again.
void StatusNotifierIcon::set_menu(std::shared_ptr<TrayNativeMenu> menu) {
  show_menu(std::move(menu));
  if (!broken_) {
    sd_bus_emit_signal(bus_, MENU_PATH, MENU_INTERFACE, "LayoutUpdated", "ui", revision_, ROOT_ID);
  }
}

// Returns events oldest first without waiting; the queue fills only while pump runs.
std::optional<TrayMenuEvent> StatusNotifierIcon::try_recv_menu_event() {
  if (events_.empty()) return std::nullopt;
  TrayMenuEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// Takes a snapshot of the menu's items. With three items in the first menu, ids 1 to 3 are used
// and a replacement menu starts at 4.
void StatusNotifierIcon::show_menu(std::shared_ptr<TrayNativeMenu> menu) {
  menu_ = std::move(menu);
  shown_.clear();
  // Fresh ids for every menu, so a click meant for the old menu finds nothing.
  for (auto& entry : menu_->items()) shown_.push_back({next_menu_id_++, std::move(entry)});
  ++revision_;
}

// Compares each check item's mark in the menu with the mark the host was last told and records the
// difference, so only real changes go out.
void StatusNotifierIcon::publish_check_marks() {
  std::vector<const ShownItem*> changed;
  for (auto& item : shown_) {
    if (!item.entry.check) continue;
    // Nothing comes back when the item is no longer a check item in the menu, and then the mark
    // shown is left as it is.
    const auto now = menu_->is_checked(item.entry.id);
    if (now && *now != item.entry.checked) {
      item.entry.checked = *now;
      changed.push_back(&item);
    }
  }
  if (!changed.empty()) emit_toggle_states(changed);
}

// Sends ItemsPropertiesUpdated with a new toggle-state for each changed item and an empty list of
// removed properties.
void StatusNotifierIcon::emit_toggle_states(const std::vector<const ShownItem*>& changed) {
  if (broken_) return;
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_signal(bus_, &m, MENU_PATH, MENU_INTERFACE, "ItemsPropertiesUpdated") <
      0) {
    return;
  }
  int r = sd_bus_message_open_container(m, 'a', "(ia{sv})");
  for (const ShownItem* item : changed) {
    if (r < 0) break;
    const std::vector<MenuProperty> props = {
        {"toggle-state", 'i', {}, item->entry.checked ? 1 : 0}};
    if ((r = sd_bus_message_open_container(m, 'r', "ia{sv}")) < 0) break;
    if ((r = sd_bus_message_append(m, "i", item->menu_id)) < 0) break;
    if ((r = append_property_map(m, props, {})) < 0) break;
    r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  // An array count of 0 writes the empty a(ias) list of removed properties.
  if (r >= 0) r = sd_bus_message_append(m, "a(ias)", 0);
  if (r >= 0) sd_bus_send(bus_, m, nullptr);
  sd_bus_message_unref(m);
}

// A linear search over the shown items; nullptr for any id not shown, the root's included.
const ShownItem* StatusNotifierIcon::find_shown(std::int32_t menu_id) const {
  for (const auto& item : shown_) {
    if (item.menu_id == menu_id) return &item;
  }
  return nullptr;
}

std::vector<MenuProperty> StatusNotifierIcon::properties_of(const ShownItem* item) const {
  // The root has only this property, which tells the host that its children form a submenu.
  if (item == nullptr) return {{"children-display", 's', "submenu"}};
  // Items are always standard, enabled and visible; only check items add a toggle type and state.
  std::vector<MenuProperty> props = {
      {"type", 's', "standard"},
      {"label", 's', menu_label(item->entry.text)},
      {"enabled", 'b', {}, 1},
      {"visible", 'b', {}, 1},
  };
  if (item->entry.check) {
    props.push_back({"toggle-type", 's', "checkmark"});
    props.push_back({"toggle-state", 'i', {}, item->entry.checked ? 1 : 0});
  }
  return props;
}

// Writes one (ia{sv}av) node and, for the root, its children, each nested in a variant. A depth of
// 0 gives the root with an empty child list, 1 gives the root and its items, and -1 goes on
// because depth - 1 never reaches 0.
int StatusNotifierIcon::append_layout(sd_bus_message* m, const ShownItem* item, std::int32_t depth,
                                      const std::vector<std::string>& wanted) const {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r < 0) return r;
  if ((r = sd_bus_message_append(m, "i", item ? item->menu_id : ROOT_ID)) < 0) return r;
  if ((r = append_property_map(m, properties_of(item), wanted)) < 0) return r;
  if ((r = sd_bus_message_open_container(m, 'a', "v")) < 0) return r;
  // Only the root has children; a depth of -1 means all levels.
  if (item == nullptr && depth != 0) {
    for (const auto& child : shown_) {
      if ((r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)")) < 0) return r;
      if ((r = append_layout(m, &child, depth - 1, wanted)) < 0) return r;
      if ((r = sd_bus_message_close_container(m)) < 0) return r;
    }
  }
  if ((r = sd_bus_message_close_container(m)) < 0) return r;
  return sd_bus_message_close_container(m);
}

// Events for the root are accepted and dropped; of item events only "clicked" does anything,
// others are accepted unhandled.
bool StatusNotifierIcon::handle_event(std::int32_t menu_id, std::string_view event_id) {
  if (menu_id == ROOT_ID) return true;
  const ShownItem* item = find_shown(menu_id);
  if (item == nullptr) return false;
  if (event_id != "clicked") return true;
  if (item->entry.check) {
    // The mark flips before the click is delivered, as the user sees it in the menu.
    menu_->toggle(item->entry.id);
    publish_check_marks();
  }
  // The id queued is the entry's own id, not the dbusmenu number, so the caller can match it
  // against its menu.
  events_.push_back({item->entry.id});
  return true;
}

// One callback serves both objects and tells them apart by path, since both have Status and
// IconThemePath properties with different answers.
int StatusNotifierIcon::get_property(sd_bus*, const char* path, const char*, const char* property,
                                     sd_bus_message* reply, void* self, sd_bus_error* error) {
  auto* icon = static_cast<StatusNotifierIcon*>(self);
  const std::string_view name = property;
  if (std::strcmp(path, MENU_PATH) == 0) {
    if (name == "Version") return sd_bus_message_append(reply, "u", DBUSMENU_VERSION);
    if (name == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (name == "Status") return sd_bus_message_append(reply, "s", "normal");
    if (name == "IconThemePath") return sd_bus_message_append(reply, "as", 0);
  } else {
    if (name == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (name == "Id") return sd_bus_message_append(reply, "s", ITEM_ID);
    if (name == "Title") return sd_bus_message_append(reply, "s", icon->tooltip_.c_str());
    if (name == "Status") return sd_bus_message_append(reply, "s", "Active");
    if (name == "WindowId") return sd_bus_message_append(reply, "i", 0);
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName") {
      return sd_bus_message_append(reply, "s", "");
    }
    if (name == "IconPixmap") {
      return append_pixmaps(reply, &icon->pixmap_, static_cast<std::int32_t>(icon->icon_.width),
                            static_cast<std::int32_t>(icon->icon_.height));
    }
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
      return append_pixmaps(reply, nullptr, 0, 0);
    }
    // The tooltip struct is icon name, pixmaps, title and body: no icon and no pixmap, the tooltip
    // text as the title and an empty body.
    if (name == "ToolTip") {
      int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
      if (r < 0) return r;
      if ((r = sd_bus_message_append(reply, "s", "")) < 0) return r;
      if ((r = append_pixmaps(reply, nullptr, 0, 0)) < 0) return r;
      if ((r = sd_bus_message_append(reply, "ss", icon->tooltip_.c_str(), "")) < 0) return r;
      return sd_bus_message_close_container(reply);
    }
    // The host opens the menu on a left or a right click.
    if (name == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
    if (name == "Menu") return sd_bus_message_append(reply, "o", MENU_PATH);
  }
  // Reached by any property name neither branch knows.
  return sd_bus_error_setf(error, "org.freedesktop.DBus.Error.UnknownProperty",
                           "Unknown property %s", property);
}

int StatusNotifierIcon::ignore_call(sd_bus_message* m, void*, sd_bus_error*) {
  // Clicks on the icon itself only open the menu, which the host does on its own.
  return sd_bus_reply_method_return(m, "");
}

// Serves GetLayout: reads the parent id, the depth and the wanted property names, then replies
// with the revision and the tree under that parent.
int StatusNotifierIcon::on_get_layout(sd_bus_message* m, void* self, sd_bus_error* error) {
  auto* icon = static_cast<StatusNotifierIcon*>(self);
  std::int32_t parent = 0;
  std::int32_t depth = 0;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r < 0) return r;
  std::vector<std::string> wanted;
  if ((r = read_string_array(m, wanted)) < 0) return r;
  const ShownItem* item = nullptr;
  // Only the root and shown item ids are valid parents; any other id is refused with the
  // invalid-argument error.
  if (parent != ROOT_ID && (item = icon->find_shown(parent)) == nullptr) {
    return sd_bus_error_setf(error, UNKNOWN_ITEM_ERROR, "Unknown menu item %d", parent);
  }
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  r = sd_bus_message_append(reply, "u", icon->revision_);
  if (r >= 0) r = icon->append_layout(reply, item, depth, wanted);
  // The reply is sent here, so the handler builds and unreferences its own message.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Serves GetGroupProperties: an empty id list means every shown item, but not the root, and
// unknown ids are left out of the reply instead of failing the call.
int StatusNotifierIcon::on_get_group_properties(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* icon = static_cast<StatusNotifierIcon*>(self);
  std::vector<std::int32_t> ids;
  std::vector<std::string> wanted;
  int r = read_int_array(m, ids);
  if (r < 0) return r;
  if ((r = read_string_array(m, wanted)) < 0) return r;
  if (ids.empty()) {
    for (const auto& item : icon->shown_) ids.push_back(item.menu_id);
  }
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (std::int32_t id : ids) {
    if (r < 0) break;
    const ShownItem* item = icon->find_shown(id);
    // The root passes, with a null item, and gets the root's property.
    if (item == nullptr && id != ROOT_ID) continue;  // unknown ids are left out
    if ((r = sd_bus_message_open_container(reply, 'r', "ia{sv}")) < 0) break;
    if ((r = sd_bus_message_append(reply, "i", id)) < 0) break;
    if ((r = append_property_map(reply, icon->properties_of(item), wanted)) < 0) break;
    r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Serves GetProperty: returns one property of one item as a variant, or the invalid-argument error
// for an unknown item or property name.
int StatusNotifierIcon::on_get_property(sd_bus_message* m, void* self, sd_bus_error* error) {
  auto* icon = static_cast<StatusNotifierIcon*>(self);
  std::int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  const ShownItem* item = icon->find_shown(id);
  if (item == nullptr && id != ROOT_ID) {
    return sd_bus_error_setf(error, UNKNOWN_ITEM_ERROR, "Unknown menu item %d", id);
  }
  for (const auto& p : icon->properties_of(item)) {
    if (std::strcmp(p.name, name) != 0) continue;
    if (p.type == 's') return sd_bus_reply_method_return(m, "v", "s", p.text.c_str());
    if (p.type == 'b') return sd_bus_reply_method_return(m, "v", "b", static_cast<int>(p.number));
    return sd_bus_reply_method_return(m, "v", "i", p.number);
  }
  return sd_bus_error_setf(error, UNKNOWN_ITEM_ERROR, "Unknown property %s", name);
}

// Serves Event: the event's data and timestamp are read past unused, and an id that names no item
// is refused.
int StatusNotifierIcon::on_event(sd_bus_message* m, void* self, sd_bus_error* error) {
  auto* icon = static_cast<StatusNotifierIcon*>(self);
  std::int32_t id = 0;
  const char* event_id = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &event_id);
  if (r < 0) return r;
  if ((r = sd_bus_message_skip(m, "vu")) < 0) return r;
  if (!icon->handle_event(id, event_id)) {
    return sd_bus_error_setf(error, UNKNOWN_ITEM_ERROR, "Unknown menu item %d", id);
  }
  return sd_bus_reply_method_return(m, "");
}

// Serves EventGroup: handles each (isvu) event in order and replies with the ids that named no
// item; unknown ids do not stop the rest.
int StatusNotifierIcon::on_event_group(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* icon = static_cast<StatusNotifierIcon*>(self);
  std::vector<std::int32_t> unknown;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  if (r < 0) return r;
  // Entering the next struct returns 0 after the last one, which ends the loop.
  while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    std::int32_t id = 0;
    const char* event_id = nullptr;
    if ((r = sd_bus_message_read(m, "is", &id, &event_id)) < 0) return r;
    if ((r = sd_bus_message_skip(m, "vu")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    if (!icon->handle_event(id, event_id)) unknown.push_back(id);
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  r = append_int_array(reply, unknown);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Serves AboutToShow: reads the id and replies false, which tells the host no layout update is
// needed.
int StatusNotifierIcon::on_about_to_show(sd_bus_message* m, void*, sd_bus_error*) {
  std::int32_t id = 0;
  const int r = sd_bus_message_read(m, "i", &id);
  if (r < 0) return r;
  // The menu is complete whenever it is shown; nothing to fetch first.
  return sd_bus_reply_method_return(m, "b", 0);
}

// Serves AboutToShowGroup: the reply lists no ids that need an update, and lists every id that is
// neither the root nor shown as an error.
int StatusNotifierIcon::on_about_to_show_group(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* icon = static_cast<StatusNotifierIcon*>(self);
  std::vector<std::int32_t> ids;
  int r = read_int_array(m, ids);
  if (r < 0) return r;
  std::vector<std::int32_t> unknown;
  for (std::int32_t id : ids) {
    if (id != ROOT_ID && icon->find_shown(id) == nullptr) unknown.push_back(id);
  }
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  r = append_int_array(reply, {});
  if (r >= 0) r = append_int_array(reply, unknown);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Called on each NameOwnerChanged for the watcher's name; the arguments are name, old owner and
// new owner.
int StatusNotifierIcon::on_watcher_owner_changed(sd_bus_message* m, void* self, sd_bus_error*) {
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  // A new notification area (the panel restarted): show the icon there again.
  if (new_owner != nullptr && new_owner[0] != '\0') {
    static_cast<StatusNotifierIcon*>(self)->register_with_watcher();
  }
  // The match callback returns 0 in every case, a malformed message included.
  return 0;
}

// The reply of the asynchronous registration call, whether it succeeded or failed.
int StatusNotifierIcon::on_registered(sd_bus_message*, void*, sd_bus_error*) {
  // A refusal leaves the icon unseen until the next watcher appears; nothing else to do.
  return 0;
}

// The kit holds no state; each build makes a separate icon with its own bus connection.
class StatusNotifierKit final : public TrayKit {
 public:
  Result<std::unique_ptr<TrayIcon>> build(TrayIconSettings settings) override {
    return StatusNotifierIcon::create(std::move(settings));
  }
};

}  // namespace

// On this platform the system kit is always the StatusNotifierItem kit; whether a notification
// area exists shows only when build is called or a watcher appears.
std::unique_ptr<TrayKit> make_system_tray_kit() { return std::make_unique<StatusNotifierKit>(); }

}  // namespace korvat::platform
