// The POSIX layer's waits while a signal keeps interrupting them: each ends at its own time-out,
// neither later (a retry that starts the time-out again never ends while the signals come) nor
// sooner, and its wake ends it as it ends an uninterrupted wait.
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/high_res_timer.h"
#include "platform/loopback_socket.h"
#include "platform/tray_kit.h"
#include "platform/udp_socket.h"
#include "support/scoped_env.h"
#include "support/session_bus.h"

namespace korvat::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto TIMEOUT = 300ms;
// Far more than any wait is late by, and far less than the signals go on for, so a wait that
// starts its time-out again on each signal cannot pass.
constexpr auto LATE = 5s;
constexpr auto SIGNALS_AT_MOST = 2 * LATE;

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

// SIGUSR2 to one thread every 5 ms, handled without SA_RESTART: the call the thread is in fails
// with EINTR each time. The handler stays installed, so a signal still on its way finds it.
class SignalFlood {
 public:
  explicit SignalFlood(pthread_t target) {
    static const bool installed = [] {
      struct sigaction action {};
      action.sa_handler = count_signal;
      sigemptyset(&action.sa_mask);
      return ::sigaction(SIGUSR2, &action, nullptr) == 0;
    }();
    EXPECT_TRUE(installed);
    thread_ = std::thread([this, target] {
      const auto end = Clock::now() + SIGNALS_AT_MOST;
      while (!stop_ && Clock::now() < end) {
        ::pthread_kill(target, SIGUSR2);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~SignalFlood() {
    stop_ = true;
    thread_.join();
  }
  SignalFlood(const SignalFlood&) = delete;
  SignalFlood& operator=(const SignalFlood&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One of the layer's waits, set up on the thread that waits.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Waits once (nothing: no time limit); whether its wake ended it, where the wait tells.
  virtual std::optional<bool> wait(std::optional<std::chrono::milliseconds> timeout) = 0;
  // Ends the wait from another thread.
  virtual void wake() { ADD_FAILURE() << "this wait has no wake"; }
};

// The F1 reader's receive; a datagram is its wake.
class UdpReceive : public Waiter {
 public:
  UdpReceive() {
    auto receiver = bind_udp_socket(LOCALHOST, 0);
    auto sender = bind_udp_socket(LOCALHOST, 0);
    EXPECT_TRUE(receiver && sender);
    if (receiver) receiver_ = std::move(*receiver);
    if (sender) sender_ = std::move(*sender);
  }
  std::optional<bool> wait(std::optional<std::chrono::milliseconds> timeout) override {
    EXPECT_TRUE(receiver_.set_receive_timeout(timeout ? static_cast<std::uint32_t>(timeout->count()) : 0));
    std::vector<std::uint8_t> buffer(16);
    const ReceiveResult r = receiver_.receive(buffer);
    if (r.status == ReceiveStatus::Received) return true;
    EXPECT_EQ(r.status, ReceiveStatus::TimedOut) << r.error;
    return false;
  }
  void wake() override {
    EXPECT_TRUE(sender_.send_to(LOCALHOST, receiver_.local_port(), std::vector<std::uint8_t>{1}));
  }

 private:
  UdpSocket receiver_, sender_;
};

// The local page's wait on its sockets; its waker is the stop's.
class SocketsWait : public Waiter {
 public:
  SocketsWait() {
    auto waker = SocketWaker::create();
    EXPECT_TRUE(waker);
    if (waker) waker_ = std::move(*waker);
  }
  std::optional<bool> wait(std::optional<std::chrono::milliseconds> timeout) override {
    SocketWait w{waker_.native_handle(), true};
    EXPECT_TRUE(wait_sockets(std::span(&w, 1), timeout));
    return w.readable;
  }
  void wake() override { waker_.wake(); }

 private:
  SocketWaker waker_;
};

// The pacer's high-resolution timer; it has no wake.
class TimerWait : public Waiter {
 public:
  std::optional<bool> wait(std::optional<std::chrono::milliseconds> timeout) override {
    auto timer = create_waitable_timer();
    EXPECT_TRUE(timer);
    if (!timer) return std::nullopt;
    timer->set_relative(timeout.value_or(LATE * 10).count() * 10'000);
    timer->wait();
    return false;
  }
};

// The tray thread's wait on its bus and its waker, on a private session bus.
class TrayWait : public Waiter {
 public:
  TrayWait() {
    auto built = make_system_tray_kit()->build(
        {std::make_shared<TrayNativeMenu>(std::vector<TrayMenuEntry>{{"exit", "Exit", false, false}}),
         *tray_icon_from_rgba(std::vector<std::uint8_t>(16, 255), 2, 2), "tip"});
    EXPECT_TRUE(built) << built.error().message;
    if (!built) return;
    icon_ = std::move(*built);
    waker_ = icon_->waker();
    EXPECT_TRUE(watcher_.wait_for_registrations(1));
    // Settled once a short wait is not cut short by the bus's own messages.
    const auto give_up = Clock::now() + 10s;
    for (;;) {
      icon_->pump();
      const auto started = Clock::now();
      icon_->wait(100ms);
      if (Clock::now() - started >= 100ms) break;
      if (Clock::now() > give_up) {
        ADD_FAILURE() << "the bus never went quiet";
        break;
      }
    }
  }
  std::optional<bool> wait(std::optional<std::chrono::milliseconds> timeout) override {
    if (icon_) icon_->wait(timeout);
    return std::nullopt;
  }
  void wake() override { waker_(); }

 private:
  testing::PrivateSessionBus bus_;
  testing::ScopedEnv env_{"DBUS_SESSION_BUS_ADDRESS", bus_.address()};
  testing::TestStatusNotifierWatcher watcher_{bus_.address()};
  std::unique_ptr<TrayIcon> icon_;
  std::function<void()> waker_;
};

struct WaitCase {
  std::string name;
  std::function<std::unique_ptr<Waiter>()> make;
};

template <class W>
WaitCase wait_case(std::string name) {
  return {std::move(name), [] { return std::make_unique<W>(); }};
}

std::string case_name(const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; }

class WaitUnderSignals : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitUnderSignals, EndsAtItsTimeOutNeitherSoonerNorLater) {
  const auto waiter = GetParam().make();
  const int signals_before = g_signals.load();
  std::optional<bool> woken;
  Clock::duration took{};
  {
    SignalFlood flood(::pthread_self());
    const auto started = Clock::now();
    woken = waiter->wait(TIMEOUT);
    took = Clock::now() - started;
  }
  EXPECT_GT(g_signals.load(), signals_before) << "no signal came during the wait";
  EXPECT_NE(woken, std::optional(true));
  EXPECT_GE(took, TIMEOUT);
  EXPECT_LT(took, TIMEOUT + LATE);
}

INSTANTIATE_TEST_SUITE_P(Platform, WaitUnderSignals,
                         ::testing::Values(wait_case<UdpReceive>("UdpReceive"),
                                           wait_case<SocketsWait>("WaitSockets"),
                                           wait_case<TimerWait>("HighResTimer"),
                                           wait_case<TrayWait>("TrayIcon")),
                         case_name);

class WakeUnderSignals : public ::testing::TestWithParam<WaitCase> {};

// A wait without a time limit, as the local page and the tray wait: only the wake ends it.
TEST_P(WakeUnderSignals, EndsAWaitWithoutTimeLimitWhereSignalsDoNot) {
  const auto waiter = GetParam().make();
  std::atomic<bool> returned{false};
  std::atomic<Clock::rep> first_wake{0};
  std::optional<bool> woken;
  Clock::time_point ended;
  {
    SignalFlood flood(::pthread_self());
    // Woken again every second, so a wait that misses a wake fails below instead of hanging.
    std::thread waking([&] {
      std::this_thread::sleep_for(TIMEOUT);
      first_wake = Clock::now().time_since_epoch().count();
      while (!returned) {
        waiter->wake();
        for (int i = 0; i < 100 && !returned; ++i) std::this_thread::sleep_for(10ms);
      }
    });
    woken = waiter->wait(std::nullopt);
    ended = Clock::now();
    returned = true;
    waking.join();
  }
  const Clock::duration after_wake = ended - Clock::time_point(Clock::duration(first_wake.load()));
  EXPECT_NE(woken, std::optional(false));
  EXPECT_GE(after_wake, Clock::duration::zero()) << "the wait ended before it was woken";
  EXPECT_LT(after_wake, LATE);
}

// The timer has no wake.
INSTANTIATE_TEST_SUITE_P(Platform, WakeUnderSignals,
                         ::testing::Values(wait_case<UdpReceive>("UdpReceive"),
                                           wait_case<SocketsWait>("WaitSockets"),
                                           wait_case<TrayWait>("TrayIcon")),
                         case_name);

}  // namespace
}  // namespace korvat::platform
