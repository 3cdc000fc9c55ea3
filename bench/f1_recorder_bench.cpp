// handle_packet per datagram in the middle of a lap, with the heap allocations it makes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "games/f1/f1_recorder.h"
#include "games/f1/f1_packets.h"

#include "alloc_counter.h"


namespace korvat::games::f1 {
namespace {

using Datagram = std::vector<std::uint8_t>;

// A minimal builder: the bench must not depend on the test fixtures' library.
Datagram packet(const F1Format& f, std::uint8_t id, std::uint32_t frame, float time) {
  // The datagram is zero-filled to the minimum length for its id; the optional is dereferenced
  // unchecked, so every id passed in must have a known length.
  Datagram d(*minimum_length(f, id), 0);
  // Each value is copied at its byte offset in the machine's byte order, with no alignment
  // requirement on the buffer.
  const auto put = [&](std::size_t at, auto v) { std::memcpy(d.data() + at, &v, sizeof v); };
  put(0, f.packet_format);
  put(5, std::uint8_t{1});
  put(6, id);
  put(7, std::uint64_t{42});
  put(15, time);
  put(19, frame);
  put(27, std::uint8_t{0});
  if (id == packet_id::SESSION) put(33, std::uint16_t{5000});
  // Lap fields are written at offsets counted from byte 29. For frame 100 the lap time is 1,600 ms
  // and the lap distance 200.
  if (id == packet_id::LAP_DATA) {
    put(29 + 4, frame * 16u);         // currentLapTimeInMS
    put(29 + 20, float(frame) * 2);  // lapDistance
    put(29 + 33, std::uint8_t{1});   // currentLapNum
    put(29 + 44, std::uint8_t{1});   // driverStatus
    put(29 + 45, std::uint8_t{2});   // resultStatus: active
  }
  return d;
}

void BM_F1HandlePacket(benchmark::State& state) {
  const F1Format& f = F1_FORMAT_2026;
  constexpr std::uint32_t FRAMES = 2000;
  std::vector<Datagram> datagrams;
  const std::uint8_t per_frame[] = {packet_id::LAP_DATA,   packet_id::MOTION,
                                    packet_id::CAR_TELEMETRY, packet_id::CAR_STATUS,
                                    packet_id::CAR_DAMAGE, packet_id::MOTION_EX,
                                    packet_id::PACKET_16};
  for (std::uint32_t frame = 1; frame <= FRAMES; ++frame) {
    // Frames step by 0.016 s from 10 s, so frame 100 is stamped 11.6 s.
    const float time = 10.0f + 0.016f * static_cast<float>(frame);
    // Only frame 1 carries the session and participants packets, so the stream holds 2 + 7 × 2000
    // = 14,002 datagrams.
    if (frame == 1) {
      datagrams.push_back(packet(f, packet_id::SESSION, frame, time));
      datagrams.push_back(packet(f, packet_id::PARTICIPANTS, frame, time));
    }
    for (std::uint8_t id : per_frame) datagrams.push_back(packet(f, id, frame, time));
  }
  // The 21 datagrams are the 9 of frame 1, the 7 of frame 2 and the first 5 of frame 3; the other
  // 13,981 are measured in each iteration.
  constexpr std::size_t WARM_UP = 3 * 7;  // the session opens and the lap starts here

  std::size_t steady_allocations = 0;
  std::size_t steady_datagrams = 0;
  for (auto _ : state) {
    // Building a fresh recorder, warming it and emptying the channel are untimed, so each
    // iteration starts from the same state.
    state.PauseTiming();
    auto [tx, rx] = make_channel<recorder::TelemetryEvent>();
    auto recorder = std::make_shared<recorder::TelemetryRecorder>(
        "/sessions", recorder::FramePool::create(), tx);
    F1Recorder f1(recorder);
    for (std::size_t i = 0; i < WARM_UP; ++i) (void)f1.handle_packet(datagrams[i]);
    while (rx.try_recv().status == RecvStatus::Ok) {
    }
    state.ResumeTiming();
    for (std::size_t i = WARM_UP; i < datagrams.size(); ++i) {
      // The calling thread's counter brackets only handle_packet; the drain below falls outside
      // the bracket and is not counted.
      const std::size_t before = korvat::bench::thread_allocation_count();
      benchmark::DoNotOptimize(f1.handle_packet(datagrams[i]));
      steady_allocations += korvat::bench::thread_allocation_count() - before;
      // The collector's consumer takes every event off the channel as it comes.
      while (rx.try_recv().status == RecvStatus::Ok) {
      }
    }
    steady_datagrams += datagrams.size() - WARM_UP;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(steady_datagrams));
  state.counters["allocs_per_datagram"] =
      static_cast<double>(steady_allocations) / static_cast<double>(steady_datagrams);
}
BENCHMARK(BM_F1HandlePacket)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvat::games::f1
