// A service that cannot be reached when the agent starts (an autostart before the network is
// up): the stored token is checked again in the background, and the laps stored meanwhile go
// once the service accepts it.
#include <gtest/gtest.h>

#include <optional>

#include "system/system_harness.h"

namespace korvat::testing {
namespace {

using namespace std::chrono_literals;

TEST(KorvatAgent, AServiceDownAtStartIsAskedAgainAndTheLapsStoredMeanwhileGoOnceItAcceptsTheToken) {
  AgentHome home;
  F1Driver f1;
  const std::uint16_t f1_port = free_udp_port();
  home.store_token("system-token");
  home.set_f1_ports(f1_port, f1.forward_port());
  f1.set_agent_port(f1_port);
  std::optional<RefusingPort> down(std::in_place);
  const int port = down->port();

  AgentRun agent(home, AgentOptions::at(down->base_url()));
  ASSERT_TRUE(agent.wait_for_log("ERROR Failed to verify agent token: Network error: "));
  ASSERT_TRUE(agent.wait_until_ready());
  const auto trace = F1Driver::make_trace(0x1A7E, 1, 30);
  const auto expected = F1Driver::expected_laps(trace);
  ASSERT_TRUE(f1.send_trace(trace));
  ASSERT_TRUE(eventually([&] { return read_store(home.sessions()).listed_lap_count() == expected.size(); }, 60s))
      << agent.log();

  down.reset();
  MockService service(port);
  EXPECT_TRUE(wait_for_uploads(service, expected.size(), 120s)) << agent.log();
  EXPECT_TRUE(eventually([&] { return read_store(home.sessions()).sessions.empty(); }, 30s));
  ASSERT_EQ(agent.stop(), 0);
  EXPECT_EQ(agent.log_count("INFO Agent token verified successfully with Korvat server"), 1u) << agent.log();
  const auto checks = service.requests_to(MockService::AGENT_STATUS);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].body, "{\n  \"token\": \"system-token\"\n}");
  expect_laps_arrived_once(uploaded_laps(service), expected, home.home() / "bodies");
  for (const auto& r : service.requests_to(MockService::TELEMETRY_UPLOAD))
    EXPECT_EQ(r.header("Authorization"), "Bearer system-token");
}

}  // namespace
}  // namespace korvat::testing
