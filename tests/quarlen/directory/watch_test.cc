// Watch callbacks and the meta-file watcher. Tests never sleep for the
// watcher: they count its polls through its after-poll hook and wait for a
// count, with a poll interval of a millisecond.

#include "quarlen/directory/watch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "directory_test_util.h"
#include "quarlen/common/named_thread.h"
#include "quarlen/directory/file_watcher.h"
#include "quarlen/directory/mmap_directory.h"
#include "quarlen/directory/ram_directory.h"
#include "support/temp_dir.h"

namespace zelkor::quarlen {
namespace {

using namespace dtest;

// Records which callbacks ran, in order.
struct Calls {
  std::mutex mu;
  std::vector<int> order;
  WatchCallback make(int id) {
    return WatchCallback([this, id] {
      std::lock_guard lock(mu);
      order.push_back(id);
    });
  }
  std::vector<int> take() {
    std::lock_guard lock(mu);
    return std::exchange(order, {});
  }
};

TEST(WatchCallbackListTest, RunsLiveCallbacksInOrderOnTheirOwnThread) {
  WatchCallbackList list;
  Calls calls;
  std::string thread_name;
  auto h1 = list.subscribe(calls.make(1));
  auto h2 = list.subscribe(WatchCallback([&] { thread_name = current_thread_name(); }));
  auto h3 = list.subscribe(calls.make(3));
  ASSERT_TRUE(list.broadcast().wait());
  EXPECT_EQ(calls.take(), (std::vector<int>{1, 3}));
  EXPECT_EQ(thread_name, "watch-callbacks");
}

TEST(WatchCallbackListTest, DeadHandlesAreSkippedAndLeaveTheList) {
  WatchCallbackList list;
  Calls calls;
  std::vector<WatchHandle> handles;
  for (int i = 0; i < 5; ++i) handles.push_back(list.subscribe(calls.make(i)));
  handles[1] = WatchHandle::empty();
  handles[4] = WatchHandle::empty();
  EXPECT_EQ(list.len(), 5u);
  ASSERT_TRUE(list.broadcast().wait());
  // Entry 1 is replaced by the last one (dead too), then by 3.
  EXPECT_EQ(calls.take(), (std::vector<int>{0, 3, 2}));
  EXPECT_EQ(list.len(), 3u);
}

TEST(WatchCallbackListTest, NoLiveCallbackCompletesAtOnce) {
  WatchCallbackList list;
  ASSERT_TRUE(list.broadcast().wait());
  { auto dropped = list.subscribe(WatchCallback([] {})); }
  ASSERT_TRUE(list.broadcast().wait());
  EXPECT_EQ(list.len(), 0u);
}

TEST(WatchCallbackListTest, AThrowingCallbackFailsTheBroadcastAndSkipsTheRest) {
  WatchCallbackList list;
  Calls calls;
  auto h1 = list.subscribe(calls.make(1));
  auto h2 = list.subscribe(WatchCallback([] { throw std::runtime_error("boom"); }));
  auto h3 = list.subscribe(calls.make(3));
  auto result = list.broadcast().wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "System error.'One of the callback panicked.'");
  EXPECT_EQ(calls.take(), (std::vector<int>{1}));
  // Without the failing callback the list runs the others again.
  h2 = WatchHandle::empty();
  ASSERT_TRUE(list.broadcast().wait());
  EXPECT_EQ(calls.take(), (std::vector<int>{1, 3}));
}

TEST(WatchCallbackListTest, ACallbackMaySubscribe) {
  WatchCallbackList list;
  std::vector<WatchHandle> more;
  auto h = list.subscribe(WatchCallback([&] { more.push_back(list.subscribe(WatchCallback([] {}))); }));
  ASSERT_TRUE(list.broadcast().wait());
  EXPECT_EQ(list.len(), 2u);
}

TEST(MetaCrcTest, LineTerminatorsDoNotCount) {
  auto zlib = [](const std::string& s) {
    return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
  };
  struct Case {
    std::string content;
    std::optional<uint32_t> crc;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"\n\n", 0},
      {"{\n  \"a\": 1\n}\n", zlib("{  \"a\": 1}")},
      {"ab", zlib("ab")},
      {"a\nb", zlib("ab")},
      {"a\r\nb\r\n", zlib("ab")},
      {"ab\n", zlib("ab")},
      {"a\rb", zlib("a\rb")},  // a carriage return alone is content
      {"ab\r", zlib("ab\r")},
      {"caf\xC3\xA9\n", zlib("caf\xC3\xA9")},
      {"bad \xFF byte", std::nullopt},
      {"ok\n\xC3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(meta_lines_crc(c.content), c.crc) << c.content;
}

// An on-disk directory whose watcher polls every millisecond and counts its
// polls.
class MetaWatcherTest : public ::testing::Test {
 protected:
  MmapDirectory open_dir(std::chrono::milliseconds interval = std::chrono::milliseconds(1)) {
    MmapDirectoryOptions options;
    options.watcher.poll_interval = interval;
    options.watcher.after_poll = [polls = polls_] { polls->bump(); };
    auto dir = MmapDirectory::open(folder_.path(), options);
    EXPECT_TRUE(dir);
    return std::move(*dir);
  }
  // Waits until a whole poll has started after this call.
  void wait_full_poll() { ASSERT_TRUE(polls_->wait_for(polls_->get() + 2)); }
  void write_meta(const MmapDirectory& dir, const std::string& content) {
    ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of(content)));
  }

