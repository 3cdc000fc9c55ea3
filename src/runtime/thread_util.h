#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"

namespace korvat {

// Starts a thread that carries `name` in its log lines; the error holds the system's text.
Result<std::thread> spawn_thread(std::string name, std::function<void()> body);

// Lowers the calling thread to below-normal priority; logs the outcome.
void set_background_priority();

// Every shared mutex is taken through this; a failure inside a locked section ends the process,
// so a lock is never found broken.
template <class M>
[[nodiscard]] std::unique_lock<M> lock_unpoisoned(M& mutex) {
  return std::unique_lock<M>(mutex);
}

}  // namespace korvat
