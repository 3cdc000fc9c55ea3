#pragma once
#include <functional>

#include "base/result.h"

namespace korvat::platform {

// Called on the main thread before any other thread starts: console control events are then
// only taken by the handler thread. Also keeps broken pipes from ending the process.
void prepare_console_events();
// Starts the unnamed-to-the-caller thread "ctrl-c" that runs `handler` once per console control
// event (Ctrl+C, Ctrl+Break, close, logoff, shutdown), for ever.
Status install_console_event_handler(std::function<void()> handler);

}  // namespace korvat::platform
