// The combining scorers over scripted children: the worked cases as tables,
// and the doc-set contract with random children.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "quarlen/query/bitset_doc_set.h"
#include "quarlen/query/buffered_union.h"
#include "quarlen/query/const_scorer.h"
#include "quarlen/query/disjunction.h"
#include "quarlen/query/doc_set_conformance.h"
#include "quarlen/query/empty_scorer.h"
#include "quarlen/query/exclude.h"
#include "quarlen/query/intersection.h"
#include "quarlen/query/reqopt_scorer.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::query {
namespace {

// Documents from a list; each scores doc × factor; cost and hint settable.
class ListScorer final : public Scorer {
 public:
  // A hint of UINT32_MAX stands for "use the list's length". The length is read from docs_, which
  // is declared first and so already filled; the parameter has been moved from by then. The ids
  // must come in ascending order, as nothing here sorts them.
  ListScorer(std::vector<DocId> docs, Score factor = 1.0f, uint32_t hint = UINT32_MAX)
      : docs_(std::move(docs)), factor_(factor), hint_(hint == UINT32_MAX ? static_cast<uint32_t>(docs_.size()) : hint) {}
  // The index stops at the list's length, so further calls keep returning TERMINATED. Seeking,
  // probing, buffer filling and counting are not overridden, so children run the base class
  // versions.
  DocId advance() override {
    if (i_ < docs_.size()) ++i_;
    return doc();
  }
  DocId doc() const override { return i_ < docs_.size() ? docs_[i_] : TERMINATED; }
  uint32_t size_hint() const override { return hint_; }
  Score score() override { return static_cast<Score>(doc()) * factor_; }

