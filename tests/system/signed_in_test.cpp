// A signed-in agent with three games at once: every lap reaches the service once, whole.
#include <gtest/gtest.h>

#include "system/system_harness.h"

namespace korvat::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto AMS2_STEP = 25ms;  // 40 pages a second, every one within the agent's 60 Hz grid

TEST(KorvatAgent, SignedInUploadsEveryLapOfEveryGameOnceWithItsFramesAndHeader) {
  AgentHome home;
  MockService service;
  F1Driver f1;
  Ams2Driver ams2;
  const std::uint16_t f1_port = free_udp_port();
  home.store_token("system-token");
  home.set_f1_ports(f1_port, f1.forward_port());
  f1.set_agent_port(f1_port);
  // Driven before the agent started: converted once the agent finds the sim closed.
  home.seed_iracing_ledger();
  write_iracing_session(home.iracing_telemetry() / "mx5_glen 2023-11-14.ibt");

  AgentRun agent(home, AgentOptions::at(service.base_url()));
  ASSERT_TRUE(agent.wait_until_ready());
  ASSERT_TRUE(agent.log_contains("Agent token verified successfully with Korvat server"));

  const auto f1_trace = F1Driver::make_trace(0x5157, 3, 30);
  bool f1_sent = false;
  {
    Background f1_game([&] { f1_sent = f1.send_trace(f1_trace); });
    ams2.publish();
    ASSERT_TRUE(agent.wait_for_log("Session start at Interlagos"));
    ams2.drive_laps(3, AMS2_STEP);
  }
  ASSERT_TRUE(f1_sent) << agent.log();

  const auto expected = all_laps(ams2.expected_laps(3, 10), F1Driver::expected_laps(f1_trace),
                                 iracing_session_expected_laps());
  EXPECT_TRUE(wait_for_uploads(service, expected.size(), 60s)) << agent.log();
  ams2.leave();
  ASSERT_EQ(agent.stop(), 0);

  // Nothing was left behind to be sent again later.
  const StoreView store = read_store(home.sessions());
  EXPECT_TRUE(store.lap_files.empty());
  EXPECT_EQ(store.listed_lap_count(), 0u);
  EXPECT_EQ(agent.log_count("Saved lap"), 0u);
  expect_laps_arrived_once(uploaded_laps(service), expected, home.home() / "bodies");
  EXPECT_EQ(service.requests_to(MockService::AGENT_STATUS).size(), 1u);
  EXPECT_EQ(service.requests_to(MockService::TELEMETRY_UPLOAD).front().header("Authorization"),
            "Bearer system-token");
}

}  // namespace
}  // namespace korvat::testing
