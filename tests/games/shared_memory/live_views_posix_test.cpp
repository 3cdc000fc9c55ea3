// A game's shared-memory object on Linux can shrink while the agent maps it, or be removed and
// made anew when the game restarts; neither can happen to a Windows mapping, which keeps its
// size and stays the one its name names while the agent holds it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/shm_ams2.h"
#include "fixtures/shm_kunos_harness.h"
#include "fixtures/shm_poll_clock.h"
#include "fixtures/shm_r3e.h"
#include "fixtures/shm_recorder_events.h"
#include "fixtures/shm_writer.h"
#include "games/ams2/ams2_reader.h"
#include "games/kunos/ace_reader.h"
#include "games/kunos/kunos_collector.h"
#include "games/r3e/r3e_reader.h"
#include "games/shared_memory/game_views.h"
#include "support/log_capture.h"

namespace korvat::games {
namespace {

using namespace std::chrono_literals;
using shared_memory::Field;
using shared_memory::open_shared_memory;
using shared_memory::read_field;
using testing::ShmObject;
using testing::ShmPrefix;
using testing::system_page_size;

TEST(SharedMemoryView, ObjectThatShrinksUnderTheViewReadsAsZerosAndIsNoLongerPublished) {
  ShmPrefix prefix;
  const std::size_t page = system_page_size();
  ShmObject object("$pcars2$", 3 * page);
  constexpr Field<std::uint32_t> FIRST{0};
  const Field<std::uint32_t> LAST{2 * page + 16};
  object.write(FIRST, 7u);
  object.write(LAST, 9u);
  auto view = open_shared_memory("$pcars2$", 3 * page);
  ASSERT_TRUE(view.ok()) << view.error().what();
  EXPECT_TRUE(view->still_published());
  EXPECT_EQ(read_field(view->bytes(), LAST), 9u);

  object.resize(page);
  EXPECT_FALSE(view->still_published());  // seen before anything past the end is read
  EXPECT_FALSE(view->lost_bytes());
  // A read that meets the shrink anyway: what is gone reads as zero, what is left as it is.
  EXPECT_EQ(read_field(view->bytes(), LAST), 0u);
  EXPECT_TRUE(view->lost_bytes());
  EXPECT_EQ(read_field(view->bytes(), FIRST), 7u);
  std::vector<std::byte> copy(view->size());
  std::memcpy(copy.data(), view->bytes().data(), copy.size());
  EXPECT_FALSE(view->still_published());
}

TEST(SharedMemoryView, ObjectShrunkToNothingStillReadsAsZeros) {
  ShmPrefix prefix;
  ShmObject object("$R3E", 2016);
  object.write(Field<std::uint32_t>{0}, 3u);
  auto view = open_shared_memory("$R3E", 2016);
  ASSERT_TRUE(view.ok());
  object.resize(0);
  EXPECT_EQ(read_field(view->bytes(), Field<std::uint32_t>{0}), 0u);
  EXPECT_TRUE(view->lost_bytes());
}

TEST(SharedMemoryView, NameThatNamesAnotherObjectIsNoLongerPublished) {
  ShmPrefix prefix;
  std::optional<ShmObject> object;
  object.emplace("$R3E", 2016);
  auto view = open_shared_memory("$R3E", 2016);
  ASSERT_TRUE(view.ok());
  object.reset();  // removed: the mapped object has no name left
  EXPECT_FALSE(view->still_published());
  object.emplace("$R3E", 2016);  // made anew by the game's next start
  EXPECT_FALSE(view->still_published());
  auto fresh = open_shared_memory("$R3E", 2016);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->still_published());

  // The old object still linked under another name: the name's own object is what counts.
  const std::string dir = "/dev/shm/" + prefix.prefix();
  ASSERT_EQ(::link((dir + "$R3E").c_str(), (dir + "kept").c_str()), 0);
  object.reset();
  object.emplace("$R3E", 2016);
  // The name is looked at every so many checks: within a second of turns.
  bool published = true;
  for (int i = 0; i < 60 && published; ++i) published = fresh->still_published();
  EXPECT_FALSE(published);
  ::unlink((dir + "kept").c_str());
}

#ifdef KORVAT_SANITIZED
// The sanitizer's handler, which the guard passes the fault on to, reports it and exits, or
// aborts when told to abort on an error.
bool ends_with_bus_error(int status) {
  return (WIFEXITED(status) && WEXITSTATUS(status) == 1) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
}
constexpr const char* BUS_ERROR_REPORT = "BUS";
#else
const ::testing::KilledBySignal ends_with_bus_error(SIGBUS);
constexpr const char* BUS_ERROR_REPORT = "";
#endif

// The guard takes only the faults of shrunk views; any other bus error still ends the process.
TEST(SharedMemoryView, BusErrorOutsideTheViewsStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The object's name goes before the fault, which leaves no clean-up to run.
        auto view = [] {
          ShmPrefix prefix;
          ShmObject object("$R3E", 2016);
          return open_shared_memory("$R3E", 2016);
        }();
        const int fd = ::memfd_create("korvat-test", 0);
        if (fd < 0 || ::ftruncate(fd, 4096) != 0) std::exit(2);
        auto* bytes = static_cast<volatile char*>(
            ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
        if (::ftruncate(fd, 0) != 0) std::exit(3);
        std::exit(bytes[0] == 0 && view.ok() ? 4 : 5);
      },
      ends_with_bus_error, BUS_ERROR_REPORT);
}

