// The doc-set contract over every scorer of this library, the provided
// behaviours, the match-all and empty scorers' tables, combiners and the
// recovery of concrete scorers from their boxes.

#include "quarlen/query/doc_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "quarlen/query/all_query.h"
#include "quarlen/query/boost_scorer.h"
#include "quarlen/query/doc_set_conformance.h"
#include "quarlen/query/empty_scorer.h"
#include "quarlen/query/index_fixture.h"
#include "quarlen/query/score_combiner.h"
#include "quarlen/query/term_query.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::query {
namespace {

using qtest::kBody;
using qtest::kIds;
using qtest::kTags;

// Only advance, doc and size_hint: everything else is the provided default.
class VecScorer final : public Scorer {
 public:
  explicit VecScorer(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  DocId advance() override {
    // The index stops at docs_.size(), so advancing an exhausted scorer keeps answering
    // TERMINATED.
    if (i_ < docs_.size()) ++i_;
    return doc();
  }
  DocId doc() const override { return i_ < docs_.size() ? docs_[i_] : TERMINATED; }
  // This is the full length however far the scorer has moved; it does not shrink as documents are
  // consumed.
  uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.size()); }
  // The id doubles as the score, so the pruning test below picks its scores by picking ids.
  Score score() override { return static_cast<Score>(doc()); }

 private:
  std::vector<DocId> docs_;
  size_t i_ = 0;
};

// Builds n distinct ascending ids: the first is 0 to 2 and each next one lies 1 to `gap` higher,
// so no insert meets a duplicate and the set has exactly n members.
std::set<DocId> random_set(std::mt19937& rng, size_t n, DocId gap) {
  std::set<DocId> out;
  DocId d = rng() % 3;
  for (size_t i = 0; i < n; ++i) {
    out.insert(d);
    d += 1 + rng() % gap;
  }
  return out;
}

TEST(DocSetConformance, ProvidedBehaviours) {
  std::mt19937 rng(zelkor::testing::fuzz_seed(331));
  // The sizes include both neighbours of the 64-document buffer. Odd sizes take steps of up to 3
  // and even ones up to 40, so 63 and 65 are dense while 64 and 200 are sparse.
  for (size_t n : {0, 1, 63, 64, 65, 200}) {
    const std::set<DocId> model = random_set(rng, n, n % 2 ? 3 : 40);
    // An empty set has no last element to read, hence the fixed limit of 10.
    const DocId limit = model.empty() ? 10 : *model.rbegin() + 5;
    // The check takes a factory because walking a scorer uses it up; each call builds a new one
    // standing on the first document of the same model.
    conformance::check([&] { return std::make_unique<VecScorer>(std::vector<DocId>(model.begin(), model.end())); },
                       model, limit, rng);
  }
}

TEST(DocSetConformance, AllAndEmptyScorers) {
  std::mt19937 rng(zelkor::testing::fuzz_seed(332));
  // 129 documents make two full buffers of 64 and one document more.
  for (uint32_t max_doc : {1u, 2u, 63u, 64u, 65u, 100u, 129u}) {
    SCOPED_TRACE(max_doc);
    std::set<DocId> model;
    for (DocId d = 0; d < max_doc; ++d) model.insert(d);
    conformance::check([&] { return std::make_unique<AllScorer>(max_doc); }, model, max_doc + 3, rng);
  }
  conformance::check([] { return std::make_unique<EmptyScorer>(); }, {}, 50, rng);
}

