// The executor: results in item order on one thread or on a named pool.

#include "quarlen/index/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quarlen/common/named_thread.h"

namespace zelkor::quarlen {
namespace {

// Three tasks each block until all have arrived, so no thread can take two of them and every name
// must show up.
TEST(ExecutorTest, PoolThreadsAreNamedByPrefixAndNumber) {
  auto executor = Executor::multi_thread(3, "quarlen-warm-");
  ASSERT_TRUE(executor);
  EXPECT_FALSE(executor->is_single_thread());
  // Tasks that wait for each other until all three threads hold one.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<int> items = {0, 1, 2};
  auto names = executor->map(
      [&](const int&) -> Result<std::string> {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        // If fewer than three threads ran the tasks, this wait would not end.
        cv.wait(lock, [&] { return arrived == 3; });
        return current_thread_name();
      },
      std::span<const int>(items));
  ASSERT_TRUE(names);
  // Compared as sets, because which thread takes which item is not fixed.
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()),
            (std::set<std::string>{"quarlen-warm-0", "quarlen-warm-1", "quarlen-warm-2"}));
}

TEST(ExecutorTest, MapKeepsItemOrderAndReturnsTheFirstError) {
  auto pool = Executor::multi_thread(4, "quarlen-test-");
  ASSERT_TRUE(pool);
  std::vector<int> items(100);
  for (int i = 0; i < 100; ++i) items[static_cast<size_t>(i)] = i;
  // The same expectations hold for both kinds of executor, so callers can swap one for the other.
  for (const Executor& e : {Executor::single_thread(), *pool}) {
    auto squares = e.map([](const int& i) -> Result<int> { return i * i; }, std::span<const int>(items));
    ASSERT_TRUE(squares);
    for (int i = 0; i < 100; ++i) EXPECT_EQ((*squares)[static_cast<size_t>(i)], i * i);
    auto failed = e.map(
        [](const int& i) -> Result<int> {
          // Items 29, 59 and 89 fail. The error returned must be that of the lowest item, 29, even
          // if a pool thread finishes another failing item earlier.
          if (i % 30 == 29) return std::unexpected(QuarlenError::system_error("item " + std::to_string(i)));
          return i;
        },
        std::span<const int>(items));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().get_if<QuarlenError::SystemError>()->text, "item 29");
  }
}

// A pool of zero threads could run nothing, so creating it has to fail.
TEST(ExecutorTest, PoolWithoutThreadsIsRefused) {
  auto e = Executor::multi_thread(0, "quarlen-warm-");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is<QuarlenError::SystemError>());
}

}  // namespace
}  // namespace zelkor::quarlen
