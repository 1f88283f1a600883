// The term query over segments written by the segment writer: the weight's
// refusals and its scoring-disabled form, the three segment scorers, boosts,
// fieldnorms, counts, explanations and the pruning loop's strictness.

#include "quarlen/query/term_query.h"

#include <gtest/gtest.h>

#include <bit>
#include <map>

#include "quarlen/fieldnorm/fieldnorm.h"
#include "quarlen/query/index_fixture.h"
#include "storage/fuzz_iters.h"
#include <random>

namespace zelkor::quarlen::query {
namespace {

using qtest::kBody;
using qtest::kIds;
using qtest::kNote;
using qtest::kTags;
using qtest::text_term;

// Statistics given by hand.
struct FixedStatistics final : Bm25StatisticsProvider {
  // The order is tokens, documents, frequency, so {40, 6, 3} means 40 tokens in 6 documents with 3
  // holding the term. The same numbers answer for whatever field or term is asked, and they need
  // not agree with the index.
  FixedStatistics(uint64_t tokens = 0, uint64_t docs = 0, uint64_t freq = 0) : tokens(tokens), docs(docs), freq(freq) {}
  uint64_t tokens, docs, freq;
  Result<uint64_t> total_num_tokens(Field) const override { return tokens; }
  Result<uint64_t> total_num_docs() const override { return docs; }
  Result<uint64_t> doc_freq(const Term&) const override { return freq; }
};

// Six documents; "x" in all of them, "y" in 0, 2 and 5 (twice in 5).
struct Small {
  qtest::TestIndex index;
  reader::SegmentReader reader;
  // The comma expression fills the index before the reader is opened on segment 0. It relies on
  // index being declared above reader, since members are constructed in declaration order.
  Small() : reader((fill(index), index.open_reader(0))) {}
  static void fill(qtest::TestIndex& index) {
    std::vector<qtest::TestDoc> docs;
    for (int d = 0; d < 6; ++d) {
      std::string body = "x";
      if (d == 0 || d == 2) body += " y";
      // Document 5 becomes "x y y z z z": six tokens with "y" twice, against two tokens with "y"
      // once in documents 0 and 2. The scoring tests depend on these counts.
      if (d == 5) body += " y y z z z";
      // The same text goes into three fields so that a score can differ between them only through
      // the field's own options.
      docs.push_back({{kBody, body}, {kTags, body}, {kIds, body}});
    }
    index.add_segment(docs);
  }
  const Schema& schema() const { return index.index().schema(); }
};

TEST(TermWeight, NotIndexedFieldIsASchemaError) {
  Small s;
  FixedStatistics stats;
  // Both modes must be refused with the same schema error, and already when the weight is built,
  // before a segment is involved.
  for (bool scoring : {false, true}) {
    const ScoringMode mode = scoring ? ScoringMode::enabled(s.schema(), stats) : ScoringMode::disabled(s.schema());
    auto w = TermQuery(text_term(kNote, "x"), IndexRecordOption::WithFreqs).weight(mode);
    ASSERT_FALSE(w);
    ASSERT_TRUE(w.error().is<QuarlenError::SchemaError>());
    EXPECT_EQ(w.error().get_if<QuarlenError::SchemaError>()->text, "Field \"note\" is not indexed.");
  }
}

TEST(TermWeight, ScoringDisabledWeightScoresNothing) {
  Small s;
  auto w = TermQuery(text_term(kBody, "y"), IndexRecordOption::WithFreqsAndPositions)
               .specialized_weight(ScoringMode::disabled(s.schema()));
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->scoring_enabled());
  ASSERT_TRUE(w->similarity().idf_explain());
  // With no statistics to work from, the similarity carries a placeholder: a value of 1 under a
  // fixed label, and an average fieldnorm of 1.
  EXPECT_EQ(*w->similarity().idf_explain(), Explanation("<no score>", 1.0f));
  EXPECT_EQ(w->similarity().average_fieldnorm(), 1.0f);
  EXPECT_EQ(TermQuery(text_term(kBody, "y"), IndexRecordOption::WithFreqs).fmt(),
            "TermQuery(" + text_term(kBody, "y").debug() + ")");
}

TEST(TermWeight, DocumentFrequencyAboveTheDocumentCountFails) {
  Small s;
  // Ten tokens, five documents, and a term said to be in six of them. Such counts contradict each
  // other, so building the weight has to return an error.
  FixedStatistics stats(10, 5, 6);
  auto w = TermQuery(text_term(kBody, "y"), IndexRecordOption::WithFreqs).weight(ScoringMode::enabled(s.schema(), stats));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), QuarlenErrorKind::DataCorruption);
}