TEST(DocSetConformance, TermScorers) {
  std::mt19937 rng(zelkor::testing::fuzz_seed(333));
  // Terms of 1 to 700 documents over 2000, dense and sparse, so that
  // scorers cross packed blocks and tails.
  constexpr uint32_t kDocs = 2000;
  std::vector<std::set<DocId>> models;
  for (size_t n : {1, 5, 127, 128, 129, 300, 700}) {
    // Repeated draws are absorbed by the set, so the loop runs until the model holds n distinct
    // ids.
    std::set<DocId> m;
    while (m.size() < n) m.insert(rng() % kDocs);
    models.push_back(std::move(m));
  }
  std::vector<qtest::TestDoc> docs(kDocs);
  for (size_t k = 0; k < models.size(); ++k) {
    // Each document of model k gets the word "w<k>" in three fields. A document in several models
    // keeps one entry per field and has the words appended: in models 0 and 3 alone, its text is "
    // w0 w3". The leading space keeps the words apart.
    for (DocId d : models[k]) {
      const std::string w = " w" + std::to_string(k);
      for (Field f : {kBody, kTags, kIds}) {
        auto it = std::find_if(docs[d].begin(), docs[d].end(), [&](const auto& p) { return p.first == f; });
        if (it == docs[d].end()) {
          docs[d].push_back({f, w});
        } else {
          it->second += w;
        }
      }
    }
  }
  qtest::TestIndex index;
  index.add_segment(docs);
  const reader::SegmentReader reader = index.open_reader(0);
  // The fixture indexes these fields with positions, with frequencies and with documents only, so
  // the same id sets are read back at three levels of posting detail.
  for (Field f : {kBody, kTags, kIds}) {
    for (size_t k = 0; k < models.size(); ++k) {
      SCOPED_TRACE(::testing::Message() << "field " << f.id << " term " << k);
      // Scoring disabled: a plain postings walk (never All: no term is in
      // every document).
      TermQuery q(qtest::text_term(f, "w" + std::to_string(k)), IndexRecordOption::WithFreqs);
      auto w = q.specialized_weight(ScoringMode::disabled(index.index().schema()));
      ASSERT_TRUE(w);
      conformance::check(
          [&]() -> std::unique_ptr<DocSet> {
            auto s = w->scorer(reader, 1.0f);
            // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda must
            // return a scorer.
            EXPECT_TRUE(s);
            // Without this check the contract could pass on some other scorer and say nothing
            // about TermScorer.
            EXPECT_TRUE(scorer_is<TermScorer>(**s));
            return std::move(*s);
          },
          models[k], kDocs + 2, rng, 8);
    }
  }
}

TEST(AllScorer, FillBufferGives64Then36ThenNothing) {
  AllScorer s(100);
  DocBuffer buf{};
  ASSERT_EQ(s.fill_buffer(buf), 64u);
  EXPECT_EQ(buf[0], 0u);
  EXPECT_EQ(buf[63], 63u);
  // After a full buffer the scorer stands on the first document not written, so the next fill
  // starts at 64 without a gap or a repeat.
  EXPECT_EQ(s.doc(), 64u);
  ASSERT_EQ(s.fill_buffer(buf), 36u);
  EXPECT_EQ(buf[35], 99u);
  EXPECT_EQ(s.doc(), TERMINATED);
  EXPECT_EQ(s.fill_buffer(buf), 0u);
}

TEST(AllScorer, CountsAndTable) {
  AllScorer s(10);
  EXPECT_EQ(s.size_hint(), 10u);
  EXPECT_EQ(s.cost(), 10u);
  EXPECT_EQ(s.score(), 1.0f);
  EXPECT_EQ(s.seek_danger(4), SeekProbe::Found());
  // The ids run from 0 to 9, so 10 is the first target with no document; the probe then names
  // TERMINATED as the next possible one.
  EXPECT_EQ(s.seek_danger(10), SeekProbe::Beyond(TERMINATED));
  EXPECT_EQ(s.seek_danger(TERMINATED), SeekProbe::Beyond(TERMINATED));
  BitSet alive = BitSet::with_max_value_and_full(10);
  alive.remove(7);
  alive.remove(1);
  AllScorer c(10);
  // Counting starts at the current document. From 3 on, the live ones are 3, 4, 5, 6, 8 and 9,
  // which makes six; the removal of 1 changes nothing, as it lies behind the scorer. The count
  // also leaves the scorer exhausted.
  c.seek(3);
  EXPECT_EQ(c.count(ReadOnlyBitSet::from(alive)), 6u);
  EXPECT_EQ(c.doc(), TERMINATED);
  // With no documents the scorer is exhausted from construction, before any advance.
  AllScorer none(0);
  EXPECT_EQ(none.doc(), TERMINATED);
  EXPECT_EQ(none.count_including_deleted(), 0u);
}

