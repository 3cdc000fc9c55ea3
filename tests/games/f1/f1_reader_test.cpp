/*
 * Tests the F1 UDP reader end to end on loopback sockets. Each test starts `run_f1_reader_with` on
 * a `ReaderThread`, sends datagrams through `F1TraceSender`, and checks three things: the copies
 * forwarded to other sockets, the log lines caught by `LogCapture`, and the event texts the
 * harness's recorder produced. The helpers give a port to listen on, a forward target with a
 * receive time-out, and polling for log lines. `HookClock` replaces the reader's wait so the bind
 * retry can be driven without real delays. A few tests skip when the system grants too small a
 * receive buffer for the timing they depend on.
 */
#include "games/f1/f1_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "fixtures/f1_recorder_harness.h"
#include "platform/udp_socket.h"
#include "support/event_timeout.h"
#ifdef _WIN32
#include "support/missing_drive.h"
#endif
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
  // Binds port 0 so the system picks the port. The socket closes when this function returns, which
  // leaves the port free for the reader to bind.
  auto probe = bind_udp_socket(LOCALHOST, 0);
  EXPECT_TRUE(probe);
  return probe ? probe->local_port() : 0;
}

UdpSocket forward_target() {
  auto s = bind_udp_socket(LOCALHOST, 0);
  EXPECT_TRUE(s);
  const std::chrono::milliseconds limit = testing::EVENT_TIMEOUT;
  // A receive time-out makes `receive` below fail the test after `EVENT_TIMEOUT` instead of
  // blocking forever when a copy never arrives.
  EXPECT_TRUE(s->set_receive_timeout(static_cast<std::uint32_t>(limit.count())));
  return std::move(*s);
}

Datagram receive(UdpSocket& socket) {
  // 4096 bytes is larger than any datagram the reader forwards. It is cut down to the received
  // size so that tests can compare it with the sent datagram.
  std::vector<std::uint8_t> buffer(4096);
  const ReceiveResult r = socket.receive(buffer);
  EXPECT_EQ(r.status, ReceiveStatus::Received);
  // An empty datagram on failure lets the caller's equality check fail too, without reading a
  // result that was never received.
  if (r.status != ReceiveStatus::Received) return {};
  buffer.resize(r.size);
  return buffer;
}

