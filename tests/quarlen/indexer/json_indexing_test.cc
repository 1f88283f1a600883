// JSON values indexed leaf by leaf: the term each leaf kind gives, paths
// through objects and arrays, skipped keys and leaves, positions continued
// across a field's values, and the leaves refused.

#include "quarlen/indexer/json_indexing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quarlen/indexer/json_values.h"
#include "quarlen/postings/json_postings_writer.h"
#include "quarlen/postings/recording_sink.h"
#include "quarlen/tokenizer/registry.h"

namespace zelkor::quarlen::indexer {
namespace {

using namespace jtest;

// Compares the exact dictionary bytes and error messages that JSON values lead to, without an
// index around them. Walk holds the state that index_json_value works on and passes the values of
// a document through it; its terms are then serialized into a recording sink and read back as
// dictionary keys. Terms pile up in the context of a Walk, so each case takes a new one. The last
// test instead asks check_json_value, which only decides whether a value would be refused, for
// each mix of indexed and fast options.
OwnedValue u(uint64_t v) { return OwnedValue(v); }
OwnedValue i(int64_t v) { return OwnedValue(v); }
OwnedValue f(double v) { return OwnedValue(v); }
OwnedValue date(int64_t nanos) { return OwnedValue(DateTime::from_timestamp_nanos(nanos)); }

// With `indexed` false the indexing options stay unset rather than empty. The name "j" is repeated
// in the message that refusal() builds, so the two must change together.
FieldEntry json_entry(bool indexed, bool fast, bool expand_dots = false) {
  JsonObjectOptions o;
  if (indexed) o.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, false, "default"};
  o.fast = FastFieldTextOptions::is_enabled(fast);
  o.expand_dots_enabled = expand_dots;
  return {"j", FieldType::json_object(o)};
}

// The entry is the only field and so has id 0, the id Walk sets in its term.
Schema schema_of(const FieldEntry& entry) {
  SchemaBuilder b;
  EXPECT_TRUE(b.add_field(entry));
  return b.build();
}

// One JSON field (id 0) indexed into a fresh context, as the segment writer
// drives it: per document the positions start anew, per value the path.
struct Walk {
  // The option goes to the entry and to the path writer, so that both agree on how a dot in a key
  // is read.
  explicit Walk(bool expand_dots = false) : entry(json_entry(true, false, expand_dots)) {
    path.set_expand_dots(expand_dots);
  }

  // Indexes the values of one document in order and stops at the first error, leaving later values
  // out. What was indexed before the error stays in the context.
  Result<void> add(DocId doc, const std::vector<OwnedValue>& values) {
    // Positions are cleared once per document and not per value; this is what lets the text of a
    // second value continue after the first.
    positions.clear();
    for (const OwnedValue& v : values) {
      // Clearing the path keeps its setting for dots, on which the test with expansion relies.
      path.clear();
      // The term is reused, so each value starts it again from the field.
      term.set_field(Field(0));
      ZK_CHECK(index_json_value(doc, Value(v), entry, analyzer, term, path, writer, ctx, positions));
      // Each segment pushed on the way down must have been popped again, or the next leaf would
      // get a wrong path.
      EXPECT_EQ(path.as_str(), "");
    }
    return {};
  }

  // The terms as written to the term dictionary, in order.
  std::vector<postings::ptest::Term> terms() const {
    // In the context a term carries the id of its path, not the path itself. The serializer is
    // given the ordered paths as well, so the sink receives keys with the path spelled out.
    postings::ptest::RecordingSink sink;
    EXPECT_TRUE(writer.serialize(postings::sorted_term_entries(ctx, schema_of(entry)),
                                 ctx.path_to_unordered_id.ordered_paths(), ctx, sink));
    return sink.terms;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& t : terms()) out.push_back(t.text);
    return out;
  }

  FieldEntry entry;
  postings::IndexingContext ctx{1024};
  postings::JsonPostingsWriter<postings::TfAndPositionRecorder> writer;
  postings::IndexingTerm term;
  JsonPathWriter path;
  IndexingPositionsPerPath positions;
  // The same tokenizer that json_entry names; it lowercases, so "Big cat" gives "big" and "cat".
  TextAnalyzer analyzer = *TokenizerManager::default_manager().get("default");
};

