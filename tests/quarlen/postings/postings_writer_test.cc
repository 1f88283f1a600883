// The recorders' byte lists, their replay, and the positions that index_text
// gives the tokens of a field's values.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "quarlen/postings/postings_writer.h"
#include "quarlen/postings/recording_sink.h"
#include "quarlen/support/log_capture.h"

namespace zelkor::quarlen::postings {
namespace {

using ptest::Doc;
using ptest::RecordingSink;
using ptest::Term;

// Entries of the term index, sorted by key, as serialize expects them.
std::vector<TermEntry> sorted_terms(const IndexingContext& ctx) {
  std::vector<TermEntry> out;
  auto it = ctx.term_index.iter();
  while (auto kv = it.next()) {
    // The field bytes are cut off the key because the sink is given terms without them. Entries
    // are labelled field 0 even when the key was recorded under another field, as in the IndexText
    // test.
    out.push_back({Field(0), kv->first.subspan(IndexingTerm::kFieldBytes), kv->second});
  }
  std::sort(out.begin(), out.end(), [](const TermEntry& a, const TermEntry& b) {
    return std::lexicographical_compare(a.term.begin(), a.term.end(), b.term.begin(), b.term.end());
  });
  return out;
}

template <class R>
std::vector<uint8_t> list_bytes(const IndexingContext& ctx, const TermEntry& e) {
  std::vector<uint8_t> out;
  // Copies the recorder's raw list out of the arena, before any replay, so a test can check the
  // stored bytes themselves.
  ctx.term_index.read<R>(e.recorder).list.read_to_end(ctx.arena, out);
  return out;
}

// Term "t" at (doc 5, position 2), (5, 7), (9, 0).
template <class R>
IndexingContext record_example(SpecializedPostingsWriter<R>& w) {
  IndexingContext ctx(1024);
  IndexingTerm term;
  term.append("t");
  // Document 5 comes twice in a row, so the recorders must tell a repeat in the same document from
  // a new document.
  for (auto [doc, pos] : {std::pair{5u, 2u}, {5u, 7u}, {9u, 0u}}) w.subscribe(doc, pos, term.bytes(), ctx);
  return ctx;
}

TEST(Recorder, BytesAndReplayOfEachRecorder) {
  {
    SpecializedPostingsWriter<TfAndPositionRecorder> w;
    auto ctx = record_example(w);
    auto terms = sorted_terms(ctx);
    ASSERT_EQ(terms.size(), 1u);
    // The high bit marks a code's last byte. 0x85 is document 5, 0x83 and 0x88 are positions 2 and
    // 7 plus one, 0x80 ends the document, 0x84 is the gap to document 9, and 0x81 is position 0
    // plus one. Adding one keeps 0 free as the end mark; the last document has no end mark yet.
    EXPECT_EQ(list_bytes<TfAndPositionRecorder>(ctx, terms[0]),
              (std::vector<uint8_t>{0x85, 0x83, 0x88, 0x80, 0x84, 0x81}));
    RecordingSink sink;
    ASSERT_TRUE(w.serialize(terms, {}, ctx, sink));
    EXPECT_EQ(sink.terms, (std::vector<Term>{{"t", 2, true, {{5, 2, {2, 5}}, {9, 1, {0}}}}}));
    EXPECT_EQ(w.total_num_tokens(), 3u);
  }
  {
    SpecializedPostingsWriter<TermFrequencyRecorder> w;
    auto ctx = record_example(w);
    auto terms = sorted_terms(ctx);
    // Document 5, its frequency 2, then the gap 4. The frequency of the last document is not in
    // the list, yet the replay must still report it as 1.
    EXPECT_EQ(list_bytes<TermFrequencyRecorder>(ctx, terms[0]), (std::vector<uint8_t>{0x85, 0x82, 0x84}));
    RecordingSink sink;
    ASSERT_TRUE(w.serialize(terms, {}, ctx, sink));
    EXPECT_EQ(sink.terms, (std::vector<Term>{{"t", 2, true, {{5, 2, {}}, {9, 1, {}}}}}));
  }
  {
    SpecializedPostingsWriter<DocIdRecorder> w;
    auto ctx = record_example(w);
    auto terms = sorted_terms(ctx);
    // The second occurrence in document 5 adds no byte.
    EXPECT_EQ(list_bytes<DocIdRecorder>(ctx, terms[0]), (std::vector<uint8_t>{0x85, 0x84}));
    RecordingSink sink;
    ASSERT_TRUE(w.serialize(terms, {}, ctx, sink));
    // Opened without a document count and without frequencies.
    EXPECT_EQ(sink.terms, (std::vector<Term>{{"t", 0, false, {{5, 0, {}}, {9, 0, {}}}}}));
  }
}

TEST(Recorder, FirstDocumentZeroAndLongGapsRoundTrip) {
  SpecializedPostingsWriter<TfAndPositionRecorder> w;
  IndexingContext ctx(1024);
  IndexingTerm term;
  term.append("x");
  // Position 300 and the later gaps need codes of several bytes, and 0x7ffffffe is the largest id
  // below TERMINATED.
  const std::vector<std::pair<DocId, uint32_t>> occ = {{0, 0}, {0, 300}, {200000, 1}, {0x7ffffffe, 70000}};
  for (auto [d, p] : occ) w.subscribe(d, p, term.bytes(), ctx);
  auto terms = sorted_terms(ctx);
  // The first document is stored as a gap from 0, so document 0 gives the same byte that ends a
  // position list. The reader can tell them apart only by their place in the list.
  EXPECT_EQ(list_bytes<TfAndPositionRecorder>(ctx, terms[0])[0], 0x80);  // delta 0
  RecordingSink sink;
  ASSERT_TRUE(w.serialize(terms, {}, ctx, sink));
  EXPECT_EQ(sink.terms[0].docs,
            (std::vector<Doc>{{0, 2, {0, 300}}, {200000, 1, {1}}, {0x7ffffffe, 1, {70000}}}));
}

TEST(Recorder, SinkErrorEndsSerialize) {
  SpecializedPostingsWriter<DocIdRecorder> w;
  IndexingContext ctx(1024);
  IndexingTerm term;
  for (const char* t : {"a", "b", "c"}) {
    // Cutting back to the field bytes makes the next text replace the last one; without it the
    // second term would be "ab".
    term.truncate(IndexingTerm::kFieldBytes);
    term.append(t);
    w.subscribe(1, 0, term.bytes(), ctx);
  }
  RecordingSink sink;
  sink.fail_at_term = 1;
  // The sink takes "a" and refuses "b". serialize must hand that error back and not go on to "c".
  auto r = w.serialize(sorted_terms(ctx), {}, ctx, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(sink.terms.size(), 1u);
}

// A token stream over fixed (text, position) pairs.
class ListStream final : public TokenStream {
 public:
  explicit ListStream(std::vector<std::pair<std::string, size_t>> tokens) : tokens_(std::move(tokens)) {}
  // Must be called before the first token() call. It loads the token at next_ and then steps
  // next_, and once the list is used up it keeps returning false.
  bool advance() override {
    if (next_ == tokens_.size()) return false;
    token_.reset();
    token_.text = tokens_[next_].first;
    token_.position = tokens_[next_].second;
    ++next_;
    return true;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  std::vector<std::pair<std::string, size_t>> tokens_;
  size_t next_ = 0;
  Token token_;
};

TEST(IndexText, PositionsAcrossValuesAndTokenLengthLimit) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::pair<std::string, size_t>>> values;
    std::vector<std::pair<std::string, std::vector<uint32_t>>> want;  // term, positions in doc 0
    uint32_t token_count;
    uint32_t next_position;
  };
  // 65530 bytes is the longest token that is kept, so the two strings lie on either side of the
  // limit.
  const std::string keep(65530, 'k');
  const std::string drop(65531, 'd');
  // Each value moves the next start one past the end of its last kept token and then one more as a
  // gap. "a" and "b" end at 2, so "c" starts at 3 and the next value would start at 5. A value
  // with no kept token moves the start by one, and dropped tokens are not counted.
  const std::vector<Case> cases = {
      {"two values", {{{"a", 0}, {"b", 1}}, {{"c", 0}}}, {{"a", {0}}, {"b", {1}}, {"c", {3}}}, 3, 5},
      {"empty value moves by one", {{}, {{"a", 0}}}, {{"a", {1}}}, 1, 3},
      {"longest token kept", {{{keep, 0}}}, {{keep, {0}}}, 1, 2},
      {"too long token dropped", {{{drop, 0}, {"z", 1}}}, {{"z", {1}}}, 1, 3},
      {"only a dropped token", {{{drop, 0}}, {{"y", 0}}}, {{"y", {1}}}, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpecializedPostingsWriter<TfAndPositionRecorder> w;
    IndexingContext ctx(1024);
    IndexingTerm term;
    term.set_field(Field(3));
    IndexingPosition pos;
    // The capture has to exist before index_text runs, since the warning is logged there.
    qtest::LogCapture warnings;
    for (const auto& v : c.values) {
      ListStream s(v);
      // The same pos is passed for every value of the document; it carries the offset and the
      // token count from one value to the next.
      w.index_text(0, s, term, ctx, pos);
      // index_text must take its token text off the shared term again, or the next value's terms
      // would begin with it.
      EXPECT_EQ(term.len(), IndexingTerm::kFieldBytes);
    }
    EXPECT_EQ(pos.token_count, c.token_count);
    EXPECT_EQ(pos.next_position, c.next_position);
    RecordingSink sink;
    ASSERT_TRUE(w.serialize(sorted_terms(ctx), {}, ctx, sink));
    ASSERT_EQ(sink.terms.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(sink.terms[i].text, c.want[i].first);
      std::vector<uint32_t> positions;
      uint32_t at = 0;
      // The sink holds gaps, so a running sum gives the absolute positions: gaps {2, 5} would be
      // positions 2 and 7.
      for (uint32_t d : sink.terms[i].docs.at(0).deltas) positions.push_back(at += d);
      EXPECT_EQ(positions, c.want[i].second);
    }
    EXPECT_EQ(w.total_num_tokens(), c.token_count);
    const bool dropped = std::ranges::any_of(c.values, [&](const auto& v) {
      return std::ranges::any_of(v, [&](const auto& t) { return t.first == drop; });
    });
    EXPECT_EQ(warnings.messages("quarlen::postings::postings_writer"),
              dropped ? std::vector<std::string>{"A token exceeding MAX_TOKEN_LEN (65531>65530) was dropped. Search "
                                                 "for MAX_TOKEN_LEN in the documentation for more information."}
                      : std::vector<std::string>{});
  }
}

TEST(IndexingTerm, SetterBytesSortLikeValues) {
  IndexingTerm t;
  t.set_field(Field(0x01020304));
  t.set_u64(5);
  // Four field bytes and eight value bytes, both with the high byte first, so comparing bytes
  // orders terms by field and then by value.
  EXPECT_EQ(std::vector<uint8_t>(t.bytes().begin(), t.bytes().end()),
            (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(t.field(), Field(0x01020304));
  auto key = [&](auto set) {
    set();
    auto v = t.value_bytes();
    // The bytes are copied because both sides of a comparison set the same term, and the second
    // setter overwrites the first value.
    return std::vector<uint8_t>(v.begin(), v.end());
  };
  const std::vector<int64_t> ints = {INT64_MIN, -2, -1, 0, 1, INT64_MAX};
  for (size_t i = 1; i < ints.size(); ++i) {
    EXPECT_LT(key([&] { t.set_i64(ints[i - 1]); }), key([&] { t.set_i64(ints[i]); }));
  }
  // -0.0 and 0.0 are equal as doubles but must give different bytes here, with -0.0 first.
  const std::vector<double> floats = {-INFINITY, -1e300, -1.5, -0.0, 0.0, 1e-300, 2.5, INFINITY};
  for (size_t i = 1; i < floats.size(); ++i) {
    EXPECT_LT(key([&] { t.set_f64(floats[i - 1]); }), key([&] { t.set_f64(floats[i]); }));
  }
  EXPECT_EQ(key([&] { t.set_bool(true); }), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
  const uint8_t bytes[] = {9, 8};
  EXPECT_EQ(key([&] { t.set_bytes(bytes); }), (std::vector<uint8_t>{9, 8}));
  // Four field bytes plus two: a shorter value must leave nothing behind of the 8-byte value set
  // before it.
  EXPECT_EQ(t.len(), 6u);
}

}  // namespace
}  // namespace zelkor::quarlen::postings