 private:
  std::vector<DocId> docs_;
  Score factor_;
  uint32_t hint_;
  size_t i_ = 0;
};

BoxedScorer list(std::vector<DocId> docs, Score factor = 1.0f, uint32_t hint = UINT32_MAX) {
  return std::make_unique<ListScorer>(std::move(docs), factor, hint);
}

// Collects move-only scorers into a vector, which an initializer list can't do because its
// elements are copied. The fold pushes from left to right, so the children keep the order of the
// arguments, which the score-order tests need.
template <class... S>
std::vector<BoxedScorer> boxes(S... s) {
  std::vector<BoxedScorer> out;
  (out.push_back(std::move(s)), ...);
  return out;
}

// Starts from the current document and uses the scorer up; a scorer that was already moved yields
// just the rest.
std::vector<std::pair<DocId, Score>> drain_scored(Scorer& s) {
  std::vector<std::pair<DocId, Score>> out;
  for (DocId d = s.doc(); d != TERMINATED; d = s.advance()) out.push_back({d, s.score()});
  return out;
}

using Hits = std::vector<std::pair<DocId, Score>>;

TEST(Intersection, LeadsWithTheCheapestAndSumsScores) {
  BoxedScorer s = intersect_scorers(boxes(list({1, 3, 5, 7, 11}, 10.0f), list({3, 7, 9}, 1.0f)), 100);
  // The cheaper child leads: its document is the intersection's cost.
  EXPECT_EQ(s->cost(), 3u);
  // Both children add their part: 3 × 10 + 3 × 1 = 33 and 7 × 10 + 7 × 1 = 77.
  EXPECT_EQ(drain_scored(*s), (Hits{{3, 33.0f}, {7, 77.0f}}));
  // Equal costs keep the given order: the first listed leads.
  BoxedScorer e = intersect_scorers(boxes(list({2, 4}, 1.0f, 2), list({4, 6}, 1.0f, 2)), 100);
  auto* i = scorer_as<Intersection<BoxedScorer>>(*e);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(e->doc(), 4u);
  // No children give an empty scorer, a single child comes back unwrapped, and children without a
  // common document also collapse to an empty scorer.
  EXPECT_TRUE(scorer_is<EmptyScorer>(*intersect_scorers({}, 10)));
  EXPECT_TRUE(scorer_is<ListScorer>(*intersect_scorers(boxes(list({1})), 10)));
  EXPECT_TRUE(scorer_is<EmptyScorer>(*intersect_scorers(boxes(list({1, 3}), list({2, 4})), 10)));
}

TEST(Intersection, SizeEstimates) {
  struct Case {
    uint32_t doc_count;
    std::vector<uint32_t> hints;
    uint32_t want;
  };
  // If the children were independent, 100 and 200 of 1000 would share 20 documents, and a third
  // with 500 would leave 10. The expected 24 and 13 are somewhat higher. A document count of 0
  // must give 0 and not divide by it.
  for (const Case& c : std::vector<Case>{{1000, {100, 200}, 24}, {1000, {100, 200, 500}, 13}, {0, {100, 200}, 0}}) {
    std::vector<BoxedScorer> children;
    // Each child holds just document 1, whatever its hint says. They all meet there, so the
    // intersection isn't replaced by an empty scorer and the estimate rests on the hints.
    for (uint32_t h : c.hints) children.push_back(list({1}, 1.0f, h));
    BoxedScorer s = intersect_scorers(std::move(children), c.doc_count);
    EXPECT_EQ(s->size_hint(), c.want) << c.hints.size() << " children over " << c.doc_count;
  }
}

TEST(Exclude, RemovesTheExcludedDocumentsInEveryForm) {
  // Each form must leave documents 1 and 4, so a seek to the excluded 2 has to pass over 3 as
  // well.
  auto check = [](BoxedScorer s, const char* form) {
    SCOPED_TRACE(form);
    EXPECT_EQ(s->doc(), 1u);
    EXPECT_EQ(s->seek(2), 4u);
    EXPECT_EQ(s->advance(), TERMINATED);
  };
  check(std::make_unique<Exclude<BoxedScorer>>(list({1, 2, 3, 4}), list({2, 3})), "one");
  // The excluded lists come in descending order, 3 before 2, so the result can't depend on the
  // first list having the earliest document.
  check(std::make_unique<Exclude<std::vector<BoxedScorer>>>(list({1, 2, 3, 4}), boxes(list({3}), list({2}))), "list");
  Exclude<BoxedScorer> e(list({1, 2, 3, 4}), list({2, 3}));
  // 3 is excluded, so the probe misses and gives the next surviving document, 4, as its bound.
  EXPECT_EQ(e.seek_danger(3), SeekProbe::Beyond(4));
  Exclude<std::vector<BoxedScorer>> none(list({1, 2, 3, 4}), {});
  EXPECT_EQ(drain_scored(none).size(), 4u);
}

TEST(RequiredOptional, AddsTheOptionalScoreWhereItMatches) {
  // Document 2 scores 2 × 1 + 2 × 10 = 22. Document 5 is in the optional child alone and must not
  // appear.
  RequiredOptionalScorer s(list({1, 2, 3}, 1.0f), list({2, 5}, 10.0f));
  EXPECT_EQ(drain_scored(s), (Hits{{1, 1.0f}, {2, 22.0f}, {3, 3.0f}}));
}

template <class Combiner>
BufferedUnionScorer<BoxedScorer, Combiner> union_of(std::vector<BoxedScorer> c, uint32_t doc_count = 100000) {
  return BufferedUnionScorer<BoxedScorer, Combiner>(std::move(c), doc_count);
}

TEST(BufferedUnion, WindowsAndScores) {
  const DocId m = 7;
  // With a window of 4096 ids starting at the first document, m + 4095 is its last slot and m +
  // 4096 opens the next. Both children hold m + 4095 = 4102, which scores 4102 × (1 + 2) = 12306.
  auto u = union_of<SumCombiner>(boxes(list({m, m + 4095, m + 4096, m + 9000}, 1.0f), list({m + 4095, m + 9000}, 2.0f)));
  EXPECT_EQ(drain_scored(u), (Hits{{m, 7.0f}, {m + 4095, 3.0f * (m + 4095)}, {m + 4096, m + 4096.0f}, {m + 9000, 3.0f * (m + 9000)}}));
  auto n = union_of<DoNothingCombiner>(boxes(list({2, 4}), list({2, 3})));
  // The do-nothing combiner reports 1 for each document, even for 2, which both children hold.
  EXPECT_EQ(drain_scored(n), (Hits{{2, 1.0f}, {3, 1.0f}, {4, 1.0f}}));
  auto empty = union_of<SumCombiner>(boxes(list({}), list({})));
  EXPECT_EQ(empty.doc(), TERMINATED);
  DocBuffer buf{};
  EXPECT_EQ(empty.fill_buffer(buf), 0u);
  EXPECT_EQ(empty.count_including_deleted(), 0u);
}

TEST(BufferedUnion, CountsBuffersAndEstimates) {
  std::vector<DocId> ten = {0, 5, 10, 15, 20, 25, 30, 35, 40, 45};
  auto u = union_of<SumCombiner>(boxes(list(ten)));
  u.advance();
  u.advance();
  // Two advances leave the union on 10, and the count includes the current document: 10 to 45 in
  // steps of 5 is 8.
  EXPECT_EQ(u.count_including_deleted(), 8u);

  std::vector<DocId> hundred;
  for (DocId d = 0; d < 100; ++d) hundred.push_back(d * 70);  // across windows
  auto f = union_of<DoNothingCombiner>(boxes(list(hundred)));
  DocBuffer buf{};
  EXPECT_EQ(f.fill_buffer(buf), 64u);
  // A full buffer takes 64 documents and leaves the union on the first one not delivered, 64 × 70
  // = 4480. The next call returns the remaining 36, ending with 99 × 70 = 6930.
  EXPECT_EQ(f.doc(), 64u * 70);
  EXPECT_EQ(f.fill_buffer(buf), 36u);
  EXPECT_EQ(buf[35], 99u * 70);
  EXPECT_EQ(f.doc(), TERMINATED);

  // Independent children would give 1000 × (1 - 0.9 × 0.8) = 280, so 227 pins the union's own,
  // lower estimate. With a document count of 0 the estimate is 0.
  EXPECT_EQ(union_of<SumCombiner>(boxes(list({1, 9000}, 1, 100), list({2, 9000}, 1, 200)), 1000).size_hint(), 227u);
  EXPECT_EQ(union_of<SumCombiner>(boxes(list({1, 9000}, 1, 100), list({2, 9000}, 1, 200)), 0).size_hint(), 0u);
  // The cost adds up the children's, 4 + 2, although two of the documents are shared.
  EXPECT_EQ(union_of<SumCombiner>(boxes(list({1, 2, 3, 9000}), list({2, 9000}))).cost(), 6u);
}

TEST(BufferedUnion, FarSeekDangerReportsTheSmallestBound) {
  auto u = union_of<SumCombiner>(boxes(list({1, 9000, 9500}), list({2, 9200})));
  // At or after 9100 the children's next documents are 9500 and 9200, and the bound must be the
  // smaller. With 9500 a caller would skip a match.
  EXPECT_EQ(u.seek_danger(9100), SeekProbe::Beyond(9200));
  // After a miss the position is unspecified, so a seek to the bound or beyond has to come before
  // doc() or score() is read.
  EXPECT_EQ(u.seek(9200), 9200u);
  EXPECT_EQ(u.score(), 9200.0f);
  EXPECT_EQ(u.seek_danger(9500), SeekProbe::Found());
  EXPECT_EQ(u.advance(), TERMINATED);
}

TEST(Disjunction, MinimumOfMatchingChildren) {
  // 2 is in two children and scores 2 × 1 + 2 × 2 = 6; 5 is in all three and scores 5 × (1 + 2 +
  // 4) = 35. 1, 7 and 9 each have one child and fall short of the minimum.
  Disjunction<SumCombiner> d(boxes(list({1, 2, 5}, 1.0f), list({2, 5, 7}, 2.0f), list({5, 9}, 4.0f)), 2);
  EXPECT_EQ(drain_scored(d), (Hits{{2, 6.0f}, {5, 35.0f}}));
  // Two children can't reach a minimum of three, so the scorer is exhausted from the start even
  // though they agree on each document.
  Disjunction<DoNothingCombiner> three(boxes(list({1, 2}), list({1, 2})), 3);
  EXPECT_EQ(three.doc(), TERMINATED);
  EXPECT_EQ(three.advance(), TERMINATED);
}

// A document's score adds the children's scores in the order the children
// were given, whatever moved them meanwhile (an exhausted child leaving the
// union, a heap): 2^-24 + 2^-24 + 1 is 1 + 2^-23, while 1 + 2^-24 + 2^-24
// rounds to 1.
TEST(CombiningScorers, AddScoresInTheChildrensOrder) {
  const DocId d = 8192;  // scores d × factor are exact
  const Score tiny = 0x1p-37f;  // d × tiny = 2^-24
  const Score one = 0x1p-13f;   // d × one = 1
  const Score want = 1.0f + 0x1p-23f;
  // The first child is used up in the first window and leaves the union.
  auto u = union_of<SumCombiner>(boxes(list({0}), list({d}, tiny), list({d}, tiny), list({d}, one)));
  EXPECT_EQ(drain_scored(u), (Hits{{0, 0.0f}, {d, want}}));
  // The extra documents 1 and 2 each have a single child and are not reported, but they make the
  // children reach d from different positions, which disturbs the order they are held in.
  Disjunction<SumCombiner> two(boxes(list({1, d}, tiny), list({d}, tiny), list({2, d}, one)), 2);
  EXPECT_EQ(drain_scored(two), (Hits{{d, want}}));
}

TEST(BitSetDocSet, WordsAndSeeks) {
  BitSet bits = BitSet::with_max_value(300);
  // With 64-bit words, 5 is in the first, 64 is the lowest bit of the second and 200 is in the
  // fourth, so the moves cross a word edge and an empty word.
  for (DocId d : {5, 64, 200}) bits.insert(d);
  BitSetDocSet s(bits);
  EXPECT_EQ(s.doc(), 5u);
  EXPECT_EQ(s.advance(), 64u);
  EXPECT_EQ(s.seek(65), 200u);
  // The hint still counts the whole set, although the position is already on the last document.
  EXPECT_EQ(s.size_hint(), 3u);
  BitSetDocSet t(bits);
  EXPECT_EQ(t.seek(300), TERMINATED);
  EXPECT_EQ(BitSetDocSet(BitSet::with_max_value(0)).doc(), TERMINATED);
}

// Repeats are absorbed by the set, so this loops until n distinct ids exist and needs n to be no
// more than limit. The caller asks for at most 200 out of at least 300.
std::set<DocId> random_docs(std::mt19937& rng, size_t n, DocId limit) {
  std::set<DocId> s;
  while (s.size() < n) s.insert(rng() % limit);
  return s;
}

// A std::set iterates in ascending order, which is what ListScorer needs.
std::vector<DocId> vec(const std::set<DocId>& s) { return {s.begin(), s.end()}; }

TEST(CombiningScorers, ConformToTheDocSetContract) {
  std::mt19937 rng(zelkor::testing::fuzz_seed(341));
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Sparse over three windows or dense in one.
    const DocId limit = round % 2 ? 13000 : 300;
    std::vector<std::set<DocId>> sets;
    for (int i = 0; i < 3; ++i) sets.push_back(random_docs(rng, 1 + rng() % 200, limit));
    // Every call builds new scorers over the same sets, because each conformance sequence uses up
    // the scorer it is given.
    auto children = [&](size_t n) {
      std::vector<BoxedScorer> out;
      for (size_t i = 0; i < n; ++i) out.push_back(list(vec(sets[i])));
      return out;
    };
    // The expected sets are worked out from the raw sets alone. A document in the first and third
    // sets, for example, belongs to `uni` and `two`, but not to `inter` or `minus`.
    std::set<DocId> uni, inter = sets[0], two, minus = sets[0];
    for (const auto& s : sets) uni.insert(s.begin(), s.end());
    for (DocId d : uni) {
      int c = 0;
      for (const auto& s : sets) c += s.contains(d) ? 1 : 0;
      if (c >= 2) two.insert(d);
      if (c == 3) inter.insert(d);
    }
    std::erase_if(inter, [&](DocId d) { return !sets[1].contains(d) || !sets[2].contains(d); });
    std::erase_if(minus, [&](DocId d) { return sets[1].contains(d) || sets[2].contains(d); });
    // The largest possible id is limit - 1, so this bound lets random targets land past the last
    // member.
    const DocId lim = limit + 3;
    conformance::check([&] { return std::make_unique<BufferedUnionScorer<BoxedScorer, SumCombiner>>(children(3), limit); },
                       uni, lim, rng);
    conformance::check(
        [&] { return std::make_unique<BufferedUnionScorer<BoxedScorer, DoNothingCombiner>>(children(3), limit); }, uni,
        lim, rng);
    conformance::check([&] { return std::make_unique<Disjunction<SumCombiner>>(children(3), 2); }, two, lim, rng);
    conformance::check([&] { return intersect_scorers(children(3), limit); }, inter, lim, rng);
    // The excluded documents are given as one union scorer here and as a list of two in the next
    // check; both must match the same model.
    conformance::check(
        [&] {
          auto c = children(3);
          return std::make_unique<Exclude<BoxedScorer>>(
              std::move(c[0]), std::make_unique<BufferedUnionScorer<BoxedScorer, SumCombiner>>(boxes(std::move(c[1]), std::move(c[2])), limit));
        },
        minus, lim, rng);
    conformance::check(
        [&] {
          auto c = children(3);
          return std::make_unique<Exclude<std::vector<BoxedScorer>>>(std::move(c[0]), boxes(std::move(c[1]), std::move(c[2])));
        },
        minus, lim, rng);
    // The model is the first set alone: the optional child may add to scores but must not add or
    // remove a document.
    conformance::check(
        [&] {
          auto c = children(2);
          return std::make_unique<RequiredOptionalScorer>(std::move(c[0]), std::move(c[1]));
        },
        sets[0], lim, rng);
    BitSet bits = BitSet::with_max_value(limit);
    for (DocId d : sets[0]) bits.insert(d);
    conformance::check([&] { return std::make_unique<BitSetDocSet>(bits); }, sets[0], lim, rng);
    // The conformance check looks at documents and counts, not scores, so this shows that the
    // constant-score wrapper passes its inner set's movements through unchanged.
    conformance::check(
        [&] { return std::make_unique<ConstScorer>(std::make_unique<BitSetDocSet>(bits), 2.0f); }, sets[0], lim, rng);
  }
}

}  // namespace
}  // namespace zelkor::quarlen::query