// A dictionary key: the path, 0x00, the code and the value.
std::string key(const std::string& path, char code, uint64_t v) { return path + '\0' + code + be64(v); }
std::string key_i(const std::string& path, int64_t v) { return key(path, 'i', postings::IndexingTerm::i64_to_u64(v)); }

TEST(IndexJsonValue, TermOfEachLeafKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 2^63 is a power of two and so exact as a double, which the cases at the limits of the integer
  // types need.
  const double two63 = 9223372036854775808.0;
  struct Case {
    std::string name;
    OwnedValue value;
    // Expected in dictionary order, not in the order of the value: the array 3, 1, 2 gives 1, 2,
    // 3.
    std::vector<std::string> keys;
  };
  // A whole float becomes an i64 if it fits, else a u64, else it stays a float, so that 2.0 and 2
  // share a term. At the upper limits it saturates: 2^63 becomes the largest i64, one less than
  // its value, and 2^64 the largest u64. 1.5 * 2^63 is exactly 3 << 62 and fits a u64. Dates lose
  // their fraction of a second toward zero, so -1.5 s gives -1 s and not -2 s.
  const std::vector<Case> cases = {
      {"i64", obj({{"k", i(-3)}}), {key_i("k", -3)}},
      {"u64 below 2^63", obj({{"k", u(5)}}), {std::string("k\0i\x80\0\0\0\0\0\0\x05", 11)}},
      {"u64 2^63", obj({{"k", u(uint64_t{1} << 63)}}), {std::string("k\0u\x80\0\0\0\0\0\0\0", 11)}},
      {"f64 2.0 as the i64 2", obj({{"k", f(2.0)}}), {key_i("k", 2)}},
      {"f64 -0.0 as 0", obj({{"k", f(-0.0)}}), {key_i("k", 0)}},
      {"f64 2.5", obj({{"k", f(2.5)}}), {key("k", 'f', postings::IndexingTerm::f64_to_u64(2.5))}},
      {"f64 -2^63", obj({{"k", f(-two63)}}), {key_i("k", std::numeric_limits<int64_t>::min())}},
      {"f64 2^63 saturates", obj({{"k", f(two63)}}), {key_i("k", std::numeric_limits<int64_t>::max())}},
      {"f64 above 2^63", obj({{"k", f(two63 * 1.5)}}), {key("k", 'u', (uint64_t{3} << 62))}},
      {"f64 2^64 saturates", obj({{"k", f(two63 * 2)}}), {key("k", 'u', std::numeric_limits<uint64_t>::max())}},
      {"f64 beyond 2^64", obj({{"k", f(two63 * 4)}}), {key("k", 'f', postings::IndexingTerm::f64_to_u64(two63 * 4))}},
      {"f64 below -2^63", obj({{"k", f(-two63 * 2)}}),
       {key("k", 'f', postings::IndexingTerm::f64_to_u64(-two63 * 2))}},
      {"date 1.5 s as 1 s", obj({{"k", date(1'500'000'000)}}), {key("k", 'd', postings::IndexingTerm::i64_to_u64(1'000'000'000))}},
      {"date -1.5 s as -1 s", obj({{"k", date(-1'500'000'000)}}),
       {key("k", 'd', postings::IndexingTerm::i64_to_u64(-1'000'000'000))}},
      {"bool", obj({{"k", OwnedValue(true)}, {"l", OwnedValue(false)}}), {key("k", 'o', 1), key("l", 'o', 0)}},
      {"text", obj({{"k", s("Big cat")}}), {std::string("k\0sbig", 6), std::string("k\0scat", 6)}},
      {"a leaf alone: the empty path", u(1), {key_i("", 1)}},
      {"array elements share the path", obj({{"a", arr({u(3), u(1), u(2)})}}),
       {key_i("a", 1), key_i("a", 2), key_i("a", 3)}},
      {"array inside a member", obj({{"a", obj({{"b", arr({u(1), obj({{"c", u(2)}})})}})}}),
       {key_i("a\x01" "b", 1), key_i("a\x01" "b\x01" "c", 2)}},
      {"nested arrays", arr({arr({u(1)}), obj({{"x", u(2)}})}), {key_i("", 1), key_i("x", 2)}},
      {"dots kept without expansion", obj({{"a.b", u(1)}}), {key_i("a.b", 1)}},
      {"nulls give nothing", obj({{"k", OwnedValue()}, {"l", u(1)}}), {key_i("l", 1)}},
  };
  for (const Case& c : cases) {
    // A new Walk per case, since keys() returns all terms added so far.
    Walk w;
    ASSERT_TRUE(w.add(0, {c.value})) << c.name;
    EXPECT_EQ(w.keys(), c.keys) << c.name;
  }
  // The term of k = 5 in the term index: field, path id, code, value.
  Walk w;
  ASSERT_TRUE(w.add(0, {obj({{"k", u(5)}})}));
  // After add the term still holds the last leaf, here the only one. The eight leading zeros are
  // field id 0 and path id 0, the id of the first path seen; 0x80 is the flipped sign bit of 5.
  EXPECT_EQ(std::vector<uint8_t>(w.term.bytes().begin(), w.term.bytes().end()),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 'i', 0x80, 0, 0, 0, 0, 0, 0, 5}));
  // Floats that are no number give no term and take no path id.
  Walk skipped;
  ASSERT_TRUE(skipped.add(0, {obj({{"n", f(nan)}, {"p", f(inf)}, {"m", f(-inf)}, {"z", OwnedValue()}})}));
  EXPECT_TRUE(skipped.keys().empty());
  // A path id is therefore taken only when a leaf gives a term, not when its key is visited.
  EXPECT_EQ(skipped.ctx.path_to_unordered_id.len(), 0u);
}

TEST(IndexJsonValue, KeysHoldingZeroAreSkippedWithTheirValue) {
  Walk w;
  // The length is passed explicitly, because a string built from the bare literal would end before
  // the 0x00.
  const std::string nul_key("k\0", 2);
  ASSERT_TRUE(w.add(0, {obj({{nul_key, obj({{"deep", u(1)}})}, {"m", u(2)}, {std::string("\0", 1), s("x")}})}));
  // The object under the first key is skipped as a whole, so its "deep" leaves no term, while the
  // sibling "m" is still indexed. A 0x00 inside a path could not be told from the one that ends
  // it.
  EXPECT_EQ(w.keys(), (std::vector<std::string>{key_i("m", 2)}));
  EXPECT_EQ(w.ctx.path_to_unordered_id.len(), 1u);
}

TEST(IndexJsonValue, DotsOfKeysSplitPathsWhenExpanded) {
  Walk w(true);
  ASSERT_TRUE(w.add(0, {obj({{"a.b", obj({{"c", u(1)}})}, {"a", obj({{"b.c", u(2)}})}})}));
  // Both members spell the path a, b, c, though the dot sits at another level in each, and so the
  // two values end under one path.
  EXPECT_EQ(w.keys(), (std::vector<std::string>{key_i("a\x01" "b\x01" "c", 1), key_i("a\x01" "b\x01" "c", 2)}));
}

TEST(IndexJsonValue, PositionsContinueAcrossValuesPerPath) {
  Walk w;
  // Two values of the field in document 0; "t" continues, "u" has its own.
  ASSERT_TRUE(w.add(0, {obj({{"t", s("a b")}, {"u", s("x")}}), obj({{"t", s("c")}, {"u", s("y")}})}));
  // A new document starts again at 0.
  ASSERT_TRUE(w.add(1, {obj({{"t", s("c")}})}));
  using postings::ptest::Doc;
  using postings::ptest::Term;
  // In document 0 "a b" takes positions 0 and 1 on path t, so "c" of the second value starts at 3,
  // after a gap of one. Path u held one token and continues at 2. The term "c" is found in two
  // documents, and its position in document 1 is 0 again.
  const std::vector<Term> want = {
      {std::string("t\0sa", 4), 1, true, {Doc{0, 1, {0}}}},
      {std::string("t\0sb", 4), 1, true, {Doc{0, 1, {1}}}},
      {std::string("t\0sc", 4), 2, true, {Doc{0, 1, {3}}, Doc{1, 1, {0}}}},
      {std::string("u\0sx", 4), 1, true, {Doc{0, 1, {0}}}},
      {std::string("u\0sy", 4), 1, true, {Doc{0, 1, {2}}}},
  };
  EXPECT_EQ(w.terms(), want);
  // Five tokens in document 0 and one in document 1.
  EXPECT_EQ(w.writer.total_num_tokens(), 6u);
}

const std::vector<std::pair<OwnedValue, std::string>>& unsupported_leaves() {
  // Built on the first call and then shared by the two tests that go through these leaves.
  static const std::vector<std::pair<OwnedValue, std::string>> leaves = {
      {OwnedValue(Facet::from_encoded("a")), "Facet"},
      {OwnedValue(Bytes{1, 2}), "Bytes"},
      {OwnedValue(Ipv6Addr{}), "IP address"},
      {OwnedValue(PreTokenizedString{"t", {}}), "Pre-tokenized string"},
  };
  return leaves;
}

std::string refusal(const std::string& kind) {
  return "Schema error: 'Field \"j\": not implemented: " + kind + " support in dynamic fields is not yet implemented'";
}

TEST(IndexJsonValue, UnsupportedLeavesStopTheWalk) {
  for (const auto& [leaf, kind] : unsupported_leaves()) {
    Walk w;
    // The refused leaf lies two levels down, between two supported members, to show what happens
    // before and after it.
    auto r = w.add(0, {obj({{"a", u(1)}, {"b", obj({{"c", arr({leaf})}})}, {"d", u(2)}})});
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().to_string(), refusal(kind));
    // add returns before its own check of the path when a leaf is refused, so the path is checked
    // here.
    EXPECT_EQ(w.path.as_str(), "") << kind;  // the path as it was found
    // The walk undoes nothing: "a" stays indexed although the value was refused, and "d" is not
    // reached. A caller that wants all or nothing has to run check_json_value first.
    EXPECT_EQ(w.keys(), (std::vector<std::string>{key_i("a", 1)})) << kind;
  }
}

TEST(CheckJsonValue, RefusesWhatEachSideWouldRefuse) {
  // `leaf` under n containers below one object: {x: [[..[leaf]..]]}.
  auto below_object = [](const OwnedValue& leaf, int n) {
    OwnedValue v = leaf;
    // Each round adds one array around the leaf: n = 0 gives {x: leaf} and n = 2 gives {x:
    // [[leaf]]}.
    for (int k = 0; k < n; ++k) v = arr({v});
    return obj({{"x", v}});
  };
  for (const auto& [leaf, kind] : unsupported_leaves()) {
    struct Case {
      std::string name;
      OwnedValue value;
      // Whether indexing alone, or the column side alone, would refuse the value; the cases below
      // are chosen so that the two differ.
      bool indexed_refuses;
      bool fast_refuses;
    };
    const std::vector<Case> cases = {
        {"member", obj({{"a", leaf}}), true, true},
        {"in an array of objects", arr({arr({obj({{"a", leaf}})})}), true, true},
        // The fast-field writer records a leaf outside every object as its own column value.
        {"alone", leaf, true, false},
        {"in arrays only", arr({arr({leaf})}), true, false},
        // Indexing skips a key holding 0x00; the fast-field writer does not.
        {"under a 0x00 key", obj({{std::string("k\0", 2), leaf}}), false, true},
        // The fast-field writer descends 19 containers below the first object, not 20.
        {"19 below", below_object(leaf, 19), true, true},
        {"20 below", below_object(leaf, 20), true, false},
        {"no such leaf", obj({{"a", s("text")}, {"b", arr({u(1), OwnedValue()})}}), false, false},
    };
    for (const Case& c : cases) {
      // Covers each option alone, both together and neither. With neither, no value is refused,
      // whatever leaf it holds.
      for (auto [indexed, fast] : {std::pair{true, false}, {false, true}, {true, true}, {false, false}}) {
        // One refusing side is enough: a leaf under a 0x00 key passes for a field that is only
        // indexed, but not once the field is fast too.
        const bool refused = (indexed && c.indexed_refuses) || (fast && c.fast_refuses);
        auto r = check_json_value(json_entry(indexed, fast), Value(c.value));
        EXPECT_EQ(!r, refused) << kind << ": " << c.name << " indexed " << indexed << " fast " << fast;
        if (!r) {
          // The message is the same whichever side refuses, and it names the field and the leaf
          // kind but not the path.
          EXPECT_EQ(r.error().to_string(), refusal(kind));
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen::indexer
