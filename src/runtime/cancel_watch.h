#pragma once
// Turns a token's cancellation into a call, for a thread that blocks on something else (a
// socket, the desktop's messages) and must still end at shutdown without polling the token.
#include <functional>

#include "base/result.h"
#include "runtime/shutdown_token.h"

namespace korvat {

// Calls `wake` once, on a helper thread, when `token` is cancelled. The helper holds only the
// token and `wake`; `wake` must stay safe to call after its owner is gone.
Status call_on_cancel(ShutdownToken token, std::function<void()> wake);

}  // namespace korvat
