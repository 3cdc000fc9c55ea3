// SIGTERM while the service holds back its answer to an upload: the agent still stops within
// seconds, the lap stays stored, and the next run sends it. The same while it holds back the
// page's sign-in: the sign-in ends at once and nothing of it is stored.
#include <gtest/gtest.h>

#include <httplib.h>

#include "config/settings.h"
#include "system/system_harness.h"

namespace korvat::testing {
namespace {

using namespace std::chrono_literals;

TEST(KorvatAgent, SigtermWhileTheServiceHoldsBackItsAnswerStopsWithinSecondsAndKeepsTheLap) {
  AgentHome home;
  MockService service;
  F1Driver f1;
  const std::uint16_t f1_port = free_udp_port();
  home.store_token("system-token");
  home.set_f1_ports(f1_port, f1.forward_port());
  f1.set_agent_port(f1_port);
  service.set_answer(MockService::TELEMETRY_UPLOAD, ScriptedAnswer::never_answer());

  const auto trace = F1Driver::make_trace(0x51E7, 1, 30);
  const auto expected = F1Driver::expected_laps(trace);
  {
    AgentRun agent(home, AgentOptions::at(service.base_url()));
    ASSERT_TRUE(agent.wait_until_ready());
    ASSERT_TRUE(f1.send_trace(trace));
    ASSERT_TRUE(wait_for_uploads(service, 1, 60s)) << agent.log();  // the whole body is there
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(agent.stop(), 0);
    // The grace, not the minute of the low-speed limit.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 20s);
    EXPECT_TRUE(agent.log_contains("Failed to upload lap 1: Network error: Upload aborted by shutdown signal"))
        << agent.log();
  }
  const StoreView store = read_store(home.sessions());
  ASSERT_EQ(store.listed_lap_count(), 1u);
  expect_laps_stored(store, expected);

  service.set_answer(MockService::TELEMETRY_UPLOAD, ScriptedAnswer::json(200, "{}"));
  {
    AgentRun agent(home, AgentOptions::at(service.base_url()));
    ASSERT_TRUE(agent.wait_for_log("Startup: found 1 unsynchronized laps on disk"));
    EXPECT_TRUE(wait_for_uploads(service, 2, 60s)) << agent.log();
    EXPECT_TRUE(eventually([&] { return read_store(home.sessions()).sessions.empty(); }, 30s));
    ASSERT_EQ(agent.stop(), 0);
    EXPECT_TRUE(agent.log_contains("Saved lap 1 uploaded successfully in "));
  }
  const auto uploads = uploaded_laps(service);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].body, uploads[0].body);  // the same whole lap file, sent again
}

TEST(KorvatAgent, SigtermWhileTheServiceHoldsTheSignInEndsItAtOnceAndStoresNoToken) {
  AgentHome home;
  MockService service;
  service.set_answer(MockService::LOGIN, ScriptedAnswer::never_answer());
  home.install_fake_browser();
  AgentOptions options = AgentOptions::at(service.base_url());
  options.web_port = free_tcp_port();
  options.open_browser = true;
  AgentRun agent(home, options);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.browser_url_file()); })) << agent.log();
  const std::string url = read_text_file(home.browser_url_file());
  const std::string query = url.substr(url.find("?token="));

  int status = 0;
  std::string body;
  Background page([&] {
    httplib::Client client("127.0.0.1", *options.web_port);
    client.set_read_timeout(60, 0);
    if (auto answer = client.Post("/login" + query,
                                  "email=driver%40example.org&password=pit+lane",
                                  "application/x-www-form-urlencoded")) {
      status = answer->status;
      body = answer->body;
    }
  });
  ASSERT_TRUE(eventually([&] { return !service.requests_to(MockService::LOGIN).empty(); })) << agent.log();
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(agent.stop(), 0);
  // The page's own limits (a second to hand over the answers given), not the request's 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s) << agent.log();
  page.join();
  EXPECT_EQ(status, 401);
  EXPECT_NE(body.find("Network error: Request aborted by shutdown signal"), std::string::npos) << body;
  EXPECT_TRUE(service.requests_to(MockService::AGENT_AUTHORIZE).empty());
  auto stored = config::load_registration_token();
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->has_value());
}

}  // namespace
}  // namespace korvat::testing
