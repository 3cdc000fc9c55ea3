#pragma once
// A logoff or a system shutdown. A windowed program gets no console events then: the system asks
// each of its top-level windows with the end-session messages, and may end the process as soon
// as they have answered. The answer waits until what the stop must save is saved, and the
// system is told why meanwhile. A plain close of those windows (taskkill without /F posts it to
// each of them) is a stop too, not the end of one window.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"

namespace korvat::platform {

// Shown by the system while the answer waits.
inline constexpr const wchar_t* SESSION_END_REASON = L"Saving the laps just driven";
// The longest the answer waits for the save.
inline constexpr std::chrono::seconds SESSION_END_SAVE_LIMIT{30};

struct SessionEndHandler {
  // Starts the agent's stop, as a console stop event does. May come more than once.
  std::function<void()> begin_stop;
  // Blocks until what the stop must save is saved; false when `limit` ran out first.
  std::function<bool(std::chrono::milliseconds limit)> wait_saved;
  // A close of one of the windows: starts the same stop as the tray's Exit, and the window stays
  // until the stop takes it away. Empty: the window is destroyed as by default.
  std::function<void()> close_requested;
};

// The handler that every window of the process hands the end-session messages to; set at
// start-up, before any window exists.
void set_session_end_handler(SessionEndHandler handler);

// For a window procedure: when `message` is an end-session message or a close, handles it for
// `window`, puts the answer in `result` and returns true. (The window's handle and the message's
// parameters as plain integers, so that callers need no system header.)
bool handle_session_end_message(void* window, unsigned message, std::uintptr_t wparam,
                                std::intptr_t lparam, std::intptr_t& result);

// A hidden top-level window of its own, on a thread of its own, for when no other window of
// the process is there to be asked (no tray). Closed when released. On POSIX there is no such
// message (SIGTERM and SIGHUP are console events there) and the window is nothing.
class SessionEndWindow {
 public:
  virtual ~SessionEndWindow() = default;
  // The native handle (HWND), null on POSIX.
  virtual void* native() const = 0;
};
Result<std::unique_ptr<SessionEndWindow>> open_session_end_window();

}  // namespace korvat::platform
