// Interim: the platform branch brings the full implementation.
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace korvat::platform {
namespace {
thread_local std::string t_name;
}

bool set_current_thread_below_normal() {
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5) == 0;
}

void yield_current_thread() { ::sched_yield(); }

void set_current_thread_name(std::string_view name) {
  t_name = std::string(name);
  std::string kernel = t_name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), kernel.c_str());
}

const std::string& current_thread_name() { return t_name; }

}  // namespace korvat::platform