bool wait_for_log(const testing::LogCapture& logs, const std::string& line) {
  const auto until = std::chrono::steady_clock::now() + testing::EVENT_TIMEOUT;
  // Polls every 10 ms because the reader logs from its own thread.
  while (!logs.contains(line)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits through a test hook instead of the clock.
class HookClock final : public Clock {
 public:
  // The hook receives the token and the wait length and returns what `wait` returns, so a test can
  // count waits, act on a given wait, or report cancellation.
  explicit HookClock(std::function<bool(const ShutdownToken&, std::chrono::nanoseconds)> hook)
      : hook_(std::move(hook)) {}
  std::chrono::system_clock::time_point now_utc() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point now_steady() override { return std::chrono::steady_clock::now(); }
  bool wait(const ShutdownToken& token, std::chrono::nanoseconds d) override { return hook_(token, d); }
  // A no-op, so nothing the reader sleeps through takes real time.
  void sleep_for(std::chrono::nanoseconds) override {}

 private:
  std::function<bool(const ShutdownToken&, std::chrono::nanoseconds)> hook_;
};

struct ReaderThread {
  testing::f1::F1RecorderHarness harness;  // its recorder and event channel
  ShutdownToken token;
  testing::JoiningThread thread;

  void start(F1ReaderOptions options) {
    // Captures `this` and a copy of the options. The thread reads `token` and `harness.recorder`,
    // which outlive it because the destructor stops the thread before the members are destroyed.
    thread = testing::JoiningThread([this, options] { run_f1_reader_with(token, harness.recorder, options); });
  }
  // Cancels and joins; the time it took.
  std::chrono::steady_clock::duration stop() {
    const auto begin = std::chrono::steady_clock::now();
    // The token must be cancelled before the join, or the join would wait for a reader that never
    // returns.
    token.cancel();
    thread.join();
    return std::chrono::steady_clock::now() - begin;
  }
  // Stops the reader even when an `ASSERT` leaves the test early.
  ~ReaderThread() { stop(); }
};

// Junk, unsupported formats, a zero session uid, a short packet and an oversized datagram must all
// be forwarded unchanged (except the oversized one) without disturbing two real sessions recorded
// afterwards.
TEST(F1Reader, ForwardsEveryDatagramAndRecordsTwoSessionsEndToEnd) {
  testing::LogCapture logs;
  UdpSocket a = forward_target(), b = forward_target();
  const std::uint16_t port = free_port();
  ReaderThread reader;
  F1ReaderOptions options;
  options.read_settings = [&] {
    // The listen port sits among the forward ports. The reader must skip it, which the log line
    // checked below confirms, or it would send each datagram back to itself.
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

  // A valid Lap Data packet. Its first 28 bytes serve as a datagram too short to be a full packet.
  const Datagram lap = F1PacketBuilder(F1_FORMAT_2025, packet_id::LAP_DATA, F1PacketHeader{}).build();
  F1PacketHeader zero_uid;
  zero_uid.session_uid = 0;
  send(Datagram(lap.begin(), lap.begin() + 28));
  send(Datagram(1500, 0xEE));
  // The same unsupported format sent twice must be warned about only once, as the count of 1
  // checked below shows.
  send(F1PacketBuilder(F1_FORMAT_2025, packet_id::LAP_DATA, F1PacketHeader{}).packet_format(2024).build());
  send(F1PacketBuilder(F1_FORMAT_2025, packet_id::LAP_DATA, F1PacketHeader{}).packet_format(2024).build());
  send(F1PacketBuilder(F1_FORMAT_2025, packet_id::LAP_DATA, zero_uid).build());
  send(Datagram(lap.begin(), lap.end() - 1));  // a Lap Data packet one byte short
  // Too big for the buffer: neither recorded nor forwarded cut short; the next copy is the next datagram.
  ASSERT_TRUE(sender.send(Datagram(3000, 0x11)));
  send(Datagram{1, 2, 3});
  // Waited for, because the drop is only logged and leaves no copy to receive.
  EXPECT_TRUE(wait_for_log(logs, "F1: dropped a datagram of 3000 bytes, larger than the 2048-byte buffer"));

  Texts expected;
  // Two sessions with different uids, 0x5151 on the 2025 format and 0x5152 on 2026. Each trace's
  // expected texts are appended in send order, so the recorder must close the first session and
  // open the second.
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
  // The two traces alone make up most of this count, so it checks that the traces were sent
  // through `send`.
  EXPECT_GT(forwarded, 100u);
}

// What the system lets the reader's socket queue, as the reader asks for it.
std::size_t granted_receive_buffer(UdpSocket& socket) {
  // Asks for `LISTEN_BUFFER_BYTES`, the size the reader asks for, and reports what the system
  // actually grants.
  const auto granted = socket.set_receive_buffer(LISTEN_BUFFER_BYTES);
  EXPECT_TRUE(granted) << granted.error().message;
  if (!granted) return 0;
#ifdef _WIN32
  // Wine answers with the size asked for; the host's limit on the socket beneath is unseen.
  if (testing::running_under_wine()) {
    std::ifstream cap("Z:\\proc\\sys\\net\\core\\rmem_max");
    std::size_t host = 0;
    // Reads the host's `rmem_max` through Wine's drive mapping and uses the smaller of the two
    // values. When the file can't be read, the size Wine reports is used as is.
    if (cap >> host) return std::min(*granted, host);
  }
#endif
  return *granted;
}

std::size_t granted_receive_buffer() {
  // Uses a throwaway socket, for tests that only need the size and not a socket to read from.
  auto probe = bind_udp_socket(LOCALHOST, 0);
  EXPECT_TRUE(probe);
  return probe ? granted_receive_buffer(*probe) : 0;
}

std::string capped_buffer_reason(std::size_t granted, double seconds, int rate_hz) {
  return fmt::format("the system grants a receive buffer of {} bytes, less than {} s of the stream at {} Hz; {}",
                     granted, seconds, rate_hz, platform::receive_buffer_limit_hint(LISTEN_BUFFER_BYTES));
}

// Nothing reads the socket while two seconds of the heaviest stream are sent, and every datagram
// must still be queued whole and in order. This test is skipped when the granted buffer covers
// less than two seconds at `HIGHEST_SEND_RATE_HZ`.
TEST(F1Reader, ListenerQueuesTwoSecondsOfTheHeaviestStreamWhileNothingReadsIt) {
  auto listener = bind_udp_socket(LOCALHOST, 0);
  ASSERT_TRUE(listener);
  if (const std::size_t granted = granted_receive_buffer(*listener);
      pause_covered_seconds(granted, HIGHEST_SEND_RATE_HZ) < 2.0)
    GTEST_SKIP() << capped_buffer_reason(granted, 2.0, HIGHEST_SEND_RATE_HZ);

  // F1 26 at its highest rate: the five kinds of every frame at their lengths, and a slow kind
  // every other frame, each numbered.
  const std::vector<std::size_t> every_frame = {1325, 1399, 1448, 1445, 273};
  const std::vector<std::size_t> slow = {926, 1470, 1133};
  F1TraceSender sender(listener->local_port());
  std::vector<std::size_t> sent;
  const auto start = std::chrono::steady_clock::now();
  for (int frame = 0; frame < 2 * HIGHEST_SEND_RATE_HZ; ++frame) {
    // Each frame is scheduled from the fixed start time, not from the previous send, so the
    // slowness of one frame does not push back all the frames after it.
    std::this_thread::sleep_until(start + frame * std::chrono::microseconds(1'000'000 / HIGHEST_SEND_RATE_HZ));
    std::vector<std::size_t> sizes = every_frame;
    // Every other frame adds one slow kind, cycling through the three sizes. For example, frame 4
    // adds `slow[2]`, which is 1133 bytes.
    if (frame % 2 == 0) sizes.push_back(slow[static_cast<std::size_t>(frame / 2) % slow.size()]);
    for (const std::size_t size : sizes) {
      // The first 4 bytes carry the datagram's sequence number, copied in native byte order. The
      // rest is filled with its low byte. The reading loop uses the number to find losses and
      // reordering.
      Datagram d(size, static_cast<std::uint8_t>(sent.size()));
      const auto n = static_cast<std::uint32_t>(sent.size());
      std::memcpy(d.data(), &n, sizeof n);
      ASSERT_TRUE(sender.send(d));
      sent.push_back(size);
    }
  }

  // The 200 ms time-out marks the end of the queue: once it passes with nothing received,
  // everything that was queued has been read.
  ASSERT_TRUE(listener->set_receive_timeout(200));
  std::vector<std::uint8_t> buffer(RECEIVE_BUFFER_SIZE);
  std::size_t received = 0;
  for (;;) {
    const ReceiveResult r = listener->receive(buffer);
    if (r.status == ReceiveStatus::TimedOut) break;
    ASSERT_EQ(r.status, ReceiveStatus::Received) << r.error;
    std::uint32_t n = 0;
    std::memcpy(&n, buffer.data(), sizeof n);
    ASSERT_EQ(n, received) << "a datagram was lost or came out of order";
    // The size is checked against the size sent under that number, so a datagram cut short by the
    // buffer would also fail here.
    ASSERT_EQ(r.size, sent[n]);
    ++received;
  }
  EXPECT_EQ(received, sent.size());
}

TEST(F1Reader, ReportsTheReceiveBufferAndWarnsWhenItHoldsLessThanASecond) {
  const std::string hint = platform::receive_buffer_limit_hint(LISTEN_BUFFER_BYTES);
  struct Case {
    std::size_t granted;
    std::vector<std::pair<log::Level, std::string>> lines;
  };
  // The cases are the size the reader asks for, exactly one second of the heaviest stream, and
  // 212,992 bytes. Only the last covers less than a second, so only it adds the warning. 212,992 /
  // 1024 gives the 208 KiB in its text.
  const std::vector<Case> cases = {
      {LISTEN_BUFFER_BYTES,
       {{log::Level::Info, "F1: receive buffer 4096 KiB, enough for a pause of about 7.9 s at 60 Hz, 4.3 s at 120 Hz"}}},
      {stream_bytes_per_second(HIGHEST_SEND_RATE_HZ),
       {{log::Level::Info, "F1: receive buffer 947 KiB, enough for a pause of about 1.8 s at 60 Hz, 1.0 s at 120 Hz"}}},
      // Linux's default for a user's socket.
      {212'992,
       {{log::Level::Info, "F1: receive buffer 208 KiB, enough for a pause of about 0.4 s at 60 Hz, 0.2 s at 120 Hz"},
        {log::Level::Warn, "F1: the system gave the receive buffer only 208 KiB of the 4096 KiB asked for, so a "
                           "pause of the agent longer than about 0.2 s loses telemetry at 120 Hz; " + hint}}},
  };
  for (const Case& c : cases) {
    testing::LogCapture logs;
    report_receive_buffer(c.granted);
    std::vector<std::pair<log::Level, std::string>> lines;
    // Keeps only level and message, so the comparison ignores the logging target.
    for (const auto& r : logs.records()) lines.emplace_back(r.level, r.message);
    EXPECT_EQ(lines, c.lines) << c.granted;
  }
}

// The reader's thread held up (here by the log) while the game goes on sending: the socket keeps
// what comes meanwhile, and the laps are whole.
TEST(F1Reader, AReaderHeldUpForASecondMidLapAndAtTheLapsEndRecordsEveryFrame) {
  constexpr auto HOLD = 1s;
  constexpr int RATE_HZ = 60;
  if (const std::size_t granted = granted_receive_buffer(); pause_covered_seconds(granted, RATE_HZ) < 1.5)
    GTEST_SKIP() << capped_buffer_reason(granted, 1.5, RATE_HZ);

  testing::LogCapture logs;
  const std::uint16_t port = free_port();
  ReaderThread reader;
  F1ReaderOptions options;
  options.read_settings = [&] { return config::F1Settings{port, {}}; };
  // A warning about a stray datagram in the middle of lap 1, and lap 1's completion, each hold the
  // reader's thread for a second.
  std::atomic<int> holds{0};
  // The observer runs on the reader's thread when that thread logs, so sleeping in it stalls the
  // reader while datagrams keep arriving.
  const int observer = log::add_observer([&](log::Level, std::string_view, std::string_view message) {
    if (message.starts_with("F1: UDP format 2024 is not supported") || message.starts_with(" Lap 1 time: ")) {
      std::this_thread::sleep_for(HOLD);
      ++holds;
    }
  });
  struct Unobserve {
    int id;
    // Removes the observer even when an `ASSERT` leaves the test early, so later tests aren't
    // slowed by it.
    ~Unobserve() { log::remove_observer(id); }
  } unobserve{observer};
  reader.start(options);
  ASSERT_TRUE(wait_for_log(logs, fmt::format("F1: listening for UDP telemetry on port {}", port)));

  F1TraceOptions o;
  o.format = &F1_FORMAT_2025;
  o.laps = 2;
  // Two laps of 150 frames give 300 frames, about 5 s of sending.
  o.frames_per_lap = 150;  // 2.5 s at 60 Hz
  o.frame_seconds = 1.0f / RATE_HZ;
  const auto trace = testing::f1::make_lap_trace(o);
  const Datagram stray =
      F1PacketBuilder(F1_FORMAT_2025, packet_id::LAP_DATA, F1PacketHeader{}).packet_format(2024).build();
  F1TraceSender sender(port);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < trace.frames.size(); ++i) {
    std::this_thread::sleep_until(start + i * std::chrono::microseconds(1'000'000 / RATE_HZ));
    ASSERT_TRUE(sender.send_frame(trace.frames[i]));
    // Frame 60 falls inside lap 1's 150 frames. The stray datagram's warning therefore triggers
    // the first hold mid-lap.
    if (i == 60) {
      ASSERT_TRUE(sender.send(stray));
    }
  }

  const Texts expected = testing::f1::expected_trace_texts(trace, o);
  Texts texts;
  const auto until = std::chrono::steady_clock::now() + testing::EVENT_TIMEOUT;
  // The session's end comes last, after the frames the reader kept.
  while ((texts.empty() || texts.back() != "end") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    for (auto& t : reader.harness.take_texts()) texts.push_back(std::move(t));
  }
  reader.stop();
  EXPECT_EQ(holds.load(), 2);
  EXPECT_EQ(texts, expected);
}

// One warning per run of identical too-large datagrams. The run of 20 from `first` gives one
// warning, and changing the size to 3001 and back gives two more. Switching to `second` gives one
// more, and its next 20 give none. That totals 3 warnings for 3000 bytes and 1 for 3001.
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
    // The large datagram is not forwarded, so the small one after it shows that the reader has
    // taken both before the next send.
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
    // Every retry must wait 5 s.
    EXPECT_EQ(d, std::chrono::nanoseconds(5s));
    if (++waits == 3) holder->close();  // the other program lets go
    // While not cancelled, this returns false, so the reader tries to bind again. After the port
    // is freed in the third wait, the next bind succeeds, so exactly 3 waits happen.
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
  // Three failed binds produce a single warning.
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
  // Well under the 5 s wait, so the wait must end when the token is cancelled.
  EXPECT_LT(reader.stop(), 2s);
}

// With the token already cancelled, the settings are still read, but the reader returns before it
// starts listening.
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
  // Called on this thread directly. The test would hang here if the reader ignored the cancelled
  // token.
  run_f1_reader_with(token, recorder, options);
  EXPECT_TRUE(read);
  EXPECT_FALSE(logs.contains("F1: listening"));
}

TEST(F1Reader, ReadsItsPortsFromTheSettings) {
  testing::TempRegistry registry;
  testing::LogCapture logs;
  UdpSocket target = forward_target();
  const std::uint16_t port = free_port();
  // The port is written with spaces around it, and the reader must still listen on it.
  ASSERT_TRUE(config::write_registry_string(config::AGENT_KEY, config::F1_UDP_PORT_VALUE, fmt::format(" {} ", port)));
  ASSERT_TRUE(config::write_registry_string(config::AGENT_KEY, config::F1_FORWARD_PORTS_VALUE,
                                            fmt::format("{};{}", target.local_port(), target.local_port())));
  ShutdownToken token;
  auto [tx, rx] = make_channel<recorder::TelemetryEvent>();
  auto recorder = std::make_shared<recorder::TelemetryRecorder>("/s", recorder::FramePool::create(), tx);
  // The second callback cancels the token, so the thread can also be joined when the test leaves
  // early.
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
