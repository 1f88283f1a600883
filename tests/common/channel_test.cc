// The unbounded channel: order, closing from either end, timed receive.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"

namespace zelkor::common {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndDrainsBeforeReportingClosed) {
  auto [tx, rx] = channel<int>();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
  { auto gone = std::move(tx); }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.recv_timeout(0ms), i);
  EXPECT_EQ(rx.recv_timeout(0ms), std::unexpected(RecvError::Disconnected));
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
}

TEST(Channel, TimedReceiveTimesOutWhileASenderLives) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.recv_timeout(0ms), std::unexpected(RecvError::Timeout));
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Timeout));
  auto copy = tx;
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv_timeout(1ms), std::unexpected(RecvError::Timeout));  // `copy` still sends
  ASSERT_TRUE(copy.send(9));
  EXPECT_EQ(rx.try_recv(), 9);
}

// A wake ends the receiver's wait at once, or its next one, with nothing
// taken: queued items come first, and wakes before a receive count once.
TEST(Channel, AWakeEndsAWaitAfterTheQueuedItemsAndCountsOnce) {
  auto [tx, rx] = channel<int>();
  const auto waker = rx.waker();
  std::thread waking([&] { waker.wake(); });
  // An hour stands for no limit, so in practice only the wake ends this wait, whether it lands
  // before the wait begins or during it.
  EXPECT_EQ(rx.recv_timeout(3600s), std::unexpected(RecvError::Woken));
  waking.join();
  ASSERT_TRUE(tx.send(1));
  waker.wake();
  waker.wake();
  EXPECT_EQ(rx.recv_timeout(3600s), 1);
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Woken));
  // The single Woken above used up both wakes, and tx still lives, so the empty channel gives
  // Timeout.
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Timeout));
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<std::string>();
  ASSERT_TRUE(tx.send("queued"));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("late"));
}

TEST(Channel, ABlockedReceiverWakesForASendAndForTheLastSenderLeaving) {
  auto [tx, rx] = channel<int>();
  std::thread producer([tx = std::move(tx)]() mutable {
    tx.send(1);
    // Ends the captured sender when the lambda returns, which disconnects the channel; moving out
    // of the capture needs the mutable lambda.
    auto gone = std::move(tx);
  });
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
  producer.join();
}

TEST(Channel, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4, kEach = 2000;
  auto [tx, rx] = channel<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread holds its own copy of the sender. The original is dropped after this loop, or
    // the receive loop would never see Disconnected and would not end.
    threads.emplace_back([p, tx]() {
      for (int i = 0; i < kEach; ++i) tx.send({p, i});
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  for (;;) {
    auto item = rx.recv();
    if (!item) break;
    // Items of different producers may interleave, but each producer's must arrive as 0, 1, 2 and
    // on; a gap or repeat fails here.
    ASSERT_EQ(item->second, next[item->first]++);
  }
  for (auto& t : threads) t.join();
  // Items lost at a producer's tail leave no later one to mismatch, so only the final count shows
  // them.
  for (int n : next) EXPECT_EQ(n, kEach);
}

}  // namespace
}  // namespace zelkor::common
