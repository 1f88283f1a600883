// A search's moment: the journal sequence of a stamp, a caller's stamp
// held to the snapshot, the memos' few entries, and the sets of KOIDs
// carried from state to state.

#include "kernel/search_moment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <random>
#include <set>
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

model::KOID numbered_koid(uint32_t n) {
  model::KOID koid{};
  for (int i = 0; i < 4; ++i) koid.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
  koid.bytes[15] = 1;
  return koid;
}

// Random carries of one set, checked against a std::set after each: the
// KOIDs in order, the size, the least, membership of members and of others.
// The set's base is shared from carry to carry while the change since it
// (its symmetric difference with the base, kept here apart) is at most
// delta_most of the base, and folded into a new base, with no change left,
// by the carry that takes it past that. Carries take out KOIDs put in since
// the base, put back KOIDs taken out of it, and take out and put in one
// KOID at once (a rewrite that leaves it in its group).
TEST(CarriedKoidsTest, CarriesAnswerAsASetAndFoldOnlyPastTheirShareOfTheBase) {
  struct Case {
    uint32_t start;     // KOIDs of the first base
    uint32_t universe;  // KOIDs drawn from
    int most_written;   // per carry
  };
  int folds = 0, shared = 0;
  for (const Case& c : {Case{0, 40, 3}, Case{1, 8, 4}, Case{200, 260, 6}, Case{3000, 3400, 12}, Case{5000, 9000, 40}}) {
    std::mt19937 rng(c.start + c.universe);
    std::set<model::KOID> now, base;
    for (uint32_t n = 0; n < c.start; ++n) now.insert(numbered_koid(2 * n));
    base = now;
    CarriedKoids koids(std::vector<model::KOID>(now.begin(), now.end()));
    for (int carry = 0; carry < 600; ++carry) {
      SCOPED_TRACE(::testing::Message() << "start " << c.start << " carry " << carry);
      std::set<model::KOID> leaving, joining;
      for (int i = std::uniform_int_distribution<int>(0, c.most_written)(rng); i > 0; --i) {
        const model::KOID koid = numbered_koid(static_cast<uint32_t>(rng() % c.universe));
        const bool held = now.contains(koid);
        if (held) leaving.insert(koid);
        // A held KOID is rewritten in place now and then; one not held
        // joins, mostly.
        if ((held && rng() % 4 == 0) || (!held && rng() % 3 != 0)) joining.insert(koid);
      }
      for (const model::KOID& koid : leaving) now.erase(koid);
      now.insert(joining.begin(), joining.end());
      const std::vector<model::KOID> out(leaving.begin(), leaving.end()), in(joining.begin(), joining.end());
      const CarriedKoids next = koids.carried(out, in);

      std::vector<model::KOID> changed;
      std::ranges::set_symmetric_difference(now, base, std::back_inserter(changed));
      if (changed.size() > CarriedKoids::delta_most(base.size())) {
        EXPECT_FALSE(next.shares_base(koids));
        EXPECT_EQ(next.delta_size(), 0u);
        base = now;
        ++folds;
      } else {
        EXPECT_TRUE(next.shares_base(koids));
        EXPECT_EQ(next.delta_size(), changed.size());
        ++shared;
      }
      koids = next;
      ASSERT_TRUE(std::ranges::equal(koids, now));
      ASSERT_EQ(koids.size(), now.size());
      ASSERT_EQ(koids.empty(), now.empty());
      if (!now.empty()) {
        EXPECT_EQ(koids.front(), *now.begin());
      }
      for (uint32_t n = 0; n < std::min<uint32_t>(c.universe, 400); ++n) {
        const uint32_t at = c.universe <= 400 ? n : static_cast<uint32_t>(rng() % c.universe);
        ASSERT_EQ(koids.contains(numbered_koid(at)), now.contains(numbered_koid(at))) << at;
      }
    }
  }
  std::printf("%d carries shared their base, %d folded\n", shared, folds);
  // Both kinds of carry were met, the share far more often.
  EXPECT_GT(folds, 10);
  EXPECT_GT(shared, 20 * folds);
}

}  // namespace
}  // namespace zelkor::kernel
