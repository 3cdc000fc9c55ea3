/*
 * Reduces the shared-memory iRacing probe to the connected flag and latest tick of a
 * SimProbeState.
 */
#include "games/iracing/sim_probe.h"

#include "games/shared_memory/game_views.h"

namespace korvat::games::iracing {

SimProbeState probe_iracing_sim() {
  shared_memory::IracingProbe probe = shared_memory::probe_iracing();
  return SimProbeState{probe.connected, probe.latest_tick};
}

}  // namespace korvat::games::iracing
