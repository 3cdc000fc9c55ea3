#pragma once
// The iRacing collector: the sim is not sampled live; once it has closed, every .ibt file it
// wrote that the ledger does not name yet is converted into sessions, laps and frames.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "games/collectors.h"
#include "recorder/telemetry_recorder.h"
#include "runtime/clock.h"
#include "runtime/shutdown_token.h"

namespace korvat::games::iracing {

// What the last probe of the sim's shared-memory header found; carried from wait to wait.
struct SimProbeState {
  bool connected = false;
  std::int32_t tick = 0;
  bool operator==(const SimProbeState&) const = default;
};
using SimProbe = std::function<SimProbeState()>;

// What the collector reaches outside the recorder; tests put their own in.
struct IbtCollectorEnv {
  SimProbe probe;
  std::function<std::optional<std::filesystem::path>()> iracing_dir;
  Clock* clock = nullptr;
};
// The real sim probe, the Documents folder and the system clock.
IbtCollectorEnv default_ibt_collector_env();

// The collector entry with its outside world given (run_ibt_collector uses the defaults).
void run_ibt_collector_with(ShutdownToken token, RecorderHandle recorder, IbtCollectorEnv env);

inline constexpr std::chrono::seconds IBT_POLL_INTERVAL{2};
inline constexpr std::size_t WRITER_QUEUE_LIMIT = 4096;
// A file that stays in use this many probes is left for the next pass.
inline constexpr int IBT_UNOPENABLE_PROBE_LIMIT = 30;

// `iRacing` in the Documents folder; nothing when that folder cannot be found.
std::optional<std::filesystem::path> iracing_documents_dir();
// The folder's .ibt entries, oldest first (equal times by path); empty when it cannot be listed.
std::vector<std::filesystem::path> list_ibt_files(const std::filesystem::path& folder);
bool is_ibt_entry(const std::filesystem::path& path);
// The file can be opened for reading and writing now and nobody else is writing it.
bool is_file_openable(const std::filesystem::path& path);
// The file name as UTF-8 text (malformed parts as U+FFFD); empty without a file name.
std::string file_name_string(const std::filesystem::path& path);

// Each returns true when its condition was met and the token is not cancelled, false when the
// token was cancelled. Both read and update `state`.
bool wait_iracing_stopped(const ShutdownToken& token, SimProbeState& state, const SimProbe& probe,
                          Clock& clock);
bool wait_iracing_running(const ShutdownToken& token, SimProbeState& state, const SimProbe& probe,
                          Clock& clock);

// True once the file was found openable with the same size at two probes in a row; false when
// it is given up for this pass (metadata unreadable, not a regular file, in use too long, or
// the token cancelled).
bool wait_file_complete(const ShutdownToken& token, const std::filesystem::path& path,
                        Clock& clock);

// Holds the conversion back until at most `limit` events wait in the recorder's channel;
// "cancelled" once the token is.
Status wait_for_writer_queue(const ShutdownToken& token, recorder::TelemetryRecorder& recorder,
                             std::size_t limit, Clock& clock = system_clock());

}  // namespace korvat::games::iracing
