// Stands in until this game's capture is built: waits on its token like any collector.
#include "games/collectors.h"

namespace korvat::games::iracing {

void run_ibt_collector(ShutdownToken token, RecorderHandle) { wait_for_cancel(token); }

}  // namespace korvat::games::iracing
