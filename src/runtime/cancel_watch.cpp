#include "runtime/cancel_watch.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace korvat {

Status call_on_cancel(ShutdownToken token, std::function<void()> wake) {
  try {
    std::thread([token = std::move(token), wake = std::move(wake)] {
      // The token offers only a timed wait; a long one costs one wake-up an hour.
      while (!token.wait_timeout(std::chrono::hours(1))) {
      }
      wake();
    }).detach();
  } catch (const std::system_error& e) {
    return make_error(e.what());
  }
  return {};
}

}  // namespace korvat