TEST(EmptyScorer, AnswersNothing) {
  EmptyScorer e;
  for (DocId t : {0u, 5u, TERMINATED - 1}) EXPECT_EQ(e.seek_danger(t), SeekProbe::Beyond(TERMINATED));
  EXPECT_EQ(e.seek_danger(TERMINATED), SeekProbe::Beyond(TERMINATED));
  EXPECT_EQ(e.size_hint(), 0u);
  EXPECT_EQ(e.cost(), 0u);
  EXPECT_EQ(e.score(), 0.0f);
  conformance::expect_exhausted(e);
}

// A full buffer does not tell the walk that the documents have run out, so one more fill follows
// and its zero documents reach the callback as an empty run. Callbacks must therefore accept an
// empty span.
TEST(ProvidedWeight, ExactlySixtyFourThenAnEmptyRun) {
  std::vector<DocId> docs(64);
  for (DocId i = 0; i < 64; ++i) docs[i] = 3 * i;
  VecScorer s(docs);
  std::vector<size_t> runs;
  std::vector<DocId> seen;
  ASSERT_TRUE(for_each_no_score_scorer(s, [&](std::span<const DocId> run) {
    runs.push_back(run.size());
    seen.insert(seen.end(), run.begin(), run.end());
  }));
  EXPECT_EQ(runs, (std::vector<size_t>{64, 0}));
  EXPECT_EQ(seen, docs);
}

TEST(ProvidedWeight, PruningPassesOnlyScoresAboveTheThreshold) {
  // VecScorer scores a document by its id; the callback raises the
  // threshold to the score it was given.
  VecScorer s({1, 2, 3, 3 + 0, 5, 8});
  std::vector<DocId> seen;
  // Starting at 2, the ids 1 and 2 are not above the threshold. The first 3 passes and raises it
  // to 3, which stops the second 3; then 5 and 8 pass in turn.
  ASSERT_TRUE(for_each_pruning_scorer(2.0f, s, [&](DocId d, Score score) {
    seen.push_back(d);
    return score;
  }));
  EXPECT_EQ(seen, (std::vector<DocId>{3, 5, 8}));
  // A score equal to the threshold is refused, so 4 is dropped and 5 is the first to pass.
  VecScorer equal({4, 4 + 1});
  seen.clear();
  ASSERT_TRUE(for_each_pruning_scorer(4.0f, equal, [&](DocId d, Score) {
    seen.push_back(d);
    return 100.0f;
  }));
  EXPECT_EQ(seen, (std::vector<DocId>{5}));
}

TEST(Combiners, SumAndNothing) {
  SumCombiner sum;
  // These values and their sum are exact in binary floating point, so comparing with == is sound.
  sum.update(1.5f);
  sum.update(2.25f);
  EXPECT_EQ(sum.score(), 3.75f);
  sum.clear();
  EXPECT_EQ(sum.score(), 0.0f);
  DoNothingCombiner none;
  // The update is ignored: the score is a constant 1, not the 7 passed in.
  none.update(7.0f);
  EXPECT_EQ(none.score(), 1.0f);
}

TEST(BoxedScorers, RecognisedAndTermScorerTakenBack) {
  BoxedScorer all = std::make_unique<AllScorer>(3);
  BoxedScorer empty = std::make_unique<EmptyScorer>();
  EXPECT_TRUE(scorer_is<AllScorer>(*all));
  EXPECT_FALSE(scorer_is<EmptyScorer>(*all));
  EXPECT_TRUE(scorer_is<EmptyScorer>(*empty));
  // On a mismatch the box comes back through the error, so the caller keeps ownership of the
  // scorer it moved in.
  auto back = into_term_scorer(std::move(all));
  ASSERT_FALSE(back);
  EXPECT_TRUE(scorer_is<AllScorer>(*back.error()));

  qtest::TestIndex index;
  // "b" is in documents 0 and 1 but not in 2; a term found in all documents could be answered by a
  // match-all scorer, which could not be taken back as a TermScorer.
  index.add_segment({{{kBody, "a b"}}, {{kBody, "b"}}, {{kBody, "c"}}});
  const reader::SegmentReader reader = index.open_reader(0);
  auto w = TermQuery(qtest::text_term(kBody, "b"), IndexRecordOption::WithFreqs)
               .specialized_weight(ScoringMode::disabled(index.index().schema()));
  ASSERT_TRUE(w);
  auto boxed = w->scorer(reader, 1.0f);
  ASSERT_TRUE(boxed);
  auto term = into_term_scorer(std::move(*boxed));
  ASSERT_TRUE(term);
  EXPECT_EQ(term->doc(), 0u);
  EXPECT_EQ(term->advance(), 1u);
  EXPECT_EQ(term->advance(), TERMINATED);
}