TEST(TermWeight, AbsentTermIsEmpty) {
  Small s;
  // A frequency of 0 is accepted when the weight is built. The absence shows up later, as an empty
  // scorer for the segment.
  FixedStatistics stats{12, 6, 0};
  auto w = TermQuery(text_term(kBody, "nowhere"), IndexRecordOption::WithFreqs)
               .specialized_weight(ScoringMode::enabled(s.schema(), stats));
  ASSERT_TRUE(w);
  auto seg = w->specialized_scorer(s.reader, 1.0f);
  ASSERT_TRUE(seg);
  EXPECT_TRUE(std::holds_alternative<EmptyScorer>(*seg));
  EXPECT_EQ(*w->count(s.reader), 0u);
  int calls = 0;
  // The callback takes document ids in batches, so zero calls also means that no empty batch is
  // handed over.
  ASSERT_TRUE(w->for_each_no_score(s.reader, [&](std::span<const DocId>) { ++calls; }));
  EXPECT_EQ(calls, 0);
  // The lowest possible threshold holds back no ordinary score, so zero calls can only mean that
  // there was no document. The comma expression counts the call and then returns 0 as the next
  // threshold.
  ASSERT_TRUE(w->for_each_pruning(std::numeric_limits<Score>::lowest(), s.reader, [&](DocId, Score) { return ++calls, 0.0f; }));
  EXPECT_EQ(calls, 0);
  auto e = w->explain(s.reader, 0);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), QuarlenError::invalid_argument("Document #(0) does not match").to_string());
}

TEST(TermWeight, EveryDocumentWithoutScoringIsAllScorer) {
  Small s;
  auto w = TermQuery(text_term(kBody, "x"), IndexRecordOption::WithFreqs)
               .specialized_weight(ScoringMode::disabled(s.schema()));
  ASSERT_TRUE(w);
  auto seg = w->specialized_scorer(s.reader, 1.0f);
  ASSERT_TRUE(seg);
  // "x" is in all six documents and no score is wanted, so the postings would add nothing: the
  // segment is served by a scorer that simply runs over every document.
  ASSERT_TRUE(std::holds_alternative<AllScorer>(*seg));
  std::vector<std::pair<DocId, Score>> seen;
  ASSERT_TRUE(w->for_each(s.reader, [&](DocId d, Score sc) { seen.push_back({d, sc}); }));
  ASSERT_EQ(seen.size(), 6u);
  for (DocId d = 0; d < 6; ++d) EXPECT_EQ(seen[d], (std::pair<DocId, Score>{d, 1.0f}));
  // Pruning compares scores, so a weight without scoring refuses it with an error instead of
  // running with the constant 1.0.
  auto pruned = w->for_each_pruning(std::numeric_limits<Score>::lowest(), s.reader, [](DocId, Score) { return 0.0f; });
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().to_string(),
            QuarlenError::invalid_argument("for each pruning should only be called if scoring is enabled").to_string());
  auto e = w->explain(s.reader, 5);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, Explanation("AllQuery", 1.0f));
  // The segment holds documents 0 to 5, so 6 is the first id past the end and has no explanation
  // even though the term matches everywhere.
  EXPECT_FALSE(w->explain(s.reader, 6));
  // With scoring the same term is walked through its postings.
  FixedStatistics stats{30, 6, 6};
  // A frequency equal to the document count, 6 of 6, is still valid; 6 of 5 was refused above.
  auto scored = TermQuery(text_term(kBody, "x"), IndexRecordOption::WithFreqs)
                    .specialized_weight(ScoringMode::enabled(s.schema(), stats));
  ASSERT_TRUE(scored);
  auto term = scored->specialized_scorer(s.reader, 1.0f);
  ASSERT_TRUE(term);
  EXPECT_TRUE(std::holds_alternative<TermScorer>(*term));
}

