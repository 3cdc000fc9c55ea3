// SIGKILL at random moments, a restart after each: no lap the agent had finished is lost (not
// only those stored), no file in the store is torn, and a lap reaches the service twice only
// when the kill fell between the service taking it and the agent deleting its file. A lap that
// ends just before the kill may not have reached the store yet: storing the two laps this test's
// games can end at once takes about 10 ms, and up to about 95 ms on a loaded machine
// (bench/lap_store_window_bench.cpp, laps:2/frames:20); laps finished within
// KORVAT_CRASH_WINDOW_MS (200, twice that) of the kill are counted apart, not required.
#include <gtest/gtest.h>

#include <cctype>
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "runtime/log.h"
#include "system/system_harness.h"

namespace korvat::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A lap the run's log says the agent finished: " Lap {n} time: {t}, valid: {v}", on the
// thread of its game.
struct FinishedLap {
  std::string thread;
  std::uint32_t lap = 0;
  std::string logged_at;  // the line's local time, as the log writes it
};

struct Round {
  std::size_t first_upload = 0, end_upload = 0;  // upload request indexes of this run
  std::chrono::milliseconds killed_after{0};
  std::chrono::system_clock::time_point started, killed;
  std::vector<FinishedLap> finished;
};

std::vector<FinishedLap> finished_laps(const std::string& log) {
  std::vector<FinishedLap> out;
  std::size_t line_start = 0;
  while (line_start < log.size()) {
    std::size_t line_end = log.find('\n', line_start);
    if (line_end == std::string::npos) line_end = log.size();
    const std::string line = log.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    const auto open = line.find(" [");
    const auto close = line.find("] ", open == std::string::npos ? 0 : open);
    const auto lap_at = line.find(" Lap ", close == std::string::npos ? 0 : close);
    if (open == std::string::npos || close == std::string::npos || lap_at == std::string::npos ||
        line.find(", valid: ", lap_at) == std::string::npos)
      continue;
    FinishedLap f;
    f.logged_at = line.substr(0, open);
    f.thread = line.substr(open + 2, close - open - 2);
    f.lap = static_cast<std::uint32_t>(std::stoul(line.substr(lap_at + 5)));
    out.push_back(std::move(f));
  }
  return out;
}

// "2026-12-16T05:37:08.25Z" as a time; nothing when it is not of that form.
std::optional<std::chrono::system_clock::time_point> parse_utc(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6)
    return std::nullopt;
  std::chrono::nanoseconds fraction{0};
  if (static_cast<std::size_t>(used) < text.size() && text[static_cast<std::size_t>(used)] == '.') {
    std::int64_t scale = 100'000'000;
    for (std::size_t i = static_cast<std::size_t>(used) + 1; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, scale /= 10)
      fraction += std::chrono::nanoseconds((text[i] - '0') * scale);
  }
  const auto day = std::chrono::sys_days(std::chrono::year(y) / mo / d);
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      day + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec) + fraction);
}

// A log line's local time ("2026-12-16 05:37:08.250113 +01:00") as a time; nothing when it is
// not of that form.
std::optional<std::chrono::system_clock::time_point> parse_log_time(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, micros = 0, oh = 0, om = 0;
  char sign = '+';
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%6d %c%2d:%2d", &y, &mo, &d, &h, &mi, &sec,
                  &micros, &sign, &oh, &om) != 10)
    return std::nullopt;
  const auto offset = std::chrono::hours(oh) + std::chrono::minutes(om);
  const auto local = std::chrono::sys_days(std::chrono::year(y) / mo / d) + std::chrono::hours(h) +
                     std::chrono::minutes(mi) + std::chrono::seconds(sec) +
                     std::chrono::microseconds(micros);
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      sign == '-' ? local + offset : local - offset);
}

// The game name of the uploads for a game thread's name.
bool game_of_thread(const std::string& game, const std::string& thread) {
  if (thread == "ams2") return game == "AMS2";
  if (thread == "f1") return game.starts_with("F1");
  return false;
}

std::uint32_t seed_from_env() {
  if (const char* text = std::getenv("KORVAT_SYSTEM_SEED"); text != nullptr && *text != '\0')
    return static_cast<std::uint32_t>(std::stoul(text));
  return std::random_device{}();
}

