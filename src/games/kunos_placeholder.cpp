// Stands in until the Assetto Corsa family is captured: waits on the token like any collector.
#include "games/collectors.h"

namespace korvat::games {

void run_ac_collector(ShutdownToken token, RecorderHandle) { wait_for_cancel(token); }
void run_acc_collector(ShutdownToken token, RecorderHandle) { wait_for_cancel(token); }

}  // namespace korvat::games
