#include "games/iracing/sim_probe.h"

namespace korvat::games::iracing {

// TODO(lead): return probe_iracing() of games/shared_memory once that lands. Until then the
// header is never found, which is also what the real probe reports wherever the sim cannot run.
SimProbeState probe_iracing_sim() { return SimProbeState{false, 0}; }

}  // namespace korvat::games::iracing
