#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace korvat::platform {

namespace {

// Nice value standing for THREAD_PRIORITY_BELOW_NORMAL.
constexpr int BELOW_NORMAL_NICE = 5;
// The kernel keeps 15 bytes of a thread name (16 with the NUL).
constexpr std::size_t KERNEL_NAME_MAX = 15;

thread_local std::string t_name;

}  // namespace

bool set_current_thread_below_normal() {
  // On Linux the nice value of PRIO_PROCESS with a thread id applies to that thread only.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), BELOW_NORMAL_NICE) == 0;
}

void yield_current_thread() { ::sched_yield(); }

void set_current_thread_name(std::string_view name) {
  t_name.assign(name);
  std::size_t n = std::min(name.size(), KERNEL_NAME_MAX);
  // Cut at a character boundary so the kernel name stays valid UTF-8.
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  const std::string kernel_name(name.substr(0, n));
  ::pthread_setname_np(::pthread_self(), kernel_name.c_str());
}

const std::string& current_thread_name() { return t_name; }

}  // namespace korvat::platform
