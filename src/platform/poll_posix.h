#pragma once
// poll() up to a deadline on the monotonic clock (POSIX side only). A signal ends poll() early
// with EINTR; waiting on to the same deadline keeps an interrupted wait to the time that is left.
#include <poll.h>

#include <chrono>
#include <optional>

namespace korvat::platform {

using PollClock = std::chrono::steady_clock;

// The deadline `timeout` from now; nothing for nothing (no time limit).
std::optional<PollClock::time_point> deadline_after(std::optional<std::chrono::milliseconds> timeout);

// poll() on `fds` until one is ready or `deadline` passes (nothing: no time limit): the number
// of ready descriptors, 0 at the deadline, -1 with errno set on any failure but EINTR.
int poll_until(pollfd* fds, nfds_t count, std::optional<PollClock::time_point> deadline);

}  // namespace korvat::platform
