// JSON path numbering and the JSON postings writer: terms written by path
// rank with the path's bytes, a 0x00 and the type code in front.

#include "quarlen/postings/json_postings_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarlen/postings/recording_sink.h"
#include "quarlen/tokenizer/registry.h"

namespace zelkor::quarlen::postings {
namespace {

using ptest::RecordingSink;

TEST(PathToUnorderedId, IdsByFirstSightRanksByBytes) {
  PathToUnorderedId paths;
  EXPECT_EQ(paths.get_or_allocate_unordered_id("b"), 0u);
  EXPECT_EQ(paths.get_or_allocate_unordered_id("a"), 1u);
  EXPECT_EQ(paths.get_or_allocate_unordered_id("b"), 0u);
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  EXPECT_EQ(paths.insert_new_path("a\x01" "b"), 2u);
  EXPECT_EQ(paths.get_or_allocate_unordered_id("\xc3\xa9"), 3u);  // above every ASCII byte
  EXPECT_EQ(paths.get_or_allocate_unordered_id(""), 4u);
  EXPECT_EQ(paths.len(), 5u);
  // The result is indexed by unordered id and holds ranks: "b" has id 0 and rank 3, and the empty
  // path has id 4 and rank 0.
  EXPECT_EQ(paths.unordered_id_to_ordered_id(), (std::vector<uint32_t>{3, 1, 2, 4, 0}));
  EXPECT_EQ(paths.ordered_paths(), (std::vector<std::string>{"", "a", "a\x01" "b", "b", "\xc3\xa9"}));
}

TEST(AppendJsonPath, ZeroBytesBecomeTheDigitZero) {
  std::string out = "x";
  // The length 5 is passed because a string built from the bare literal would end at its inner
  // zero byte. The call appends after the "x" already there and adds a closing 0x00, giving 7
  // bytes.
  append_json_path(std::string("a\0b\x01" "c", 5), out);
  EXPECT_EQ(out, std::string("xa0b\x01" "c\0", 7));
  out.clear();
  append_json_path("", out);
  EXPECT_EQ(out, std::string(1, '\0'));
}

Schema json_schema() {
  SchemaBuilder b;
  JsonObjectOptions o;
  o.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, false, "default"};
  // The field is added first and so gets id 0, which json_term uses.
  EXPECT_TRUE(b.add_field({"j", FieldType::json_object(o)}));
  return b.build();
}

// Starts a term of field 0 under `path`, up to its type code.
void json_term(IndexingTerm& term, IndexingContext& ctx, std::string_view path) {
  // Tests reuse one term for several leaves, so this call has to drop the previous path and value.
  // The path goes in as its first-seen id; serialize later writes the path's bytes in its place.
  term.set_field(Field(0));
  term.append_u32(ctx.path_to_unordered_id.get_or_allocate_unordered_id(path));
}

std::string key(std::string_view path, std::string tail) {
  std::string out;
  append_json_path(path, out);
  return out + tail;
}

std::string be_i64(int64_t v) {
  std::string out;
  const uint64_t u = IndexingTerm::i64_to_u64(v);
  // The high byte goes first so that comparing bytes compares the mapped values, which puts -1
  // before 7.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(u >> shift));
  return out;
}

TEST(JsonPostingsWriter, TermsByPathRankThenBytes) {
  JsonPostingsWriter<TfAndPositionRecorder> w;
  IndexingContext ctx(1024);
  IndexingTerm term;
  TextAnalyzer analyzer = *TokenizerManager::default_manager().get("default");
  // Paths first seen "b", then "a", then one holding a 0x00.
  const std::string nul_path("x\0y", 3);
  json_term(term, ctx, "b");
  term.append_type_and_fast_value(int64_t{7});
  w.subscribe(0, 0, term.bytes(), ctx);
  json_term(term, ctx, "a");
  term.append("s");
  IndexingPosition pos;
  auto tokens = analyzer.token_stream("Hello hello world");
  // The analyzer lowercases, so document 1 gets "hello" at positions 0 and 1 and "world" at 2. The
  // expected deltas are therefore {0, 1} and {2}.
  w.index_text(1, *tokens, term, ctx, pos);
  json_term(term, ctx, "a");
  term.append_type_and_fast_value(int64_t{-1});
  w.subscribe(1, 0, term.bytes(), ctx);
  json_term(term, ctx, nul_path);
  term.append_type_and_u64('o', 1);
  w.subscribe(2, 0, term.bytes(), ctx);
  EXPECT_EQ(w.total_num_tokens(), 6u);  // three tokens and three other leaves

  const std::vector<TermEntry> entries = sorted_term_entries(ctx, json_schema());
  // Six leaves give five terms, since the two "hello" tokens share one.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].path, 0u);  // "a" ranks first although seen second
  RecordingSink sink;
  ASSERT_TRUE(w.serialize(entries, ctx.path_to_unordered_id.ordered_paths(), ctx, sink));
  const std::string one = std::string(7, '\0') + "\x01";
  // Text terms keep their document count, frequencies and position deltas. The other leaves are
  // opened with count 0 and no frequencies, although the writer's recorder stores positions.
  const std::vector<ptest::Term> want = {
      // Within a path by code, then value: "i" before "s".
      {key("a", "i" + be_i64(-1)), 0, false, {{1, 0, {}}}},
      {key("a", "shello"), 1, true, {{1, 2, {0, 1}}}},
      {key("a", "sworld"), 1, true, {{1, 1, {2}}}},
      {key("b", "i" + be_i64(7)), 0, false, {{0, 0, {}}}},
      {std::string("x0y\0o", 5) + one, 0, false, {{2, 0, {}}}},
  };
  EXPECT_EQ(sink.terms, want);
}

TEST(JsonPostingsWriterDeathTest, InvalidTypeCodeStops) {
  JsonPostingsWriter<DocIdRecorder> w;
  IndexingContext ctx(1024);
  IndexingTerm term;
  json_term(term, ctx, "a");
  // The bad code passes subscribe without complaint; it is serialize, when it replays the term,
  // that stops the process.
  term.append_type_and_u64('z', 1);
  w.subscribe(0, 0, term.bytes(), ctx);
  const auto entries = sorted_term_entries(ctx, json_schema());
  RecordingSink sink;
  EXPECT_DEATH((void)w.serialize(entries, ctx.path_to_unordered_id.ordered_paths(), ctx, sink),
               "Invalid type code in JSON term");
}

}  // namespace
}  // namespace zelkor::quarlen::postings
