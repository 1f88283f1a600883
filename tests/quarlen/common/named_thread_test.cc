#include "quarlen/common/named_thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::quarlen {
namespace {

TEST(NamedThreadTest, NamesAreCutToWhatTheSystemKeeps) {
  struct Case {
    std::string name;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"watch-callbacks", "watch-callbacks"},                      // 15 bytes: whole
      {"thread-quarlen-meta-file-watcher", "thread-quarlen-"},     // 32 bytes
      {"", ""},
      {"\xCE\xB1\xCE\xB1\xCE\xB1\xCE\xB1\xCE\xB1\xCE\xB1\xCE\xB1\xCE\xB1", "\xCE\xB1\xCE\xB1\xCE\xB1\xCE\xB1\xCE\xB1\xCE\xB1\xCE\xB1"},
  };
  for (const auto& c : cases) EXPECT_EQ(thread_name_prefix(c.name), c.kept) << c.name;
}

TEST(NamedThreadTest, ALongNameNeverFailsTheStart) {
  std::string seen;
  auto thread = spawn_named_thread("thread-quarlen-meta-file-watcher", [&] { seen = current_thread_name(); });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(seen, "thread-quarlen-");
}

// Whoever lists the threads right after the start (a test counting an
// engine's threads by name) sees the name, whether or not the new thread
// has run yet. Several at once, so that some start late.
TEST(NamedThreadTest, NamedWhenTheStartReturns) {
  std::latch release(1);
  std::vector<std::thread> threads;
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    auto thread = spawn_named_thread("pool_" + std::to_string(i), [&] { release.wait(); });
    if (!thread) break;
    threads.push_back(std::move(*thread));
    char name[64] = {};
    EXPECT_EQ(::pthread_getname_np(threads.back().native_handle(), name, sizeof name), 0);
    names.push_back(name);
  }
  release.count_down();
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(names.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(names[i], "pool_" + std::to_string(i));
}

TEST(NamedThreadTest, MoveOnlyBodiesRun) {
  auto value = std::make_unique<int>(7);
  int seen = 0;
  auto thread = spawn_named_thread("t", [v = std::move(value), &seen] { seen = *v; });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(seen, 7);
}

}  // namespace
}  // namespace zelkor::quarlen