TEST(KorvatAgent, SigkillAtRandomMomentsLosesNoFinishedLapAndTearsNoFile) {
  const std::uint32_t seed = seed_from_env();
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE(fmt::format("KORVAT_SYSTEM_SEED={} reproduces the kill times", seed));
  std::mt19937 random(seed);
  const int rounds = static_cast<int>(seconds_from_env("KORVAT_CRASH_ROUNDS", 12s).count());
  const auto window = std::chrono::milliseconds(
      std::getenv("KORVAT_CRASH_WINDOW_MS") ? std::stoi(std::getenv("KORVAT_CRASH_WINDOW_MS")) : 200);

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
      // Some driving runs pace and throttle their uploads as a user's agent does, so kills also
      // fall in the pacing wait of a new lap.
      AgentOptions options = AgentOptions::at(service.base_url());
      options.full_speed_upload = r % 4 != 0;
      round.started = std::chrono::system_clock::now();
      AgentRun agent(home, options);
      const auto started = std::chrono::steady_clock::now();
      std::atomic<bool> stop{false};
      Background killer([&] {
        std::this_thread::sleep_until(started + round.killed_after);
        round.killed = std::chrono::system_clock::now();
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
      round.finished = finished_laps(agent.log());
    }
    // Whatever the service was doing for the killed run ends before the next run begins.
    ASSERT_TRUE(eventually([&] { return open_tcp_connections(mock_port) == 0; }, 30s));
    round.end_upload = upload_count();
    done.push_back(round);

    const StoreView store = read_store(home.sessions());
    expect_store_files_whole(store);
    for (const auto& key : stored_lap_keys(store)) ever_stored.insert(key);
    // By the name each entry gives, so a lap stored under another name is not taken for one.
    orphan_files += store.unlisted_lap_files().size();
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
  // A lap file is written under its name only once its entry is in session.json, so no kill
  // leaves a whole lap that no run lists.
  EXPECT_EQ(orphan_files, 0u) << "lap files without their entry after a kill";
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

  // No finished lap is lost. A run's session of a game is the one whose start lies in the run.
  std::set<std::pair<std::string, std::string>> sessions;  // game, start
  for (const auto& [key, indexes] : accepted) {
    const auto first = key.find('|'), second = key.rfind('|');
    sessions.emplace(key.substr(0, first), key.substr(first + 1, second - first - 1));
  }
  std::size_t finished_count = 0, in_window = 0, lost_in_window = 0;
  // How long before its kill the latest lap that did not reach the store was finished.
  std::chrono::microseconds longest_lost{0};
  for (const Round& round : done) {
    const std::string window_start = log::format_local_time(round.killed - window);
    for (const FinishedLap& f : round.finished) {
      ++finished_count;
      std::vector<std::string> keys;
      for (const auto& [game, start] : sessions) {
        const auto at = parse_utc(start);
        if (game_of_thread(game, f.thread) && at && *at >= round.started - 1s && *at <= round.killed)
          keys.push_back(fmt::format("{}|{}|{}", game, start, f.lap));
      }
      const bool arrived = std::any_of(keys.begin(), keys.end(),
                                       [&](const std::string& k) { return accepted.contains(k); });
      if (f.logged_at > window_start) {
        ++in_window;
        lost_in_window += arrived ? 0 : 1;
        if (const auto at = parse_log_time(f.logged_at); !arrived && at)
          longest_lost = std::max(longest_lost,
                                  std::chrono::duration_cast<std::chrono::microseconds>(round.killed - *at));
        continue;
      }
      EXPECT_TRUE(arrived) << "lost finished lap " << f.lap << " of " << f.thread << " logged at "
                           << f.logged_at << ", killed after " << round.killed_after.count() << " ms";
    }
  }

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

  const std::string summary = fmt::format(
      "{} kills (seed {}): {} laps finished, {} reached the service, {} stored at some kill, "
      "{} duplicate acceptances at the known window, {} laps finished within {} ms of a kill "
      "({} of them lost before they reached the store, the earliest {:.1f} ms before its kill), "
      "{} lap files never listed, {} temporary files left by kills",
      rounds, seed, finished_count, accepted.size(), ever_stored.size(), known_limit, in_window,
      window.count(), lost_in_window, static_cast<double>(longest_lost.count()) / 1000.0,
      orphan_files, temp_files);
  RecordProperty("summary", summary);
  std::fprintf(stderr, "%s\n", summary.c_str());
}

}  // namespace
}  // namespace korvat::testing
