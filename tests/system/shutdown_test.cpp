// SIGTERM while a lap is on its way at the throttled rate: the lap is kept, and sent once later.
// SIGTERM while the agent is stopped and continued again and again: it ends as soon as usual.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "system/system_harness.h"

namespace korvat::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Noise in thirty float columns, so the lap file stays large after compression and its upload
// takes seconds at 64 KiB/s.
void add_noise(f1::F1Values& v, std::mt19937& random) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (auto* f : {&v.motion.world_position[0], &v.motion.world_position[1], &v.motion.world_position[2],
                  &v.motion.world_velocity[0], &v.motion.world_velocity[1], &v.motion.world_velocity[2],
                  &v.motion.yaw, &v.motion.pitch, &v.motion.roll, &v.telemetry.throttle,
                  &v.telemetry.steer, &v.telemetry.brake, &v.status.fuel_in_tank,
                  &v.motion_ex.local_velocity_z, &v.motion_ex.front_aero_height,
                  &v.motion_ex.rear_aero_height})
    *f = u(random) * 100.0f;
  for (auto* wheels : {&v.telemetry.tyres_pressure, &v.motion_ex.suspension_position,
                       &v.motion_ex.suspension_velocity, &v.motion_ex.wheel_speed})
    for (float& f : *wheels) f = u(random) * 100.0f;
}

TEST(KorvatAgent, SigtermDuringAThrottledUploadKeepsTheLapAndTheNextRunSendsItOnce) {
  AgentHome home;
  MockService service;
  F1Driver f1;
  const std::uint16_t f1_port = free_udp_port();
  home.store_token("system-token");
  home.set_f1_ports(f1_port, f1.forward_port());
  f1.set_agent_port(f1_port);
  AgentOptions options = AgentOptions::at(service.base_url());
  options.full_speed_upload = false;

  auto random = std::make_shared<std::mt19937>(14);
  const auto trace = F1Driver::make_trace(0x7E57, 1, 2400, [random](f1::F1Values& v) { add_noise(v, *random); });
  {
    AgentRun agent(home, options);
    ASSERT_TRUE(agent.wait_until_ready());
    ASSERT_TRUE(f1.send_trace(trace));
    ASSERT_TRUE(agent.wait_for_log(" Lap 1 time: "));
    // After the 5 s pacing the upload opens its connection and sends at 64 KiB/s.
    ASSERT_TRUE(eventually([&] { return open_tcp_connections(static_cast<std::uint16_t>(service.port())) > 0; },
                           30s))
        << agent.log();
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(agent.stop(), 0);
    // Bounded by the body reader's short sleeps, not by the rest of the upload.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
    EXPECT_TRUE(agent.log_contains("Failed to upload lap 1: ")) << agent.log();
    EXPECT_TRUE(agent.log_contains("Upload aborted by shutdown signal")) << agent.log();
  }
  // The service never got a whole body; the lap is in the store, whole.
  EXPECT_TRUE(service.requests_to(MockService::TELEMETRY_UPLOAD).empty());
  const StoreView store = read_store(home.sessions());
  ASSERT_EQ(store.listed_lap_count(), 1u);
  const auto expected = F1Driver::expected_laps(trace);
  expect_laps_stored(store, expected);
  ASSERT_EQ(store.lap_files.size(), 1u);
  const auto size = fs::file_size(store.lap_files[0]);
  EXPECT_GT(size, 192u * 1024) << "the upload must take seconds at 64 KiB/s";
  RecordProperty("lap_file_bytes", std::to_string(size));

  // The next run sends it, throttled again, exactly once.
  {
    AgentRun agent(home, options);
    ASSERT_TRUE(agent.wait_for_log("Startup: found 1 unsynchronized laps on disk"));
    EXPECT_TRUE(wait_for_uploads(service, 1, 60s)) << agent.log();
    EXPECT_TRUE(eventually([&] { return read_store(home.sessions()).sessions.empty(); }, 30s));
    ASSERT_EQ(agent.stop(), 0);
    EXPECT_TRUE(agent.log_contains("Saved lap 1 uploaded successfully in "));
  }
  const auto uploads = uploaded_laps(service);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body.size(), size);
  expect_laps_arrived_once(uploads, expected, home.home() / "bodies");
}

