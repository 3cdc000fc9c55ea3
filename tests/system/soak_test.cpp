// Two games at full rate for a while: resident memory levels off after the warm-up (the frame
// pool and the lap buffers stop growing) and every lap still reaches the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "system/system_harness.h"

namespace korvat::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto TICK = std::chrono::microseconds(16'667);  // 60 Hz

TEST(KorvatAgent, SoakAtFullRateKeepsResidentMemoryFlatAfterWarmUp) {
#ifdef KORVAT_SANITIZED
  GTEST_SKIP() << "resident memory says nothing under the sanitizers' quarantine";
#endif
  const auto duration = std::min(seconds_from_env("KORVAT_SOAK_SECONDS", 90s), 3600s);
  const auto warm_up = std::max<std::chrono::seconds>(20s, duration / 3);

  AgentHome home;
  MockService service;
  F1Driver f1;
  Ams2TraceOptions ams2_options;
  ams2_options.steps_per_lap = 600;  // 10 s laps at 60 Hz
  ams2_options.step_seconds = 1.0f / 60.0f;
  Ams2Driver ams2(ams2_options);
  const std::uint16_t f1_port = free_udp_port();
  home.store_token("system-token");
  home.set_f1_ports(f1_port, f1.forward_port());
  f1.set_agent_port(f1_port);

  AgentRun agent(home, AgentOptions::at(service.base_url()));
  ASSERT_TRUE(agent.wait_until_ready());
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + duration;
  std::atomic<bool> stop{false};

  std::vector<ProcessSample> samples;
  {
    Background f1_game([&] {
      const int laps = static_cast<int>(duration / 10s) + 2;
      const auto trace = F1Driver::make_trace(0x50A4, laps, 600);
      auto next = std::chrono::steady_clock::now();
      for (const auto& frame : trace.frames) {
        if (stop) return;
        next += TICK;
        std::this_thread::sleep_until(next);
        if (!f1.send_frame(frame, 5s)) return;
      }
    });
    Background ams2_game([&] {
      ams2.publish();
      ams2.drive(1'000'000, TICK, &stop);
    });
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1s);
      auto s = sample_process(agent.pid());
      ASSERT_TRUE(s) << "the agent is gone:\n" << agent.log();
      samples.push_back(*s);
    }
    stop = true;
  }

  std::size_t warm_max = 0, later_max = 0;
  for (const auto& s : samples) {
    std::size_t& bucket = s.at - start < warm_up ? warm_max : later_max;
    bucket = std::max(bucket, s.rss_kib);
  }
  const double cpu = samples.back().cpu_seconds - samples.front().cpu_seconds;
  const double seconds = std::chrono::duration<double>(samples.back().at - samples.front().at).count();
  const std::size_t laps = service.requests_to(MockService::TELEMETRY_UPLOAD).size();
  std::string threads;
  for (const auto& [name, t] : samples.back().thread_cpu_seconds) {
    const auto before = samples.front().thread_cpu_seconds.find(name);
    const double used = t - (before == samples.front().thread_cpu_seconds.end() ? 0.0 : before->second);
    if (used / seconds >= 0.005) threads += fmt::format(" {} {:.1f}%", name, 100.0 * used / seconds);
  }
  const std::string summary = fmt::format(
      "soak {} s: RSS {} KiB at most in the first {} s, {} KiB at most after; CPU {:.1f}% of one core; "
      "{} threads;{}; {} laps uploaded",
      duration.count(), warm_max, warm_up.count(), later_max, 100.0 * cpu / seconds,
      samples.back().threads, threads, laps);
  RecordProperty("summary", summary);
  std::fprintf(stderr, "%s\n", summary.c_str());

  EXPECT_GT(warm_max, 0u);
  EXPECT_LE(later_max, warm_max + warm_max / 5) << summary;
  // Two 10 s laps per 10 s of driving, less the ones still running at the end.
  EXPECT_GE(laps, static_cast<std::size_t>(2 * (duration / 10s) - 4)) << agent.log();
  // The laps that ended last are still in their pacing wait or on their way: the store empties
  // once they are sent, and stays empty after the stop.
  EXPECT_TRUE(eventually([&] { return read_store(home.sessions()).holds_whole(0); }, 60s)) << agent.log();
  ams2.leave();
  ASSERT_EQ(agent.stop(), 0);
  EXPECT_EQ(read_store(home.sessions()).listed_lap_count(), 0u);
  EXPECT_FALSE(agent.log_contains("Failed to process telemetry frame"));
  EXPECT_FALSE(agent.log_contains("F1: Failed to process packet"));
}

}  // namespace
}  // namespace korvat::testing
