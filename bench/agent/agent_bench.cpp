// The whole agent's cost, measured from outside through /proc: the idle agent (signed in,
// nothing stored, no game, the tray on a private session bus), every shared-memory game driven
// at 60.00, 59.94 (also with frames up to 2 ms off their grid), 50 and 30 Hz and at a varying rate (one lap each, all games at once but
// Competizione, which shares Assetto Corsa's pages and runs after it), F1 at 60 Hz and an iRacing
// file. Each thread's CPU and wake-ups by name; the frames each game published against the rows
// of the laps the service got. Usage:
//   korvat_agent_bench [--idle-seconds N] [--drive-seconds N] [--iracing-seconds N]
//                      [--lap-frames N] [--only pacer|idle|shm|ac|acc|f1|iracing]
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fixtures/agent_games.h"
#include "fixtures/shm_kunos.h"
#include "fixtures/shm_r3e.h"
#include "fixtures/ibt_builder.h"
#include "fixtures/mock_service.h"
#include "fixtures/pacer_simulation.h"
#include "support/agent_run.h"
#include "support/lap_readers.h"
#include "support/session_bus.h"

namespace {

using namespace korvat::testing;
using namespace std::chrono_literals;

struct Window {
  ProcessSample before, after;
  double seconds() const { return std::chrono::duration<double>(after.at - before.at).count(); }
  double cpu_percent() const { return 100.0 * (after.cpu_seconds - before.cpu_seconds) / seconds(); }
  double wakeups_per_second() const {
    const auto switches = [](const ProcessSample& s) { return s.voluntary_switches + s.involuntary_switches; };
    return static_cast<double>(switches(after) - switches(before)) / seconds();
  }
  // Wake-ups per second of each thread that woke at least once a second.
  std::string busy_threads() const {
    std::string out;
    for (const auto& [name, n] : after.thread_switches) {
      const auto b = before.thread_switches.find(name);
      const double rate = static_cast<double>(n - (b == before.thread_switches.end() ? 0 : b->second)) / seconds();
      if (rate >= 0.5) out += fmt::format(" {} {:.1f}", name, rate);
    }
    return out;
  }
  double thread_wakeups(const std::string& name) const {
    const auto a = after.thread_switches.find(name);
    if (a == after.thread_switches.end()) return 0;
    const auto b = before.thread_switches.find(name);
    return static_cast<double>(a->second - (b == before.thread_switches.end() ? 0 : b->second)) / seconds();
  }
  // Every thread by name: CPU of one core and wake-ups per second.
  std::string every_thread() const {
    std::string out;
    for (const auto& [name, n] : after.thread_switches)
      out += fmt::format("  {:<16} {:7.3f}% {:7.1f} /s\n", name, thread_percent(name), thread_wakeups(name));
    return out;
  }
  double thread_percent(const std::string& name) const {
    const auto a = after.thread_cpu_seconds.find(name);
    if (a == after.thread_cpu_seconds.end()) return 0;
    const auto b = before.thread_cpu_seconds.find(name);
    return 100.0 * (a->second - (b == before.thread_cpu_seconds.end() ? 0.0 : b->second)) / seconds();
  }
};

// A signed-in agent in a home of its own, with the F1 ports set and the mock service.
struct Bench {
  AgentHome home;
  MockService service;
  F1Driver f1;
  std::uint16_t f1_port = free_udp_port();
  std::unique_ptr<AgentRun> agent;

  Bench() {
    home.store_token("bench-token");
    home.set_f1_ports(f1_port, f1.forward_port());
    f1.set_agent_port(f1_port);
  }
  // The tray's desktop: a private session bus with a status-notifier watcher on it.
  std::unique_ptr<PrivateSessionBus> bus;
  std::unique_ptr<TestStatusNotifierWatcher> watcher;

