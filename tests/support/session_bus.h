#pragma once
// D-Bus equipment for tray tests: a private session bus, a connection to it, and a stand-in
// for the desktop's StatusNotifierWatcher.
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/event_timeout.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace korvat::testing {

// `dbus-daemon --session` of the test's own, listening in a fresh temp dir.
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::unique_ptr<Subprocess> daemon_;
  std::string address_;
};

// A client connection; method calls give up after 5 s.
class BusConnection {
 public:
  explicit BusConnection(const std::string& address);
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;
  sd_bus* get() const { return bus_; }
  // Handles incoming messages until `done` holds or the time is up.
  bool process_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = EVENT_TIMEOUT);

 private:
  sd_bus* bus_ = nullptr;
};

// Owns org.kde.StatusNotifierWatcher and records every RegisterStatusNotifierItem, serving on
// its own thread. Destroying it drops the name, as a panel that quits does.
class TestStatusNotifierWatcher {
 public:
  explicit TestStatusNotifierWatcher(const std::string& address);
  ~TestStatusNotifierWatcher();
  TestStatusNotifierWatcher(const TestStatusNotifierWatcher&) = delete;
  TestStatusNotifierWatcher& operator=(const TestStatusNotifierWatcher&) = delete;

  // The service names items registered, in order.
  std::vector<std::string> registered() const;
  bool wait_for_registrations(std::size_t count, std::chrono::milliseconds timeout = EVENT_TIMEOUT) const;

 private:
  static int on_register(sd_bus_message* m, void* self, sd_bus_error* error);

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> registered_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace korvat::testing
