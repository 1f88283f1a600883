// The memos' few entries: each key finds its own, the least recently used
// goes first once the memo is full.

#include "kernel/search_moment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkor::kernel {
namespace {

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
