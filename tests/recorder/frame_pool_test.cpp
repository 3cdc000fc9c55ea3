/*
 * Tests the pooled telemetry frames: pull hands out a PooledFrame naming a page and a slot. A page
 * holds 32 slots, and a new page is added once all are taken. Freed slots are reused lowest first
 * and come back zeroed. Each handle shares ownership of the pool, so it can outlive every other
 * reference and be released on another thread.
 */
#include "recorder/frame_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "support/joining_thread.h"

namespace korvat::recorder {
namespace {

bool all_zero(const TelemetryFrame& f) {
  // Compares every byte with a value-initialized frame, so any field left over from an earlier use
  // shows up.
  static const TelemetryFrame zero{};
  return std::memcmp(&f, &zero, sizeof f) == 0;
}

TEST(FramePool, PullsSlotsInOrderAndThe33rdAddsAPage) {
  auto pool = FramePool::create();
  std::vector<PooledFrame> held;
  for (unsigned i = 0; i < 32; ++i) {
    held.push_back(pool->pull());
    EXPECT_EQ(held.back().page(), pool->first_page());
    EXPECT_EQ(held.back().slot(), i);
  }
  EXPECT_EQ(pool->page_count(), 1u);
  PooledFrame extra = pool->pull();
  EXPECT_EQ(pool->page_count(), 2u);
  EXPECT_NE(extra.page(), pool->first_page());
  EXPECT_EQ(extra.slot(), 0u);
}

TEST(FramePool, LowestFreedSlotOfFirstPageIsReusedFirst) {
  auto pool = FramePool::create();
  std::vector<PooledFrame> held;
  for (int i = 0; i < 40; ++i) held.push_back(pool->pull());
  // After 40 pulls the second page still has free slots, yet the freed slot 5 of the first page
  // must be taken first.
  held[5].release();
  PooledFrame again = pool->pull();
  EXPECT_EQ(again.page(), pool->first_page());
  EXPECT_EQ(again.slot(), 5u);
}

TEST(FramePool, ReleasedFrameComesBackZeroed) {
  auto pool = FramePool::create();
  {
    PooledFrame f = pool->pull();
    f->speed = 42;
    f->gear = 3;
    f->drs_active = true;
    f->distance = 0.5;
  }
  PooledFrame f = pool->pull();
  EXPECT_EQ(f.slot(), 0u);
  EXPECT_TRUE(all_zero(*f));
}

TEST(FramePool, HandleOutlivesPoolReferenceAndReleasesOnAnotherThread) {
  auto pool = FramePool::create();
  PooledFrame f = pool->pull();
  const FramePage* page = f.page();
  std::weak_ptr<FramePool> weak = pool;
  // Dropping the named pointer leaves only the handle holding the pool.
  pool.reset();
  EXPECT_FALSE(weak.expired());  // the handle keeps the pool alive
  std::thread([f = std::move(f)]() mutable { f.release(); }).join();
  EXPECT_TRUE(weak.expired());
  (void)page;
}

// Meant for the sanitizer build: every slot handed out at one time is unique.
TEST(FramePool, ConcurrentPullAndReleaseNeverShareASlot) {
  auto pool = FramePool::create();
  constexpr int THREADS = 4, ROUNDS = 2000;
  std::vector<testing::JoiningThread> threads;
  std::atomic<bool> clash{false};
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < ROUNDS; ++r) {
        PooledFrame a = pool->pull();
        PooledFrame b = pool->pull();
        // A freshly pulled frame must read 0, and after the yield each thread must still see its
        // own t + 1. A slot given to two holders at once therefore shows as a clash.
        if (a->rpm != 0 || b->rpm != 0) clash = true;
        a->rpm = t + 1;
        b->rpm = t + 1;
        std::this_thread::yield();
        if (a->rpm != t + 1 || b->rpm != t + 1) clash = true;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(clash);
  std::set<std::pair<const FramePage*, unsigned>> seen;
  std::vector<PooledFrame> all;
  // No page and slot pair may repeat among 64 frames held at once.
  for (int i = 0; i < 64; ++i) {
    all.push_back(pool->pull());
    EXPECT_TRUE(seen.insert({all.back().page(), all.back().slot()}).second);
  }
}

}  // namespace
}  // namespace korvat::recorder
