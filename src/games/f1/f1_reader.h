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

struct F1ReaderOptions {
  // Read once at the start of each run; the registry settings when empty.
  std::function<config::F1Settings()> read_settings;
  // Times the bind retries and the pause after a receive error; the real clock when null.
  Clock* clock = nullptr;
};

// run_f1_reader with its settings and clock given (tests).
void run_f1_reader_with(ShutdownToken token, RecorderHandle recorder, const F1ReaderOptions& options);

}  // namespace korvat::games::f1
