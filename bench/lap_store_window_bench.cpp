// How long a finished lap exists only in memory: from the recorder's lap end (its lap-complete
// event sent) until the store's rename of session.json lists the lap (its file is flushed by
// then, so a kill from that moment on no longer loses it), through the real synchronizer, the
// worker's store stage, the encoder and the durable writes. Laps of 6,000 frames (100 s at
// 60 Hz) and short ones, one at a time and in bursts of several laps ending at once (one per
// session, as games running side by side, or the iRacing converter, deliver them); signed out,
// so every lap stays stored and nothing is sent. A burst's figure is the time until its last
// lap is listed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "korvat_client/auth.h"
#include "recorder/frame_pool.h"
#include "recorder/telemetry_recorder.h"
#include "synchronizer/session_json.h"
#include "synchronizer/synchronizer.h"

namespace {

using namespace korvat;
namespace fs = std::filesystem;

fs::path bench_dir() {
  const char* base = std::getenv("KORVAT_BENCH_DIR");
  fs::path dir = (base != nullptr && *base != '\0') ? fs::path(base) : fs::temp_directory_path();
  dir /= "korvat-lap-store-window-" + std::to_string(std::random_device{}());
  fs::create_directories(dir);
  return dir;
}

void BM_LapEndToStoreRename(benchmark::State& state) {
  const fs::path data = bench_dir();
  const auto burst = static_cast<std::uint32_t>(state.range(0));
  const auto lap_frames = static_cast<int>(state.range(1));
  const auto session_dir = [&](std::uint32_t s) {
    return data / "sessions" / fmt::format("20250314-1015{:02}.0000-AMS2", s);
  };
  auto frames = recorder::FramePool::create();
  auto [events, receiver] = make_channel<recorder::TelemetryEvent>();
  auto auth = std::make_shared<korvat_client::AuthState>(
      "access", korvat_client::ClientSettings{"http://127.0.0.1:9", std::nullopt});
  ShutdownToken root;
  std::thread sync([&, rx = std::move(receiver)]() mutable {
    synchronizer::run_synchronizer(data, root, auth, std::move(rx), false);
  });

  recorder::SessionInfo info;
  info.game = recorder::GameKind::Ams2;
  info.track = "track";
  info.car = "car";
  info.tyre_compounds = {"s", "s", "s", "s"};
  for (std::uint32_t s = 1; s <= burst; ++s)
    (void)events.send(recorder::SessionStartEvent{
        session_dir(s), std::make_unique<recorder::SessionInfo>(info), s});

  std::uint32_t lap = 0;
  double longest = 0;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(0.0f, 1.0f);
  for (auto _ : state) {
    ++lap;
    for (std::uint32_t s = 1; s <= burst; ++s) {
      for (int i = 0; i < lap_frames; ++i) {
        auto f = frames->pull();
        f->speed = 50.0f + 30.0f * noise(random);
        f->rpm = 6000.0f + 500.0f * noise(random);
        f->throttle = noise(random);
        f->lap_time = static_cast<float>(i) / 60.0f;
        f->ambient_temp = 21.0f;
        (void)events.send(recorder::FrameEvent{std::move(f), s});
      }
    }
    // The frames are in the lap buffers before the laps end, as at 60 Hz.
    while (events.len() != 0) std::this_thread::yield();

    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t s = 1; s <= burst; ++s)
      (void)events.send(recorder::LapCompleteEvent{
          std::make_unique<recorder::Lap>(recorder::Lap{lap, true, {30.0f, 31.0f}, 61.0f}),
          std::make_unique<recorder::LapHeader>(), s});
    for (;;) {
      auto record = synchronizer::read_session_file(session_dir(burst) / "session.json");
      if (record.ok() && !record->laps.empty() && record->laps.back().number == lap) break;
    }
    const auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    longest = std::max(longest, seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["longest_ms"] = longest * 1000.0;
  root.cancel();
  events = recorder::EventSender();
  sync.join();
  std::error_code ec;
  fs::remove_all(data, ec);
}
// Laps of 100 s, and the short laps of the system tests' games (two ending at once).
BENCHMARK(BM_LapEndToStoreRename)
    ->Args({1, 6000})
    ->Args({4, 6000})
    ->Args({2, 20})
    ->ArgNames({"laps", "frames"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace
