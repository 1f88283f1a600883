#include "quarlen/common/named_thread.h"

#include <gtest/gtest.h>

#include <string>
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
