#pragma once
// Time as a shared-memory collector's poll loop sees it. The system clock sleeps on a
// high-resolution timer; tests put in a clock that advances time instead.
#include <chrono>
#include <optional>

#include "frame_pacer/frame_pacer.h"
#include "frame_pacer/high_res_timer.h"
#include "runtime/shutdown_token.h"

namespace korvat::frame_pacer {

class PollClock {
 public:
  virtual ~PollClock() = default;
  virtual Instant now() = 0;
  // The pacer's sleep until the next look at the page.
  virtual void sleep(Nanos duration) = 0;
  // Waits on the token for at most `duration`; true when it was cancelled.
  virtual bool wait(const ShutdownToken& token, Nanos duration) = 0;
};

// The monotonic clock, with the high-resolution timer of one collector run (made here, closed
// with the clock).
class SystemPollClock final : public PollClock {
 public:
  SystemPollClock();
  Instant now() override;
  void sleep(Nanos duration) override;
  bool wait(const ShutdownToken& token, Nanos duration) override;
  bool has_timer() const { return timer_.has_value(); }

 private:
  std::optional<HighResTimer> timer_;
};

}  // namespace korvat::frame_pacer
