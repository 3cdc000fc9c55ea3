// Stands in until this game's capture is built: waits on its token like any collector.
#include "games/collectors.h"

namespace korvat::games::ams2 {

void run_ams2_collector(ShutdownToken token, RecorderHandle) { wait_for_cancel(token); }

}  // namespace korvat::games::ams2
