// The whole agent's cost, measured from outside through /proc: the idle agent (signed in,
// nothing stored, no game) and each game driven at 60 Hz. Usage:
//   korvat_agent_bench [--idle-seconds N] [--drive-seconds N] [--iracing-seconds N]
//                      [--only idle|ams2|ams2-59.94|f1|iracing]
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fixtures/agent_games.h"
#include "fixtures/ibt_builder.h"
#include "fixtures/mock_service.h"
#include "support/agent_run.h"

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
  void start() {
    agent = std::make_unique<AgentRun>(home, AgentOptions::at(service.base_url()));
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

void drive_ams2(std::chrono::nanoseconds period, std::chrono::steady_clock::time_point end) {
  Ams2TraceOptions o;
  o.steps_per_lap = 600;
  o.step_seconds = 1.0f / 60.0f;
  Ams2Driver ams2(o);
  std::atomic<bool> stop{false};
  ams2.publish();
  std::thread driver([&] {
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      next += period;
      std::this_thread::sleep_until(next);
      ams2.drive(1, 0us);
    }
  });
  std::this_thread::sleep_until(end);
  stop = true;
  driver.join();
  ams2.leave();
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds idle_seconds = 60s, drive_seconds = 30s, iracing_seconds = 600s;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--idle-seconds") idle_seconds = std::chrono::seconds(std::atol(argv[i + 1]));
    else if (flag == "--drive-seconds") drive_seconds = std::chrono::seconds(std::atol(argv[i + 1]));
    else if (flag == "--iracing-seconds") iracing_seconds = std::chrono::seconds(std::atol(argv[i + 1]));
    else if (flag == "--only") only = argv[i + 1];
  }
  const auto wanted = [&](const char* name) { return only.empty() || only == name; };

  std::printf("%-28s %9s %9s %9s %13s %s\n", "run", "length", "CPU", "-idle", "wake-ups", "threads (CPU of one core)");
  double idle_percent = 0;
  {
    Bench b;
    b.start();
    const Window idle = b.measure(idle_seconds);
    idle_percent = idle.cpu_percent();
    if (wanted("idle")) {
      print_row("idle (signed in, no game)", idle, {"ams2", "f1", "iracing", "synchronizer", "upload_worker", "web_server"}, 0);
      std::printf("%-28s wake-ups per second by thread:%s\n", "", idle.busy_threads().c_str());
    }
  }
  for (auto [name, period] : {std::pair{"ams2", std::chrono::nanoseconds(16'666'667)},
                              std::pair{"ams2-59.94", std::chrono::nanoseconds(16'683'350)}}) {
    if (!wanted(name)) continue;
    Bench b;
    b.start();
    const Window w = b.measure(drive_seconds, [&, p = period](auto end) { drive_ams2(p, end); });
    print_row(fmt::format("{} at {:.2f} Hz", name, 1e9 / static_cast<double>(period.count())), w,
              {"ams2", "synchronizer", "upload_worker"}, idle_percent);
  }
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
