#pragma once
#include "games/iracing/ibt_collector.h"

namespace korvat::games::iracing {

// Whether the sim runs and its latest tick, from its shared-memory header; (not connected, 0)
// when the header cannot be opened.
SimProbeState probe_iracing_sim();

}  // namespace korvat::games::iracing
