// Top-k collection: the candidate buffer against sorting everything, the
// per-segment collection with and without deletes, the merge with its ranks
// and its ties.

#include "quarlen/collector/top_docs.h"

#include "quarlen/collector/score_order.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "quarlen/query/index_fixture.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::collector {
namespace {

using query::PruningCallback;

constexpr Score kNaN = std::numeric_limits<Score>::quiet_NaN();

// Reports given (doc, score) pairs in order, as a pruning weight does.
class ListWeight final : public query::Weight {
 public:
  explicit ListWeight(std::vector<std::pair<DocId, Score>> docs) : docs_(std::move(docs)) {}
  Result<query::BoxedScorer> scorer(const reader::SegmentReader&, Score) const override {
    return std::unexpected(QuarlenError::internal_error("not used"));
  }
  Result<Explanation> explain(const reader::SegmentReader&, DocId doc) const override {
    return std::unexpected(query::does_not_match(doc));
  }
  Result<void> for_each_pruning(Score threshold, const reader::SegmentReader&,
                                const PruningCallback& callback) const override {
    thresholds.clear();
    for (const auto& [d, s] : docs_) {
      if (s > threshold) threshold = callback(d, s);
      thresholds.push_back(threshold);
    }
    return {};
  }
  mutable std::vector<Score> thresholds;

 private:
  std::vector<std::pair<DocId, Score>> docs_;
};

std::vector<std::pair<Score, DocAddress>> plain(const std::vector<ScoredAddress>& v) {
  std::vector<std::pair<Score, DocAddress>> out;
  for (const auto& x : v) out.push_back({x.score, x.doc});
  return out;
}

template <class D>
std::vector<ComparableDoc<D>> brute_force_top(std::vector<ComparableDoc<D>> all, size_t n) {
  std::stable_sort(all.begin(), all.end(), is_better<D>);
  if (all.size() > n) all.resize(n);
  return all;
}

bool same_bits(const std::vector<ComparableDoc<DocAddress>>& a, const std::vector<ComparableDoc<DocAddress>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<uint32_t>(a[i].score) != std::bit_cast<uint32_t>(b[i].score) || a[i].doc != b[i].doc) return false;
  }
  return true;
}

TEST(TopNComputer, KeepsWhatSortingEverythingKeeps) {
  std::mt19937 rng(zelkor::testing::fuzz_seed(341));
  const std::vector<Score> pool = {0.0f, -0.0f, 1.0f, 1.0f, 2.5f, -3.0f, kNaN, 7.0f, kLowestScore};
  for (int round = 0; round < 400; ++round) {
    const size_t top_n = rng() % 12;
    const size_t pushes = rng() % 80;
    TopNComputer<DocAddress> c(top_n);
    std::vector<ComparableDoc<DocAddress>> all;
    for (size_t i = 0; i < pushes; ++i) {
      const Score s = rng() % 3 ? pool[rng() % pool.size()] : static_cast<Score>(rng() % 5);
      const DocAddress a{static_cast<uint32_t>(rng() % 3), static_cast<DocId>(rng() % 1000)};
      c.push(s, a);
      all.push_back({s, a});
    }
    const auto got = std::move(c).into_sorted_vec();
    ASSERT_TRUE(same_bits(got, brute_force_top(all, top_n))) << "round " << round;
  }
}

TEST(TopDocs, LimitMustBePositive) {
  auto t = TopDocs::with_limit(0);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), QuarlenError::invalid_argument("Limit must be greater than 0").to_string());
  auto ok = TopDocs::with_limit(3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->collector().start(), 0u);
  EXPECT_EQ(ok->collector().end(), 3u);
}