// Every (document, score) of the weight, in order.
std::vector<std::pair<DocId, Score>> scores_of(const TermWeight& w, const reader::SegmentReader& r, Score boost) {
  auto s = w.scorer(r, boost);
  EXPECT_TRUE(s);
  std::vector<std::pair<DocId, Score>> out;
  // A new scorer already stands on its first document, so doc() is read before the first
  // advance(). An empty scorer starts at TERMINATED and gives an empty list.
  for (DocId d = (*s)->doc(); d != TERMINATED; d = (*s)->advance()) out.push_back({d, (*s)->score()});
  return out;
}

// A provider that hands over the term's entries per segment, as a searcher
// does: the weight takes the document frequency from them and reuses the
// entry of a segment they name instead of looking the term up again; a
// segment they do not name is looked up in its own dictionary.
TEST(TermWeight, TermInfosFromTheStatisticsAreReused) {
  Small s;
  struct WithInfos final : Bm25StatisticsProvider {
    std::vector<fieldnorm::SegmentTermInfo> infos;
    Result<uint64_t> total_num_tokens(Field) const override { return 30; }
    Result<uint64_t> total_num_docs() const override { return 6; }
    Result<uint64_t> doc_freq(const Term&) const override {
      // This fails the test without ending it, so a value still has to be returned. The weight
      // should get its frequency from term_infos alone.
      ADD_FAILURE() << "doc_freq asked though the term's entries were given";
      return 0;
    }
    Result<std::optional<std::vector<fieldnorm::SegmentTermInfo>>> term_infos(const Term&) const override {
      return infos;
    }
  };
  const Term y = text_term(kBody, "y");
  auto real = s.reader.inverted_index(kBody);
  ASSERT_TRUE(real);
  const std::optional<TermInfo> info = *(*real)->get_term_info(y);
  ASSERT_TRUE(info);
  // A made-up segment id, used to label entries as belonging to some segment other than the
  // fixture's.
  std::array<uint8_t, 16> other_bytes{};
  other_bytes[3] = 7;
  const SegmentId other = SegmentId::from_bytes(other_bytes);
  // These are the totals WithInfos reports, 30 tokens and 6 documents, with the true frequency of
  // "y", 3. A weight whose entries sum to 3 must therefore give exactly the same scores.
  FixedStatistics plain{30, 6, 3};
  auto looked_up = TermQuery(y, IndexRecordOption::WithFreqs).specialized_weight(ScoringMode::enabled(s.schema(), plain));
  ASSERT_TRUE(looked_up);
  const auto want = scores_of(*looked_up, s.reader, 1.0f);
  ASSERT_EQ(want.size(), 3u);

  struct Case {
    const char* name;
    std::vector<fieldnorm::SegmentTermInfo> infos;
    size_t docs;  // the scorer's documents on the fixture's segment
  };
  const std::vector<Case> cases = {
      {"the segment's own entry", {{other, std::nullopt}, {s.reader.segment_id(), info}}, 3},
      // Planted: the fixture's segment said to lack the term.
      {"the segment said empty", {{s.reader.segment_id(), std::nullopt}, {other, info}}, 0},
      {"the segment not named", {{other, info}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithInfos stats;
    stats.infos = c.infos;
    auto w = TermQuery(y, IndexRecordOption::WithFreqs).specialized_weight(ScoringMode::enabled(s.schema(), stats));
    ASSERT_TRUE(w);
    uint64_t n = 0;
    // The weight must add up the frequencies over all the entries, whichever segment they name; an
    // entry without info adds 0. Each case here has one entry of 3, so n is 3 even where the
    // fixture's segment is said to lack the term.
    for (const auto& i : c.infos) n += i.info ? i.info->doc_freq : 0;
    ASSERT_TRUE(w->similarity().idf_explain());
    // The first detail of the idf explanation is the document frequency that went into it, which
    // shows the sum the weight really used.
    EXPECT_EQ(w->similarity().idf_explain()->details()->at(0).value(), static_cast<Score>(n));
    const auto got = scores_of(*w, s.reader, 1.0f);
    ASSERT_EQ(got.size(), c.docs);
    // The count must follow the same entry as the scorer: 0 for the segment said to be empty,
    // although its postings do hold three documents.
    EXPECT_EQ(*w->count(s.reader), c.docs);
    // Scores are comparable only under the same idf, and so only under the same frequency as the
    // plain run.
    if (n != 3) continue;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first);
      // Comparing the bits demands the very same float, with no tolerance for a different order of
      // operations.
      EXPECT_EQ(std::bit_cast<uint32_t>(got[i].second), std::bit_cast<uint32_t>(want[i].second));
    }
  }
}

