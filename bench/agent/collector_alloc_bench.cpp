// Heap allocations per frame of the Assetto Corsa, Competizione and EVO collectors' frame path
// (the pages as the game publishes them, the processor filling and sending one frame), the
// other collectors' being in korvat_bench. Needs the game fixtures, so it is a binary of its own.
#include <cstdio>

#include "alloc_counter.h"

#include "fixtures/shm_kunos.h"
#include "fixtures/shm_recorder_events.h"
#include "fixtures/shm_writer.h"
#include "games/kunos/ace_recorder.h"
#include "games/kunos/kunos_recorders.h"

namespace {

using namespace korvat;
using namespace korvat::testing;

constexpr int WARM_UP = 2'000;  // session open, pool and queue warm
constexpr int FRAMES = 20'000;

// Frames in the middle of laps of 600 steps; the events are drained outside the count.
template <class Publish, class Process>
double allocations_per_frame(RecorderProbe& probe, Publish publish, Process process) {
  std::size_t allocations = 0;
  for (int i = 0; i < WARM_UP + FRAMES; ++i) {
    publish();
    const std::size_t before = bench::thread_allocation_count();
    process();
    if (i >= WARM_UP) allocations += bench::thread_allocation_count() - before;
    if (i % 64 == 0) (void)probe.drain();
  }
  return static_cast<double>(allocations) / FRAMES;
}

double kunos(KunosLayout layout) {
  ShmPrefix prefix;
  RecorderProbe probe;
  KunosGamePages game(layout);
  KunosSample sample;
  KunosLapTrace trace({.steps_per_lap = 600, .step_ms = 17,
                       .cumulative_sector_times = layout == KunosLayout::Competizione});
  std::unique_ptr<games::kunos_collector::KunosProcessor> processor;
  if (layout == KunosLayout::AssettoCorsa) {
    processor = std::make_unique<games::kunos_collector::AcRecorder>(probe.recorder);
  } else {
    sample.car_model = u"ferrari_488_gt3_evo";
    sample.track_spline_length = 0;
    processor = std::make_unique<games::kunos_collector::AccRecorder>(probe.recorder);
  }
  return allocations_per_frame(
      probe,
      [&] {
        sample.lap = trace.advance();
        game.publish(sample);
      },
      [&] { (void)processor->process(game.pages()); });
}

double evo() {
  ShmPrefix prefix;
  RecorderProbe probe;
  AceGamePages game;
  AceSample sample;
  KunosLapTrace trace({.steps_per_lap = 600, .step_ms = 17});
  games::ace::AceRecorder recorder(probe.recorder);
  const games::ace::AcePages pages{game.writer().physics().bytes(), game.writer().graphics().bytes(),
                                   game.writer().static_page().bytes()};
  return allocations_per_frame(
      probe,
      [&] {
        sample.lap = trace.advance();
        game.publish(sample);
      },
      [&] { (void)games::ace::process_ace_frame(recorder, pages); });
}

}  // namespace

int main() {
  std::printf("heap allocations per frame (mid-lap, after %d frames):\n", WARM_UP);
  std::printf("  Assetto Corsa               %.3f\n", kunos(KunosLayout::AssettoCorsa));
  std::printf("  Assetto Corsa Competizione  %.3f\n", kunos(KunosLayout::Competizione));
  std::printf("  Assetto Corsa EVO           %.3f\n", evo());
  return 0;
}
