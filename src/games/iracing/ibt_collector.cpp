/*
 * Converts iRacing's .ibt telemetry files into recorder data while the sim is not running.
 * run_ibt_collector_with finds the telemetry folder and loads a ledger of file names already
 * handled. It then alternates two waits that share one SimProbeState. Once the sim is absent or
 * has stopped, it turns on disk telemetry in app.ini and converts every file the ledger does not
 * name; after that it waits for the sim to run again. Each wait polls through the env's Clock with
 * the shutdown token, and every caller here treats a true return from clock.wait as a stop.
 */
#include "games/iracing/ibt_collector.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/utf16.h"
#include "games/iracing/ibt_ledger.h"
#include "games/iracing/iracing_config.h"
#include "games/iracing/iracing_recorder.h"
#include "games/iracing/sim_probe.h"
#include "platform/known_folders.h"
#include "platform/shared_file.h"
#include "recorder/session_types.h"
#include "runtime/log.h"
#include "runtime/thread_util.h"

namespace korvat::games::iracing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view TARGET = "korvat_agent::games::iracing::ibt_collector";
constexpr std::chrono::seconds IDLE_STEP{3600};
constexpr std::chrono::milliseconds QUEUE_POLL{10};
constexpr int MAX_ENTRY_FAILURES = 16;

// Keeps the thread parked until the token is cancelled, waking once an hour only to wait again.
void idle_until_cancelled(const ShutdownToken& token, Clock& clock) {
  while (!clock.wait(token, IDLE_STEP)) {
  }
}

// Code units of any width against lower-case ASCII, so a name is tested as the system gives
// it, without a conversion that a name foreign to the narrow encoding could fail.
template <class Char>
bool ascii_iequals(std::basic_string_view<Char> a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    Char x = a[i];
    if (x >= Char('A') && x <= Char('Z')) x = static_cast<Char>(x - Char('A') + Char('a'));
    // b is expected in lower case. Going through unsigned char keeps a byte above 127 from turning
    // negative before it widens to Char.
    if (x != static_cast<Char>(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Steps 5 and 6 of a pass: every file the ledger does not name, in listed order.
void convert_new_files(const ShutdownToken& token, recorder::TelemetryRecorder& recorder,
                       IbtLedger& ledger, const fs::path& telemetry_dir, Clock& clock) {
  std::vector<fs::path> fresh;
  // The whole list is taken before any conversion starts, so files that appear while converting
  // are left for the next pass.
  for (auto& path : list_ibt_files(telemetry_dir))
    if (!ledger.contains(file_name_string(path))) fresh.push_back(std::move(path));

  for (const auto& path : fresh) {
    // A file that vanished, stayed busy or was being waited on when the token stopped is skipped
    // without being remembered, so the next pass tries it again.
    if (!wait_file_complete(token, path, clock)) continue;
    log::info(TARGET, "iRacing: Converting {}", path_to_utf8(path));
    if (auto st = convert_ibt_file(token, recorder, path, clock); !st) {
      // Stopped midway: the next run converts the file again from its start.
      if (token.is_cancelled()) return;
      log::error(TARGET, "iRacing: Failed to convert {}: {}", path_to_utf8(path), st.error().message);
    }
    // A file whose conversion failed for a reason other than a stop is still remembered and is not
    // tried again.
    if (auto st = ledger.remember(file_name_string(path)); !st)
      log::error(TARGET, "iRacing: Failed to remember {}: {}", path_to_utf8(path), st.error().message);
  }
}

}  // namespace

IbtCollectorEnv default_ibt_collector_env() {
  return IbtCollectorEnv{probe_iracing_sim, iracing_documents_dir, &system_clock()};
}

void run_ibt_collector(ShutdownToken token, RecorderHandle recorder) {
  run_ibt_collector_with(std::move(token), std::move(recorder), default_ibt_collector_env());
}

void run_ibt_collector_with(ShutdownToken token, RecorderHandle recorder, IbtCollectorEnv env) {
  // Any env member left empty falls back to its default, so a caller can replace only the probe,
  // only the folder or only the clock.
  IbtCollectorEnv defaults = default_ibt_collector_env();
  if (!env.probe) env.probe = defaults.probe;
  if (!env.iracing_dir) env.iracing_dir = defaults.iracing_dir;
  Clock& clock = env.clock ? *env.clock : system_clock();

  set_background_priority();
  const auto iracing_dir = env.iracing_dir();
  // Without a documents folder there is nothing to watch, and the folder is not looked up again
  // before shutdown.
  if (!iracing_dir) return idle_until_cancelled(token, clock);
  const fs::path telemetry_dir = *iracing_dir / "telemetry";

  fs::path sessions_dir;
  {
    auto lock = lock_unpoisoned(recorder->mutex());
    sessions_dir = recorder->sessions_dir();
  }
  auto ledger = IbtLedger::load(IbtLedger::path_for(sessions_dir), telemetry_dir);
  if (!ledger) {
    log::error(TARGET, "iRacing: Failed to open the processed files list: {}",
               ledger.error().message);
    return idle_until_cancelled(token, clock);
  }

  log::info(TARGET, "Waiting for iRacing...");
  SimProbeState state;
  // Both waits share state. A sim that stalled at tick T counts as running again only once its
  // tick moves away from T. Either wait returning false ends the collector.
  while (wait_iracing_stopped(token, state, env.probe, clock)) {
    if (auto dir = env.iracing_dir()) enable_disk_telemetry(*dir / "app.ini");
    convert_new_files(token, *recorder, *ledger, telemetry_dir, clock);
    if (!wait_iracing_running(token, state, env.probe, clock)) return;
    log::info(TARGET, "iRacing: Sim started, its telemetry is converted once it closes");
  }
}

std::optional<fs::path> iracing_documents_dir() {
  auto documents = platform::documents_folder();
  if (!documents) return std::nullopt;
  return *documents / "iRacing";
}

bool is_ibt_entry(const fs::path& path) {
  const fs::path extension = path.extension();  // ".ibt" or empty
  const std::basic_string_view<fs::path::value_type> ext = extension.native();
  // Size 4 counts the dot: "lap.IBT" passes, while "lap.ibtx" or a bare "lap." does not.
  return ext.size() == 4 && ascii_iequals(ext.substr(1), "ibt");
}

std::vector<fs::path> list_ibt_files(const fs::path& folder) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  // An entry that cannot be read is skipped and the listing goes on where the system can; a
  // folder that fails entry after entry ends it.
  int failures_in_a_row = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      if (++failures_in_a_row >= MAX_ENTRY_FAILURES) break;
      continue;
    }
    failures_in_a_row = 0;
    fs::path path = it->path();
    if (!is_ibt_entry(path)) continue;
    std::error_code time_ec;
    auto modified = fs::last_write_time(path, time_ec);
    // A file whose time cannot be read gets the clock's epoch, so it sorts first.
    if (time_ec) modified = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{});
    found.emplace_back(modified, std::move(path));
  }
  // Pairs sort by modification time and then by path, so files are converted oldest first.
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& entry : found) out.push_back(std::move(entry.second));
  return out;
}

