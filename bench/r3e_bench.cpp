// The RaceRoom per-frame path: copy the page, process_r3e_frame (the session test, fill and send
// one frame), and the consumer taking the frame off the channel. Reports heap allocations per
// frame.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "alloc_counter.h"

#include "games/r3e/r3e_recorder.h"
#include "games/shared_memory/r3e_page.h"
#include "recorder/telemetry_recorder.h"

namespace {

using namespace korvat;
namespace page = games::shared_memory::r3e_page;

// T is deduced from both arguments, so the plain int literals below only fit int fields, and
// simulation_time must be passed as a double.
template <class T>
void put(std::vector<std::byte>& bytes, games::shared_memory::Field<T> field, const T& value) {
  std::memcpy(bytes.data() + field.offset, &value, sizeof(T));
}

// A driving page in the middle of a lap.
std::vector<std::byte> driving_page() {
  // The page starts all zero; only the fields set here differ.
  std::vector<std::byte> bytes(page::SIZE);
  put(bytes, page::layout_major_version, 3);
  put(bytes, page::driver_array_offset, 2'008);
  put(bytes, page::layout_length, 4000.0f);
  put(bytes, page::completed_laps, 2);
  put(bytes, page::running_lap_valid, 1);
  put(bytes, page::current_lap_time, 40.0f);
  put(bytes, page::lap_distance_fraction, 0.5f);
  put(bytes, page::car_speed, 61.0f);
  put(bytes, page::engine_speed, 700.0f);
  put(bytes, page::fuel_capacity, 100.0f);
  put(bytes, page::car_model_id, 5818);
  return bytes;
}

struct FrameBench {
  std::shared_ptr<recorder::FramePool> pool = recorder::FramePool::create();
  recorder::EventReceiver events;
  std::shared_ptr<recorder::TelemetryRecorder> telemetry;
  std::unique_ptr<games::r3e::R3eRecorder> r3e;
  std::vector<std::byte> live = driving_page();
  std::vector<std::byte> copy = std::vector<std::byte>(page::SIZE);
  // Pre-incremented before each write, so the first frame writes 2 and every frame writes a new
  // value.
  std::int32_t counter = 1;
  // Grows by 1/60 per frame, so the first frame is stamped about 100.0167.
  double simulation_time = 100.0;

  FrameBench() {
    auto [tx, rx] = make_channel<recorder::TelemetryEvent>();
    events = std::move(rx);
    telemetry = std::make_shared<recorder::TelemetryRecorder>(
        "/sessions", pool, std::move(tx), recorder::TelemetryRecorder::UtcSource{},
        [](recorder::UtcTime) { return std::optional<int>(0); });
    r3e = std::make_unique<games::r3e::R3eRecorder>(telemetry);
  }

  void one_frame() {
    put(live, page::frame_counter, ++counter);
    simulation_time += 1.0 / 60.0;
    put(live, page::simulation_time, simulation_time);
    // process_r3e_frame reads only the copy, never the live page that is being written.
    std::memcpy(copy.data(), live.data(), copy.size());
    auto processed = r3e->process_r3e_frame(games::shared_memory::PageBytes(copy));
    benchmark::DoNotOptimize(processed);
    // The synchronizer's side: the frame goes back to the pool.
    auto received = events.try_recv();
    benchmark::DoNotOptimize(received);
  }
};

void BM_R3eFrame(benchmark::State& state) {
  FrameBench bench;
  // The 10,000 unmeasured frames open the session and warm the pool and queue, so the counters
  // reflect steady state only.
  for (int i = 0; i < 10'000; ++i) bench.one_frame();  // session open, pool and queue warm
  // allocation_count covers every thread, not just this one.
  const std::size_t allocations_before = korvat::bench::allocation_count();
  std::size_t frames = 0;
  for (auto _ : state) {
    bench.one_frame();
    ++frames;
  }
  const std::size_t allocations = korvat::bench::allocation_count() - allocations_before;
  // The division gives a per-frame average; for example 2 allocations over 500,000 frames is
  // 0.000004.
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(frames));
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations));
}
BENCHMARK(BM_R3eFrame);

}  // namespace
