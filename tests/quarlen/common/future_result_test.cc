/*
 * Covers a one-shot result passed from a sender to a waiter, possibly across threads. Creating the
 * pair fixes a text that the waiter receives as a system error if the sender goes away without
 * sending. Waiting consumes the future, which is why it is moved from each time.
 */
#include "quarlen/common/future_result.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace zelkor::quarlen {
namespace {

TEST(FutureResultTest, FailedBeforeStartReturnsItsError) {
  auto r = FutureResult<int>::failed(QuarlenError::invalid_argument("no")).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "An invalid argument was passed: 'no'");
}

TEST(FutureResultTest, SentBeforeWait) {
  auto [future, sender] = FutureResult<int>::create("unused");
  sender.send(42);
  EXPECT_EQ(std::move(future).wait().value(), 42);
}

TEST(FutureResultTest, SentFromAnotherThread) {
  auto [future, sender] = FutureResult<void>::create("unused");
  // The sender is moved into the thread, so the wait can end only through this send or the
  // sender's destruction.
  std::thread t([s = std::move(sender)]() mutable { s.send(std::unexpected(QuarlenError::Poisoned{})); });
  auto r = std::move(future).wait();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QuarlenErrorKind::Poisoned);
}

TEST(FutureResultTest, DroppedSenderReportsTheCreatorsText) {
  auto [future, sender] = FutureResult<int>::create("One of the callback panicked.");
  { auto gone = std::move(sender); }
  auto r = std::move(future).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "System error.'One of the callback panicked.'");
}

TEST(FutureResultTest, ATaskThatThrowsReleasesTheWaiter) {
  auto [future, sender] = FutureResult<int>::create("merge failed");
  // The exception must not escape the thread function, which would terminate the process. The
  // waiter gets the creator's text, not "boom".
  std::thread t([s = std::move(sender)]() mutable {
    fulfil_with<int>(std::move(s), []() -> Result<int> { throw std::runtime_error("boom"); });
  });
  auto r = std::move(future).wait();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "System error.'merge failed'");
}

TEST(FutureResultTest, UnwaitedResultDiscardsTheLaterSend) {
  auto [future, sender] = FutureResult<int>::create("x");
  { auto dropped = std::move(future); }
  sender.send(1);  // nobody listens; nothing breaks
  SUCCEED();
}

}  // namespace
}  // namespace zelkor::quarlen
