// The agent stopped for seconds in the middle of an F1 lap (the game holding every core, a page
// fault on a busy disk, a debugger): the game sends on regardless and never sends twice, so the
// agent's socket keeps what comes meanwhile, and the lap reaches the service whole.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "games/f1/f1_format.h"
#include "games/f1/f1_reader.h"
#include "system/system_harness.h"

namespace korvat::testing {
namespace {

using namespace std::chrono_literals;

constexpr int RATE_HZ = 60;

class F1Pause : public ::testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(F1Pause, EveryDatagramIsForwardedAndEveryFrameOfTheLapIsUploaded) {
  const std::chrono::milliseconds pause = GetParam();
  // The agent is this test's child, with its privileges: it gets the buffer this probe gets.
  std::size_t granted = 0;
  if (auto probe = platform::bind_udp_socket(platform::LOCALHOST, 0)) {
    if (auto g = probe->set_receive_buffer(games::f1::LISTEN_BUFFER_BYTES)) granted = *g;
  }
  const double needed = std::chrono::duration<double>(pause).count() + 0.5;
  if (games::f1::pause_covered_seconds(granted, RATE_HZ) < needed)
    GTEST_SKIP() << "the system grants a receive buffer of " << granted << " bytes, less than " << needed
                 << " s of the stream; " << platform::receive_buffer_limit_hint(games::f1::LISTEN_BUFFER_BYTES);

  AgentHome home;
  MockService service;
  F1Driver f1;
  const std::uint16_t f1_port = free_udp_port();
  home.store_token("system-token");
  home.set_f1_ports(f1_port, f1.forward_port());
  f1.set_agent_port(f1_port);
  AgentRun agent(home, AgentOptions::at(service.base_url()));
  ASSERT_TRUE(agent.wait_until_ready());
  ASSERT_TRUE(agent.wait_for_log("F1: receive buffer ")) << agent.log();

  f1::F1TraceOptions o;
  o.format = &games::f1::F1_FORMAT_2025;
  o.session_uid = 0x9A05E;
  o.laps = 2;
  o.frames_per_lap = 4 * RATE_HZ;
  o.frame_seconds = 1.0f / RATE_HZ;
  const auto trace = f1::make_lap_trace(o);
  std::size_t datagrams = 0;
  for (const auto& frame : trace.frames) datagrams += frame.size();

  // Stopped 1.5 s into lap 1, continued `pause` later while the game goes on.
  std::optional<Background> resume;
  const std::size_t forwarded = f1.send_trace_in_time(
      trace, std::chrono::microseconds(1'000'000 / RATE_HZ), [&](std::size_t frame) {
        if (frame != static_cast<std::size_t>(3 * RATE_HZ / 2)) return;
        ASSERT_EQ(::kill(agent.pid(), SIGSTOP), 0);
        resume.emplace([&, pause] {
          std::this_thread::sleep_for(pause);
          ::kill(agent.pid(), SIGCONT);
        });
      });
  resume.reset();
  EXPECT_EQ(forwarded, datagrams) << agent.log();

  const auto expected = F1Driver::expected_laps(trace);
  EXPECT_TRUE(wait_for_uploads(service, expected.size(), 60s)) << agent.log();
  ASSERT_EQ(agent.stop(), 0);
  expect_laps_arrived_once(uploaded_laps(service), expected, home.home() / "bodies");
  EXPECT_FALSE(agent.log_contains("F1: the system gave the receive buffer only")) << agent.log();
}

INSTANTIATE_TEST_SUITE_P(KorvatAgent, F1Pause, ::testing::Values(1000ms, 2000ms),
                         [](const auto& param) { return std::to_string(param.param.count()) + "ms"; });

}  // namespace
}  // namespace korvat::testing
