#include "platform/console_events.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>

#include "platform/os_error.h"
#include "platform/thread.h"

namespace korvat::platform {

namespace {

// SIGTERM and SIGHUP (service stop, closed terminal, logout) are taken like Ctrl+C.
sigset_t console_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void prepare_console_events() {
  const sigset_t set = console_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

Status install_console_event_handler(std::function<void()> handler) {
  try {
    std::thread thread([handler = std::move(handler)] {
      set_current_thread_name("ctrl-c");
      const sigset_t set = console_signals();
      // sigwait needs the signals blocked here too, whatever the starting thread did.
      ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
      for (;;) {
        int signal_number = 0;
        if (::sigwait(&set, &signal_number) == 0) handler();
      }
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return make_error(os_error_text(e.code().value()));
  }
  return {};
}

}  // namespace korvat::platform
