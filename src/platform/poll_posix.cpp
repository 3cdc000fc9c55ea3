/*
 * Turns a relative timeout into an absolute steady-clock deadline, then waits with ppoll,
 * recomputing the time left on each retry after a signal.
 */
#include "platform/poll_posix.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace korvat::platform {

std::optional<PollClock::time_point> deadline_after(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return std::nullopt;
  // A negative timeout is clamped to zero, so the deadline is now and the poll only checks
  // readiness.
  return PollClock::now() + std::max(*timeout, std::chrono::milliseconds::zero());
}

int poll_until(pollfd* fds, nfds_t count, std::optional<PollClock::time_point> deadline) {
  for (;;) {
    timespec left{};
    if (deadline) {
      const auto ns =
          std::max(std::chrono::nanoseconds(*deadline - PollClock::now()), std::chrono::nanoseconds::zero());
      // E.g. 1.5 s left (1'500'000'000 ns) gives tv_sec 1 and tv_nsec 500'000'000.
      left.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
      left.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
    }
    // ppoll for its nanoseconds: poll's milliseconds would end the wait before its deadline.
    const int rc = ::ppoll(fds, count, deadline ? &left : nullptr, nullptr);
    if (rc >= 0 || errno != EINTR) return rc;
    if (deadline && PollClock::now() >= *deadline) {
      // Cleared so that no descriptor looks ready when 0 reports the deadline.
      for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
      return 0;
    }
  }
}

}  // namespace korvat::platform