TEST(TopDocs, MergeEdgeCases) {
  using F = TopBySortKeyCollector::Fruit;
  const DocAddress a0{0, 0}, a1{0, 1}, a2{0, 2}, b0{1, 0}, b5{1, 5};
  struct Case {
    const char* name;
    size_t start, end;
    std::vector<F> fruits;
    std::vector<std::pair<Score, DocAddress>> want;
  };
  const std::vector<Case> cases = {
      {"fewer matches than asked", 0, 10, {{{1.0f, a0}, {3.0f, a2}}}, {{3.0f, a2}, {1.0f, a0}}},
      {"ties keep the smaller document", 0, 1, {{{2.0f, a1}, {2.0f, a0}, {1.0f, a2}}}, {{2.0f, a0}}},
      {"equal scores: segment 0 first", 0, 2, {{{2.0f, a1}}, {{2.0f, b0}}}, {{2.0f, a1}, {2.0f, b0}}},
      {"end rank 0", 0, 0, {{{2.0f, a1}}}, {}},
      {"start past the matches", 3, 5, {{{2.0f, a1}}, {{1.0f, b0}}}, {}},
      {"start and end", 1, 3, {{{5.0f, a0}, {4.0f, a1}}, {{3.0f, b0}, {2.0f, b5}}}, {{4.0f, a1}, {3.0f, b0}}},
      // An unsorted list whose cut falls inside equal scores: the smaller
      // addresses are kept whatever the order they come in.
      {"ties at the cut",
       0,
       2,
       {{{1.0f, a2}, {1.0f, {0, 3}}, {1.0f, {0, 4}}, {1.0f, {0, 5}}, {1.0f, {0, 6}}, {1.0f, a0}}, {{1.0f, b0}}},
       {{1.0f, a0}, {1.0f, a2}}},
  };
  for (const Case& c : cases) {
    auto got = TopBySortKeyCollector(c.start, c.end).merge_fruits(c.fruits);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(plain(*got), c.want) << c.name;
  }
}

TEST(TopDocs, MergeMatchesSortingEverything) {
  std::mt19937 rng(zelkor::testing::fuzz_seed(342));
  for (int round = 0; round < 300; ++round) {
    const size_t end = rng() % 15;
    const size_t start = rng() % 4;
    std::vector<TopBySortKeyCollector::Fruit> fruits(rng() % 4);
    std::vector<ScoredAddress> all;
    for (uint32_t ord = 0; ord < fruits.size(); ++ord) {
      const size_t n = rng() % 25;
      for (size_t i = 0; i < n; ++i) {
        const Score s = rng() % 7 == 0 ? kNaN : static_cast<Score>(rng() % 4);
        fruits[ord].push_back({s, DocAddress{ord, static_cast<DocId>(rng() % 500)}});
        all.push_back(fruits[ord].back());
      }
    }
    auto got = TopBySortKeyCollector(start, end).merge_fruits(fruits);
    ASSERT_TRUE(got);
    auto want = start < end ? brute_force_top(all, end) : std::vector<ScoredAddress>{};
    want.erase(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(std::min(start, want.size())));
    ASSERT_TRUE(same_bits(*got, want)) << "round " << round;
  }
}

// The linear-time ranking against a comparison sort: long and short lists,
// NaNs, both zeros, infinities, negative numbers, many equal scores, and
// values in and out of document order.
TEST(ScoreOrder, SortsAsComparingDoes) {
  std::mt19937 rng(zelkor::testing::fuzz_seed(343));
  const std::vector<Score> specials = {kNaN, -kNaN, 0.0f, -0.0f, std::numeric_limits<Score>::infinity(),
                                       -std::numeric_limits<Score>::infinity(), kLowestScore, 1e-40f, -2.5f};
  for (int round = 0; round < 60; ++round) {
    const size_t n = round % 3 == 0 ? rng() % 300 : rng() % 6000;
    const uint32_t distinct = 1 + rng() % (round % 2 == 0 ? 20 : 100000);
    std::vector<ScoredAddress> v;
    for (size_t i = 0; i < n; ++i) {
      const Score s = rng() % 50 == 0 ? specials[rng() % specials.size()]
                                      : static_cast<Score>(rng() % distinct) * 0.37f + (round % 4 == 0 ? 1000.0f : 0.0f);
      v.push_back({s, DocAddress{static_cast<uint32_t>(rng() % 3), static_cast<DocId>(i)}});
    }
    if (round % 2 == 1) std::shuffle(v.begin(), v.end(), rng);
    auto want = v;
    std::sort(want.begin(), want.end(), IsBetter{});
    sort_by_score(v, [](const ScoredAddress& x) { return x.score; },
                  [](const ScoredAddress& a, const ScoredAddress& b) { return a.doc < b.doc; });
    ASSERT_TRUE(same_bits(v, want)) << "round " << round << " n " << n;
  }
}

