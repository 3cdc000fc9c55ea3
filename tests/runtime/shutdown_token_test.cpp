/*
 * Tests for ShutdownToken's cancel tree and for on_ctrl_c. Tokens made with child() are cancelled
 * with their parent, copies share one state, and a wait on any of them wakes at that cancel.
 * on_cancel callbacks run once at the cancel of their token or a parent unless their handle has
 * been destroyed. on_ctrl_c logs on each call and cancels the token. Each test builds its own
 * tokens, so the tests do not depend on each other's order.
 */
#include "runtime/shutdown_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/joining_thread.h"
#include "support/log_capture.h"

namespace korvat {
namespace {

using namespace std::chrono_literals;

// A child made from an already-cancelled parent starts cancelled, and a child_count of 0 shows the
// parent keeps no entry for it.
TEST(ShutdownToken, ChildOfCancelledParentIsCancelledAndNotRegistered) {
  ShutdownToken root;
  root.cancel();
  ShutdownToken c = root.child();
  EXPECT_TRUE(c.is_cancelled());
  EXPECT_EQ(root.child_count(), 0u);
}

TEST(ShutdownToken, ChildPrunesCancelledSiblings) {
  ShutdownToken root;
  std::vector<ShutdownToken> kids;
  for (int i = 0; i < 5; ++i) kids.push_back(root.child());
  kids[0].cancel();
  kids[2].cancel();
  kids[4].cancel();
  // Making a child is what drops cancelled siblings: of five kids, 0, 2 and 4 are cancelled, which
  // leaves 1 and 3, and fresh makes the count 3.
  ShutdownToken fresh = root.child();
  EXPECT_EQ(root.child_count(), 3u);
  root.cancel();
  EXPECT_TRUE(kids[1].is_cancelled());
  EXPECT_TRUE(kids[3].is_cancelled());
  EXPECT_TRUE(fresh.is_cancelled());
}

TEST(ShutdownToken, CancelReachesGrandchildrenAndEveryCopy) {
  ShutdownToken root;
  ShutdownToken copy = root;
  ShutdownToken grandchild = root.child().child();
  root.cancel();
  // copy shares the root's state, so even a zero wait reports true; the grandchild's wait reports
  // true without waiting out the hour, so the cancel reached two levels down.
  EXPECT_TRUE(copy.wait_timeout(0ns));
  EXPECT_TRUE(grandchild.wait_timeout(1h));
}

TEST(ShutdownToken, LongWaitOnChildWakesWhenParentIsCancelled) {
  ShutdownToken root;
  ShutdownToken child = root.child();
  std::atomic<bool> result{false};
  testing::JoiningThread waiter([&] { result = child.wait_timeout(3600s); }, [&] { root.cancel(); });
  // Gives the waiter time to start blocking, so the cancel most likely lands during the wait and
  // not before it.
  std::this_thread::sleep_for(10ms);
  root.cancel();
  waiter.join();  // would hang for an hour if the wake-up were lost
  EXPECT_TRUE(result);
}

TEST(ShutdownToken, WaitThatRunsOutReturnsFalse) {
  ShutdownToken t;
  EXPECT_FALSE(t.wait_timeout(1ms));
  t.cancel();
  EXPECT_TRUE(t.is_cancelled());
}

TEST(ShutdownToken, HugeDurationDoesNotOverflow) {
  ShutdownToken t;
  testing::JoiningThread canceller([&] {
    std::this_thread::sleep_for(5ms);
    t.cancel();
  });
  // A maximal duration must not break the deadline arithmetic; the wait still ends true once the
  // canceller fires after 5 ms.
  EXPECT_TRUE(t.wait_timeout(std::chrono::nanoseconds::max()));
  canceller.join();
}

// Run under the sanitizer build: no child of a cancelled parent may stay live.
TEST(ShutdownToken, ConcurrentChildAndCancelLeaveNoLiveChild) {
  // Fifty rounds of a cancel racing two threads that each make 100 children; every child, made
  // before, during or after the cancel, must end up cancelled.
  for (int round = 0; round < 50; ++round) {
    ShutdownToken root;
    std::vector<ShutdownToken> made[2];
    testing::JoiningThread makers[2];
    for (int m = 0; m < 2; ++m)
      makers[m] = testing::JoiningThread([&, m] {
        for (int i = 0; i < 100; ++i) made[m].push_back(root.child());
      });
    root.cancel();
    for (auto& t : makers) t.join();
    for (auto& list : made)
      for (auto& c : list) ASSERT_TRUE(c.is_cancelled());
  }
}

TEST(ShutdownToken, OnCancelRunsAtTheCancelOfTheTokenOrAParentUntilUnsubscribed) {
  ShutdownToken root;
  ShutdownToken child = root.child();
  std::atomic<int> on_root{0}, on_child{0}, dropped{0};
  auto a = root.on_cancel([&] { ++on_root; });
  auto b = child.on_cancel([&] { ++on_child; });
  {
    // c is destroyed at the end of this block, which unsubscribes it, so dropped must stay 0.
    auto c = root.on_cancel([&] { ++dropped; });
  }
  EXPECT_EQ(on_root.load() + on_child.load(), 0);
  testing::JoiningThread t([&] { root.cancel(); });
  t.join();
  EXPECT_EQ(on_root.load(), 1);
  EXPECT_EQ(on_child.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  // Subscribing to a cancelled token runs the callback at once.
  std::atomic<int> late{0};
  auto d = child.on_cancel([&] { ++late; });
  EXPECT_EQ(late.load(), 1);
}

// The first call already cancels root; the second, on a token that is already cancelled, must
// still log, which makes two lines.
TEST(OnCtrlC, LogsEachTimeAndCancelsRoot) {
  testing::LogCapture logs;
  ShutdownToken root;
  on_ctrl_c(root);
  on_ctrl_c(root);
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_EQ(logs.count("Ctrl+C received. Stopping Korvat Telemetry Agent"), 2u);
}

}  // namespace
}  // namespace korvat