TEST(TermWeight, ScoresFieldnormsBoostAndExplanations) {
  Small s;
  FixedStatistics stats{40, 6, 3};
  for (Field f : {kBody, kTags, kIds}) {
    SCOPED_TRACE(f.id);
    auto w = TermQuery(text_term(f, "y"), IndexRecordOption::WithFreqs)
                 .specialized_weight(ScoringMode::enabled(s.schema(), stats));
    ASSERT_TRUE(w);
    const auto plain = scores_of(*w, s.reader, 1.0f);
    const auto doubled = scores_of(*w, s.reader, 2.0f);
    ASSERT_EQ(plain.size(), 3u);
    // Each document maps to its frequency of "y" and its length in tokens, counted from the
    // fixture's text: document 5 has two of six.
    const std::map<DocId, std::pair<uint32_t, uint32_t>> tf_len = {{0, {1, 2}}, {2, {1, 2}}, {5, {2, 6}}};
    for (size_t i = 0; i < plain.size(); ++i) {
      const auto [doc, score] = plain[i];
      const auto [tf, len] = tf_len.at(doc);
      // tags keep no fieldnorms (id 1 for all), ids no frequencies (tf 1).
      const uint8_t id = f == kTags ? 1 : fieldnorm::fieldnorm_to_id(len);
      // For document 5 the expected inputs are thus tf 2 with the id of length 6 in the body, tf 2
      // with id 1 in tags, and tf 1 with the id of length 6 in ids.
      const uint32_t want_tf = f == kIds ? 1 : tf;
      EXPECT_EQ(std::bit_cast<uint32_t>(score), std::bit_cast<uint32_t>(w->similarity().score(id, want_tf))) << doc;
      EXPECT_EQ(doubled[i].first, doc);
      // Doubling a float only changes its exponent, so exact equality holds wherever in the
      // computation the boost is multiplied in.
      EXPECT_EQ(doubled[i].second, 2.0f * score) << doc;
      auto e = w->explain(s.reader, doc);
      ASSERT_TRUE(e);
      // The explanation has to arrive at the scorer's exact value, so a change to the formula in
      // one of them must be made in the other.
      EXPECT_EQ(std::bit_cast<uint32_t>(e->value()), std::bit_cast<uint32_t>(score)) << doc;
      ASSERT_TRUE(e->context());
      EXPECT_EQ(*e->context(), (std::vector<std::string>{"Term=" + text_term(f, "y").debug()}));
    }
    // Document 1 exists but holds only "x", so this is the error for a document that does not
    // match, not for one out of range.
    auto miss = w->explain(s.reader, 1);
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().to_string(), QuarlenError::invalid_argument("Document #(1) does not match").to_string());
  }
}

TEST(TermWeight, CountFromTheDictionaryOrTheAliveDocuments) {
  qtest::TestIndex index;
  std::vector<qtest::TestDoc> docs(300);
  // "a" is in every third document, 100 of 300, and "b" is in all of them.
  for (DocId d = 0; d < 300; ++d) docs[d] = {{kBody, d % 3 == 0 ? "a b" : "b"}};
  index.add_segment(docs);
  index.add_segment(docs);
  // Only segment 1 gets deletes. Of the five, 0, 3 and 297 hold "a", so 100 - 3 = 97 remain, while
  // "b" loses all five: 300 - 5 = 295. The dictionary's frequency still includes deleted documents
  // and would give 100 and 300 there.
  index.delete_docs(1, {0, 1, 3, 297, 299});
  const Schema& schema = index.index().schema();
  auto w = TermQuery(text_term(kBody, "a"), IndexRecordOption::WithFreqs).specialized_weight(ScoringMode::disabled(schema));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w->count(index.open_reader(0)), 100u);
  EXPECT_EQ(*w->count(index.open_reader(1)), 97u);
  auto all = TermQuery(text_term(kBody, "b"), IndexRecordOption::WithFreqs).specialized_weight(ScoringMode::disabled(schema));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all->count(index.open_reader(0)), 300u);
  EXPECT_EQ(*all->count(index.open_reader(1)), 295u);
}