  testing::TempDir folder_;
  std::shared_ptr<Counter> polls_ = std::make_shared<Counter>();
  Counter broadcasts_;
};

TEST_F(MetaWatcherTest, TheFirstPollBroadcastsAndAnIdenticalRewriteDoesNot) {
  auto dir = open_dir();
  write_meta(dir, "{\n  \"opstamp\": 1\n}\n");
  auto handle = dir.watch(WatchCallback([this] { broadcasts_.bump(); }));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(polls_->wait_for(1));
  EXPECT_EQ(broadcasts_.get(), 1);
  write_meta(dir, "{\n  \"opstamp\": 1\n}\n");
  wait_full_poll();
  EXPECT_EQ(broadcasts_.get(), 1);
  // Moving a line break goes unnoticed; a real change does not.
  write_meta(dir, "{  \"opstamp\":\n 1}");
  wait_full_poll();
  EXPECT_EQ(broadcasts_.get(), 1);
  write_meta(dir, "{\n  \"opstamp\": 2\n}\n");
  wait_full_poll();
  EXPECT_EQ(broadcasts_.get(), 2);
}

TEST_F(MetaWatcherTest, AFileAbsentOrNotUtf8AtFirstIsNoticedOnceReadable) {
  for (const std::optional<std::string>& first : {std::optional<std::string>(), std::optional<std::string>("{\"a\": \"\xFF\"}")}) {
    SCOPED_TRACE(first ? "not UTF-8" : "absent");
    Counter broadcasts;
    auto dir = open_dir();
    (void)dir.delete_file("meta.json");
    if (first) write_meta(dir, *first);
    auto handle = dir.watch(WatchCallback([&] { broadcasts.bump(); }));
    ASSERT_TRUE(handle);
    wait_full_poll();
    EXPECT_EQ(broadcasts.get(), 0);
    write_meta(dir, "{}");
    wait_full_poll();
    EXPECT_EQ(broadcasts.get(), 1);
  }
}

TEST_F(MetaWatcherTest, ADroppedHandleIsNotCalledAgain) {
  auto dir = open_dir();
  Counter other;
  auto kept = dir.watch(WatchCallback([this] { broadcasts_.bump(); }));
  auto dropped = std::make_optional(*dir.watch(WatchCallback([&] { other.bump(); })));
  // The first watch starts the polling, which may run before the second
  // subscribes: the file appears only once both are in.
  write_meta(dir, "1");
  wait_full_poll();
  EXPECT_EQ(other.get(), 1);
  dropped.reset();
  write_meta(dir, "2");
  wait_full_poll();
  EXPECT_EQ(broadcasts_.get(), 2);
  EXPECT_EQ(other.get(), 1);
}

TEST_F(MetaWatcherTest, OneThreadPerDirectoryNamedWithinTheSystemLimit) {
  auto dir = open_dir();
  auto copy = dir.box_clone();
  auto h1 = dir.watch(WatchCallback([] {}));
  auto h2 = copy->watch(WatchCallback([] {}));
  ASSERT_TRUE(polls_->wait_for(1));
  EXPECT_EQ(threads_named("thread-quarlen-"), 1);
}

TEST_F(MetaWatcherTest, DestroyingTheDirectoryEndsTheThreadWithoutWaitingOutItsPause) {
  {
    // An hour between polls: the destruction below returns only because it
    // wakes the thread.
    auto dir = open_dir(std::chrono::hours(1));
    write_meta(dir, "{}");
    auto handle = dir.watch(WatchCallback([this] { broadcasts_.bump(); }));
    ASSERT_TRUE(polls_->wait_for(1));
  }
  EXPECT_EQ(threads_named("thread-quarlen-"), 0);
  EXPECT_EQ(polls_->get(), 1);
  EXPECT_EQ(broadcasts_.get(), 1);
}

TEST_F(MetaWatcherTest, AWatcherNeverWatchedStartsNoThread) {
  {
    auto dir = open_dir();
    write_meta(dir, "{}");
  }
  EXPECT_EQ(polls_->get(), 0);
}

TEST(RamWatchTest, WritingMetaJsonRunsEveryCallbackWithoutWaiting) {
  Counter meta_calls;
  Gate gate;
  {
    RamDirectory dir;
    auto h1 = dir.watch(WatchCallback([&] {
      gate.pass();
      meta_calls.bump();
    }));
    auto h2 = dir.watch(WatchCallback([&] { meta_calls.bump(); }));
    ASSERT_TRUE(dir.atomic_write("other.json", bytes_of("x")));
    // Returns although the first callback is held at the gate.
    ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{}")));
    EXPECT_EQ(meta_calls.get(), 0);
    gate.open();
    ASSERT_TRUE(meta_calls.wait_for(2));
  }
  // The directory is gone and with it every broadcast thread: the write of
  // other.json ran nothing.
  EXPECT_EQ(meta_calls.get(), 2);
  EXPECT_EQ(threads_named("watch-callbacks"), 0);
}

}  // namespace
}  // namespace zelkor::quarlen