  void start(bool with_tray = false) {
    AgentOptions options = AgentOptions::at(service.base_url());
    if (with_tray) {
      bus = std::make_unique<PrivateSessionBus>();
      watcher = std::make_unique<TestStatusNotifierWatcher>(bus->address());
      options.env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
    }
    agent = std::make_unique<AgentRun>(home, options);
    if (!eventually([&] { return agent->log_contains("Waiting for iRacing..."); }, 30s)) {
      std::fprintf(stderr, "the agent did not start:\n%s\n", agent->log().c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(2s);  // past the start-up work
  }
  ProcessSample sample() {
    auto s = sample_process(agent->pid());
    if (!s) {
      std::fprintf(stderr, "the agent is gone:\n%s\n", agent->log().c_str());
      std::exit(1);
    }
    return *s;
  }
  Window measure(std::chrono::seconds length, const std::function<void(std::chrono::steady_clock::time_point)>& drive = {}) {
    Window w;
    w.before = sample();
    const auto end = std::chrono::steady_clock::now() + length;
    if (drive) drive(end);
    std::this_thread::sleep_until(end);
    w.after = sample();
    return w;
  }
  ~Bench() {
    if (agent) (void)agent->stop();
  }
};

void print_row(const std::string& what, const Window& w, const std::vector<std::string>& threads,
               double idle_percent) {
  std::string detail;
  for (const auto& t : threads) detail += fmt::format(" {} {:.2f}%", t, w.thread_percent(t));
  std::printf("%-28s %7.1f s %8.3f%% %8.3f%% %10.1f /s %s\n", what.c_str(), w.seconds(), w.cpu_percent(),
              w.cpu_percent() - idle_percent, w.wakeups_per_second(), detail.c_str());
  std::fflush(stdout);
}

using Nanos = std::chrono::nanoseconds;

// A game's side of its pages: one published frame a step, each a new instant of a lap of
// `lap_frames` frames from the line.
struct GameDriver {
  const char* label;
  const char* game;    // the upload's X-Game-Name
  const char* thread;  // the collector thread's name, as the kernel keeps it (15 bytes)
  GameDriver(const char* l, const char* g, const char* t) : label(l), game(g), thread(t) {}
  virtual ~GameDriver() = default;
  virtual void step() = 0;
  virtual void leave() = 0;
};

struct Ams2Game final : GameDriver {
  Ams2Driver driver;
  static Ams2TraceOptions options(int lap_frames) {
    Ams2TraceOptions o;
    o.steps_per_lap = lap_frames;
    o.step_seconds = 1.0f / 60.0f;
    return o;
  }
  explicit Ams2Game(int lap_frames) : GameDriver("AMS2", "AMS2", "ams2"), driver(options(lap_frames)) {
    driver.publish();
  }
  void step() override { driver.drive(1, std::chrono::microseconds(0)); }
  void leave() override { driver.leave(); }
};

struct R3eDriven final : GameDriver {
  R3eGame game;
  R3eLapTrace trace;
  explicit R3eDriven(int lap_frames)
      : GameDriver("RaceRoom", "RaceRoom", "raceroom"),
        trace({}, {.lap_steps = {lap_frames}, .step_seconds = 1.0 / 60.0}) {
    game.publish(trace.sample());
  }
  void step() override { game.publish(trace.advance()); }
  void leave() override {
    trace.sample().first_state = 1;
    game.publish(trace.sample());
  }
};

struct KunosDriven final : GameDriver {
  KunosGamePages game;
  KunosSample sample;
  KunosLapTrace trace;
  KunosDriven(KunosLayout layout, int lap_frames)
      : GameDriver(layout == KunosLayout::AssettoCorsa ? "AC" : "ACC",
                   layout == KunosLayout::AssettoCorsa ? "Assetto Corsa" : "Assetto Corsa Competizione",
                   layout == KunosLayout::AssettoCorsa ? "assetto_corsa" : "assetto_corsa_c"),
        game(layout),
        trace({.steps_per_lap = lap_frames, .step_ms = 17,
               .cumulative_sector_times = layout == KunosLayout::Competizione}) {
    if (layout == KunosLayout::Competizione) {
      sample.car_model = u"ferrari_488_gt3_evo";
      sample.track_spline_length = 0;
    }
    sample.lap = trace.lap();
    game.publish(sample);
  }
  void step() override {
    sample.lap = trace.advance();
    game.publish(sample);
  }
  void leave() override {
    sample.status = 0;
    game.publish(sample);
  }
};

struct EvoDriven final : GameDriver {
  AceGamePages game;
  AceSample sample;
  KunosLapTrace trace;
  explicit EvoDriven(int lap_frames)
      : GameDriver("EVO", "Assetto Corsa Evo", "assetto_corsa_e"),
        trace({.steps_per_lap = lap_frames, .step_ms = 17}) {
    sample.lap = trace.lap();
    game.publish(sample);
  }
  void step() override {
    sample.lap = trace.advance();
    game.publish(sample);
  }
  void leave() override {
    sample.status = 0;
    game.publish(sample);
  }
};

// The game's frame period `t` into a lap, and how far each frame may be off its grid, earlier
// or later.
struct Rate {
  const char* name;
  std::function<Nanos(double)> period;
  Nanos jitter{0};
};
const std::vector<Rate>& rates() {
  static const std::vector<Rate> all = {
      {"60.00 Hz", [](double) { return Nanos(16'666'667); }},
      {"59.94 Hz", [](double) { return Nanos(16'683'350); }},
      {"59.94 Hz +-2 ms", [](double) { return Nanos(16'683'350); }, Nanos(2'000'000)},
      {"50 Hz", [](double) { return Nanos(20'000'000); }},
      {"30 Hz", [](double) { return Nanos(33'333'333); }},
      // Every frame at its own rate, 40 to 60 Hz and back every 4 s.
      {"40-60 Hz varying",
       [](double t) { return Nanos(static_cast<std::int64_t>(1e9 / (50.0 + 10.0 * std::sin(t * 6.283185307 / 4.0)))); }},
  };
  return all;
}

// The pacer in a collector's loop on a simulated clock, the pacer tests' table of games, each
// under every timer model, beside a plain collector that polls between its sleeps: the frames each
// loses, those the pacer loses that the plain one keeps (apart from bursts: frames closer to a
// neighbour than the look spacing and the timer's worst lateness) and the bursts it loses, the
// recording ticks each leaves empty although the game published, and the pacer's wake-ups a second
// (on average and in its worst second).
void print_pacer_simulation() {
  std::printf("\nsimulated pacer: %u x %lld s a row\n", SIMULATED_SEEDS,
              static_cast<long long>(SIMULATED_LENGTH.count()));
  std::printf("%-52s %-24s %9s %13s %6s %6s %13s %8s %6s\n", "game", "timer", "published", "lost (plain)",
              "kept", "burst", "empty (plain)", "wake/s", "worst");
  for (const SimulatedGame& game : simulated_games()) {
    for (const TimerModel t : TIMER_MODELS) {
      const Judgement j = judge(game, t);
      std::printf("%-52s %-24s %9zu %6zu (%4zu) %6zu %6zu %6zu (%4zu) %8.1f %6zu\n", game.name.c_str(),
                  timer_name(t), j.published, j.lost, j.plain_lost, j.lost_plain_kept, j.bursts_lost, j.empty_ticks,
                  j.plain_empty_ticks, j.wakeups_per_second, j.worst_second_wakeups);
    }
  }
  std::fflush(stdout);
}

// Where rows are missing: the rows after which the lap time jumps by more than one and a half
// of its usual step.
std::string gaps(const LapFileReport& report) {
  const auto it = report.columns.find("lap_time");
  if (it == report.columns.end() || it->second.size() < 3) return "";
  const auto& t = it->second;
  std::vector<double> steps;
  for (std::size_t i = 1; i < t.size(); ++i) steps.push_back(t[i] - t[i - 1]);
  std::vector<double> sorted = steps;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double usual = sorted[sorted.size() / 2];
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i] > 1.5 * usual) out += fmt::format("{}{}", out.empty() ? " after row " : ",", i);
  return out;
}

// Drives the games together (one writer, so every game sees the same instants): a lap at
// 60 Hz to settle, one lap at each rate, measured, then into the next lap so the last one ends,
// and out of the session. Then the frames of each rate's lap against the rows the service got.
void drive_shm_games(Bench& b, std::vector<std::unique_ptr<GameDriver>>& games, int lap_frames,
                     double idle_percent) {
  // Returns the frames the writer itself published late, less than a quarter of their period
  // after the one before (it was held up and caught up): a reader cannot be sure to see those.
  const auto drive_lap = [&](const Rate& rate, int frames) {
    auto next = std::chrono::steady_clock::now();
    const auto start = next;
    auto last = start;
    std::string crowded;
    std::mt19937 rng(frames);
    std::uniform_int_distribution<std::int64_t> off(-rate.jitter.count(), rate.jitter.count());
    for (int i = 0; i < frames; ++i) {
      const Nanos period = rate.period(std::chrono::duration<double>(next - start).count());
      next += period;
      std::this_thread::sleep_until(next + Nanos(off(rng)));
      for (auto& g : games) g->step();
      const auto now = std::chrono::steady_clock::now();
      if (i > 0 && now - last < (period - 2 * rate.jitter) / 4) crowded += fmt::format("{}{}", crowded.empty() ? "" : ",", i);
      last = now;
    }
    return crowded;
  };
  drive_lap(rates()[0], lap_frames);
  std::vector<Window> windows;
  std::vector<std::string> crowded;
  for (const Rate& rate : rates()) {
    Window w;
    w.before = b.sample();
    crowded.push_back(drive_lap(rate, lap_frames));
    w.after = b.sample();
    windows.push_back(w);
  }
  drive_lap(rates()[0], 30);
  for (auto& g : games) g->leave();

  // The rates' laps, and the settling one where the game keeps it.
  const std::size_t expected_laps = games.size() * rates().size();
  if (!eventually([&] { return uploaded_laps(b.service).size() >= expected_laps; }, 60s))
    std::fprintf(stderr, "only %zu of %zu laps arrived\n", uploaded_laps(b.service).size(), expected_laps);
  std::this_thread::sleep_for(2s);
  const auto uploads = uploaded_laps(b.service);
  TempDir scratch;
  for (auto& g : games) {
    std::vector<UploadedLap> laps;
    for (const auto& u : uploads)
      if (u.game == g->game) laps.push_back(u);
    std::sort(laps.begin(), laps.end(), [](const auto& x, const auto& y) { return x.lap < y.lap; });
    // The rates' laps are the last ones (a game may drop the first, joined at the line).
    if (laps.size() > rates().size()) laps.erase(laps.begin(), laps.end() - static_cast<std::ptrdiff_t>(rates().size()));
    auto reports = read_lap_bodies(laps, scratch.path(), {"lap_time"});
    const double sixty = windows[0].thread_percent(g->thread);
    for (std::size_t r = 0; r < rates().size(); ++r) {
      const Window& w = windows[r];
      const double cpu = w.thread_percent(g->thread);
      std::string frames = "lap missing";
      if (reports && r < laps.size()) {
        const std::size_t rows = (*reports)[r].rows;
        frames = fmt::format("lap {} rows {} of {} published, {} missed{}", laps[r].lap, rows, lap_frames,
                             rows < static_cast<std::size_t>(lap_frames) ? static_cast<std::size_t>(lap_frames) - rows : 0,
                             gaps((*reports)[r]));
      } else if (!reports) {
        frames = reports.error().message;
      }
      if (!crowded[r].empty()) frames += fmt::format(" (the writer was late at frame {})", crowded[r]);
      std::printf("%-9s %-17s %6.1f s %7.3f%% x%5.2f %8.1f /s  %s\n", g->label, rates()[r].name, w.seconds(), cpu,
                  sixty > 0 ? cpu / sixty : 0.0, w.thread_wakeups(g->thread), frames.c_str());
    }
  }
  if (std::getenv("KORVAT_BENCH_LOG") != nullptr) std::fprintf(stderr, "%s\n", b.agent->log().c_str());
  std::printf("%-27s %7.3f%% of one core for the whole agent (-idle) at 60.00 Hz, synchronizer %.3f%%, upload_worker %.3f%%\n",
              "", windows[0].cpu_percent() - idle_percent, windows[0].thread_percent("synchronizer"),
              windows[0].thread_percent("upload_worker"));
  std::fflush(stdout);
}

// This machine's floor for a collector: a thread of the bench that only sleeps to a grid, a
// 60 Hz one (a fast game's tick looks) and one of 5 ms (the looks at any other live game),
// measured the same way. A wake-up's cost depends on the machine (a virtual one's is large).
void print_floor_row(std::chrono::seconds length, Nanos period, const char* thread, const char* what) {
  std::atomic<bool> stop{false};
  std::thread sleeper([&] {
    pthread_setname_np(pthread_self(), thread);
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      next += period;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(1s);
  Window w;
  w.before = *sample_process(getpid());
  std::this_thread::sleep_for(length);
  w.after = *sample_process(getpid());
  stop = true;
  sleeper.join();
  std::printf("%-9s %-17s %6.1f s %7.3f%%        %8.1f /s  a thread that only sleeps to the grid\n", "floor",
              what, w.seconds(), w.thread_percent(thread), w.thread_wakeups(thread));
  std::fflush(stdout);
}

void print_floor(std::chrono::seconds length) {
  print_floor_row(length, Nanos(16'666'667), "bench_60hz", "60.00 Hz");
  print_floor_row(length, Nanos(5'000'000), "bench_5ms", "every 5 ms");
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds idle_seconds = 60s, drive_seconds = 30s, iracing_seconds = 600s;
  std::string only;
  int lap_frames = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--idle-seconds") idle_seconds = std::chrono::seconds(std::atol(argv[i + 1]));
    else if (flag == "--drive-seconds") drive_seconds = std::chrono::seconds(std::atol(argv[i + 1]));
    else if (flag == "--iracing-seconds") iracing_seconds = std::chrono::seconds(std::atol(argv[i + 1]));
    else if (flag == "--only") only = argv[i + 1];
    else if (flag == "--lap-frames") lap_frames = std::atoi(argv[i + 1]);
  }
  const auto wanted = [&](const char* name) { return only.empty() || only == name; };

  if (wanted("pacer")) print_pacer_simulation();
  if (only == "pacer") return 0;
  std::printf("\n%-28s %9s %9s %9s %13s %s\n", "run", "length", "CPU", "-idle", "wake-ups", "threads (CPU of one core)");
  double idle_percent = 0;
  {
    Bench b;
    b.start(true);
    const Window idle = b.measure(idle_seconds);
    idle_percent = idle.cpu_percent();
    if (wanted("idle")) {
      print_row("idle (signed in, no game)", idle, {}, 0);
      std::printf("%-28s every thread, CPU of one core and wake-ups:\n%s", "", idle.every_thread().c_str());
      if (b.watcher) std::printf("%-28s tray items registered on the private bus: %zu\n", "", b.watcher->registered().size());
    }
  }
  std::printf("\n%-9s %-17s %8s %8s %6s %10s  %s\n", "game", "rate", "length", "CPU", "/60Hz", "wake-ups",
              "frames of the rate's lap");
  if (wanted("shm") || wanted("ac") || wanted("acc")) print_floor(5s);
  if (wanted("shm")) {
    Bench b;
    b.start();
    std::vector<std::unique_ptr<GameDriver>> games;
    games.push_back(std::make_unique<Ams2Game>(lap_frames));
    games.push_back(std::make_unique<KunosDriven>(KunosLayout::AssettoCorsa, lap_frames));
    games.push_back(std::make_unique<EvoDriven>(lap_frames));
    games.push_back(std::make_unique<R3eDriven>(lap_frames));
    drive_shm_games(b, games, lap_frames, idle_percent);
  }
  if (only == "ac") {
    // Assetto Corsa alone, beside Competizione's run of its own.
    Bench b;
    b.start();
    std::vector<std::unique_ptr<GameDriver>> games;
    games.push_back(std::make_unique<KunosDriven>(KunosLayout::AssettoCorsa, lap_frames));
    drive_shm_games(b, games, lap_frames, idle_percent);
  }
  if (wanted("shm") || wanted("acc")) {
    // Competizione shares Assetto Corsa's pages: a run of its own.
    Bench b;
    b.start();
    std::vector<std::unique_ptr<GameDriver>> games;
    games.push_back(std::make_unique<KunosDriven>(KunosLayout::Competizione, lap_frames));
    drive_shm_games(b, games, lap_frames, idle_percent);
  }
  std::printf("\n");
  if (wanted("f1")) {
    Bench b;
    b.start();
    const int laps = static_cast<int>(drive_seconds / 10s) + 2;
    const auto trace = F1Driver::make_trace(0xBE7C, laps, 600);
    const Window w = b.measure(drive_seconds, [&](auto end) {
      auto next = std::chrono::steady_clock::now();
      for (const auto& frame : trace.frames) {
        next += std::chrono::nanoseconds(16'666'667);
        if (next >= end) break;
        std::this_thread::sleep_until(next);
        if (!b.f1.send_frame(frame, 5s)) break;
      }
    });
    print_row("f1 at 60 Hz", w, {"f1", "synchronizer", "upload_worker"}, idle_percent);
  }
  if (wanted("iracing")) {
    // A file of `iracing_seconds` of 60 Hz records, converted when the agent starts; the cost is
    // the conversion's CPU per second of driving it holds.
    Bench b;
    b.home.seed_iracing_ledger();
    IbtBuilder builder;
    builder.tick_rate = 60;
    LapTrace trace(60, 1000.0);
    // A lap joined late, whole laps 2..laps, then part of one more (so the last whole lap ends).
    const int laps = std::max(3, static_cast<int>(iracing_seconds / 30s) + 1);
    for (int lap = 1; lap <= laps; ++lap) trace.drive(lap, lap == 1 ? 0.5 : 0.0, 1.0, 30.0);
    trace.drive(laps + 1, 0.0, 0.3, 30.0);
    builder.add_records(trace.samples());
    builder.write(b.home.iracing_telemetry() / "bench.ibt");
    const double driven = static_cast<double>(trace.samples().size()) / 60.0;
    b.agent = std::make_unique<AgentRun>(b.home, AgentOptions::at(b.service.base_url()));
    if (!eventually([&] { return b.agent->log_contains("Waiting for iRacing..."); }, 30s)) return 1;
    const ProcessSample before = b.sample();
    if (!eventually([&] { return b.service.requests_to(MockService::TELEMETRY_UPLOAD).size() >=
                                 static_cast<std::size_t>(laps - 1); }, 120s)) {
      std::fprintf(stderr, "the iRacing laps did not arrive:\n%s\n", b.agent->log().c_str());
      return 1;
    }
    Window w{before, b.sample()};
    const auto cpu = [&](const std::string& t) {
      const auto a = w.after.thread_cpu_seconds.find(t);
      const auto s = w.before.thread_cpu_seconds.find(t);
      return (a == w.after.thread_cpu_seconds.end() ? 0.0 : a->second) -
             (s == w.before.thread_cpu_seconds.end() ? 0.0 : s->second);
    };
    std::printf("%-28s %7.1f s of driving converted: iracing %.3f%% of one core per second driven, "
                "synchronizer %.3f%%, upload_worker %.3f%% (%zu records)\n",
                "iracing at 60 Hz", driven, 100.0 * cpu("iracing") / driven,
                100.0 * cpu("synchronizer") / driven, 100.0 * cpu("upload_worker") / driven,
                trace.samples().size());
  }
  return 0;
}