TEST(TermWeight, PruningNeverPassesAScoreEqualToTheThreshold) {
  Small s;
  FixedStatistics stats{40, 6, 3};
  auto w = TermQuery(text_term(kBody, "y"), IndexRecordOption::WithFreqs)
               .specialized_weight(ScoringMode::enabled(s.schema(), stats));
  ASSERT_TRUE(w);
  const auto all = scores_of(*w, s.reader, 1.0f);
  // Documents 0 and 2 score the same; a threshold equal to it lets only 5 by.
  ASSERT_EQ(all[0].second, all[1].second);
  // Document 5 has the higher frequency but also the longer text, so its lead is checked here
  // before the test builds on it.
  ASSERT_GT(all[2].second, all[0].second);
  std::vector<DocId> seen;
  // The threshold starts at the score shared by documents 0 and 2, and the callback's return value
  // becomes the next one. A comparison with >= would let 0 and 2 through as well.
  ASSERT_TRUE(w->for_each_pruning(all[0].second, s.reader, [&](DocId d, Score sc) {
    seen.push_back(d);
    return sc;
  }));
  EXPECT_EQ(seen, (std::vector<DocId>{5}));
}

TEST(TermWeight, DamagedPostingsFailTheSearchNeverCrash) {
  RamDirectory ram;
  // The clone shares its files with ram, which lets the test rewrite a file underneath the index.
  qtest::TestIndex index(ram.box_clone());
  std::vector<qtest::TestDoc> docs(700);
  // The three words give posting lists of different lengths: "a" in all 700 documents, "b" in the
  // 350 even ones and "c" in 140.
  for (DocId d = 0; d < docs.size(); ++d) {
    std::string text = d % 2 ? "a a" : "a b";
    if (d % 5 == 0) text += " c";
    docs[d] = {{kBody, text}};
  }
  index.add_segment(docs);
  // The postings file's body is read without a checksum on the search path.
  const Segment segment = index.segment(0);
  const std::string path = segment.relative_path(SegmentComponent::Postings);
  // The length seen through the segment is that of the body. Bits are flipped only below it, while
  // the whole file is what gets written back.
  const size_t body_len = segment.open_read(SegmentComponent::Postings)->len();
  const SharedBytes file = *ram.open_read(path)->read_all_bytes();
  const std::vector<uint8_t> original(file.data(), file.data() + file.len());

  FixedStatistics stats(2000, 700, 700);
  // The weights are built once, from the schema and fixed statistics, and then run against each
  // damaged reader.
  std::vector<TermWeight> weights;
  for (const char* word : {"a", "b", "c"}) {
    auto w = TermQuery(text_term(kBody, word), IndexRecordOption::WithFreqs)
                 .specialized_weight(ScoringMode::enabled(index.index().schema(), stats));
    ASSERT_TRUE(w);
    weights.push_back(std::move(*w));
  }
  std::mt19937 rng(zelkor::testing::fuzz_seed(336));
  const uint64_t iters = zelkor::testing::fuzz_iters(150);
  size_t failures = 0;
  for (uint64_t i = 0; i < iters; ++i) {
    std::vector<uint8_t> bytes = original;
    // One to three single-bit flips, each at a random place; two may hit the same bit and cancel
    // out, so a round need not fail.
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) bytes[rng() % body_len] ^= uint8_t(1u << (rng() % 8));
    ASSERT_TRUE(ram.delete_file(path));
    auto w = ram.open_write(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write_all(bytes));
    ASSERT_TRUE(terminate(std::move(*w)));
    // A new reader is opened each round to pick up the new bytes. Refusing to open is a valid way
    // to notice the damage and counts as one failure.
    auto r = reader::SegmentReader::open(segment);
    if (!r) {
      ++failures;
      continue;
    }
    for (const TermWeight& tw : weights) {
      // Either outcome is acceptable for a single search, since a flip may go unnoticed. What
      // matters is that each call returns.
      failures += tw.count(*r) ? 0 : 1;
      failures += tw.for_each(*r, [](DocId, Score) {}) ? 0 : 1;
      failures += tw.for_each_no_score(*r, [](std::span<const DocId>) {}) ? 0 : 1;
      failures += tw.for_each_pruning(0.5f, *r, [](DocId, Score s) { return s; }) ? 0 : 1;
      (void)tw.explain(*r, static_cast<DocId>(rng() % 700));
    }
  }
  // Most damage is caught somewhere: some searches must have failed.
  EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace zelkor::quarlen::query
