// A search's moment: the journal sequence of a stamp, a caller's stamp
// held to the snapshot, and the memos' few entries.

#include "kernel/search_moment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel/kernel_fixture.h"

namespace zelkor::kernel {
namespace {

using namespace testing;

// Commits whose stamps share milliseconds or lie apart: the sequence of
// every stamp around them is the one the walk back from the head finds.
TEST(SeqAtTest, HalvingFindsWhatTheWalkBackFinds) {
  auto store = std::make_shared<MemoryStore>();
  auto clock = std::make_shared<ManualClock>();
  const Kernel k = open_kernel(store, clock);
  std::mt19937 rng(7);
  std::vector<uint64_t> stamps = {0, 1, std::numeric_limits<uint64_t>::max()};
  for (uint32_t n = 0; n < 300; ++n) {
    clock->advance(rng() % 3);
    model::KOID koid{};
    koid.bytes[0] = static_cast<uint8_t>(n >> 8);
    koid.bytes[1] = static_cast<uint8_t>(n);
    koid.bytes[15] = 1;
    const uint64_t ts = commit(k, make_object(koid)).commit_ts;
    stamps.insert(stamps.end(), {ts - 1, ts, ts + 1, ts + (rng() % 200000)});
  }
  for (const uint64_t stamp : stamps) {
    const auto halved = seq_at(k, stamp);
    const auto walked = seq_at_walking_back(k, stamp);
    ASSERT_TRUE(halved && walked);
    ASSERT_EQ(*halved, *walked) << "stamp " << stamp;
  }
}

// A stamp past the last completed commit is held to it: the search reads
// no commit that completes while it runs. One before it stays.
TEST(SearchMomentTest, ACallersStampIsHeldToTheSnapshot) {
  auto store = std::make_shared<MemoryStore>();
  auto clock = std::make_shared<ManualClock>();
  const Kernel k = open_kernel(store, clock);
  const uint64_t first = commit(k, make_object(model::KOID{{0x11}})).commit_ts;
  clock->advance(5);
  commit(k, make_object(model::KOID{{0x12}}));
  struct Case {
    uint64_t as_of;
    uint64_t stamp;
  };
  for (const Case& c : {Case{std::numeric_limits<uint64_t>::max(), k.snapshot()},
                        Case{k.snapshot() + (uint64_t{1} << 20), k.snapshot()}, Case{first, first}}) {
    SimilarityQuery q;
    q.context = KnowledgeContext::from(Subject::create("alice"));
    q.context.as_of = c.as_of;
    const auto moment = SearchMoment::take(k, q, nullptr);
    ASSERT_TRUE(moment) << moment.error().to_string();
    EXPECT_EQ(moment->stamp(), c.stamp) << c.as_of;
  }
}

struct Kept {
  std::string subject;
  int value = 0;
};

TEST(MemoEntriesTest, EachKeyFindsItsOwnAndTheLeastRecentlyUsedGoesFirst) {
  MemoEntries<Kept, 3> memo;
  auto of = [](std::string subject) { return [subject](const Kept& k) { return k.subject == subject; }; };
  auto found = [&](const std::string& subject) -> int {
    const Kept* k = memo.find(of(subject));
    return k ? k->value : -1;
  };
  struct Step {
    const char* op;  // "keep" or "find"
    std::string subject;
    int value;  // kept, or expected (-1: not found)
  };
  const std::vector<Step> steps = {
      {"find", "a", -1},
      {"keep", "a", 1}, {"keep", "b", 2}, {"keep", "c", 3},
      {"find", "a", 1}, {"find", "b", 2}, {"find", "c", 3},
      {"keep", "b", 20},                // replaced in place, not a fourth
      {"find", "a", 1},                 // now c is the least recently used
      {"keep", "d", 4},                 // c goes
      {"find", "c", -1}, {"find", "b", 20}, {"find", "d", 4}, {"find", "a", 1},
      {"keep", "e", 5},                 // b goes (d and a were used since)
      {"find", "b", -1}, {"find", "d", 4}, {"find", "e", 5}, {"find", "a", 1},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(i);
    if (std::string(step.op) == "keep") {
      memo.keep(Kept{step.subject, step.value}, of(step.subject));
    } else {
      EXPECT_EQ(found(step.subject), step.value) << step.subject;
    }
    EXPECT_LE(memo.size(), 3u);
  }
}

}  // namespace
}  // namespace zelkor::kernel
