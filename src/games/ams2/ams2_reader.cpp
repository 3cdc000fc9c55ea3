#include "games/ams2/ams2_reader.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "games/shared_memory/game_views.h"
#include "runtime/log.h"

namespace korvat::games::ams2 {
namespace {

namespace page = shared_memory::ams2_page;
using namespace std::chrono_literals;
using shared_memory::load_counter;
using shared_memory::read_field;

constexpr std::string_view TARGET = "korvat_agent::games::ams2::ams2_reader";
constexpr std::string_view GAME_NOT_RUNNING = "Game not running. Entering sleep mode";

}  // namespace

Ams2Reader::Ams2Reader(shared_memory::SharedMemoryView view, RecorderHandle recorder,
                       frame_pacer::PollClock& clock, ShutdownToken token)
    : view_(std::move(view)),
      recorder_(std::move(recorder)),
      clock_(clock),
      token_(std::move(token)),
      last_new_frame_(clock.now()) {
  // The sequence number moves on by 2 with every page the game writes (odd while it writes).
  pacer_.count_updates(2);
}

bool Ams2Reader::turn() {
  if (!view_.still_published()) return false;
  const std::uint32_t version = read_field(view_.bytes(), page::mVersion);
  if (view_.lost_bytes()) return false;
  if (version != page::SUPPORTED_VERSION) {
    log::error(TARGET, "Unsupported AMS2 shared memory version {}", version);
    enter_sleep(GAME_NOT_RUNNING);
    return true;
  }

  const Poll polled = poll();
  // The page shrank while it was polled: what was read of it is not the game's.
  if (view_.lost_bytes()) return false;
  if (polled == Poll::GameNotRunning) {
    enter_sleep(GAME_NOT_RUNNING);
    return true;
  }
  const std::uint32_t sequence = read_field(copy(), page::mSequenceNumber);
  if (polled == Poll::NewCopy && sequence != pacer_.last_frame_id()) {
    handle_new_frame(sequence);
    return true;
  }

  if (read_field(copy(), page::mGameState) == page::GAME_NOT_RUNNING) {
    enter_sleep("Game is not running");
    return true;
  }
  if (clock_.now() - last_new_frame_ < 1s) return true;
  if (!pacer_.last_frame_time()) {
    enter_sleep("Entering sleep mode");
    return true;
  }
  if (!paused_) log::info(TARGET, "Entering pause mode");
  paused_ = true;
  clock_.wait(token_, 100ms);
  return true;
}

Ams2Reader::Poll Ams2Reader::poll() {
  const PageBytes live = view_.bytes();
  const frame_pacer::Instant start = clock_.now();
  // One look at the clock a turn.
  for (frame_pacer::Instant now = start; now - start < 50ms && !token_.is_cancelled();
       now = clock_.now()) {
    if (read_field(live, page::mGameState) == page::GAME_NOT_RUNNING) return Poll::GameNotRunning;
    const std::uint32_t before = load_counter(live, page::mSequenceNumber);
    // Odd while the game writes the page.
    if ((before & 1u) != 0 || before == copied_sequence_) {
      if (sleeping_ || paused_) return Poll::NoNewCopy;
      pacer_.idle(clock_, now);
      continue;
    }
    std::memcpy(copy_.data(), live.data(), copy_.size());
    std::atomic_thread_fence(std::memory_order_acquire);
    const std::uint32_t after = load_counter(live, page::mSequenceNumber);
    // A copy taken while the game wrote would mix two pages.
    if (read_field(copy(), page::mSequenceNumber) == before && after == before) {
      copied_sequence_ = before;
      return Poll::NewCopy;
    }
  }
  return Poll::NoNewCopy;
}

void Ams2Reader::handle_new_frame(std::uint32_t sequence) {
  const frame_pacer::Instant now = clock_.now();
  last_new_frame_ = now;
  if (sleeping_ || paused_) log::info(TARGET, "Entering recording mode");
  pacer_.on_frame(sequence, now);
  // A negative lap time is a page the game has not filled in: skipped, but it moved the pacer.
  if (!(read_field(copy(), page::mCurrentTime) < 0.0f)) {
    if (read_field(copy(), page::mGameState) == page::GAME_PLAYING) {
      if (auto handled = recorder_.update(copy()); !handled)
        log::error(TARGET, "Failed to process telemetry frame: {}", handled.error().what());
    } else {
      recorder_.end_session();
    }
  }
  pacer_.wait(clock_);
  sleeping_ = false;
  paused_ = false;
}

void Ams2Reader::enter_sleep(std::string_view message) {
  if (!sleeping_) log::info(TARGET, "{}", message);
  sleeping_ = true;
  clock_.wait(token_, 1s);
}

void run_ams2_reader(ShutdownToken token, RecorderHandle recorder, frame_pacer::PollClock* clock) {
  log::info(TARGET, "Waiting for AMS2...");
  std::unique_ptr<frame_pacer::SystemPollClock> system_clock;
  while (!token.is_cancelled()) {
    std::optional<shared_memory::SharedMemoryView> view;
    while (!token.is_cancelled()) {
      auto opened = shared_memory::open_ams2_shared_memory();
      if (opened) {
        view = std::move(*opened);
        break;
      }
      if (clock != nullptr ? clock->wait(token, 2s) : token.wait_timeout(2s)) break;
    }
    if (!view) return;
    log::debug(TARGET, "AMS2 shared memory opened");

    if (clock == nullptr) {
      system_clock = std::make_unique<frame_pacer::SystemPollClock>();
      clock = system_clock.get();
    }
    auto reader = std::make_unique<Ams2Reader>(std::move(*view), recorder, *clock, token);
    while (!token.is_cancelled() && reader->turn()) {
    }
    // Releasing the reader ends a running session and unmaps the page.
    reader.reset();
    // The game left: its page shrank, or its name now names another page.
    if (token.is_cancelled()) break;
    log::info(TARGET, "AMS2 shared memory released");
    // Its return is looked for at the pace of the first wait.
    if (clock->wait(token, 2s)) break;
  }
}

void run_ams2_collector(ShutdownToken token, RecorderHandle recorder) {
  run_ams2_reader(std::move(token), std::move(recorder));
}

}  // namespace korvat::games::ams2
