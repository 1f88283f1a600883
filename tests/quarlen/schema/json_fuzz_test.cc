// Mutated meta.json and schema texts: the readers refuse with an error or
// give a value that writes back to a text that reads to the same value;
// nothing may crash or trip a sanitizer. Bounded by default;
// ZELKOR_FUZZ_ITERS raises the count and ZELKOR_FUZZ_SEED varies the inputs.

#include <gtest/gtest.h>

#include <string>

#include "quarlen/json_mutator.h"
#include "quarlen/schema/index_meta.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen {
namespace {

// The first seed covers seven field types, both id spellings, and segments with and without
// deletes, so that mutations reach many branches of the reader. The second holds just the required
// members.
const char* const kMetaSeeds[] = {
    R"({"index_settings":{"docstore_compression":"lz4","docstore_compress_dedicated_thread":false,"docstore_blocksize":16384},)"
    R"("segments":[{"segment_id":"00112233-4455-6677-8899-aabbccddeeff","max_doc":3,"deletes":null},)"
    R"({"segment_id":"0123456789abcdef0123456789abcdef","max_doc":10,"deletes":{"num_deleted_docs":3,"opstamp":42}}],)"
    R"("schema":[{"name":"koid","type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"raw"},"stored":true,"fast":false}},)"
    R"({"name":"n","type":"u64","options":{"indexed":true,"fieldnorms":null,"stored":false,"coerce":true}},)"
    R"({"name":"d","type":"date","options":{"indexed":true,"fieldnorms":true,"stored":false,"precision":"milliseconds"}},)"
    R"({"name":"j","type":"json_object","options":{"stored":true,"indexing":null,"fast":{"with_tokenizer":"raw"}}},)"
    R"({"name":"ip","type":"ip_addr","options":{"fast":false,"stored":true,"indexed":true,"fieldnorms":false}},)"
    R"({"name":"f","type":"facet","options":{"stored":true}},{"name":"b","type":"bytes","options":{"indexed":false,"fast":false,"stored":true}}],)"
    R"("opstamp":7,"payload":"p"})",
    R"({"segments":[],"schema":[],"opstamp":0})",
};

// A mutated text may be refused, but then the message must not be empty. An accepted text may
// differ from what the writer produces, for example in member order, so texts are compared only
// from the first write onwards.
TEST(MetaJsonFuzz, MutatedTextsNeverCrashAndRoundTrip) {
  testing::JsonMutator mut(testing::fuzz_seed(2501));
  const uint64_t iters = testing::fuzz_iters(20000);
  uint64_t accepted = 0;
  for (uint64_t i = 0; i < iters; ++i) {
    std::string text = mut.mutate(kMetaSeeds[mut.below(std::size(kMetaSeeds))]);
    auto m = parse_index_meta(text);
    if (!m) {
      EXPECT_FALSE(m.error().message.empty());
      continue;
    }
    ++accepted;
    std::string written = to_json(*m);
    auto again = parse_index_meta(written);
    ASSERT_TRUE(again) << again.error().message << "\n" << written;
    EXPECT_EQ(*again, *m) << text;
    EXPECT_EQ(to_json(*again), written);
  }
  EXPECT_GT(accepted, 0u);  // the mutations must not all miss the accepted shape
}

// Runs the same check on the schema reader alone, without the rest of the metadata around it.
TEST(SchemaJsonFuzz, MutatedTextsNeverCrashAndRoundTrip) {
  std::string seed_text = kMetaSeeds[0];
  // Cuts the array out of the first seed: 9 is the length of "schema": with its quotes and colon.
  // The opstamp inside deletes comes before this cut, so the next search finds the top-level one.
  seed_text = seed_text.substr(seed_text.find("\"schema\":") + 9);
  seed_text = seed_text.substr(0, seed_text.rfind(",\"opstamp\""));
  // Confirms that the cut left valid JSON. Otherwise the loop could skip nearly all its inputs and
  // still pass.
  ASSERT_TRUE(parse_json(seed_text));
  testing::JsonMutator mut(testing::fuzz_seed(2502));
  const uint64_t iters = testing::fuzz_iters(20000);
  for (uint64_t i = 0; i < iters; ++i) {
    std::string text = mut.mutate(seed_text);
    auto v = parse_json(text);
    // Two kinds of input are skipped without a check: text that is not JSON, and JSON that is not
    // a schema.
    if (!v) continue;
    auto s = Schema::from_json(*v);
    if (!s) continue;
    std::string written = s->to_json().dump();
    auto back = Schema::from_json(*parse_json(written));
    ASSERT_TRUE(back) << back.error().message << "\n" << written;
    EXPECT_EQ(*back, *s);
  }
}

// The brackets are balanced, so depth is the only reason to refuse this text. A reader that
// recursed once per bracket could exhaust the stack.
TEST(JsonReader, DeepNestingIsRefusedNotRecursed) {
  std::string deep(100000, '[');
  auto v = parse_json(deep + std::string(100000, ']'));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
  // The limit is inclusive: exactly kMaxJsonDepth nested arrays are still read.
  std::string ok(kMaxJsonDepth, '[');
  EXPECT_TRUE(parse_json(ok + std::string(kMaxJsonDepth, ']')));
  // This text is also left unclosed, so the test asks only for a refusal and not for a particular
  // message.
  EXPECT_FALSE(parse_index_meta("{\"segments\": " + deep));
}

}  // namespace
}  // namespace zelkor::quarlen
