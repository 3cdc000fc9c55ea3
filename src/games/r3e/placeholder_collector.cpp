// Stands in until this game's capture is built: waits on its token like any collector.
#include "games/collectors.h"

namespace korvat::games::r3e {

void run_r3e_collector(ShutdownToken token, RecorderHandle) { wait_for_cancel(token); }

}  // namespace korvat::games::r3e
