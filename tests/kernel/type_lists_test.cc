// The type lists kept between scans: a list read while a commit was being
// written is not kept (it may miss that commit's row), a commit brings
// forward or drops only its own type's list, a list brought forward is the
// list a fresh read of the rows gives, and the lists kept stay within their
// bounds.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "kernel/type_lists.h"

namespace zelkor::kernel {
namespace {

using model::KOID;

TypeLists::List list_of(size_t n) { return std::make_shared<const std::vector<KOID>>(n, KOID{{1}}); }

TEST(TypeLists, AListReadAcrossACommitIsNotKeptAndACommitDropsOnlyItsType) {
  TypeLists lists;
  const uint64_t before = lists.generation();
  lists.written("Other", KOID{{2}}, true);
  lists.keep("Doc", list_of(3), before);
  EXPECT_EQ(lists.find("Doc"), nullptr);

  lists.keep("Doc", list_of(3), lists.generation());
  lists.keep("Other", list_of(2), lists.generation());
  ASSERT_NE(lists.find("Doc"), nullptr);
  EXPECT_EQ(lists.find("Doc")->size(), 3u);
  lists.written("Doc", KOID{{2}}, false);  // failed: its row may or may not be there
  EXPECT_EQ(lists.find("Doc"), nullptr);
  ASSERT_NE(lists.find("Other"), nullptr);
  EXPECT_EQ(lists.find("Doc/x"), nullptr);  // no prefix matches
}

// Over random commits (new objects, updates, failed writes that did or did
// not reach the rows), scans that read the rows when nothing is kept, and
// long runs of commits without a scan, each list found is the fresh read of
// the rows, and most scans find one.
TEST(TypeLists, CommitsBringAKeptListForwardToWhatTheRowsHold) {
  std::mt19937 rng(47);
  TypeLists lists;
  std::map<std::string, std::set<KOID>> rows;
  std::vector<KOID> made;
  static const char* const kTypes[] = {"Doc", "Doc", "Other", "Doc/x"};
  size_t found = 0;
  size_t read = 0;
  for (int step = 0; step < 30000; ++step) {
    const std::string type = kTypes[rng() % 4];
    // Phases of frequent scans and phases of (mostly) writes only, longer
    // than the KOIDs added before a commit merges them.
    const bool writing = (step / 5000) % 2 == 1;
    if (rng() % (writing ? 4000 : 3) == 0) {
      const std::vector<KOID> want(rows[type].begin(), rows[type].end());
      TypeLists::List got = lists.find(type);
      if (got) {
        ++found;
      } else {
        ++read;
        const uint64_t generation = lists.generation();
        got = std::make_shared<const std::vector<KOID>>(want);
        lists.keep(type, got, generation);
      }
      ASSERT_EQ(*got, want) << "step " << step << " " << type;
      continue;
    }
    KOID koid;
    if (made.empty() || rng() % 3 != 0) {
      for (auto& b : koid.bytes) b = static_cast<uint8_t>(rng());
      made.push_back(koid);
    } else {
      koid = made[rng() % made.size()];  // an update, perhaps of another type
    }
    const bool ok = rng() % 50 != 0;
    if (ok || rng() % 2 == 0) rows[type].insert(koid);
    lists.written(type, koid, ok);
  }
  EXPECT_GT(read, 20u);
  EXPECT_GT(found, 20 * read);
}

TEST(TypeLists, KeepsTheMostRecentlyUsedListsWithinTheirBounds) {
  TypeLists lists;
  for (size_t t = 0; t < TypeLists::kMaxTypes; ++t) lists.keep("T" + std::to_string(t), list_of(1), 0);
  ASSERT_NE(lists.find("T0"), nullptr);  // now the most recently used
  lists.keep("New", list_of(1), 0);
  EXPECT_NE(lists.find("T0"), nullptr);
  EXPECT_EQ(lists.find("T1"), nullptr);
  EXPECT_NE(lists.find("New"), nullptr);

  // Too long for the bound alone: not kept, nothing else dropped.
  lists.keep("Huge", list_of(TypeLists::kMaxKoids + 1), 0);
  EXPECT_EQ(lists.find("Huge"), nullptr);
  EXPECT_NE(lists.find("T2"), nullptr);
  // Long enough to need the room of the others: they go, least recently used first.
  lists.keep("Big", list_of(TypeLists::kMaxKoids - 2), 0);
  EXPECT_NE(lists.find("Big"), nullptr);
  EXPECT_NE(lists.find("T2"), nullptr);
  EXPECT_NE(lists.find("New"), nullptr);
  EXPECT_EQ(lists.find("T0"), nullptr);
  // A list kept again replaces its old one in the count.
  lists.keep("Big", list_of(TypeLists::kMaxKoids - 2), 0);
  EXPECT_NE(lists.find("New"), nullptr);
  EXPECT_NE(lists.find("T2"), nullptr);
}

}  // namespace
}  // namespace zelkor::kernel
