// Stands in until this game's capture is built: waits on its token like any collector.
#include "games/collectors.h"

namespace korvat::games::f1 {

void run_f1_reader(ShutdownToken token, RecorderHandle) { wait_for_cancel(token); }

}  // namespace korvat::games::f1
