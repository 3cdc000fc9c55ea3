// The Automobilista 2 per-frame path: copy the page, Ams2Recorder::update (fill and send one
// frame), and the consumer taking the frame off the channel. Reports heap allocations per frame.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "alloc_counter.h"

#include "games/ams2/ams2_recorder.h"
#include "games/shared_memory/ams2_page.h"
#include "recorder/telemetry_recorder.h"


namespace {

using namespace korvat;
namespace page = games::shared_memory::ams2_page;

// Writes value at the field's byte offset with memcpy, so neither alignment nor the type of the
// page buffer matters. T is deduced from both the field and the value, so each literal below must
// have exactly the field's type, which the u and f suffixes provide.
template <class T>
void put(std::vector<std::byte>& bytes, games::shared_memory::Field<T> field, const T& value) {
  std::memcpy(bytes.data() + field.offset, &value, sizeof(T));
}

// A playing page in the middle of a lap.
std::vector<std::byte> playing_page() {
  // The page starts all zero; only the fields set below differ, so every other field reads as
  // zero.
  std::vector<std::byte> bytes(page::SIZE);
  put(bytes, page::mVersion, 14u);
  put(bytes, page::mGameState, 2u);
  put(bytes, page::mSessionState, 5u);
  put(bytes, page::mTrackLength, 4300.0f);
  put(bytes, page::mCurrentLapDistance, 2000.0f);
  put(bytes, page::mCurrentLap, 1u);
  put(bytes, page::mCurrentTime, 40.0f);
  put(bytes, page::mSpeed, 61.0f);
  put(bytes, page::mRpm, 7200.0f);
  return bytes;
}

// Owns the recorder chain for one benchmark: the recorder sends into the channel whose receiving
// end stays in events, and update reads only copy, never live.
struct FrameBench {
  std::shared_ptr<recorder::FramePool> pool = recorder::FramePool::create();
  recorder::EventReceiver events;
  std::shared_ptr<recorder::TelemetryRecorder> telemetry;
  std::unique_ptr<games::ams2::Ams2Recorder> ams2;
  std::vector<std::byte> live = playing_page();
  std::vector<std::byte> copy = std::vector<std::byte>(page::SIZE);
  // Starts at 2 and grows by 2 per frame, so the first frame writes 4 and every value written is
  // even.
  std::uint32_t sequence = 2;

  FrameBench() {
    auto [tx, rx] = make_channel<recorder::TelemetryEvent>();
    events = std::move(rx);
    telemetry = std::make_shared<recorder::TelemetryRecorder>(
        "/sessions", pool, std::move(tx), recorder::TelemetryRecorder::UtcSource{},
        [](recorder::UtcTime) { return std::optional<int>(0); });
    ams2 = std::make_unique<games::ams2::Ams2Recorder>(telemetry);
  }

  void one_frame() {
    sequence += 2;
    put(live, page::mSequenceNumber, sequence);
    // The counter is loaded from live before the copy and kept by DoNotOptimize, so the measured
    // path includes this read as well as the copy.
    const auto before = games::shared_memory::load_counter(
        games::shared_memory::PageBytes(live), page::mSequenceNumber);
    std::memcpy(copy.data(), live.data(), copy.size());
    benchmark::DoNotOptimize(before);
    auto handled = ams2->update(games::shared_memory::PageBytes(copy));
    benchmark::DoNotOptimize(handled);
    // The synchronizer's side: the frame goes back to the pool.
    auto received = events.try_recv();
    benchmark::DoNotOptimize(received);
  }
};

void BM_Ams2Frame(benchmark::State& state) {
  FrameBench bench;
  // The 10,000 unmeasured frames let the recorder open its session and fill its pool and queue, so
  // the allocations counted below are steady-state only.
  for (int i = 0; i < 10'000; ++i) bench.one_frame();  // session open, pool and queue warm
  // allocation_count counts every thread, so allocations made by any other thread during the loop
  // land in the figure too.
  const std::size_t allocations_before = korvat::bench::allocation_count();
  std::size_t frames = 0;
  for (auto _ : state) {
    bench.one_frame();
    ++frames;
  }
  const std::size_t allocations = korvat::bench::allocation_count() - allocations_before;
  // For example, 3 allocations over 1,000,000 frames report 0.000003 per frame.
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(frames));
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations));
}
BENCHMARK(BM_Ams2Frame);

// Copy and frame fill alone, without the recorder's channel.
void BM_Ams2CopyAndFill(benchmark::State& state) {
  // Unlike BM_Ams2Frame there is no warm-up, so any allocations the pool makes on its first pulls
  // are included in the count.
  auto pool = recorder::FramePool::create();
  std::vector<std::byte> live = playing_page();
  std::vector<std::byte> copy(page::SIZE);
  const std::size_t allocations_before = korvat::bench::allocation_count();
  std::size_t frames = 0;
  for (auto _ : state) {
    std::memcpy(copy.data(), live.data(), copy.size());
    // frame is destroyed at the end of each iteration, so every iteration pulls again from the
    // same pool.
    recorder::PooledFrame frame = pool->pull();
    games::ams2::fill_ams2_frame(*frame, games::shared_memory::PageBytes(copy), 0.0f);
    benchmark::DoNotOptimize(frame->rpm);
    ++frames;
  }
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(korvat::bench::allocation_count() - allocations_before) / static_cast<double>(frames));
}
BENCHMARK(BM_Ams2CopyAndFill);

}  // namespace