// A SIGBUS that a process sends (kill, sigqueue, raise) is no fault of a view, wherever its
// stray address field points: it gets what the signal's disposition before the guard says, and
// the default one ends the process with SIGBUS.
TEST(SharedMemoryView, BusErrorSentByAProcessIsNotTakenForAFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, std::function<void()>> senders[] = {
      {"kill", [] { ::kill(::getpid(), SIGBUS); }},
      {"sigqueue", [] { ::sigqueue(::getpid(), SIGBUS, sigval{}); }},
      {"raise", [] { ::raise(SIGBUS); }},
  };
  for (const auto& [name, send] : senders) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(
        {
          // The view stays mapped, and the guard installed, once the object's name is gone.
          auto view = [] {
            ShmPrefix prefix;
            ShmObject object("$R3E", 2016);
            return open_shared_memory("$R3E", 2016);
          }();
          if (!view.ok()) std::exit(2);
          send();
          std::exit(0);
        },
        ends_with_bus_error, BUS_ERROR_REPORT);
  }
}

volatile std::sig_atomic_t g_sent_bus_errors = 0;
void count_bus_error(int) { g_sent_bus_errors = g_sent_bus_errors + 1; }

#if defined(__x86_64__)
// A real bus error of another kind than a view's: a misaligned load with the processor's
// alignment check on, which the kernel reports as BUS_ADRALN. The flag is set and cleared
// around the one load, so nothing else runs with it.
void misaligned_load() {
  alignas(8) static volatile char bytes[16] = {};
  const volatile char* at = bytes + 1;
  asm volatile(
      "pushfq\n\t"
      "orq $0x40000, (%%rsp)\n\t"
      "popfq\n\t"
      "movl (%0), %%eax\n\t"
      "pushfq\n\t"
      "andq $~0x40000, (%%rsp)\n\t"
      "popfq\n\t"
      :
      : "r"(at)
      : "eax", "memory", "cc");
}

// Whatever the disposition before the guard, a fault the guard does not take ends the process
// as the default action would: returning to the access would only fault again, for ever. A
// handler of its own still sees the fault first. The alarm ends a child that loops instead.
TEST(SharedMemoryView, KernelBusErrorOfAnotherKindEndsTheProcessWhateverTheDispositionBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, void (*)(int)> befores[] = {
      {"ignored", SIG_IGN}, {"default", SIG_DFL}, {"a handler that returns", count_bus_error}};
  for (const auto& [name, handler] : befores) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(
        {
          struct sigaction before {};
          before.sa_handler = handler;
          sigemptyset(&before.sa_mask);
          ::sigaction(SIGBUS, &before, nullptr);
          auto view = [] {
            ShmPrefix prefix;
            ShmObject object("$R3E", 2016);
            return open_shared_memory("$R3E", 2016);
          }();
          if (!view.ok()) std::exit(2);
          ::alarm(5);
          misaligned_load();
          std::exit(3);
        },
        ::testing::KilledBySignal(SIGBUS), "");
  }
}
#endif

// The checks of one run, in the objects' scope so that they are removed before the exit.
int sent_bus_errors_then_a_shrink(bool ignored) {
  struct sigaction before {};
  before.sa_handler = ignored ? SIG_IGN : count_bus_error;
  sigemptyset(&before.sa_mask);
  ::sigaction(SIGBUS, &before, nullptr);
  ShmPrefix prefix;
  const std::size_t page = system_page_size();
  ShmObject object("$pcars2$", 3 * page);
  const Field<std::uint32_t> last{2 * page + 16};
  object.write(last, 9u);
  auto view = open_shared_memory("$pcars2$", 3 * page);
  if (!view.ok()) return 2;
  const int expected = ignored ? 0 : 2;
  errno = EDOM;
  ::kill(::getpid(), SIGBUS);
  ::sigqueue(::getpid(), SIGBUS, sigval{});
  if (errno != EDOM) return 3;
  if (g_sent_bus_errors != expected) return 4;
  object.resize(page);
  errno = EDOM;
  if (read_field(view->bytes(), last) != 0u || !view->lost_bytes()) return 5;
  if (errno != EDOM) return 6;
  if (g_sent_bus_errors != expected) return 7;
  return 0;
}

// What was there before the guard keeps getting the sent ones (ignored, or its own handler), and
// the guard stays: a view whose object shrinks still reads zeros afterwards. errno is left as the
// interrupted code had it.
TEST(SharedMemoryView, SentBusErrorsGoToTheDispositionBeforeAndTheGuardStays) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool ignored : {true, false}) {
    SCOPED_TRACE(ignored ? "ignored before" : "handled before");
    EXPECT_EXIT(std::exit(sent_bus_errors_then_a_shrink(ignored)), ::testing::ExitedWithCode(0), "");
  }
}

