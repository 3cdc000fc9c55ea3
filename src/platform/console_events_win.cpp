#include "platform/console_events.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/os_error.h"
#include "platform/thread.h"

namespace korvat::platform {

namespace {

// The handler runs on a thread of the system's; it only wakes the "ctrl-c" thread.
std::atomic<HANDLE> g_semaphore{nullptr};

BOOL WINAPI on_console_event(DWORD) {
  if (HANDLE semaphore = g_semaphore.load()) ::ReleaseSemaphore(semaphore, 1, nullptr);
  return TRUE;
}

}  // namespace

// Windows has no broken-pipe signal and delivers console events to its own thread.
void prepare_console_events() {}

Status install_console_event_handler(std::function<void()> handler) {
  HANDLE semaphore = ::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
  if (semaphore == nullptr) return make_error(os_error_text(last_os_error()));
  g_semaphore.store(semaphore);
  if (::SetConsoleCtrlHandler(on_console_event, TRUE) == 0) {
    const int code = last_os_error();
    g_semaphore.store(nullptr);
    ::CloseHandle(semaphore);
    return make_error(os_error_text(code));
  }
  try {
    std::thread thread([semaphore, handler = std::move(handler)] {
      set_current_thread_name("ctrl-c");
      for (;;) {
        if (::WaitForSingleObject(semaphore, INFINITE) != WAIT_OBJECT_0) std::_Exit(1);
        handler();
      }
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return make_error(error_code_text(e.code()));
  }
  return {};
}

}  // namespace korvat::platform
