#pragma once
// The collector entry of every game. A collector is given its own child token and the shared
// recorder, talks to the rest of the agent only through the recorder, and returns only once its
// token is cancelled, having released its session, views, timer or sockets.
#include <memory>

#include "recorder/telemetry_recorder.h"
#include "runtime/shutdown_token.h"

namespace korvat::games {

using RecorderHandle = std::shared_ptr<recorder::TelemetryRecorder>;
using CollectorEntry = void (*)(ShutdownToken token, RecorderHandle recorder);

namespace ams2 { void run_ams2_collector(ShutdownToken token, RecorderHandle recorder); }
void run_ac_collector(ShutdownToken token, RecorderHandle recorder);
void run_acc_collector(ShutdownToken token, RecorderHandle recorder);
namespace ace { void run_ace_collector(ShutdownToken token, RecorderHandle recorder); }
namespace iracing { void run_ibt_collector(ShutdownToken token, RecorderHandle recorder); }
namespace r3e { void run_r3e_collector(ShutdownToken token, RecorderHandle recorder); }
namespace f1 { void run_f1_reader(ShutdownToken token, RecorderHandle recorder); }

// A collector that only waits for its token; stands in for a game not yet captured.
void wait_for_cancel(const ShutdownToken& token);

}  // namespace korvat::games