// Time moves only at the collector's waits, and the game takes a turn at each of them (the
// pacer's sleep and every poll step included).
struct GameTurnClock final : frame_pacer::PollClock {
  testing::FakePollClock inner;
  ShutdownToken token;
  std::function<void()> game_turn;
  explicit GameTurnClock(ShutdownToken t) : token(std::move(t)) {}
  frame_pacer::Instant now() override { return inner.now(); }
  void sleep(frame_pacer::Nanos d) override { step(d); }
  bool wait(const ShutdownToken& t, frame_pacer::Nanos d) override {
    step(d);
    return t.is_cancelled();
  }
  void step(frame_pacer::Nanos d) {
    inner.advance(d);
    game_turn();
  }
};

// One game as a collector sees it: it starts (pages made and a first publish), publishes,
// shrinks a page, or ends (its pages removed).
struct GameScript {
  const char* name;
  std::function<void()> start;
  std::function<void()> publish;
  std::function<void()> shrink;
  std::function<void()> end;
  std::function<void(ShutdownToken, RecorderHandle, frame_pacer::PollClock&)> run;
};

// The game plays, then leaves by shrinking its page or by removing it, and starts again with
// new pages: the collector never crashes, ends the first session, opens the new pages and
// records the second session.
void check_game_restart(const GameScript& game, bool shrink) {
  SCOPED_TRACE(fmt::format("{} {}", game.name, shrink ? "shrinks" : "restarts"));
  testing::LogCapture logs;
  testing::RecorderProbe probe;
  ShutdownToken token;
  GameTurnClock clock(token);
  int turns = 0;
  clock.game_turn = [&] {
    ++turns;
    if (turns == 1) game.start();
    if (turns > 1 && turns < 200) game.publish();
    if (turns == 200) {
      if (shrink) {
        game.shrink();
      } else {
        game.end();
        game.start();
      }
    }
    if (turns == 201 && shrink) {
      game.end();
      game.start();
    }
    if (turns > 201 && turns < 400) game.publish();
    if (turns == 400) token.cancel();
  };
  game.run(token, probe.recorder, clock);
  std::vector<std::string> sessions;
  for (const auto& s : probe.drain().summary)
    if (s.rfind("start", 0) == 0 || s == "end") sessions.push_back(s.substr(0, s.find(' ')));
  EXPECT_EQ(sessions, (std::vector<std::string>{"start", "end", "start", "end"}));
  game.end();
}

TEST(LiveViews, EveryCollectorSurvivesAShrinkingPageAndFollowsAGameThatStartsAgain) {
  ShmPrefix prefix;
  std::optional<testing::Ams2PageWriter> ams2;
  testing::Ams2Sample ams2_sample;
  std::optional<testing::R3eGame> r3e;
  testing::R3eSample r3e_sample;
  std::optional<testing::AceGamePages> ace;
  testing::AceSample ace_sample;
  ace_sample.lap.position = 0.5f;
  std::optional<testing::KunosGamePages> ac;
  testing::KunosSample ac_sample = testing::assetto_corsa_sample();
  ac_sample.lap.position = 0.5f;
  const std::size_t page = system_page_size();

  const GameScript games[] = {
      {"AMS2", [&] { ams2.emplace(); ams2->publish(ams2_sample); },
       [&] { ams2->publish(ams2_sample); }, [&] { ams2->page().resize(page); },
       [&] { ams2.reset(); },
       [](ShutdownToken t, RecorderHandle r, frame_pacer::PollClock& c) {
         ams2::run_ams2_reader(std::move(t), std::move(r), &c);
       }},
      {"RaceRoom", [&] { r3e.emplace(); r3e->publish(r3e_sample); },
       [&] { r3e->publish(r3e_sample); }, [&] { r3e->page().resize(1024); },
       [&] { r3e.reset(); },
       [](ShutdownToken t, RecorderHandle r, frame_pacer::PollClock& c) {
         r3e::run_r3e_reader(std::move(t), std::move(r), &c);
       }},
      {"Assetto Corsa EVO", [&] { ace.emplace(); ace->publish(ace_sample); },
       [&] { ace->publish(ace_sample); }, [&] { ace->writer().graphics().resize(page); },
       [&] { ace.reset(); },
       [](ShutdownToken t, RecorderHandle r, frame_pacer::PollClock& c) {
         ace::run_ace_reader(std::move(t), std::move(r), &c);
       }},
      {"Assetto Corsa",
       [&] {
         ac.emplace(testing::KunosLayout::AssettoCorsa);
         ac->publish(ac_sample);
       },
       [&] { ac->publish(ac_sample); }, [&] { ac->writer().graphics().resize(0); },
       [&] { ac.reset(); },
       [](ShutdownToken t, RecorderHandle r, frame_pacer::PollClock& c) {
         kunos_collector::AcRecorder processor(std::move(r));
         kunos_collector::run_kunos_collector(std::move(t), kunos_collector::assetto_corsa_spec(),
                                              processor, &c);
       }},
  };
  for (const auto& game : games) {
    check_game_restart(game, true);
    check_game_restart(game, false);
  }
}

}  // namespace
}  // namespace korvat::games
