// SIGKILL at random moments, a restart after each: no stored lap is lost, no file in the store
// is torn, and a lap reaches the service twice only when the kill fell between the service
// taking it and the agent deleting its file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

#include <fmt/format.h>

#include "system/system_harness.h"

namespace korvat::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Round {
  std::size_t first_upload = 0, end_upload = 0;  // upload request indexes of this run
  std::chrono::milliseconds killed_after{0};
  std::size_t laps_completed = 0;  // as the run's log says
};

std::uint32_t seed_from_env() {
  if (const char* text = std::getenv("KORVAT_SYSTEM_SEED"); text != nullptr && *text != '\0')
    return static_cast<std::uint32_t>(std::stoul(text));
  return std::random_device{}();
}

TEST(KorvatAgent, SigkillAtRandomMomentsLosesNoStoredLapAndTearsNoFile) {
  const std::uint32_t seed = seed_from_env();
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE(fmt::format("KORVAT_SYSTEM_SEED={} reproduces the kill times", seed));
  std::mt19937 random(seed);
  const int rounds = static_cast<int>(seconds_from_env("KORVAT_CRASH_ROUNDS", 12s).count());

  AgentHome home;
  MockService service;
  F1Driver f1;
  Ams2TraceOptions ams2_options;
  ams2_options.steps_per_lap = 20;  // a lap every 0.4 s of driving
  Ams2Driver ams2(ams2_options);
  const std::uint16_t f1_port = free_udp_port();
  home.store_token("system-token");
  home.set_f1_ports(f1_port, f1.forward_port());
  f1.set_agent_port(f1_port);

  // A fifth of the uploads fail, so laps go to the store; the others are answered after a
  // while, so some kills fall between the service taking a lap and the agent hearing of it.
  std::vector<bool> scripted_ok;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 400; ++i) {
    const bool ok = unit(random) >= 0.2;
    scripted_ok.push_back(ok);
    ScriptedAnswer a = ok ? ScriptedAnswer::json(200, "{}") : ScriptedAnswer::error(500, "overloaded");
    a.delay = std::chrono::milliseconds(static_cast<int>(unit(random) * 250));
    service.push_answer(MockService::TELEMETRY_UPLOAD, a);
  }
  const std::uint16_t mock_port = static_cast<std::uint16_t>(service.port());
  const auto upload_count = [&] { return service.requests_to(MockService::TELEMETRY_UPLOAD).size(); };

  std::vector<Round> done;
  std::set<std::string> ever_stored;
  std::size_t orphan_files = 0, temp_files = 0;
  // Runs that drive live longer; runs that only send from the store are busy for a second or so.
  std::uniform_int_distribution<int> drive_kill_ms(100, 4000), send_kill_ms(50, 1500);
  for (int r = 0; r < rounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    Round round;
    round.first_upload = upload_count();
    const bool drive = r % 2 == 0;
    round.killed_after = std::chrono::milliseconds(drive ? drive_kill_ms(random) : send_kill_ms(random));
    {
      AgentRun agent(home, AgentOptions::at(service.base_url()));
      const auto started = std::chrono::steady_clock::now();
      std::atomic<bool> stop{false};
      Background killer([&] {
        std::this_thread::sleep_until(started + round.killed_after);
        agent.kill();
        stop = true;
      });
      // The games drive while the agent is there to see them.
      const bool ready = eventually([&] {
        return stop.load() || (agent.log_contains("F1: listening for UDP telemetry on port") &&
                               agent.log_contains("Waiting for AMS2"));
      }, 30s);
      ASSERT_TRUE(ready);
      // Every other run only sends what the store holds, so kills also fall among uploads of
      // stored laps (while games drive, each new lap stored behind steps the backoff).
      if (!stop && drive) {
        const auto trace = F1Driver::make_trace(0xC4A5'0000u + static_cast<unsigned>(r), 6, 20);
        Background f1_game([&] { (void)f1.send_trace(trace, &stop, 1s); });
        ams2.publish();
        ams2.drive(1'000'000, 20ms, &stop);
      }
      killer.join();
      round.laps_completed = agent.log_count(", valid: ");
    }
    // Whatever the service was doing for the killed run ends before the next run begins.
    ASSERT_TRUE(eventually([&] { return open_tcp_connections(mock_port) == 0; }, 30s));
    round.end_upload = upload_count();
    done.push_back(round);

    const StoreView store = read_store(home.sessions());
    expect_store_files_whole(store);
    for (const auto& key : stored_lap_keys(store)) ever_stored.insert(key);
    std::set<fs::path> listed;
    for (const auto& s : store.sessions)
      for (auto n : s.listed_laps) listed.insert(s.dir / fmt::format("lap_{}.parquet", n));
    for (const auto& f : store.lap_files) orphan_files += listed.contains(f) ? 0 : 1;
    temp_files += store.other_files.size();
  }

  // A last run, the service well again, sends whatever is stored.
  const std::size_t consumed = upload_count();
  service.clear_queued(MockService::TELEMETRY_UPLOAD);
  {
    AgentRun agent(home, AgentOptions::at(service.base_url()));
    ASSERT_TRUE(agent.wait_until_ready());
    EXPECT_TRUE(eventually([&] { return read_store(home.sessions()).listed_lap_count() == 0; }, 120s))
        << agent.log();
    ASSERT_EQ(agent.stop(), 0);
  }
  const StoreView final_store = read_store(home.sessions());
  EXPECT_EQ(final_store.listed_lap_count(), 0u);
  EXPECT_TRUE(final_store.other_files.empty()) << "temporary files outlived a clean start";

  const auto all = uploaded_laps(service);
  const auto accepted_at = [&](std::size_t i) { return i >= consumed || i >= scripted_ok.size() || scripted_ok[i]; };
  std::map<std::string, std::vector<std::size_t>> accepted;
  for (const auto& u : all)
    if (accepted_at(u.index)) accepted[u.key()].push_back(u.index);

  // No stored lap is lost.
  for (const auto& key : ever_stored) EXPECT_TRUE(accepted.contains(key)) << "lost stored lap " << key;

  // Duplicates: each earlier copy must be the last request of a killed run.
  std::size_t known_limit = 0;
  for (const auto& [key, indexes] : accepted) {
    for (std::size_t k = 0; k + 1 < indexes.size(); ++k) {
      const bool last_of_killed_run = std::any_of(done.begin(), done.end(), [&](const Round& round) {
        return round.end_upload > round.first_upload && indexes[k] == round.end_upload - 1;
      });
      if (last_of_killed_run) {
        ++known_limit;
      } else {
        ADD_FAILURE() << "lap " << key << " accepted again after upload " << indexes[k];
      }
    }
  }

  // Each session's laps arrive in order (first copies).
  std::vector<UploadedLap> firsts;
  std::set<std::string> seen;
  for (const auto& u : all)
    if (accepted_at(u.index) && seen.insert(u.key()).second) firsts.push_back(u);
  EXPECT_EQ(out_of_order(firsts), std::nullopt);

  // Every accepted body is a whole lap file.
  std::vector<UploadedLap> sample(firsts.begin(), firsts.end());
  auto reports = read_lap_bodies(sample, home.home() / "bodies", {"lap_time"});
  ASSERT_TRUE(reports.ok()) << reports.error().message;
  for (const auto& r : *reports) EXPECT_TRUE(r.ok()) << r.file << ": " << r.error;

  std::size_t completed = 0;
  for (const auto& round : done) completed += round.laps_completed;
  const std::string summary = fmt::format(
      "{} kills (seed {}): {} laps completed, {} reached the service, {} stored at some kill, "
      "{} duplicate acceptances at the known window, {} laps lost in memory (being uploaded or "
      "queued at the kill), {} lap files never listed, {} temporary files left by kills",
      rounds, seed, completed, accepted.size(), ever_stored.size(), known_limit,
      completed > accepted.size() ? completed - accepted.size() : 0, orphan_files, temp_files);
  RecordProperty("summary", summary);
  std::fprintf(stderr, "%s\n", summary.c_str());
}

}  // namespace
}  // namespace korvat::testing
