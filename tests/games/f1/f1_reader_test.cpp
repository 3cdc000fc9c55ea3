#include "games/f1/f1_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "fixtures/f1_recorder_harness.h"
#include "platform/udp_socket.h"
#include "support/event_timeout.h"
#include "support/joining_thread.h"
#include "support/log_capture.h"
#include "support/temp_registry.h"

namespace korvat::games::f1 {
namespace {

using namespace std::chrono_literals;
using testing::f1::Datagram;
using testing::f1::F1PacketBuilder;
using testing::f1::F1PacketHeader;
using testing::f1::F1TraceOptions;
using testing::f1::F1TraceSender;
using platform::bind_udp_socket;
using platform::LOCALHOST;
using platform::ReceiveResult;
using platform::ReceiveStatus;
using platform::UdpSocket;
using Texts = std::vector<std::string>;

// A port that was free a moment ago (the kernel hands out ephemeral ports at random).
std::uint16_t free_port() {
  auto probe = bind_udp_socket(LOCALHOST, 0);
  EXPECT_TRUE(probe);
  return probe ? probe->local_port() : 0;
}

UdpSocket forward_target() {
  auto s = bind_udp_socket(LOCALHOST, 0);
  EXPECT_TRUE(s);
  const std::chrono::milliseconds limit = testing::EVENT_TIMEOUT;
  EXPECT_TRUE(s->set_receive_timeout(static_cast<std::uint32_t>(limit.count())));
  return std::move(*s);
}

Datagram receive(UdpSocket& socket) {
  std::vector<std::uint8_t> buffer(4096);
  const ReceiveResult r = socket.receive(buffer);
  EXPECT_EQ(r.status, ReceiveStatus::Received);
  if (r.status != ReceiveStatus::Received) return {};
  buffer.resize(r.size);
  return buffer;
}

bool wait_for_log(const testing::LogCapture& logs, const std::string& line) {
  const auto until = std::chrono::steady_clock::now() + testing::EVENT_TIMEOUT;
  while (!logs.contains(line)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits through a test hook instead of the clock.
class HookClock final : public Clock {
 public:
  explicit HookClock(std::function<bool(const ShutdownToken&, std::chrono::nanoseconds)> hook)
      : hook_(std::move(hook)) {}
  std::chrono::system_clock::time_point now_utc() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point now_steady() override { return std::chrono::steady_clock::now(); }
  bool wait(const ShutdownToken& token, std::chrono::nanoseconds d) override { return hook_(token, d); }
  void sleep_for(std::chrono::nanoseconds) override {}

 private:
  std::function<bool(const ShutdownToken&, std::chrono::nanoseconds)> hook_;
};

struct ReaderThread {
  testing::f1::F1RecorderHarness harness;  // its recorder and event channel
  ShutdownToken token;
  testing::JoiningThread thread;

  void start(F1ReaderOptions options) {
    thread = testing::JoiningThread([this, options] { run_f1_reader_with(token, harness.recorder, options); });
  }
  // Cancels and joins; the time it took.
  std::chrono::steady_clock::duration stop() {
    const auto begin = std::chrono::steady_clock::now();
    token.cancel();
    thread.join();
    return std::chrono::steady_clock::now() - begin;
  }
  ~ReaderThread() { stop(); }
};

TEST(F1Reader, ForwardsEveryDatagramAndRecordsTwoSessionsEndToEnd) {
  testing::LogCapture logs;
  UdpSocket a = forward_target(), b = forward_target();
  const std::uint16_t port = free_port();
  ReaderThread reader;
  F1ReaderOptions options;
  options.read_settings = [&] {
    return config::F1Settings{port, {a.local_port(), port, b.local_port()}};
  };
  reader.start(options);
  ASSERT_TRUE(wait_for_log(logs, fmt::format("F1: listening for UDP telemetry on port {}", port)));
  EXPECT_TRUE(logs.contains(fmt::format("F1: not forwarding to port {}, the reader listens on it", port)));

  F1TraceSender sender(port);
  std::size_t forwarded = 0;
  // Sends one datagram and waits for both copies, so the reader has taken it before the next.
  const auto send = [&](const Datagram& d) {
    ASSERT_TRUE(sender.send(d));
    EXPECT_EQ(receive(a), d);
    EXPECT_EQ(receive(b), d);
    ++forwarded;
  };

  const Datagram lap = F1PacketBuilder(F1_FORMAT_2025, packet_id::LAP_DATA, F1PacketHeader{}).build();
  F1PacketHeader zero_uid;
  zero_uid.session_uid = 0;
  send(Datagram(lap.begin(), lap.begin() + 28));
  send(Datagram(1500, 0xEE));
  send(F1PacketBuilder(F1_FORMAT_2025, packet_id::LAP_DATA, F1PacketHeader{}).packet_format(2024).build());
  send(F1PacketBuilder(F1_FORMAT_2025, packet_id::LAP_DATA, F1PacketHeader{}).packet_format(2024).build());
  send(F1PacketBuilder(F1_FORMAT_2025, packet_id::LAP_DATA, zero_uid).build());
  send(Datagram(lap.begin(), lap.end() - 1));  // a Lap Data packet one byte short
  // Too big for the buffer: neither recorded nor forwarded cut short; the next copy is the next datagram.
  ASSERT_TRUE(sender.send(Datagram(3000, 0x11)));
  send(Datagram{1, 2, 3});
  EXPECT_TRUE(wait_for_log(logs, "F1: dropped a datagram of 3000 bytes, larger than the 2048-byte buffer"));

  Texts expected;
  std::uint64_t uid = 0x5151;
  for (const F1Format* f : {&F1_FORMAT_2025, &F1_FORMAT_2026}) {
    F1TraceOptions o;
    o.format = f;
    o.session_uid = uid++;
    const auto trace = testing::f1::make_lap_trace(o);
    for (const auto& frame : trace.frames)
      for (const auto& d : frame) send(d);
    const Texts t = testing::f1::expected_trace_texts(trace, o);
    expected.insert(expected.end(), t.begin(), t.end());
  }

  const auto took = reader.stop();
  EXPECT_LT(took, 3s);  // bounded by the 1 s receive time-out
  EXPECT_EQ(reader.harness.take_texts(), expected);
  EXPECT_EQ(logs.count("F1: UDP format 2024 is not supported, set it to 2025 or 2026 in the game"), 1u);
  EXPECT_FALSE(logs.contains("F1: Failed to process packet"));
  EXPECT_GT(forwarded, 100u);
}

TEST(F1Reader, TooLargeDatagramIsLoggedOnceUntilItsSenderOrSizeChanges) {
  testing::LogCapture logs;
  UdpSocket target = forward_target();
  const std::uint16_t port = free_port();
  ReaderThread reader;
  F1ReaderOptions options;
  options.read_settings = [&] { return config::F1Settings{port, {target.local_port()}}; };
  reader.start(options);
  ASSERT_TRUE(wait_for_log(logs, fmt::format("F1: listening for UDP telemetry on port {}", port)));

  F1TraceSender first(port), second(port);
  // Each too-large datagram is followed by a small one, whose forwarded copy shows that the
  // reader has taken both.
  const auto send = [&](F1TraceSender& sender, std::size_t size) {
    ASSERT_TRUE(sender.send(Datagram(size, 0x11)));
    ASSERT_TRUE(sender.send(Datagram{1, 2, 3}));
    EXPECT_EQ(receive(target), (Datagram{1, 2, 3}));
  };
  for (int i = 0; i < 20; ++i) send(first, 3000);
  send(first, 3001);
  send(first, 3000);
  send(second, 3000);
  for (int i = 0; i < 20; ++i) send(second, 3000);
  reader.stop();
  EXPECT_EQ(logs.count("F1: dropped a datagram of 3000 bytes, larger than the 2048-byte buffer"), 3u);
  EXPECT_EQ(logs.count("F1: dropped a datagram of 3001 bytes, larger than the 2048-byte buffer"), 1u);
}

TEST(F1Reader, WarnsOnceAndRetriesUntilTheListenPortIsFree) {
  testing::LogCapture logs;
  auto holder = bind_udp_socket(LOCALHOST, 0);
  ASSERT_TRUE(holder);
  const std::uint16_t port = holder->local_port();
  // The system's own words for a port in use (they differ between systems).
  const auto in_use = bind_udp_socket(LOCALHOST, port);
  ASSERT_FALSE(in_use);
  std::atomic<int> waits{0};
  HookClock clock([&](const ShutdownToken& token, std::chrono::nanoseconds d) {
    EXPECT_EQ(d, std::chrono::nanoseconds(5s));
    if (++waits == 3) holder->close();  // the other program lets go
    return token.is_cancelled();
  });
  ReaderThread reader;
  F1ReaderOptions options;
  options.read_settings = [&] { return config::F1Settings{port, {}}; };
  options.clock = &clock;
  reader.start(options);
  ASSERT_TRUE(wait_for_log(logs, fmt::format("F1: listening for UDP telemetry on port {}", port)));
  reader.stop();
  EXPECT_EQ(waits.load(), 3);
  EXPECT_EQ(logs.count(fmt::format("F1: can't listen on port {}, retrying: {}", port, in_use.error().message)), 1u);
}

TEST(F1Reader, ReturnsWhenCancelledWhileWaitingToBind) {
  testing::LogCapture logs;
  auto holder = bind_udp_socket(LOCALHOST, 0);
  ASSERT_TRUE(holder);
  const std::uint16_t port = holder->local_port();
  const auto in_use = bind_udp_socket(LOCALHOST, port);
  ASSERT_FALSE(in_use);
  ReaderThread reader;
  F1ReaderOptions options;
  options.read_settings = [&] { return config::F1Settings{port, {}}; };
  reader.start(options);  // the real clock: waits 5 s on the token
  // The warning comes just before that wait.
  ASSERT_TRUE(
      wait_for_log(logs, fmt::format("F1: can't listen on port {}, retrying: {}", port, in_use.error().message)));
  EXPECT_LT(reader.stop(), 2s);
}

TEST(F1Reader, ReturnsAtOnceWithACancelledToken) {
  testing::LogCapture logs;
  ShutdownToken token;
  token.cancel();
  auto [tx, rx] = make_channel<recorder::TelemetryEvent>();
  auto recorder = std::make_shared<recorder::TelemetryRecorder>("/s", recorder::FramePool::create(), tx);
  bool read = false;
  F1ReaderOptions options;
  options.read_settings = [&] {
    read = true;
    return config::F1Settings{free_port(), {}};
  };
  run_f1_reader_with(token, recorder, options);
  EXPECT_TRUE(read);
  EXPECT_FALSE(logs.contains("F1: listening"));
}

TEST(F1Reader, ReadsItsPortsFromTheSettings) {
  testing::TempRegistry registry;
  testing::LogCapture logs;
  UdpSocket target = forward_target();
  const std::uint16_t port = free_port();
  ASSERT_TRUE(config::write_registry_string(config::AGENT_KEY, config::F1_UDP_PORT_VALUE, fmt::format(" {} ", port)));
  ASSERT_TRUE(config::write_registry_string(config::AGENT_KEY, config::F1_FORWARD_PORTS_VALUE,
                                            fmt::format("{};{}", target.local_port(), target.local_port())));
  ShutdownToken token;
  auto [tx, rx] = make_channel<recorder::TelemetryEvent>();
  auto recorder = std::make_shared<recorder::TelemetryRecorder>("/s", recorder::FramePool::create(), tx);
  testing::JoiningThread thread([&] { run_f1_reader(token, recorder); }, [&] { token.cancel(); });
  const bool listening = wait_for_log(logs, fmt::format("F1: listening for UDP telemetry on port {}", port));
  if (listening) {
    F1TraceSender sender(port);
    ASSERT_TRUE(sender.send({9, 8, 7}));
    EXPECT_EQ(receive(target), (Datagram{9, 8, 7}));
  }
  token.cancel();
  thread.join();
  EXPECT_TRUE(listening);
}

}  // namespace
}  // namespace korvat::games::f1
