/*
 * Runs the F1 collector: settings are read once, the listener is bound on localhost with retries
 * and its receive buffer enlarged, and a forwarder socket is bound only when some forward port
 * differs from the listen port. The loop then receives until the token is cancelled, forwarding
 * each complete datagram to every target before handing it to F1Recorder. Timeouts only re-check
 * the token, and truncated datagrams are dropped. The F1Recorder state lives only for this run.
 */
#include "games/f1/f1_reader.h"

#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "games/f1/f1_recorder.h"
#include "platform/udp_socket.h"
#include "runtime/log.h"

namespace korvat::games::f1 {
namespace {

using namespace std::chrono_literals;
using platform::bind_udp_socket;
using platform::LOCALHOST;
using platform::ReceiveResult;
using platform::ReceiveStatus;
using platform::UdpSocket;

constexpr std::string_view TARGET = "korvat_agent::games::f1::f1_reader";
// Bounds how long the receive loop waits before it notices a cancelled token.
constexpr std::uint32_t RECEIVE_TIMEOUT_MS = 1000;

// Binds the listening socket, retrying every 5 s; nothing when the token is cancelled first.
std::optional<UdpSocket> bind_listener(const ShutdownToken& token, Clock& clock,
                                       std::uint16_t port) {
  bool warned = false;
  for (;;) {
    auto bound = bind_udp_socket(LOCALHOST, port);
    // A failed bind and a failed timeout setting both end in `ready`, and either one leads to a
    // retry.
    Status ready = bound ? bound->set_receive_timeout(RECEIVE_TIMEOUT_MS) : Status(bound.error());
    if (ready) return std::move(*bound);
    // Warns once per call, not on every 5 s retry.
    if (!warned) {
      log::warn(TARGET, "F1: can't listen on port {}, retrying: {}", port, ready.error().message);
      warned = true;
    }
    if (clock.wait(token, 5s)) return std::nullopt;
  }
}

// Asks for a receive buffer that holds seconds of the stream and says what the system gave.
void size_receive_buffer(UdpSocket& listener) {
  const Result<std::size_t> granted = listener.set_receive_buffer(LISTEN_BUFFER_BYTES);
  if (granted)
    report_receive_buffer(*granted);
  else
    log::warn(TARGET, "F1: can't set the receive buffer, a pause of the agent may lose telemetry: {}",
              granted.error().message);
}

}  // namespace

void report_receive_buffer(std::size_t granted) {
  // At 120 Hz the stream is (120 × 5 + 60) × 1470 = 970200 bytes a second, so the 4 MiB asked for
  // covers about 4.3 s. The warning fires for any grant below 970200 bytes.
  const double at_highest = pause_covered_seconds(granted, HIGHEST_SEND_RATE_HZ);
  log::info(TARGET, "F1: receive buffer {} KiB, enough for a pause of about {:.1f} s at 60 Hz, {:.1f} s at {} Hz",
            granted / 1024, pause_covered_seconds(granted, 60), at_highest, HIGHEST_SEND_RATE_HZ);
  if (at_highest < 1.0)
    log::warn(TARGET,
              "F1: the system gave the receive buffer only {} KiB of the {} KiB asked for, so a pause of the "
              "agent longer than about {:.1f} s loses telemetry at {} Hz; {}",
              granted / 1024, LISTEN_BUFFER_BYTES / 1024, at_highest, HIGHEST_SEND_RATE_HZ,
              platform::receive_buffer_limit_hint(LISTEN_BUFFER_BYTES));
}

void run_f1_reader(ShutdownToken token, RecorderHandle recorder) {
  run_f1_reader_with(std::move(token), std::move(recorder), F1ReaderOptions{});
}

void run_f1_reader_with(ShutdownToken token, RecorderHandle recorder,
                        const F1ReaderOptions& options) {
  Clock& clock = options.clock != nullptr ? *options.clock : system_clock();
  const config::F1Settings settings =
      options.read_settings ? options.read_settings() : config::read_f1_settings();
  // A token cancelled before binding ends the run with no socket opened.
  if (token.is_cancelled()) return;

  std::optional<UdpSocket> listener = bind_listener(token, clock, settings.udp_port);
  if (!listener) return;
  log::info(TARGET, "F1: listening for UDP telemetry on port {}", settings.udp_port);
  size_receive_buffer(*listener);

  // A stored setting may name the listen port itself; forwarding there would circle for ever.
  std::vector<std::uint16_t> targets;
  for (const std::uint16_t port : settings.forward_ports) {
    if (port == settings.udp_port)
      log::warn(TARGET, "F1: not forwarding to port {}, the reader listens on it", port);
    else
      targets.push_back(port);
  }
  UdpSocket forwarder;
  if (!targets.empty()) {
    // Port 0 lets the system choose the forwarder's own port.
    if (auto bound = bind_udp_socket(LOCALHOST, 0))
      forwarder = std::move(*bound);
    else
      log::warn(TARGET, "F1: can't forward telemetry: {}", bound.error().message);
  }

  F1Recorder f1(std::move(recorder));
  // 2048 bytes is larger than the 1470-byte LARGEST_DATAGRAM, so a truncated receive is a datagram
  // longer than any the stream sizing allows for.
  std::array<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer{};
  // The sender's port and the size of the last datagram too large for the buffer.
  std::optional<std::pair<std::uint16_t, std::size_t>> last_oversized;
  while (!token.is_cancelled()) {
    const ReceiveResult received = listener->receive(buffer);
    switch (received.status) {
      case ReceiveStatus::TimedOut:
        continue;
      case ReceiveStatus::Failed:
        log::warn(TARGET, "F1: Failed to receive packet: {}", received.error);
        // The pause keeps a lasting receive error from spinning the loop and filling the log.
        clock.wait(token, 1s);
        continue;
      case ReceiveStatus::Truncated:
        // Forwarding or reading the cut bytes would pass on a datagram the game never sent.
        // A sender that keeps sending them is one state: logged again only when it changes.
        if (last_oversized != std::pair{received.source_port, received.size})
          log::warn(TARGET, "F1: dropped a datagram of {} bytes, larger than the {}-byte buffer",
                    received.size, buffer.size());
        last_oversized = std::pair{received.source_port, received.size};
        continue;
      case ReceiveStatus::Received:
        break;
    }
    const std::span<const std::uint8_t> datagram(buffer.data(), received.size);
    if (forwarder.is_open()) {
      // Send results are not checked, so a target that is not listening does not hold up reading
      // or recording.
      for (const std::uint16_t port : targets) (void)forwarder.send_to(LOCALHOST, port, datagram);
    }
    // A processing error is logged, and the loop goes on to the next datagram.
    if (auto handled = f1.handle_packet(datagram); !handled)
      log::error(TARGET, "F1: Failed to process packet: {}", handled.error().message);
  }
}

}  // namespace korvat::games::f1