bool is_file_openable(const fs::path& path) { return platform::is_file_openable_now(path); }

std::string file_name_string(const fs::path& path) {
  return path_to_utf8(path.filename());
}

bool wait_iracing_stopped(const ShutdownToken& token, SimProbeState& state, const SimProbe& probe,
                          Clock& clock) {
  // The first comparison only comes one interval after this wait's first look, so a sim that
  // has just started is not taken for one that stopped advancing.
  bool first = true;
  for (;;) {
    const SimProbeState now = probe();
    if (!now.connected) {
      state = SimProbeState{false, now.tick};
      return !token.is_cancelled();
    }
    const SimProbeState previous = std::exchange(state, SimProbeState{true, now.tick});
    // Stopped means absent, or connected with the same tick on two looks one interval apart. Ticks
    // 100 then 100 return true, while 100 then 160 keep waiting.
    if (!first && previous.connected && previous.tick == now.tick) return !token.is_cancelled();
    first = false;
    if (clock.wait(token, IBT_POLL_INTERVAL)) return false;
  }
}

bool wait_iracing_running(const ShutdownToken& token, SimProbeState& state, const SimProbe& probe,
                          Clock& clock) {
  for (;;) {
    const SimProbeState now = probe();
    if (now.connected) {
      const SimProbeState previous = std::exchange(state, SimProbeState{true, now.tick});
      if (!previous.connected || previous.tick != now.tick) return !token.is_cancelled();
    } else {
      // A disconnected sim resets the kept tick. Its first connected look afterwards returns true,
      // whatever its tick.
      state = SimProbeState{false, 0};
    }
    if (clock.wait(token, IBT_POLL_INTERVAL)) return false;
  }
}

bool wait_file_complete(const ShutdownToken& token, const fs::path& path, Clock& clock) {
  bool have_previous = false;
  bool previous_openable = false;
  std::uintmax_t previous_size = 0;
  int unopenable = 0;
  for (;;) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return false;
    const bool openable = is_file_openable(path);
    // Complete means two looks in a row, one interval apart, that both open the file and see the
    // same size; the first look alone can never meet this.
    if (have_previous && previous_openable && openable && previous_size == size) return true;
    // The busy count is not reset when the file opens again, so the limit counts every busy look
    // in this call, not only those in a row.
    if (!openable && ++unopenable >= IBT_UNOPENABLE_PROBE_LIMIT) {
      log::warn(TARGET, "iRacing: {} is still in use, it is tried again in the next pass",
                path_to_utf8(path));
      return false;
    }
    have_previous = true;
    previous_openable = openable;
    previous_size = size;
    if (clock.wait(token, IBT_POLL_INTERVAL)) return false;
  }
}

Status wait_for_writer_queue(const ShutdownToken& token, recorder::TelemetryRecorder& recorder,
                             std::size_t limit, Clock& clock) {
  for (;;) {
    // Checked at every call, so a stop ends a conversion whose consumer keeps up.
    if (token.is_cancelled()) return make_error("cancelled");
    std::size_t queued;
    {
      auto lock = lock_unpoisoned(recorder.mutex());
      queued = recorder.queued_events();
    }
    // Returns as soon as the queue holds limit events or fewer; otherwise it wakes the consumer
    // and polls again every QUEUE_POLL.
    if (queued <= limit) return {};
    // The last frames of a conversion may wait for a wake that no later event brings.
    recorder.wake_consumer();
    if (clock.wait(token, QUEUE_POLL)) return make_error("cancelled");
  }
}

}  // namespace korvat::games::iracing
