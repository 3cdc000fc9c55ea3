#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/event_timeout.h"
#include "support/joining_thread.h"

namespace korvat {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndReportsLength) {
  auto [tx, rx] = make_channel<int>();
  ASSERT_TRUE(tx.send(1).ok());
  ASSERT_TRUE(tx.send(2).ok());
  EXPECT_EQ(tx.len(), 2u);
  EXPECT_EQ(*rx.try_recv().value, 1);
  EXPECT_EQ(*rx.recv_timeout(10ms).value, 2);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Timeout);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  rx.close();
  auto r = tx.send(1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "sending on a closed channel");
}

TEST(Channel, ReceiverSeesDisconnectAfterQueuedMessages) {
  auto [tx, rx] = make_channel<int>();
  {
    auto tx2 = tx;
    ASSERT_TRUE(tx2.send(7).ok());
  }
  tx = Sender<int>();
  EXPECT_EQ(*rx.recv_timeout(1s).value, 7);
  EXPECT_EQ(rx.recv_timeout(1s).status, RecvStatus::Disconnected);
}

TEST(Channel, TimedReceiveWakesOnSendFromAnotherThread) {
  auto [tx, rx] = make_channel<int>();
  testing::JoiningThread t([tx = tx] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(5);
  });
  auto r = rx.recv_timeout(testing::EVENT_TIMEOUT);
  t.join();
  ASSERT_EQ(r.status, RecvStatus::Ok);
  EXPECT_EQ(*r.value, 5);
}

TEST(Channel, QuietSendsAreQueuedAtOnceAndReceivedAtTheNextWake) {
  auto [tx, rx] = make_channel<int>();
  // A receive that does not wait sees them at once.
  ASSERT_TRUE(tx.send_quietly(1).ok());
  EXPECT_EQ(tx.len(), 1u);
  EXPECT_EQ(*rx.try_recv().value, 1);
  // A waiting receive gets them, in order, when a woken send follows, or a wake.
  std::vector<int> got;
  // Dropping the sender ends the receives should the test leave early.
  testing::JoiningThread t(
      [&, &rx = rx] {
        for (int i = 0; i < 4; ++i) {
          auto r = rx.recv();
          if (!r.value) return;
          got.push_back(*r.value);
        }
      },
      [&tx = tx] { tx = Sender<int>(); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tx.send_quietly(2).ok());
  ASSERT_TRUE(tx.send_quietly(3).ok());
  ASSERT_TRUE(tx.send(4).ok());
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tx.send_quietly(5).ok());
  tx.wake_receiver();
  t.join();
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4, 5}));
  rx.close();
  EXPECT_FALSE(tx.send_quietly(6).ok());
}

}  // namespace
}  // namespace korvat

namespace korvat {
namespace {

TEST(Channel, KeepsOrderAcrossRingGrowthAndWrapAround) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  int next_in = 0, next_out = 0;
  // Interleave sends and receives so the ring wraps, then grows with a backlog of 100.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(std::make_unique<int>(next_in++)).ok());
    for (int i = 0; i < 2; ++i) ASSERT_EQ(**rx.try_recv().value, next_out++);
  }
  EXPECT_EQ(tx.len(), 50u);
  while (next_out < next_in) ASSERT_EQ(**rx.try_recv().value, next_out++);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Timeout);
}

TEST(Channel, WakerEndsAWaitOnceAndIsKeptWhenNoWaitRuns) {
  auto [tx, rx] = make_channel<int>();
  auto waker = rx.waker();
  // A wake before the wait is not lost: the next wait ends at once, the one after blocks.
  waker.wake();
  EXPECT_EQ(rx.recv().status, RecvStatus::Timeout);
  EXPECT_EQ(rx.recv_timeout(10ms).status, RecvStatus::Timeout);
  testing::JoiningThread t([&] {
    std::this_thread::sleep_for(20ms);
    waker.wake();
  });
  EXPECT_EQ(rx.recv_timeout(std::chrono::hours(1)).status, RecvStatus::Timeout);
  t.join();
  // A waiting message comes first; the wake stays for the next wait.
  waker.wake();
  ASSERT_TRUE(tx.send(3).ok());
  auto r = rx.recv();
  ASSERT_EQ(r.status, RecvStatus::Ok);
  EXPECT_EQ(*r.value, 3);
  EXPECT_EQ(rx.recv().status, RecvStatus::Timeout);
  // The waker holds no sender: the channel still disconnects, and a wake after the receiver
  // is gone does nothing.
  tx = Sender<int>();
  EXPECT_EQ(rx.recv().status, RecvStatus::Disconnected);
  rx.close();
  waker.wake();
}

}  // namespace
}  // namespace korvat
