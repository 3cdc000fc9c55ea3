/*
 * Stores the handler under a mutex but never calls it: no message reaches this code,
 * handle_session_end_message always declines, and the opened window is a NoWindow whose native
 * handle is null.
 */
#include "platform/session_end.h"

#include <mutex>

namespace korvat::platform {

namespace {

std::mutex g_mutex;
SessionEndHandler g_handler;

class NoWindow final : public SessionEndWindow {
 public:
  void* native() const override { return nullptr; }
};

}  // namespace

void set_session_end_handler(SessionEndHandler handler) {
  std::lock_guard lock(g_mutex);
  g_handler = std::move(handler);
}

bool handle_session_end_message(void*, unsigned, std::uintptr_t, std::intptr_t, std::intptr_t&) {
  return false;
}

Result<std::unique_ptr<SessionEndWindow>> open_session_end_window() {
  return std::unique_ptr<SessionEndWindow>(new NoWindow());
}

}  // namespace korvat::platform