// SIGSTOP and, 20 ms later, SIGCONT to a process every 0.4 s, as job control, a debugger or a
// machine that freezes a process now and then sends them, until this ends (on a continue).
// Through a pidfd: once the process has been reaped, a signal reaches no other of its id.
class StopsAndContinues {
 public:
  explicit StopsAndContinues(int pid) : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
    EXPECT_GE(pidfd_, 0);
  }
  ~StopsAndContinues() {
    stop_ = true;
    thread_.join();
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  StopsAndContinues(const StopsAndContinues&) = delete;
  StopsAndContinues& operator=(const StopsAndContinues&) = delete;
  int cycles() const { return cycles_; }

 private:
  bool send(int signal) const { return ::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) == 0; }
  void run() {
    while (!stop_) {
      if (send(SIGSTOP)) {
        std::this_thread::sleep_for(20ms);
        if (send(SIGCONT)) ++cycles_;
      }
      std::this_thread::sleep_for(380ms);
    }
  }

  int pidfd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> cycles_{0};
  std::thread thread_{[this] { run(); }};
};

// From SIGTERM to the exit (exit code 0), or nothing when it took longer than `at_most`.
std::optional<std::chrono::steady_clock::duration> time_to_stop(AgentRun& agent,
                                                                std::chrono::seconds at_most) {
  const auto signalled = std::chrono::steady_clock::now();
  const std::optional<int> code = agent.stop(at_most);
  if (!code) return std::nullopt;
  EXPECT_EQ(code, 0);
  return std::chrono::steady_clock::now() - signalled;
}

long long in_ms(std::optional<std::chrono::steady_clock::duration> d) {
  return d ? std::chrono::duration_cast<std::chrono::milliseconds>(*d).count() : -1;
}

TEST(KorvatAgent, SigtermWhileStoppedAndContinuedEveryFewTenthsOfASecondEndsItAsSoonAsUsual) {
  AgentHome home;
  MockService service;
  F1Driver f1;
  home.set_f1_ports(free_udp_port(), f1.forward_port());
  const AgentOptions options = AgentOptions::at(service.base_url());
  // The F1 reader's 1 s receive time-out and the rest of the stop, with room for a loaded machine;
  // the stops and continues go on for far longer.
  constexpr auto STOP_BOUND = 5s;
  constexpr auto WAITED_AT_MOST = 20s;

  std::optional<std::chrono::steady_clock::duration> usual;
  {
    AgentRun agent(home, options);
    ASSERT_TRUE(agent.wait_until_ready());
    usual = time_to_stop(agent, WAITED_AT_MOST);
  }
  std::optional<std::chrono::steady_clock::duration> interrupted;
  {
    AgentRun agent(home, options);
    ASSERT_TRUE(agent.wait_until_ready());
    StopsAndContinues stops(agent.pid());
    // Every wait of the agent has been cut by a stop more than once.
    ASSERT_TRUE(eventually([&] { return stops.cycles() >= 5; }, 30s));
    interrupted = time_to_stop(agent, WAITED_AT_MOST);
    RecordProperty("stops_and_continues", std::to_string(stops.cycles()));
  }
  RecordProperty("usual_stop_ms", std::to_string(in_ms(usual)));
  RecordProperty("stop_under_stops_and_continues_ms", std::to_string(in_ms(interrupted)));
  ASSERT_TRUE(usual) << "the agent did not stop within " << WAITED_AT_MOST.count() << " s";
  ASSERT_TRUE(interrupted) << "the agent under stops and continues did not stop within "
                           << WAITED_AT_MOST.count() << " s";
  EXPECT_LT(*usual, STOP_BOUND);
  EXPECT_LT(*interrupted, STOP_BOUND) << "usual stop: " << in_ms(usual) << " ms";
}

}  // namespace
}  // namespace korvat::testing
