// The delete log: where new cursors start, independent cursors, skip_to,
// blocks freed once every cursor has passed them, long chains, and pushes
// racing reads.

#include "quarlen/indexer/delete_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace zelkor::quarlen::indexer {
namespace {

// A weight handle that owns nothing, so a test can watch when the last
// operation holding it goes away.
std::shared_ptr<const query::Weight> watched_target() {
  return std::shared_ptr<const query::Weight>(static_cast<const query::Weight*>(nullptr), [](const query::Weight*) {});
}

DeleteOperation op(Opstamp opstamp, std::shared_ptr<const query::Weight> target = nullptr) { return {opstamp, std::move(target)}; }

// Reads the cursor to its end.
std::vector<Opstamp> drain(DeleteCursor& cursor) {
  std::vector<Opstamp> out;
  while (const DeleteOperation* o = cursor.get()) {
    out.push_back(o->opstamp);
    EXPECT_TRUE(cursor.advance());
  }
  EXPECT_FALSE(cursor.advance());
  return out;
}

using Stamps = std::vector<Opstamp>;

TEST(DeleteQueue, WhereNewCursorsStart) {
  DeleteQueue queue;
  queue.push(op(1));
  queue.push(op(2));
  DeleteCursor first = queue.cursor();  // before any block exists
  EXPECT_EQ(drain(first), (Stamps{1, 2}));

  DeleteCursor after_move = queue.cursor();  // 1 and 2 now sit in a block
  queue.push(op(3));
  DeleteCursor before_move = queue.cursor();  // 3 is still in the writer list
  queue.push(op(4));
  EXPECT_EQ(drain(after_move), (Stamps{3, 4}));
  EXPECT_EQ(drain(before_move), (Stamps{3, 4}));
  EXPECT_EQ(drain(first), (Stamps{3, 4}));

  DeleteCursor late = queue.cursor();
  EXPECT_EQ(drain(late), Stamps{});
  queue.push(op(5));
  EXPECT_EQ(drain(late), Stamps{5});
}

TEST(DeleteQueue, CursorsAndTheirCopiesAdvanceIndependently) {
  DeleteQueue queue;
  DeleteCursor a = queue.cursor();
  for (Opstamp s : {10, 20, 30}) queue.push(op(s));
  DeleteCursor b = a;
  ASSERT_NE(a.get(), nullptr);
  EXPECT_EQ(a.get()->opstamp, 10u);
  EXPECT_TRUE(a.advance());
  DeleteCursor c = a;  // a copy at 20
  EXPECT_TRUE(a.advance());
  EXPECT_EQ(a.get()->opstamp, 30u);
  EXPECT_EQ(b.get()->opstamp, 10u);
  EXPECT_EQ(c.get()->opstamp, 20u);
  EXPECT_EQ(drain(c), (Stamps{20, 30}));
  EXPECT_EQ(drain(b), (Stamps{10, 20, 30}));
  EXPECT_EQ(drain(a), Stamps{30});
}

TEST(DeleteQueue, SkipTo) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  for (Opstamp s : {2, 4, 6}) queue.push(op(s));
  struct Case {
    Opstamp target;
    std::optional<Opstamp> at;
  };
  for (Case c : {Case{0, 2}, Case{2, 2}, Case{3, 4}, Case{6, 6}, Case{7, std::nullopt}}) {
    SCOPED_TRACE(c.target);
    DeleteCursor probe = cursor;
    probe.skip_to(c.target);
    const DeleteOperation* o = probe.get();
    EXPECT_EQ(o ? std::optional<Opstamp>(o->opstamp) : std::nullopt, c.at);
  }
}

TEST(DeleteQueue, BlocksFreedOnceEveryCursorPassed) {
  DeleteQueue queue;
  DeleteCursor fast = queue.cursor();
  DeleteCursor slow = queue.cursor();
  auto t1 = watched_target(), t2 = watched_target(), t3 = watched_target();
  std::weak_ptr<const query::Weight> w1 = t1, w2 = t2, w3 = t3;
  queue.push(op(1, std::move(t1)));
  queue.push(op(2, std::move(t2)));
  EXPECT_EQ(drain(fast), (Stamps{1, 2}));
  queue.push(op(3, std::move(t3)));
  EXPECT_EQ(drain(fast), Stamps{3});  // fast left the first block
  EXPECT_FALSE(w1.expired());         // slow still holds it
  EXPECT_TRUE(slow.advance());
  EXPECT_FALSE(w1.expired());
  EXPECT_EQ(drain(slow), (Stamps{2, 3}));
  EXPECT_TRUE(w1.expired());
  EXPECT_TRUE(w2.expired());
  EXPECT_FALSE(w3.expired());  // both cursors sit at the end of its block
  { DeleteCursor drop = std::move(fast); }
  { DeleteCursor drop = std::move(slow); }
  EXPECT_TRUE(w3.expired());  // the queue's own reference is weak
}

// A cursor left at the first of very many blocks: dropping it frees the
// whole chain without one nested destructor call per block.
TEST(DeleteQueue, LongChainFreedWithoutDeepRecursion) {
  DeleteQueue queue;
  auto first = watched_target();
  std::weak_ptr<const query::Weight> watch = first;
  auto slow = std::make_unique<DeleteCursor>(queue.cursor());
  DeleteCursor fast = queue.cursor();
  queue.push(op(0, std::move(first)));
  for (Opstamp s = 1; s < 200000; ++s) {
    ASSERT_NE(fast.get(), nullptr);
    ASSERT_TRUE(fast.advance());
    queue.push(op(s));
  }
  EXPECT_FALSE(watch.expired());
  slow.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(drain(fast), Stamps{199999});
}

TEST(DeleteQueue, PushesRacingCursorsAreEachSeenOnce) {
  constexpr int kPushers = 4, kPerPusher = 3000, kReaders = 3;
  DeleteQueue queue;
  std::vector<DeleteCursor> cursors;
  for (int i = 0; i < kReaders; ++i) cursors.push_back(queue.cursor());
  std::atomic<int> pushers_done{0};
  std::vector<std::vector<Opstamp>> seen(kReaders);
  std::vector<std::thread> threads;
  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerPusher; ++i) queue.push(op(static_cast<Opstamp>(p * kPerPusher + i)));
      pushers_done.fetch_add(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      DeleteCursor& c = cursors[r];
      for (;;) {
        bool done = pushers_done.load() == kPushers;
        while (const DeleteOperation* o = c.get()) {
          seen[r].push_back(o->opstamp);
          c.advance();
        }
        if (done) break;
        std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(seen[r], seen[0]);  // one log, one order
    std::vector<Opstamp> sorted = seen[r];
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted.size(), size_t{kPushers * kPerPusher});
    for (size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
  }
}

}  // namespace
}  // namespace zelkor::quarlen::indexer
