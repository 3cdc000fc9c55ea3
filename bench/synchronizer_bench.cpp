// The synchronizer's frame path: one frame event copied into its session's lap buffer, with a
// lap cut every 6,000 frames and its buffer recycled through the pool as the worker would.
#include <benchmark/benchmark.h>

#include "recorder/frame_pool.h"
#include "synchronizer/synchronizer.h"

namespace {

using namespace korvat;

void BM_FrameEvent(benchmark::State& state) {
  auto frames = recorder::FramePool::create();
  auto buffers = std::make_shared<synchronizer::FrameBufferPool>();
  auto [jobs, job_rx] = make_channel<synchronizer::JobMessage>();
  synchronizer::SessionMap sessions;
  (void)synchronizer::handle_telemetry_event(
      sessions,
      recorder::SessionStartEvent{"/s", std::make_unique<recorder::SessionInfo>(), 1}, jobs,
      buffers);
  std::size_t count = 0;
  for (auto _ : state) {
    auto f = frames->pull();
    f->speed = static_cast<float>(count);
    (void)synchronizer::handle_telemetry_event(sessions, recorder::FrameEvent{std::move(f), 1},
                                               jobs, buffers);
    if (++count % synchronizer::FRAME_BUFFER_CAPACITY == 0) {
      (void)synchronizer::handle_telemetry_event(
          sessions,
          recorder::LapCompleteEvent{std::make_unique<recorder::Lap>(),
                                     std::make_unique<recorder::LapHeader>(), 1},
          jobs, buffers);
      auto job = job_rx.try_recv();
      buffers->give_back(std::move((*job.value)->frames));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(count));
}
BENCHMARK(BM_FrameEvent);

}  // namespace
