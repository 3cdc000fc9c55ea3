// The service fails for a while and then recovers: the laps wait on disk, none is lost.
#include <gtest/gtest.h>

#include "system/system_harness.h"

namespace korvat::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto AMS2_STEP = 25ms;

TEST(KorvatAgent, ServiceAnswering500ForAWhileLosesNoLapAndSendsEachOnce) {
  AgentHome home;
  MockService service;
  F1Driver f1;
  Ams2Driver ams2;
  const std::uint16_t f1_port = free_udp_port();
  home.store_token("system-token");
  home.set_f1_ports(f1_port, f1.forward_port());
  f1.set_agent_port(f1_port);
  // The first new lap and the first retry of the store fail.
  constexpr std::size_t FAILURES = 2;
  for (std::size_t i = 0; i < FAILURES; ++i)
    service.push_answer(MockService::TELEMETRY_UPLOAD, ScriptedAnswer::error(500, "database is down"));

  AgentRun agent(home, AgentOptions::at(service.base_url()));
  ASSERT_TRUE(agent.wait_until_ready());

  const auto first = F1Driver::make_trace(0x500A, 2, 30);
  bool f1_sent = false;
  {
    Background f1_game([&] { f1_sent = f1.send_trace(first); });
    ams2.publish();
    ASSERT_TRUE(agent.wait_for_log("Session start at Interlagos"));
    ams2.drive_laps(1, AMS2_STEP);
  }
  ASSERT_TRUE(f1_sent);
  ASSERT_TRUE(agent.wait_for_log("Failed to upload lap 1: Server error: database is down"));
  // While the service fails, the laps wait in the store.
  ASSERT_TRUE(eventually([&] { return read_store(home.sessions()).holds_whole(3); }, 30s)) << agent.log();
  expect_store_files_whole(read_store(home.sessions()));

  // Past both failures every stored lap goes out, and the store empties.
  EXPECT_TRUE(wait_for_uploads(service, FAILURES + 3, 150s)) << agent.log();
  EXPECT_TRUE(agent.wait_for_log("Failed to upload saved lap"));
  ASSERT_TRUE(eventually([&] { return read_store(home.sessions()).sessions.empty(); }, 30s));

  // Recovered: a new session's laps go out at once.
  const auto second = F1Driver::make_trace(0x500B, 2, 30);
  ASSERT_TRUE(f1.send_trace(second));
  EXPECT_TRUE(wait_for_uploads(service, FAILURES + 5, 30s)) << agent.log();
  ams2.leave();
  ASSERT_EQ(agent.stop(), 0);

  const auto all = uploaded_laps(service);
  ASSERT_EQ(all.size(), FAILURES + 5);
  // What the failed requests carried was sent again later.
  const std::vector<UploadedLap> accepted(all.begin() + FAILURES, all.end());
  for (std::size_t i = 0; i < FAILURES; ++i) {
    EXPECT_TRUE(std::any_of(accepted.begin(), accepted.end(), [&](const UploadedLap& u) {
      return u.key() == all[i].key();
    })) << all[i].key();
  }
  auto f1_first = F1Driver::expected_laps(first), f1_second = F1Driver::expected_laps(second);
  // Two F1 sessions: lap numbers repeat, so each session is checked on its own.
  std::vector<UploadedLap> first_session, second_session, ams2_laps;
  for (const auto& u : accepted) {
    if (u.game == "AMS2") ams2_laps.push_back(u);
    else if (u.session_start == accepted.back().session_start) second_session.push_back(u);
    else first_session.push_back(u);
  }
  expect_laps_arrived_once(ams2_laps, ams2.expected_laps(1, 10), home.home() / "ams2");
  expect_laps_arrived_once(first_session, f1_first, home.home() / "first");
  expect_laps_arrived_once(second_session, f1_second, home.home() / "second");
  EXPECT_EQ(out_of_order(accepted), std::nullopt);
  EXPECT_TRUE(read_store(home.sessions()).lap_files.empty());
}

}  // namespace
}  // namespace korvat::testing