TEST(TopDocs, SegmentCollectionSkipsDeletedDocuments) {
  qtest::TestIndex index;
  std::vector<qtest::TestDoc> docs(6, qtest::TestDoc{{qtest::kBody, "a"}});
  index.add_segment(docs);
  index.add_segment(docs);
  index.delete_docs(1, {2});
  const ListWeight w({{0, 2.0f}, {1, 2.0f}, {2, 9.0f}, {3, 1.0f}, {4, 3.0f}, {5, 0.5f}});
  const TopBySortKeyCollector top2(0, 2);
  auto live = top2.collect_segment(w, 0, index.open_reader(0));
  ASSERT_TRUE(live);
  auto sorted = top2.merge_fruits({*live});
  ASSERT_TRUE(sorted);
  EXPECT_EQ(plain(*sorted), (std::vector<std::pair<Score, DocAddress>>{{9.0f, {0, 2}}, {3.0f, {0, 4}}}));
  auto filtered = top2.collect_segment(w, 1, index.open_reader(1));
  ASSERT_TRUE(filtered);
  sorted = top2.merge_fruits({*filtered});
  ASSERT_TRUE(sorted);
  EXPECT_EQ(plain(*sorted), (std::vector<std::pair<Score, DocAddress>>{{3.0f, {1, 4}}, {2.0f, {1, 0}}}));
  // The deleted document left the threshold as it was.
  EXPECT_EQ(w.thresholds[2], w.thresholds[1]);

  // k = 1 over 2.0, 2.0, 1.0: the first document.
  const ListWeight three({{0, 2.0f}, {1, 2.0f}, {2, 1.0f}});
  const TopBySortKeyCollector top1(0, 1);
  auto one = top1.merge_fruits({*top1.collect_segment(three, 0, index.open_reader(0))});
  ASSERT_TRUE(one);
  EXPECT_EQ(plain(*one), (std::vector<std::pair<Score, DocAddress>>{{2.0f, {0, 0}}}));
}

// One segment's collection keeps what sorting every live match keeps,
// while the weight prunes by each threshold it is handed: scores from a
// few values (ties, NaNs), deleted documents, a ceiling, any k below the
// live documents. Once k
// documents of one score are kept, the threshold reaches it.
TEST(TopDocs, SegmentCollectionKeepsTheBestLiveMatches) {
  std::mt19937 rng(zelkor::testing::fuzz_seed(358));
  constexpr DocId kDocs = 60;
  qtest::TestIndex index;
  index.add_segment(std::vector<qtest::TestDoc>(kDocs, qtest::TestDoc{{qtest::kBody, "a"}}));
  index.add_segment(std::vector<qtest::TestDoc>(kDocs, qtest::TestDoc{{qtest::kBody, "a"}}));
  index.delete_docs(1, {0, 1, 5, 9, 10, 30, 59});
  const std::array<reader::SegmentReader, 2> readers{index.open_reader(0), index.open_reader(1)};
  const std::array<Score, 6> values = {0.5f, 1.0f, 2.0f, 2.0f, 3.0f, kNaN};
  for (int round = 0; round < 200; ++round) {
    const uint32_t seg = round % 2;
    const size_t distinct = 1 + rng() % values.size();
    std::vector<std::pair<DocId, Score>> list;
    for (DocId d = 0; d < kDocs; ++d) {
      if (rng() % 4 != 0) list.push_back({d, values[rng() % distinct]});
    }
    // Below the segment's live documents: at or above them the collector
    // iterates without pruning.
    const size_t k = 1 + rng() % (round % 3 == 0 ? kDocs - 10 : 6);
    const bool ceiling = round % 5 == 4;
    SCOPED_TRACE(::testing::Message() << "round " << round << " k " << k << " ceiling " << ceiling);
    const TopBySortKeyCollector top = ceiling ? TopBySortKeyCollector(0, k, 2.0f) : TopBySortKeyCollector(0, k);
    const ListWeight w(list);
    auto got = top.collect_segment(w, seg, readers[seg]);
    ASSERT_TRUE(got);
    std::vector<ScoredAddress> live;
    for (const auto& [d, s] : list) {
      // A pruning weight passes on only scores above its threshold: never a
      // NaN.
      if (readers[seg].is_deleted(d) || (ceiling && score_above(s, 2.0f)) || std::isnan(s)) continue;
      live.push_back({s, DocAddress{seg, d}});
    }
    auto sorted = top.merge_fruits({*got});
    ASSERT_TRUE(sorted);
    EXPECT_TRUE(same_bits(*sorted, brute_force_top(live, k)));
    // One score everywhere (distinct == 1) and no deletes or ceiling: the
    // k-th kept document raises the threshold to that score.
    if (distinct == 1 && seg == 0 && !ceiling && list.size() > k) {
      EXPECT_EQ(w.thresholds[k - 1], values[0]);
      if (k >= 2) {
        EXPECT_LT(w.thresholds[k - 2], values[0]);
      }
    }
  }
}

