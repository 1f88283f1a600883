// JSON fields end to end: documents added through the index writer, their
// leaves found by term queries on JSON paths through a searcher, the
// postings and positions of two segments merged, deletes by a JSON term,
// and the leaves the writer refuses before stamping a document.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "quarlen/collector/top_docs.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/indexer/index_writer.h"
#include "quarlen/indexer/json_values.h"
#include "quarlen/indexer/segment_updater.h"
#include "quarlen/indexer/writer_test_index.h"
#include "quarlen/postings/indexing_term.h"

namespace zelkor::quarlen::indexer {
namespace {

// Runs JSON values through a complete index held in memory, from document to query result. doc_of
// builds a document, the writer in JsonIndex adds and commits it, and json_term spells the bytes
// that count and postings then look up. Both lookups work on what was committed, so a test has to
// commit before it asks. postings reads one segment only, which is why the first test merges its
// two segments before calling it, while count also adds up over several.
const Field kKey(0), kAttrs(1), kDotted(2), kFast(3);

using namespace jtest;

// key: raw and stored; attrs: JSON with positions, dots kept in keys;
// dotted: JSON of document ids, dots of keys split paths; fast: JSON
// recorded as columns only.
Schema json_schema() {
  // Field ids follow the order of the add_field calls, which must therefore match the constants
  // above: key 0, attrs 1, dotted 2, fast 3. With two calls swapped, documents and queries would
  // address the wrong field.
  SchemaBuilder b;
  TextOptions key;
  key.indexing = TextFieldIndexing{IndexRecordOption::Basic, true, "raw"};
  key.stored = true;
  EXPECT_TRUE(b.add_field({"key", FieldType::str(key)}));
  JsonObjectOptions attrs;
  attrs.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  attrs.stored = true;
  EXPECT_TRUE(b.add_field({"attrs", FieldType::json_object(attrs)}));
  JsonObjectOptions dotted;
  dotted.indexing = TextFieldIndexing{IndexRecordOption::Basic, false, "default"};
  dotted.expand_dots_enabled = true;
  EXPECT_TRUE(b.add_field({"dotted", FieldType::json_object(dotted)}));
  JsonObjectOptions fast;
  // No indexing options are set for this field, so the refusal test can use it to reach the column
  // side alone.
  fast.fast = FastFieldTextOptions::is_enabled(true);
  EXPECT_TRUE(b.add_field({"fast", FieldType::json_object(fast)}));
  return b.build();
}

// Appends the key first, then the values in the order given. A field may occur more than once in
// `values`, which gives the document several values of it, as document "c" below has two of attrs.
CompactDoc doc_of(std::string_view key, const std::vector<std::pair<Field, OwnedValue>>& values) {
  CompactDoc d;
  EXPECT_TRUE(d.append_field_value(kKey, ReferenceValueLeaf(key)));
  for (const auto& [f, v] : values) EXPECT_TRUE(d.append_field_value(f, Value(v)));
  return d;
}

// The query term of a JSON leaf: the path (segments joined by 0x01), 0x00,
// the type code and the value bytes.
Term json_term(Field field, const std::string& path, char code, const std::string& value) {
  // The 2 extra bytes are the 0x00 and the type code.
  Term t = Term::with_capacity(path.size() + value.size() + 2);
  t.set_field(field);
  t.set_type(Type::Json);
  // The 0x00 is joined as a char; written as a string literal it would count as an empty string
  // and the separator would be lost.
  t.append_bytes(path + '\0' + code + value);
  return t;
}
// The value is mapped so that unsigned byte order equals signed order, by flipping the sign bit,
// and written big-endian: 5 becomes 80 00 .. 05 and -1 becomes 7f ff .. ff.
Term json_i64(Field field, const std::string& path, int64_t v) {
  return json_term(field, path, 'i', be64(postings::IndexingTerm::i64_to_u64(v)));
}
// The token is matched as it stands, so it must have the form the tokenizer gives: "apple" finds
// the text "Red Apple", "Apple" would not.
Term json_text(Field field, const std::string& path, const std::string& token) {
  return json_term(field, path, 's', token);
}

// The writer is declared after the index and so is destroyed before it.
struct JsonIndex {
  Index index;
  IndexWriter writer;

