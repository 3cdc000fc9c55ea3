// SIGTERM while a lap is on its way at the throttled rate: the lap is kept, and sent once later.
#include <gtest/gtest.h>

#include <random>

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

}  // namespace
}  // namespace korvat::testing
