// Stands in until this game's capture is built: waits on its token like any collector.
#include "games/collectors.h"

namespace korvat::games::ace {

void run_ace_collector(ShutdownToken token, RecorderHandle) { wait_for_cancel(token); }

}  // namespace korvat::games::ace
