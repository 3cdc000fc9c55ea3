/*
 * Tests the game table and run_game, the loop that runs one game's collector while its setting is
 * enabled and restarts it on request. A fake collector and a fake setting record their calls in a
 * shared World. run_game runs on a JoiningThread, while the test thread changes the setting, calls
 * restart_game_collector and waits on World's condition variable for the counters to reach
 * expected values. Cancelling the root token ends the loop, and TearDown relies on this before
 * joining.
 */
#include "games/control.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support/event_timeout.h"
#include "support/joining_thread.h"

namespace korvat::games {
namespace {

// What the fake collector and the fake setting saw; shared with plain function pointers.
struct World {
  // Every counter and the enabled flag are read and written under this mutex, and each change is
  // followed by notify_all on changed.
  std::mutex mutex;
  std::condition_variable changed;
  bool enabled = true;
  int runs_started = 0;
  int runs_ended = 0;
  int setting_reads = 0;
  std::function<void()> after_run;  // runs on the game thread as a collector run ends

  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mutex);
    // Returns false if the predicate still fails after EVENT_TIMEOUT, so a missed notification
    // fails the test instead of hanging it.
    return changed.wait_for(lock, testing::EVENT_TIMEOUT, pred);
  }
};
// The collector and the setting reader are plain function pointers with no context argument, so
// they reach the test's World through this global, which SetUp sets and TearDown clears.
World* g_world = nullptr;

// Counts the start of a run, blocks until the run's token is cancelled, then counts the run's end.
void fake_collector(ShutdownToken token, RecorderHandle) {
  {
    std::lock_guard lock(g_world->mutex);
    ++g_world->runs_started;
  }
  g_world->changed.notify_all();
  wait_for_cancel(token);
  std::function<void()> after;
  {
    std::lock_guard lock(g_world->mutex);
    ++g_world->runs_ended;
    // after_run is copied under the lock and called after the lock is released. It may lock the
    // same mutex itself and call restart_game_collector.
    after = g_world->after_run;
  }
  if (after) after();
  g_world->changed.notify_all();
}

bool fake_enabled(std::string_view id) {
  // Only slot 0 is run in these tests, so any other id means run_game looked up the wrong game.
  EXPECT_EQ(id, "ams2");
  bool enabled;
  {
    std::lock_guard lock(g_world->mutex);
    ++g_world->setting_reads;
    enabled = g_world->enabled;
  }
  g_world->changed.notify_all();
  return enabled;
}

std::array<GameInfo, GAME_COUNT> fake_games() {
  std::array<GameInfo, GAME_COUNT> games = GAMES;
  // Every collector is replaced, so no real collector ever starts in these tests.
  for (auto& g : games) g.collector = &fake_collector;
  return games;
}

struct GameControlTest : ::testing::Test {
  World world;
  ShutdownToken root;
  std::shared_ptr<GameControl> control = std::make_shared<GameControl>(root);
  std::array<GameInfo, GAME_COUNT> games = fake_games();
  testing::JoiningThread thread;
  std::atomic<bool> returned{false};

  void SetUp() override { g_world = &world; }
  // Cancelling the root ends run_game whether it is inside a run or in a disabled wait, so join
  // can return.
  void TearDown() override {
    root.cancel();
    thread.join();
    g_world = nullptr;
  }

  void start(bool enabled) {
    // Written without the lock because the game thread has not started yet.
    world.enabled = enabled;
    thread = testing::JoiningThread([this] {
      run_game(control, nullptr, 0, &fake_enabled, games);
      returned = true;
    });
  }
  void set_enabled(bool enabled) {
    std::lock_guard lock(world.mutex);
    world.enabled = enabled;
  }
};

TEST(Games, TableHoldsTheSevenGamesInOrder) {
  const char* ids[] = {"ams2", "assetto_corsa", "assetto_corsa_competizione",
                       "assetto_corsa_evo", "iracing", "raceroom", "f1"};
  const char* names[] = {"Automobilista 2", "Assetto Corsa", "Assetto Corsa Competizione",
                         "Assetto Corsa EVO", "iRacing", "RaceRoom", "F1 25 / F1 26"};
  for (std::size_t i = 0; i < GAME_COUNT; ++i) {
    EXPECT_EQ(GAMES[i].id, ids[i]);
    EXPECT_EQ(GAMES[i].display_name, names[i]);
    EXPECT_NE(GAMES[i].collector, nullptr);
  }
  EXPECT_EQ(GAMES[0].collector, &ams2::run_ams2_collector);
}

