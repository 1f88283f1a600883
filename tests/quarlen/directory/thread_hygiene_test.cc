// No thread outlives what it touches: watched directories made and dropped
// in a loop leave no watcher or callback thread behind, and dropping the
// last handle of a directory from inside one of its own callbacks neither
// deadlocks nor leaks (the sanitizer build checks the latter).

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "directory_test_util.h"
#include "quarlen/directory/mmap_directory.h"
#include "quarlen/directory/ram_directory.h"
#include "support/temp_dir.h"

namespace zelkor::quarlen {
namespace {

using namespace dtest;

MmapDirectoryOptions fast_polls() {
  MmapDirectoryOptions options;
  options.watcher.poll_interval = std::chrono::milliseconds(1);
  return options;
}

TEST(ThreadHygieneTest, WatchedDirectoriesMadeAndDroppedInALoop) {
  testing::TempDir folder;
  for (int i = 0; i < 40; ++i) {
    Counter calls;
    {
      auto dir = MmapDirectory::open(folder.path(), fast_polls());
      ASSERT_TRUE(dir);
      ASSERT_TRUE(dir->atomic_write("meta.json", bytes_of(std::to_string(i))));
      auto handle = dir->watch(WatchCallback([&] { calls.bump(); }));
      ASSERT_TRUE(handle);
      if (i % 2 == 0) {
        ASSERT_TRUE(calls.wait_for(1));
      }
    }
    {
      RamDirectory ram;
      auto handle = ram.watch(WatchCallback([&] { calls.bump(); }));
      ASSERT_TRUE(ram.atomic_write("meta.json", bytes_of("{}")));
    }
  }
  EXPECT_EQ(threads_named("thread-quarlen-"), 0);
  EXPECT_EQ(threads_named("watch-callbacks"), 0);
}

TEST(ThreadHygieneTest, TheLastOnDiskHandleDroppedInsideACallback) {
  testing::TempDir folder;
  auto holder = std::make_shared<std::optional<MmapDirectory>>(*MmapDirectory::open(folder.path(), fast_polls()));
  ASSERT_TRUE((*holder)->atomic_write("meta.json", bytes_of("{}")));
  Gate gate;
  Counter dropped;
  auto handle = (*holder)->watch(WatchCallback([holder, &gate, &dropped] {
    gate.pass();
    if (holder->has_value()) {
      holder->reset();  // the watcher waits on this very thread
      dropped.bump();
    }
  }));
  ASSERT_TRUE(handle);
  gate.open();
  ASSERT_TRUE(dropped.wait_for(1));
  EXPECT_TRUE(no_thread_named("thread-quarlen-"));
  EXPECT_TRUE(no_thread_named("watch-callbacks"));
}

TEST(ThreadHygieneTest, TheLastInMemoryHandleDroppedInsideACallback) {
  auto holder = std::make_shared<std::optional<RamDirectory>>(RamDirectory());
  Gate gate;
  Counter dropped;
  auto handle = (*holder)->watch(WatchCallback([holder, &gate, &dropped] {
    gate.pass();
    holder->reset();  // destroys the callback list on its own thread
    dropped.bump();
  }));
  ASSERT_TRUE((*holder)->atomic_write("meta.json", bytes_of("{}")));
  gate.open();
  ASSERT_TRUE(dropped.wait_for(1));
  EXPECT_TRUE(no_thread_named("watch-callbacks"));
}

}  // namespace
}  // namespace zelkor::quarlen
