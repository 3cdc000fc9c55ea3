// Encoding one lap file (CBOR header + Parquet frame table, ZSTD level 7).
// With KORVAT_BENCH_TABLE_OUT=<path> the frame table of the benchmark's lap is also written to
// <path>, so tests/readers/duckdb_write_parquet.js can compare it with DuckDB's own Parquet.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "recorder/telemetry_v2.h"

namespace {

using korvat::recorder::LapHeader;
using korvat::recorder::TelemetryFrame;

// A 100 s lap at 60 Hz on a 5 km loop: smooth driving signals with sensor noise, slow thermal
// drift, constant weather, and the fields a typical game leaves at zero.
std::vector<TelemetryFrame> realistic_lap(std::size_t n) {
  // The fixed seed makes every run encode the same frames, so byte counts compare across runs.
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<TelemetryFrame> frames(n);
  const double pi = 3.141592653589793;
  for (std::size_t i = 0; i < n; ++i) {
    TelemetryFrame& f = frames[i];
    const double t = static_cast<double>(i) / 60.0;
    const double u = static_cast<double>(i) / static_cast<double>(n);  // lap fraction
    // Nine full sine cycles per lap; corner runs from -1 to 1 and drives speed, steering, pedals
    // and roll together.
    const double corner = std::sin(u * 2 * pi * 9);                     // nine corners
    // Speed spans about 33 to 77; for example corner 0.5 gives 66 plus noise.
    const float speed = static_cast<float>(55 + 22 * corner) + 0.05f * noise(rng);
    const float heading = static_cast<float>(u * 2 * pi + 0.3 * std::sin(u * 2 * pi * 9));
    f.lap_time = static_cast<float>(t);
    f.pos_x = static_cast<float>(800 * std::cos(u * 2 * pi)) + 0.01f * noise(rng);
    f.pos_y = static_cast<float>(12 * std::sin(u * 2 * pi * 3));
    f.pos_z = static_cast<float>(800 * std::sin(u * 2 * pi)) + 0.01f * noise(rng);
    f.pitch = 0.01f * static_cast<float>(std::sin(t * 3)) + 0.001f * noise(rng);
    f.yaw = heading;
    f.roll = 0.03f * static_cast<float>(corner) + 0.001f * noise(rng);
    f.speed = speed;
    f.vel_x = speed * std::cos(heading);
    f.vel_y = 0.1f * noise(rng);
    f.vel_z = speed * std::sin(heading);
    f.distance = u;
    f.steering = static_cast<float>(-0.4 * std::cos(u * 2 * pi * 9)) + 0.005f * noise(rng);
    // Full throttle above -0.3, then 0.5 + corner down to 0 at -0.5; the brake applies below -0.6,
    // so at -0.55 neither pedal is pressed.
    f.throttle = corner > -0.3 ? 1.0f : static_cast<float>(std::max(0.0, 0.5 + corner));
    f.brake = corner < -0.6 ? static_cast<float>(-corner) : 0.0f;
    // Example: speed 61 gives gear 5 and rpm 4000 + (61 − 48) × 300 = 7,900, plus 0 to 19.
    f.gear = std::clamp(static_cast<std::int32_t>(speed / 12), 1, 6);
    f.rpm = 4000 + static_cast<std::int32_t>((speed - 12.0f * static_cast<float>(f.gear - 1)) * 300) +
            static_cast<std::int32_t>(rng() % 20);
    f.brake_bias = 0.56f;
    // Writes twelve floats from tyre_temp_left_fl onward, which requires those twelve fields to
    // lie consecutively in TelemetryFrame.
    float* tread = &f.tyre_temp_left_fl;
    for (int w = 0; w < 12; ++w) {
      tread[w] = 80 + 10 * static_cast<float>(std::sin(t * 0.05 + w)) + 0.2f * noise(rng);
    }
    float* per_wheel = &f.tyre_grip_fl;  // grip, slip, pressure, brake temp, travel, velocity, ride height
    for (int w = 0; w < 28; ++w) {
      // The 28 floats are seven groups of four wheels; w = 9 falls in group 2 and so varies around
      // 180.
      const int group = w / 4;
      static const float scale[] = {1.0f, 0.5f, 180.0f, 400.0f, 0.05f, 0.2f, 5.0f};
      per_wheel[w] = scale[group] * (1 + 0.1f * static_cast<float>(corner)) + 0.01f * scale[group] * noise(rng);
    }
    f.ambient_temp = 21.5f;
    f.track_temp = 29.0f;
    f.wind_speed = 2.5f;
    f.wind_dir_x = 0.6f;
    f.wind_dir_y = 0.8f;
    // DRS is available for 900 frames (15 s) out of every 2,700.
    f.drs_available = (i / 900) % 3 == 0;
    f.drs_active = f.drs_available && corner > 0.5;
    f.fuel_level = 0.8f - 0.02f * static_cast<float>(u);
  }
  return frames;
}

LapHeader header() {
  LapHeader h;
  h.track_name = "Test Ring";
  h.car_class = "GT3";
  h.tyre_compounds = {"Soft", "Soft", "Soft", "Soft"};
  h.track_length = 5000;
  h.fuel_capacity = 110;
  h.car = "Test Car";
  h.sim = "ams2";
  return h;
}

void BM_EncodeLapFile(benchmark::State& state) {
  const auto frames = realistic_lap(static_cast<std::size_t>(state.range(0)));
  const LapHeader h = header();
  std::vector<std::uint8_t> out;
  // Reserving once keeps the buffer's growth out of the timed loop.
  out.reserve(korvat::recorder::LAP_FILE_BUFFER_CAPACITY);
  for (auto _ : state) {
    auto s = korvat::recorder::encode_lap_file(h, frames, out);
    if (!s) state.SkipWithError(s.error().message.c_str());
    benchmark::DoNotOptimize(out.data());
  }
  // Reports the size of the last encoding, for the frame count given by the argument.
  state.counters["bytes"] = static_cast<double>(out.size());
  state.counters["frames"] = static_cast<double>(frames.size());

  // The table is written only for the 6,000-frame run, outside the timed loop; a failed
  // write_frame_table leaves no file.
  if (const char* path = std::getenv("KORVAT_BENCH_TABLE_OUT"); path != nullptr && state.range(0) == 6000) {
    std::vector<std::uint8_t> table;
    if (korvat::recorder::write_frame_table(frames, table)) {
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(table.data()),
                                                  static_cast<std::streamsize>(table.size()));
    }
  }
}
// 6,000 frames is 100 s at 60 Hz; 40,000 is about 667 s.
BENCHMARK(BM_EncodeLapFile)->Arg(6000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
