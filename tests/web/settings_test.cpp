/*
 * Checks the settings routes two ways: by calling handle_settings_post directly against a private
 * registry and a GameControl whose slot tokens are watched, and over HTTP through WebHarness. Each
 * case checks the status and plain-text reply, the registry value read back afterwards, and which
 * games restarted, seen as a cancelled slot token. Rows of a case table run in order on one
 * fixture, so each row's expected stored value and restart depend on the rows before it.
 */
#include "web/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/utf16.h"
#include "config/settings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"
#include "support/test_socket.h"
#include "web/web_harness.h"

namespace korvat::web {
namespace {

// A UDP socket held on 127.0.0.1 for the test: a port another program uses.
class HeldUdpPort {
 public:
  // Keeps a loopback UDP socket bound for the object's whole life, so its port reads as in use; a
  // port of 0 means no port was bound.
  HeldUdpPort() : socket_(testing::TestSocket::bind_loopback(testing::SocketKind::Udp)) {
    port_ = socket_.local_port();
    if (port_ == 0) throw std::runtime_error("bind");
  }
  std::uint16_t port() const { return port_; }

 private:
  testing::TestSocket socket_;
  std::uint16_t port_ = 0;
};

// The temporary is destroyed at the end of the return, closing its socket, so the port handed back
// is free again.
std::uint16_t free_udp_port() { return HeldUdpPort().port(); }

// A failed read and an absent value both come back as nullopt.
std::optional<std::string> setting(std::u16string_view name) {
  auto r = config::read_registry_string(config::AGENT_KEY, name);
  return r.ok() ? *r : std::nullopt;
}

struct SettingsRoutes : ::testing::Test {
  testing::TempRegistry registry;
  ShutdownToken root;
  games::GameControl control{root};
  // Copies of each slot's token from the last look; a copy reports a cancel made through the slot.
  std::array<ShutdownToken, games::GAME_COUNT> before;

  void SetUp() override { remember_slots(); }
  void remember_slots() {
    for (std::size_t i = 0; i < games::GAME_COUNT; ++i) before[i] = control.slot(i).token;
  }
  // Ids of the games whose slot token was cancelled since the last look.
  std::vector<std::string> restarted() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < games::GAME_COUNT; ++i)
      if (before[i].is_cancelled()) out.emplace_back(games::GAMES[i].id);
    // A supervisor would put a fresh token in; do that here so later steps can be told apart.
    for (std::size_t i = 0; i < games::GAME_COUNT; ++i)
      if (before[i].is_cancelled()) control.slot(i).token = root.child();
    remember_slots();
    return out;
  }
  WebResponse post(SettingsHandler handler, std::string body) {
    WebRequest request{"POST", "/", {}, std::move(body)};
    return handle_settings_post(request, control, handler);
  }
};

TEST_F(SettingsRoutes, GameSwitchWritesTheSettingAndRestartsThatGame) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
    std::optional<std::string> stored;  // Game.f1 afterwards
    std::vector<std::string> restarted;
  };
  // Only the exact lowercase true stores 1, while TRUE or an empty value store 0, and parameter
  // order does not matter. Each accepted row flips the value left by the row before and restarts
  // f1. A rejected name is echoed decoded, so f1%20 shows as 'f1 ', and the earlier 0 stays.
  const Case cases[] = {
      {"game=f1&enabled=false", 200, "", "0", {"f1"}},
      {"game=f1&enabled=true", 200, "", "1", {"f1"}},
      {"game=f1&enabled=TRUE", 200, "", "0", {"f1"}},
      {"enabled=true&game=f1", 200, "", "1", {"f1"}},
      {"game=f1&enabled=", 200, "", "0", {"f1"}},
      {"game=F1&enabled=true", 400, "Unknown game: F1", "0", {}},
      {"game=f1%20&enabled=true", 400, "Unknown game: f1 ", "0", {}},
      {"game=&enabled=true", 400, "Unknown game: ", "0", {}},
      {"enabled=true", 400, "Missing game", "0", {}},
      {"game=f1", 400, "Missing enabled", "0", {}},
      {"game=nope", 400, "Unknown game: nope", "0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    WebResponse r = post(set_game_enabled, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.content_type, "text/plain; charset=UTF-8");
    EXPECT_EQ(setting(u"Game.f1"), c.stored);
    EXPECT_EQ(restarted(), c.restarted);
  }
  // The key is Game. plus the game id, and only that game restarts.
  EXPECT_EQ(post(set_game_enabled, "game=assetto_corsa_evo&enabled=false").status, 200);
  EXPECT_EQ(setting(u"Game.assetto_corsa_evo"), "0");
  EXPECT_EQ(restarted(), std::vector<std::string>{"assetto_corsa_evo"});
}

TEST_F(SettingsRoutes, F1PortMustBeValidAndFree) {
  // held stays bound, giving a port that must be reported as used by another application; fresh
  // was bound and released, so the route may take it.
  HeldUdpPort held;
  const std::uint16_t fresh = free_udp_port();
  struct Case {
    std::string body;
    int status;
    std::string reply;
    std::optional<std::string> stored;
    bool restarts;
  };
  // %2B decodes to a plus: +abc is rejected, but a plus before digits is accepted, stores fresh
  // and restarts f1. The next row names the same port with a leading space, so nothing restarts.
  const Case cases[] = {
      {"port=20777", 200, "20777", std::nullopt, false},  // the current port: nothing written
      {"port=" + std::to_string(held.port()), 400,
       "Port " + std::to_string(held.port()) + " is used by another application", std::nullopt, false},
      {"port=0", 400, "Invalid port: 0", std::nullopt, false},
      {"port=65536", 400, "Invalid port: 65536", std::nullopt, false},
      {"port=%2Babc", 400, "Invalid port: +abc", std::nullopt, false},
      {"nothing=1", 400, "Missing port", std::nullopt, false},
      {"port=%2B" + std::to_string(fresh), 200, std::to_string(fresh), std::to_string(fresh), true},
      {"port=%20" + std::to_string(fresh), 200, std::to_string(fresh), std::to_string(fresh), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    WebResponse r = post(set_f1_port, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(setting(u"F1UdpPort"), c.stored);
    EXPECT_EQ(restarted(), c.restarts ? std::vector<std::string>{"f1"} : std::vector<std::string>{});
  }
}

TEST_F(SettingsRoutes, ForwardPortsAreNormalisedAndNeverLoop) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
    std::optional<std::string> stored;
    bool restarts;
  };
  // Commas, semicolons and spaces all separate ports, and a repeat is dropped with first-seen
  // order kept, so 20779,20778 20779 becomes 20779 20778. The same list again restarts nothing,
  // and a rejected row keeps the earlier list. Separators alone give an empty list, which removes
  // the setting and restarts f1.
  const Case cases[] = {
      {"ports=20779%2C20778+20779", 200, "20779 20778", "20779 20778", true},
      {"ports=20779;20778", 200, "20779 20778", "20779 20778", false},  // unchanged
      {"ports=20778+20777", 400, "Port 20777 receives the telemetry, forwarding to it would loop",
       "20779 20778", false},
      {"ports=1,x", 400, "Invalid port: x", "20779 20778", false},
      {"port=20778", 400, "Missing ports", "20779 20778", false},
      {"ports=+,+;", 200, "", std::nullopt, true},  // forwarding off; an empty value reads as none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    WebResponse r = post(set_f1_forward_ports, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(setting(u"F1ForwardPorts"), c.stored);
    EXPECT_EQ(restarted(), c.restarts ? std::vector<std::string>{"f1"} : std::vector<std::string>{});
  }
  // Saving the forward list also stored the receiving port, still 20777.
  EXPECT_EQ(setting(u"F1UdpPort"), "20777");
  EXPECT_TRUE(config::read_f1_settings().forward_ports.empty());
}

TEST_F(SettingsRoutes, SaveRefusesALoopAndWritesNothing) {
  const std::uint16_t forward[] = {20778, 20800};
  // 20800 is both the receiving port and in the forward list.
  auto r = save_f1_settings(control, 20800, forward);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Port 20800 receives the telemetry, forwarding to it would loop");
  EXPECT_EQ(setting(u"F1UdpPort"), std::nullopt);
  EXPECT_TRUE(restarted().empty());
}

TEST_F(SettingsRoutes, ARegistryFailureIsAnsweredAndRestartsNothing) {
  testing::TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  // Places the registry root beneath a plain file, so opening the hive fails, and the reply
  // carries the OS error text.
  testing::ScopedEnv broken("KORVAT_REGISTRY_ROOT", (dir / "file" / "hive").string());
  WebResponse r = post(set_game_enabled, "game=raceroom&enabled=true");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("(os error"), std::string::npos) << r.body;
  EXPECT_TRUE(restarted().empty());
}

// Ports keep the order given rather than being sorted, and an empty list gives an empty string.
TEST(FormatPortList, JoinsWithSingleSpaces) {
  EXPECT_EQ(format_port_list({}), "");
  const std::uint16_t one[] = {20777};
  EXPECT_EQ(format_port_list(one), "20777");
  const std::uint16_t many[] = {1, 65535, 20778};
  EXPECT_EQ(format_port_list(many), "1 65535 20778");
}

TEST(SettingsRoutesOverHttp, AGameSwitchReachesTheRegistryAndTheSlot) {
  WebHarness web;
  // Switching f1 must cancel only slot 6's token, and slot 0's copy must stay live.
  ShutdownToken f1_before = web.games->slot(6).token;
  ShutdownToken ams2_before = web.games->slot(0).token;
  auto r = web.post("/settings/game", "game=f1&enabled=false");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(setting(u"Game.f1"), "0");
  EXPECT_TRUE(f1_before.is_cancelled());
  EXPECT_FALSE(ams2_before.is_cancelled());

  const std::string fresh = std::to_string(free_udp_port());
  // fresh is sent twice, once after a comma and once after an encoded space, and the repeat is
  // dropped.
  r = web.post("/settings/f1-forward", "ports=" + fresh + ",20779%20" + fresh);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, fresh + " 20779");
  // fresh is free, but it is now in the forward list, so making it the receiving port is refused
  // as a loop.
  r = web.post("/settings/f1-port", "port=" + fresh);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Port " + fresh + " receives the telemetry, forwarding to it would loop");
}

}  // namespace
}  // namespace korvat::web
