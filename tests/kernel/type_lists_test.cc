// The type lists kept between scans: a list read while a commit was being
// written is not kept (it may miss that commit's row), a commit drops only
// its own type's list, and the lists kept stay within their bounds.

#include <gtest/gtest.h>

#include <string>

#include "kernel/type_lists.h"

namespace zelkor::kernel {
namespace {

using model::KOID;

TypeLists::List list_of(size_t n) { return std::make_shared<const std::vector<KOID>>(n, KOID{{1}}); }

TEST(TypeLists, AListReadAcrossACommitIsNotKeptAndACommitDropsOnlyItsType) {
  TypeLists lists;
  const uint64_t before = lists.generation();
  lists.written("Other");
  lists.keep("Doc", list_of(3), before);
  EXPECT_EQ(lists.find("Doc"), nullptr);

  lists.keep("Doc", list_of(3), lists.generation());
  lists.keep("Other", list_of(2), lists.generation());
  ASSERT_NE(lists.find("Doc"), nullptr);
  EXPECT_EQ(lists.find("Doc")->size(), 3u);
  lists.written("Doc");
  EXPECT_EQ(lists.find("Doc"), nullptr);
  ASSERT_NE(lists.find("Other"), nullptr);
  EXPECT_EQ(lists.find("Doc/x"), nullptr);  // no prefix matches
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
