// Mutated pre-tokenized JSON: refused with an error, or read into a value
// that writes back to a text that reads to the same value. Bounded by
// default; ZELKOR_FUZZ_ITERS raises the count and ZELKOR_FUZZ_SEED varies
// the inputs.

#include <gtest/gtest.h>

#include <string>

#include "quarlen/json_mutator.h"
#include "quarlen/tokenizer/pre_tokenized.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen {
namespace {

TEST(PreTokenizedFuzz, MutatedTextsNeverCrashAndRoundTrip) {
  const char* const seeds[] = {
      R"({"text":"Hi there","tokens":[{"offset_from":0,"offset_to":2,"position":0,"text":"hi","position_length":1},)"
      R"({"offset_from":3,"offset_to":8,"position":1,"text":"there","position_length":1}]})",
      R"(["Hi",[[0,2,0,"hi",1]]])",
  };
  testing::JsonMutator mut(testing::fuzz_seed(2503));
  const uint64_t iters = testing::fuzz_iters(20000);
  uint64_t accepted = 0;
  for (uint64_t i = 0; i < iters; ++i) {
    std::string text = mut.mutate(seeds[mut.below(std::size(seeds))]);
    auto p = PreTokenizedString::from_json(text);
    if (!p) continue;
    ++accepted;
    std::string written = p->to_json();
    auto back = PreTokenizedString::from_json(written);
    ASSERT_TRUE(back) << back.error().message << "\n" << written;
    EXPECT_EQ(*back, *p);
  }
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace zelkor::quarlen