TEST(AllWeight, BoostOnlyWhenNotOne) {
  qtest::TestIndex index;
  index.add_segment({{{kBody, "a"}}, {{kBody, "b"}}, {{kBody, "c"}}});
  const reader::SegmentReader reader = index.open_reader(0);
  AllWeight w;
  auto plain = w.scorer(reader, 1.0f);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(scorer_is<AllScorer>(**plain));
  auto boosted = w.scorer(reader, 2.0f);
  ASSERT_TRUE(boosted);
  ASSERT_TRUE(scorer_is<BoostScorer>(**boosted));
  EXPECT_EQ((*boosted)->score(), 2.0f);
  // NaN compares unequal to 1, so it takes the boosted path like any other boost.
  auto nan = w.scorer(reader, std::numeric_limits<float>::quiet_NaN());
  ASSERT_TRUE(nan);
  EXPECT_TRUE(scorer_is<BoostScorer>(**nan));
}

}  // namespace
}  // namespace zelkor::quarlen::query

namespace zelkor::quarlen::query {
namespace {

TEST(AllWeight, CountsExplainsAndPrunes) {
  qtest::TestIndex index;
  std::vector<qtest::TestDoc> docs(5, qtest::TestDoc{{qtest::kBody, "a"}});
  index.add_segment(docs);
  index.add_segment(docs);
  // The fixture updates its own segment list here and open_reader reads from that list, so no
  // commit is needed before opening the reader.
  index.delete_docs(1, {1, 4});
  const reader::SegmentReader plain = index.open_reader(0);
  const reader::SegmentReader deleted = index.open_reader(1);
  AllWeight w;
  EXPECT_EQ(*w.count(plain), 5u);
  EXPECT_EQ(*w.count(deleted), 3u);
  auto e = w.explain(plain, 4);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, Explanation("AllQuery", 1.0f));
  // Ids run from 0 to 4, so 5 is the first one out of range and is reported as an error, not as a
  // zero score.
  auto miss = w.explain(plain, 5);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().to_string(), does_not_match(5).to_string());

  // Deleted documents are visited too; the collectors skip them.
  std::vector<DocId> seen;
  ASSERT_TRUE(w.for_each(deleted, [&](DocId d, Score s) {
    EXPECT_EQ(s, 1.0f);
    seen.push_back(d);
  }));
  EXPECT_EQ(seen, (std::vector<DocId>{0, 1, 2, 3, 4}));
  // A starting threshold of 1.0 lets nothing by; one raised to 1.0 after
  // the third document stops the calls there, the walk going on.
  int calls = 0;
  // The comma expression counts the call and then returns a threshold, so a callback that ran even
  // once would show in `calls`.
  ASSERT_TRUE(w.for_each_pruning(1.0f, plain, [&](DocId, Score) { return ++calls, 0.0f; }));
  EXPECT_EQ(calls, 0);
  seen.clear();
  ASSERT_TRUE(w.for_each_pruning(0.5f, plain, [&](DocId d, Score) {
    seen.push_back(d);
    return seen.size() == 3 ? 1.0f : 0.5f;
  }));
  EXPECT_EQ(seen, (std::vector<DocId>{0, 1, 2}));
  // No score compares greater than NaN, so the callback is never reached and `calls` keeps its 0
  // from above.
  ASSERT_TRUE(w.for_each_pruning(std::numeric_limits<Score>::quiet_NaN(), plain, [&](DocId, Score) {
    return ++calls, 0.0f;
  }));
  EXPECT_EQ(calls, 0);
  std::vector<size_t> runs;
  ASSERT_TRUE(w.for_each_no_score(plain, [&](std::span<const DocId> run) { runs.push_back(run.size()); }));
  // Five documents do not fill a buffer, so there is a single run and no empty one after it.
  EXPECT_EQ(runs, (std::vector<size_t>{5}));
}

}  // namespace
}  // namespace zelkor::quarlen::query
