/*
 * Starts threads that set their own name first and turn a failed start into an error result
 * instead of an exception, and lowers the calling thread's priority, logging either outcome.
 */
#include "runtime/thread_util.h"

#include <system_error>

#include "platform/os_error.h"
#include "platform/thread.h"
#include "runtime/log.h"

namespace korvat {

Result<std::thread> spawn_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      platform::set_current_thread_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    // std::thread throws std::system_error when the system cannot start a thread.
    return make_error(platform::error_code_text(e.code()));
  }
}

void set_background_priority() {
  if (platform::set_current_thread_below_normal()) {
    log::debug("korvat_agent::thread_priority", "Background worker thread priority set to BELOW_NORMAL");
  } else {
    log::warn("korvat_agent::thread_priority", "Failed to set low thread priority for background worker");
  }
}

}  // namespace korvat
