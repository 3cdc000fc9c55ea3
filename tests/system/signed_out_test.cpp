// A signed-out agent keeps every lap on disk; signing in on the local page sends them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <httplib.h>

#include "system/system_harness.h"

namespace korvat::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pause between AMS2 pages handed to drive_laps below.
constexpr auto AMS2_STEP = 25ms;

// No token is stored in the home, so the agent starts signed out and every lap of the three games
// must wait on disk until the page's sign-in.
TEST(KorvatAgent, SignedOutStoresEveryLapAndSignInOnThePageSendsThemAll) {
  AgentHome home;
  MockService service;
  F1Driver f1;
  Ams2Driver ams2;
  const std::uint16_t f1_port = free_udp_port();
  const std::uint16_t web_port = free_tcp_port();
  home.set_f1_ports(f1_port, f1.forward_port());
  f1.set_agent_port(f1_port);
  home.seed_iracing_ledger();
  write_iracing_session(home.iracing_telemetry() / "mx5_glen 2023-11-14.ibt");
  // The fake browser writes the address it is opened with to browser_url_file, which is how the
  // test learns the page's access token.
  home.install_fake_browser();

  AgentOptions options = AgentOptions::at(service.base_url());
  options.web_port = web_port;
  options.open_browser = true;
  AgentRun agent(home, options);
  ASSERT_TRUE(agent.wait_until_ready());
  // The browser was handed the page's address with its access token.
  ASSERT_TRUE(eventually([&] { return fs::exists(home.browser_url_file()); }));
  const std::string url = read_text_file(home.browser_url_file());
  const std::string prefix = "http://127.0.0.1:" + std::to_string(web_port) + "/?token=";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const std::string access_token = url.substr(prefix.size());

  const auto f1_trace = F1Driver::make_trace(0x0057, 2, 30);
  bool f1_sent = false;
  {
    // F1 sends from another thread while AMS2 is driven on this one, so laps of both games arrive
    // at the same time.
    Background f1_game([&] { f1_sent = f1.send_trace(f1_trace); });
    ams2.publish();
    ASSERT_TRUE(agent.wait_for_log("Session start at Interlagos"));
    ams2.drive_laps(2, AMS2_STEP);
  }
  ASSERT_TRUE(f1_sent);
  // Two AMS2 laps, the F1 trace's laps and the iRacing session written before the agent started.
  const auto expected = all_laps(ams2.expected_laps(2, 10), F1Driver::expected_laps(f1_trace),
                                 iracing_session_expected_laps());

  std::vector<std::string> stored_keys;
  // Every lap lands in the store: a folder per session, session.json listing it, its file.
  ASSERT_TRUE(eventually([&] { return read_store(home.sessions()).holds_whole(expected.size()); }, 60s))
      << agent.log();
  {
    const StoreView store = read_store(home.sessions());
    // One session folder per game, each named with a trailing "-" and the game that its
    // session.json records.
    EXPECT_EQ(store.sessions.size(), 3u);
    for (const auto& s : store.sessions) {
      ASSERT_TRUE(s.json) << s.dir << ": " << s.json_error;
      EXPECT_TRUE(s.dir.filename().string().ends_with("-" + (*s.json)["session"]["game"].get<std::string>()))
          << s.dir;
    }
    EXPECT_EQ(store.lap_files.size(), expected.size());
    EXPECT_TRUE(store.other_files.empty());
    expect_laps_stored(store, expected);
    // Taken now, while the store still lists the laps, to compare with the uploads' keys once the
    // store has emptied.
    stored_keys = stored_lap_keys(store);
  }
  EXPECT_TRUE(service.requests_to(MockService::TELEMETRY_UPLOAD).empty());
  EXPECT_TRUE(service.requests_to(MockService::AGENT_STATUS).empty());  // no token to check

  // Signing in on the page.
  httplib::Client page("127.0.0.1", web_port);
  page.set_read_timeout(60, 0);
  auto answer = page.Post("/login?token=" + access_token, "email=driver%40example.org&password=pit+lane",
                          "application/x-www-form-urlencoded");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("Successfully authorized agent!"), std::string::npos) << answer->body;
  const auto login = service.requests_to(MockService::LOGIN);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_NE(login[0].body.find("driver@example.org"), std::string::npos);

  // The laps leave the store once the backoff their storing built up has passed.
  EXPECT_TRUE(wait_for_uploads(service, expected.size(), 120s)) << agent.log();
  // Uploaded laps are removed from the store, so an empty session list means none is left behind
  // to be sent again.
  EXPECT_TRUE(eventually([&] { return read_store(home.sessions()).sessions.empty(); }, 30s));
  ams2.leave();
  ASSERT_EQ(agent.stop(), 0);
  const auto uploads = uploaded_laps(service);
  expect_laps_arrived_once(uploads, expected, home.home() / "bodies");
  // session.json and the upload name each lap alike.
  std::vector<std::string> sent_keys;
  for (const auto& u : uploads) sent_keys.push_back(u.key());
  std::sort(sent_keys.begin(), sent_keys.end());
  std::sort(stored_keys.begin(), stored_keys.end());
  EXPECT_EQ(sent_keys, stored_keys);
  // Each upload carries the token that the mock service's login gave back, since nothing was
  // stored before.
  for (const auto& r : service.requests_to(MockService::TELEMETRY_UPLOAD))
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(MockService::DEFAULT_LOGIN_TOKEN));
}

}  // namespace
}  // namespace korvat::testing
