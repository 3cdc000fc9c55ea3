/*
 * Sets up D-Bus for tray tests. PrivateSessionBus starts dbus-daemon on a socket inside its temp
 * dir and takes the address the daemon prints. connect opens sd-bus client connections to that
 * address for BusConnection and TestStatusNotifierWatcher. The caller drives a BusConnection
 * through process_until, while the watcher dispatches incoming calls on its own thread. There,
 * on_register appends to a mutex-guarded list and wakes callers blocked in wait_for_registrations.
 */
#include "support/session_bus.h"

#include <stdexcept>

namespace korvat::testing {
namespace {

// 5,000,000 microseconds is the 5 s limit on method calls.
constexpr std::uint64_t CALL_TIMEOUT_USEC = 5'000'000;

sd_bus* connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) throw std::runtime_error("sd_bus_new failed");
  // Any failure after sd_bus_new unrefs the half-built bus before throwing, so nothing leaks.
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_set_method_call_timeout(bus, CALL_TIMEOUT_USEC) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    throw std::runtime_error("cannot connect to " + address);
  }
  return bus;
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  // The socket file lives inside dir_, so each bus gets its own path and is removed with its temp
  // dir.
  const std::string listen = "unix:path=" + (dir_.path() / "bus").string();
  daemon_ = std::make_unique<Subprocess>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--print-address", "--nofork",
                               "--address=" + listen},
      std::map<std::string, std::optional<std::string>>{}, dir_.path());
  // The address is printed once the daemon listens.
  if (!eventually([&] { return daemon_->out().find('\n') != std::string::npos; })) {
    throw std::runtime_error("dbus-daemon did not start: " + daemon_->err());
  }
  const std::string out = daemon_->out();
  // Only the first line is kept: --print-address ends the address with a newline.
  address_ = out.substr(0, out.find('\n'));
}

BusConnection::BusConnection(const std::string& address) : bus_(connect(address)) {}

BusConnection::~BusConnection() { sd_bus_flush_close_unref(bus_); }

bool BusConnection::process_until(const std::function<bool()>& done,
                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // sd_bus_process handles one message per call and returns 0 once none is left, so the loop
    // drains everything queued before done is checked.
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Blocks at most 20,000 µs (20 ms) for traffic, so the deadline is rechecked at least that
    // often.
    sd_bus_wait(bus_, 20'000);
  }
}

TestStatusNotifierWatcher::TestStatusNotifierWatcher(const std::string& address)
    : bus_(connect(address)) {
  // Static because sd-bus uses the vtable for as long as the slot lives; `this` becomes the
  // userdata that reaches on_register as self.
  static const sd_bus_vtable VTABLE[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &TestStatusNotifierWatcher::on_register,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  if (sd_bus_add_object_vtable(bus_, &slot_, "/StatusNotifierWatcher",
                               "org.kde.StatusNotifierWatcher", VTABLE, this) < 0 ||
      sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0) < 0) {
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
    throw std::runtime_error("cannot own org.kde.StatusNotifierWatcher");
  }
  // The thread starts only after the name is owned, so the failure path above has no thread to
  // join.
  thread_ = std::thread([this] {
    while (!stop_) {
      const int r = sd_bus_process(bus_, nullptr);
      // A negative result ends the thread; the destructor still joins it.
      if (r < 0) return;
      // Waits only when nothing was processed, and at most 20 ms, so stop_ is noticed soon after
      // it is set.
      if (r == 0) sd_bus_wait(bus_, 20'000);
    }
  });
}

TestStatusNotifierWatcher::~TestStatusNotifierWatcher() {
  stop_ = true;
  // Join before unref: the thread uses bus_ until it sees stop_.
  thread_.join();
  sd_bus_slot_unref(slot_);
  sd_bus_flush_close_unref(bus_);
}

int TestStatusNotifierWatcher::on_register(sd_bus_message* m, void* self, sd_bus_error*) {
  const char* service = nullptr;
  const int r = sd_bus_message_read(m, "s", &service);
  if (r < 0) return r;
  auto* watcher = static_cast<TestStatusNotifierWatcher*>(self);
  {
    std::lock_guard lock(watcher->mutex_);
    // Copies the service name into a std::string while the message still owns the characters.
    watcher->registered_.emplace_back(service);
  }
  watcher->changed_.notify_all();
  return sd_bus_reply_method_return(m, "");
}

std::vector<std::string> TestStatusNotifierWatcher::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

bool TestStatusNotifierWatcher::wait_for_registrations(std::size_t count,
                                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate also counts registrations made before the call, so asking for 2 when 2 are
  // already recorded returns true at once.
  return changed_.wait_for(lock, timeout, [&] { return registered_.size() >= count; });
}

}  // namespace korvat::testing