  static JsonIndex make() {
    auto index = IndexBuilder().schema(json_schema()).create(RamDirectory().box_clone());
    EXPECT_TRUE(index) << index.error().to_string();
    // The writer is made while the local index is still intact; both are moved into the result
    // afterwards.
    auto w = indexer::writer(*index);
    EXPECT_TRUE(w) << w.error().to_string();
    return JsonIndex{std::move(*index), std::move(*w)};
  }

  // Documents holding the term in the single committed segment, each with
  // its positions (text tokens only: other leaves are recorded without
  // frequencies or positions, whatever the field records).
  std::map<DocId, std::vector<uint32_t>> postings(const Term& term) const {
    const collector::Searcher searcher = wtest::committed(index);
    // Document ids count from 0 in each segment, so a map keyed by them is only meaningful for a
    // single segment. Call this after the merge.
    EXPECT_EQ(searcher.segment_readers().size(), 1u);
    std::map<DocId, std::vector<uint32_t>> out;
    auto inverted = searcher.segment_reader(0).inverted_index(term.field());
    EXPECT_TRUE(inverted);
    auto info = (*inverted)->get_term_info(term);
    EXPECT_TRUE(info);
    // A term missing from the dictionary is no error: it gives the empty map, which is what the
    // cases without matches expect.
    if (!*info) return out;
    auto p = (*inverted)->read_postings_from_terminfo(**info, IndexRecordOption::WithFreqsAndPositions);
    EXPECT_TRUE(p);
    const std::string_view bytes = term.value_bytes();
    // The first 0x00 ends the path, because keys holding one are not indexed, and the type code
    // follows it. For "name", 0x00, "sapple" the find gives 4 and byte 5 is 's'. Later zeros
    // belong to the value and do not matter.
    const bool text = bytes[bytes.find('\0') + 1] == 's';
    for (DocId d = p->doc(); d != TERMINATED; d = *p->advance()) {
      // The entry is created before the type is looked at, so a document matched by a number or a
      // date appears with an empty list.
      std::vector<uint32_t>& positions = out[d];
      if (text) {
        EXPECT_TRUE(p->append_positions_with_offset(0, positions));
      }
    }
    return out;
  }
  // Opens the index anew on each call, so the same term can be counted before and after a merge or
  // a delete. A failed search is reported as a test failure and counted as 0.
  size_t count(const Term& term) const {
    auto n = wtest::committed(index).count(query::TermQuery(term, IndexRecordOption::Basic));
    EXPECT_TRUE(n) << n.error().to_string();
    return n ? *n : 0;
  }
};

TEST(JsonFields, LeavesAreFoundByTheirPaths) {
  JsonIndex f = JsonIndex::make();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<CompactDoc> docs = {
      doc_of("a", {{kAttrs, obj({{"n", OwnedValue(uint64_t{5})},
                                 {"name", s("Red Apple")},
                                 {"tags", arr({s("x"), s("y")})},
                                 {"when", OwnedValue(DateTime::from_timestamp_nanos(1'500'000'000))},
                                 {"ok", OwnedValue(true)},
                                 {"f", OwnedValue(2.5)}})},
                   {kDotted, obj({{"a.b", OwnedValue(int64_t{1})}})}}),
      doc_of("b", {{kAttrs, obj({{"n", OwnedValue(5.0)},
                                 {"nested", obj({{"deep", obj({{"v", OwnedValue(uint64_t{1} << 63)}})}})},
                                 {"name", arr({s("big"), s("apple pie")})}})},
                   {kDotted, obj({{"a", obj({{"b", OwnedValue(int64_t{2})}})}})}}),
      // Two values of attrs: the second continues the first's positions.
      doc_of("c", {{kAttrs, obj({{std::string("k\0", 2), OwnedValue(int64_t{7})},
                                 {"nan", OwnedValue(nan)},
                                 {"n", OwnedValue(int64_t{-1})},
                                 {"name", s("green tea")}})},
                   {kDotted, obj({{"a.b", OwnedValue(int64_t{1})}})},
                   {kAttrs, obj({{"name", s("apple")}})}}),
  };
  // Two segments, merged into one after the counts are taken.
  ASSERT_TRUE(f.writer.add_document(docs[0]));
  ASSERT_TRUE(f.writer.add_document(docs[1]));
  // The first commit closes a segment with documents "a" and "b"; "c" goes into a second one.
  ASSERT_TRUE(f.writer.commit());
  ASSERT_TRUE(f.writer.add_document(docs[2]));
  const auto committed = f.writer.commit();
  ASSERT_TRUE(committed);

  struct Case {
    std::string name;
    Term term;
    // The size of this map is the expected count, checked before and after the merge. The ids and
    // positions are those of the merged segment: "a" is 0, "b" is 1, "c" is 2.
    std::map<DocId, std::vector<uint32_t>> want;
  };
  // Each further text on a path starts one position beyond the end of the previous one. For
  // "apple", document 0 has red 0, apple 1; document 1 has big 0, then apple 2, pie 3; document 2
  // has green 0, tea 1, then apple 3 from its second value of attrs.
  const std::vector<Case> cases = {
      {"5 and 5.0", json_i64(kAttrs, "n", 5), {{0, {}}, {1, {}}}},
      {"-1", json_i64(kAttrs, "n", -1), {{2, {}}}},
      {"text across values", json_text(kAttrs, "name", "apple"), {{0, {1}}, {1, {2}}, {2, {3}}}},
      {"array of texts", json_text(kAttrs, "tags", "y"), {{0, {2}}}},
      {"date in whole seconds", json_term(kAttrs, "when", 'd', be64(postings::IndexingTerm::i64_to_u64(1'000'000'000))),
       {{0, {}}}},
      {"bool", json_term(kAttrs, "ok", 'o', be64(1)), {{0, {}}}},
      {"float", json_term(kAttrs, "f", 'f', be64(postings::IndexingTerm::f64_to_u64(2.5))), {{0, {}}}},
      {"u64 2^63", json_term(kAttrs, "nested\x01" "deep\x01" "v", 'u', be64(uint64_t{1} << 63)), {{1, {}}}},
      {"a key holding 0x00 is not indexed", json_i64(kAttrs, "k0", 7), {}},
      {"expanded dots meet nested keys", json_i64(kDotted, "a\x01" "b", 1), {{0, {}}, {2, {}}}},
      {"expanded dots, other value", json_i64(kDotted, "a\x01" "b", 2), {{1, {}}}},
      {"the wrong field", json_i64(kDotted, "n", 5), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(f.count(c.term), c.want.size()) << c.name;
  std::vector<SegmentId> ids;
  const collector::Searcher before_merge = wtest::committed(f.index);
  for (const auto& r : before_merge.segment_readers()) ids.push_back(r.segment_id());
  // Both segments must still be there, otherwise the merge below would not test what it is meant
  // to.
  ASSERT_EQ(ids.size(), 2u);
  const SegmentUpdater& updater = f.writer.segment_updater();
  // Waiting for the result matters: the checks that follow need the merged segment in place.
  auto merged = updater.start_merge(MergeOperation(updater.merge_operations(), *committed, ids)).wait();
  ASSERT_TRUE(merged) << merged.error().to_string();
  for (const Case& c : cases) {
    // Compares ids as well as positions: "c" was document 0 of its own segment and has to come out
    // as 2, with its positions unchanged.
    EXPECT_EQ(f.postings(c.term), c.want) << c.name;
    EXPECT_EQ(f.count(c.term), c.want.size()) << c.name;
  }

  // Scored searches work without fieldnorms (JSON fields keep none).
  const collector::Searcher searcher = wtest::committed(f.index);
  auto top = searcher.search(query::TermQuery(json_text(kAttrs, "name", "apple"), IndexRecordOption::WithFreqs),
                             collector::TopDocs::with_limit(10)->collector());
  ASSERT_TRUE(top) << top.error().to_string();
  // The limit of 10 is above the number of matches, so all three documents are returned.
  EXPECT_EQ(top->size(), 3u);
  const auto inverted = searcher.segment_reader(0).inverted_index(kAttrs);
  ASSERT_TRUE(inverted);
  // Tokens and other leaves of attrs: 4 + 3 + 3 tokens, 4 + 2 + 1 other leaves.
  EXPECT_EQ((*inverted)->total_num_tokens(), 17u);

  // A delete by a JSON term.
  ASSERT_TRUE(f.writer.delete_term(json_i64(kAttrs, "n", 5)));
  ASSERT_TRUE(f.writer.commit());
  // The integer term for 5 also matches the 5.0 of "b", so the delete removes "a" and "b". Only
  // "c", whose n is -1, still has "apple".
  EXPECT_EQ(f.count(json_text(kAttrs, "name", "apple")), 1u);
  EXPECT_EQ(wtest::live_docs(f.index), 1u);
}

TEST(JsonFields, UnsupportedLeavesAreRefusedBeforeAStamp) {
  // Each leaf kind is paired with the name that the error message gives it.
  const std::vector<std::pair<OwnedValue, std::string>> leaves = {
      {OwnedValue(Facet::from_encoded("a")), "Facet"},
      {OwnedValue(Bytes{1, 2}), "Bytes"},
      {OwnedValue(Ipv6Addr{}), "IP address"},
      {OwnedValue(PreTokenizedString{"t", {}}), "Pre-tokenized string"},
  };
  // One index serves all the refusals, so anything a refused document left behind would show in
  // the counts at the end.
  JsonIndex f = JsonIndex::make();
  ASSERT_TRUE(f.writer.add_document(doc_of("before", {{kAttrs, obj({{"n", OwnedValue(int64_t{1})}})}})));
  for (const auto& [leaf, kind] : leaves) {
    // The three fields cover indexing with positions, indexing of document ids alone, and columns
    // alone; each has to refuse the leaf.
    for (Field field : {kAttrs, kDotted, kFast}) {
      const std::string name = field == kAttrs ? "attrs" : field == kDotted ? "dotted" : "fast";
      // The supported 2 stands before the refused leaf in the same array. If the writer indexed
      // while it checked, that 2 would already be recorded when the error came; the last count of
      // this test shows it is not.
      auto r = f.writer.add_document(doc_of("refused", {{field, obj({{"a", arr({OwnedValue(int64_t{2}), leaf})}})}}));
      ASSERT_FALSE(r) << kind;
      EXPECT_EQ(r.error().to_string(), "Schema error: 'Field \"" + name + "\": not implemented: " + kind +
                                           " support in dynamic fields is not yet implemented'");
    }
  }
  // The writer goes on: the next commit keeps every other document.
  ASSERT_TRUE(f.writer.add_document(doc_of("after", {{kAttrs, obj({{"n", OwnedValue(int64_t{1})}})}})));
  ASSERT_TRUE(f.writer.commit());
  // Only "before" and "after" are live; none of the 12 refused documents is.
  EXPECT_EQ(wtest::live_docs(f.index), 2u);
  EXPECT_EQ(f.count(json_i64(kAttrs, "n", 1)), 2u);
  EXPECT_EQ(f.count(json_i64(kAttrs, "a", 2)), 0u);
}

}  // namespace
}  // namespace zelkor::quarlen::indexer
