#pragma once
// The F1 collector: listens for the game's UDP telemetry on 127.0.0.1, forwards every datagram
// unchanged to the user's other tools, and records the player's car.
#include <cstddef>
#include <functional>

#include "config/settings.h"
#include "games/collectors.h"
#include "runtime/clock.h"

namespace korvat::games::f1 {

inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 2048;

// The game sends every datagram once: what the socket cannot queue while the reader is held up
// (the game holds every core, a page fault waits on a busy disk) is lost. The heaviest stream:
// at the highest send rate, five datagrams a frame (Motion, Lap Data, Car Telemetry, Car Status,
// Motion Ex) and about 60 a second of the slower kinds, each counted at the longest kind's size.
inline constexpr int HIGHEST_SEND_RATE_HZ = 120;
inline constexpr std::size_t DATAGRAMS_PER_FRAME = 5;
inline constexpr std::size_t SLOW_DATAGRAMS_PER_SECOND = 60;
inline constexpr std::size_t LARGEST_DATAGRAM = 1470;
// Over 4 s of that stream.
inline constexpr std::size_t LISTEN_BUFFER_BYTES = std::size_t{4} << 20;

// The bytes a second the games send at `send_rate_hz`, at most.
constexpr std::size_t stream_bytes_per_second(int send_rate_hz) {
  return (static_cast<std::size_t>(send_rate_hz) * DATAGRAMS_PER_FRAME + SLOW_DATAGRAMS_PER_SECOND) *
         LARGEST_DATAGRAM;
}
// How long a pause a receive buffer of `buffer_bytes` covers at `send_rate_hz`.
constexpr double pause_covered_seconds(std::size_t buffer_bytes, int send_rate_hz) {
  return static_cast<double>(buffer_bytes) / static_cast<double>(stream_bytes_per_second(send_rate_hz));
}

struct F1ReaderOptions {
  // Read once at the start of each run; the registry settings when empty.
  std::function<config::F1Settings()> read_settings;
  // Times the bind retries and the pause after a receive error; the real clock when null.
  Clock* clock = nullptr;
};

// Logs the receive buffer the system granted and the pause it covers; a Warn, naming the system's
// setting, when it holds less than a second of the heaviest stream.
void report_receive_buffer(std::size_t granted);

// run_f1_reader with its settings and clock given (tests).
void run_f1_reader_with(ShutdownToken token, RecorderHandle recorder, const F1ReaderOptions& options);

}  // namespace korvat::games::f1