TEST_F(GameControlTest, EverySlotStartsWithALiveChildOfTheRoot) {
  for (std::size_t i = 0; i < GAME_COUNT; ++i) EXPECT_FALSE(control->slot(i).token.is_cancelled());
  root.cancel();
  for (std::size_t i = 0; i < GAME_COUNT; ++i) EXPECT_TRUE(control->slot(i).token.is_cancelled());
}

TEST_F(GameControlTest, UnknownIdChangesNothing) {
  start(true);
  ASSERT_TRUE(world.wait_for([&] { return world.runs_started == 1; }));
  restart_game_collector(*control, "nope");
  restart_game_collector(*control, "AMS2");  // ids match byte for byte
  // A known id with no thread running its game still cancels that slot's token. Slot 0 stays live
  // and its run does not end.
  restart_game_collector(*control, "assetto_corsa");
  EXPECT_FALSE(control->slot(0).token.is_cancelled());
  EXPECT_TRUE(control->slot(1).token.is_cancelled());
  std::lock_guard lock(world.mutex);
  EXPECT_EQ(world.runs_ended, 0);
}

TEST_F(GameControlTest, DisableRestartReenableRestart) {
  start(true);
  ASSERT_TRUE(world.wait_for([&] { return world.runs_started == 1 && world.setting_reads == 1; }));

  // Disabling takes effect at the restart request: the run ends and the thread waits.
  set_enabled(false);
  // Each restart request ends the current run, and the loop then reads the setting again. The
  // reads counter tracks this: 1 after start and 2 after this request.
  restart_game_collector(*control, "ams2");
  ASSERT_TRUE(world.wait_for([&] { return world.runs_ended == 1 && world.setting_reads == 2; }));
  EXPECT_FALSE(control->slot(0).token.is_cancelled());  // the disabled wait's own token

  // Re-enabling alone changes nothing; the next restart request starts a run.
  set_enabled(true);
  {
    std::lock_guard lock(world.mutex);
    EXPECT_EQ(world.runs_started, 1);
  }
  restart_game_collector(*control, "ams2");
  ASSERT_TRUE(world.wait_for([&] { return world.runs_started == 2 && world.setting_reads == 3; }));
  // Restart requests never make run_game return; only cancelling the root does.
  EXPECT_FALSE(returned);

  root.cancel();
  thread.join();
  EXPECT_TRUE(returned);
  std::lock_guard lock(world.mutex);
  EXPECT_EQ(world.runs_ended, 2);
  // The final shutdown ends the run without another setting read.
  EXPECT_EQ(world.setting_reads, 3);
}

TEST_F(GameControlTest, RestartBetweenRunsIsNotLost) {
  // The setting is written and the restart requested after the collector run has ended but
  // before the next run has put its token in the slot.
  world.after_run = [this] {
    {
      std::lock_guard lock(world.mutex);
      world.enabled = false;
      world.after_run = nullptr;
    }
    // Runs on the game thread after the first run has ended and before the next setting read. The
    // next turn must see the disabled setting rather than start a second run.
    restart_game_collector(*control, "ams2");
  };
  start(true);
  ASSERT_TRUE(world.wait_for([&] { return world.runs_started == 1; }));
  restart_game_collector(*control, "ams2");
  ASSERT_TRUE(world.wait_for([&] { return world.setting_reads == 2; }));
  std::lock_guard lock(world.mutex);
  EXPECT_EQ(world.runs_started, 1);  // the next turn read "disabled"
}

TEST_F(GameControlTest, ShutdownWhileDisabledEndsTheThread) {
  start(false);
  ASSERT_TRUE(world.wait_for([&] { return world.setting_reads == 1; }));
  root.cancel();
  thread.join();
  EXPECT_TRUE(returned);
  std::lock_guard lock(world.mutex);
  EXPECT_EQ(world.runs_started, 0);
  EXPECT_EQ(world.setting_reads, 1);
}

TEST_F(GameControlTest, CancelledRootReturnsAtOnce) {
  root.cancel();
  // Called on the test thread. With the root already cancelled, it returns without reading the
  // setting.
  run_game(control, nullptr, 0, &fake_enabled, games);
  EXPECT_EQ(world.setting_reads, 0);
}

TEST(GameControlDeathTest, IndexOutsideTheTableEndsTheProcess) {
  // The threadsafe death-test style is used because this test binary starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto control = std::make_shared<GameControl>(ShutdownToken());
  // Index GAME_COUNT is one past the table. The call leaves out the games argument, so the default
  // is used.
  EXPECT_DEATH(run_game(control, nullptr, GAME_COUNT, &fake_enabled), "");
}

}  // namespace
}  // namespace korvat::games