// Segments collected in order, each pruning from the floor the ones before
// handed on, merge to the ranks that collecting each on its own gives:
// scores from a few values so that ties at the cut cross segments, NaNs,
// deleted documents, a ceiling.
TEST(TopDocs, CarriedFloorKeepsTheMergedRanks) {
  std::mt19937 rng(zelkor::testing::fuzz_seed(357));
  constexpr size_t kSegments = 4;
  constexpr DocId kDocs = 40;
  qtest::TestIndex index;
  std::vector<qtest::TestDoc> docs(kDocs, qtest::TestDoc{{qtest::kBody, "a"}});
  for (size_t s = 0; s < kSegments; ++s) index.add_segment(docs);
  index.delete_docs(1, {0, 3, 7, 8, 20});
  index.delete_docs(3, {1, 2});
  std::vector<reader::SegmentReader> readers;
  for (size_t s = 0; s < kSegments; ++s) readers.push_back(index.open_reader(s));
  const std::array<Score, 6> values = {0.5f, 1.0f, 2.0f, 2.0f, 3.0f, kNaN};
  for (int round = 0; round < 40; ++round) {
    std::vector<ListWeight> weights;
    for (size_t s = 0; s < kSegments; ++s) {
      std::vector<std::pair<DocId, Score>> list;
      for (DocId d = 0; d < kDocs; ++d) {
        if (rng() % 3 != 0) list.push_back({d, values[rng() % values.size()]});
      }
      weights.emplace_back(std::move(list));
    }
    const size_t start = rng() % 3;
    const size_t end = start + 1 + rng() % 12;
    for (bool ceiling : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " ranks " << start << ".." << end << " ceiling "
                                        << ceiling);
      const TopBySortKeyCollector top = ceiling ? TopBySortKeyCollector(start, end, 2.0f)
                                                : TopBySortKeyCollector(start, end);
      std::vector<TopBySortKeyCollector::Fruit> alone, carried;
      TopBySortKeyCollector::Carry carry;
      for (uint32_t s = 0; s < kSegments; ++s) {
        alone.push_back(*top.collect_segment(weights[s], s, readers[s]));
        const Score floor = carry.floor;
        carried.push_back(*top.collect_segment(weights[s], s, readers[s], carry));
        // Nothing at or below the floor reaches a later segment's list.
        for (const auto& v : carried.back()) EXPECT_TRUE(!(v.score <= floor)) << "segment " << s;
      }
      auto want = top.merge_fruits(alone);
      auto got = top.merge_fruits(carried);
      ASSERT_TRUE(want && got);
      EXPECT_TRUE(same_bits(*got, *want));
      EXPECT_TRUE(same_bits(brute_force_top(top.merge_fruits_unsorted(carried), end),
                            brute_force_top(top.merge_fruits_unsorted(alone), end)));
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen::collector
