// Collection by score and then by the caller's keys against the literal
// ranking: every match of the segment, those after the cursor, sorted, the
// first n. Corpora of few distinct document lengths (so that scores tie in
// large groups) with deleted documents, keys in document order, in
// shuffled runs (as segments merged from commits are), in random order,
// nearly sorted and reversed, one term and several (block-max WAND).

#include "quarlen/collector/top_by_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quarlen/collector/index_reader.h"
#include "quarlen/collector/score_order.h"
#include "quarlen/query/boolean_query.h"
#include "quarlen/query/index_fixture.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::collector {
namespace {

using qtest::kBody;

enum class KeyOrder { Docs, ShuffledRuns, Random, NearlySorted, Reversed };

// The keys 0..n-1 over n documents in the given arrangement.
std::vector<uint32_t> arranged_keys(KeyOrder order, uint32_t n, std::mt19937& rng) {
  std::vector<uint32_t> key(n);
  std::iota(key.begin(), key.end(), 0u);
  switch (order) {
    case KeyOrder::Docs:
      break;
    case KeyOrder::ShuffledRuns: {
      // Stretches of ascending keys, the stretches in random order.
      std::vector<std::vector<uint32_t>> runs;
      for (uint32_t at = 0; at < n;) {
        const uint32_t len = std::min<uint32_t>(n - at, 1 + rng() % 300);
        runs.emplace_back(key.begin() + at, key.begin() + at + len);
        at += len;
      }
      std::shuffle(runs.begin(), runs.end(), rng);
      key.clear();
      for (const auto& r : runs) key.insert(key.end(), r.begin(), r.end());
      break;
    }
    case KeyOrder::Random:
      std::shuffle(key.begin(), key.end(), rng);
      break;
    case KeyOrder::NearlySorted:
      for (uint32_t i = 0; i + 1 < n; ++i) {
        if (rng() % 40 == 0) std::swap(key[i], key[i + 1 + rng() % std::min<uint32_t>(n - i - 1, 20)]);
      }
      break;
    case KeyOrder::Reversed:
      std::reverse(key.begin(), key.end());
      break;
  }
  return key;
}

TEST(TopByKey, EqualsTheLiteralRanking) {
  std::mt19937 rng(static_cast<uint32_t>(zelkor::testing::fuzz_seed(71)));
  const uint64_t corpora = zelkor::testing::fuzz_iters(12);
  for (uint64_t corpus = 0; corpus < corpora; ++corpus) {
    const uint32_t n_docs = 300 + rng() % 2500;
    std::vector<qtest::TestDoc> docs;
    for (uint32_t i = 0; i < n_docs; ++i) {
      // Few lengths: a handful of distinct scores per query.
      std::string body = rng() % 10 == 0 ? "w1" : "w0";
      if (rng() % 4 == 0) body += " w1";
      if (rng() % 30 == 0) body += " w0";
      for (uint32_t f = rng() % 3; f > 0; --f) body += " z" + std::to_string(rng() % 5);
      docs.push_back({{kBody, body}});
    }
    qtest::TestIndex index;
    index.add_segment(docs);
    std::set<DocId> deleted;
    if (corpus % 3 != 0) {
      for (DocId d = 0; d < n_docs; ++d) {
        if (rng() % 8 == 0) deleted.insert(d);
      }
      index.delete_docs(0, deleted);
    }
    index.commit();
    auto r = reader_builder(index.index()).reload_policy(ReloadPolicy::Manual).try_into();
    ASSERT_TRUE(r) << r.error().to_string();
    const Searcher searcher = r->searcher();
    const auto& segment = searcher.segment_reader(0);

    const auto order = static_cast<KeyOrder>(corpus % 5);
    std::vector<uint32_t> key = arranged_keys(order, n_docs, rng);
    // Some deleted documents as they were when the keys were given.
    for (DocId d : deleted) {
      if (rng() % 2 == 0) key[d] = kNoKey;
    }
    std::vector<KeyRun> runs;
    std::vector<uint32_t> by_min_key;
    key_runs(key, runs, by_min_key);
    const SegmentKeys keys{key, runs, by_min_key};

    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{{"w0"}, {"w0", "w1"}, {"w1", "z2"}}) {
      std::vector<Term> terms;
      for (const auto& w : words) terms.push_back(qtest::text_term(kBody, w));
      auto weight = query::BooleanQuery::new_multiterms_query(terms).weight(
          query::ScoringMode::enabled(searcher.schema(), searcher));
      ASSERT_TRUE(weight) << weight.error().to_string();
      // The literal ranking of every live match.
      std::vector<KeyedDoc> all;
      ASSERT_TRUE((*weight)->for_each(segment, [&](DocId d, Score s) {
        if (!deleted.contains(d)) all.push_back({s, key[d], d});
      }));
      std::ranges::sort(all, keyed_before);
      for (int trial = 0; trial < 12; ++trial) {
        std::optional<KeyCursor> after;
        size_t skip = 0;
        if (trial % 3 != 0 && !all.empty()) {
          skip = 1 + rng() % all.size();
          after = KeyCursor{all[skip - 1].score, all[skip - 1].key + 1};
        }
        const std::array<size_t, 7> ns = {1, 2, 3, 7, 40, 400, n_docs + 1};
        const size_t n = ns[rng() % ns.size()];
        SCOPED_TRACE(::testing::Message() << "corpus " << corpus << " order " << static_cast<int>(order) << " words "
                                          << words.size() << " n " << n << " skip " << skip);
        auto got = collect_segment_by_key(**weight, segment, keys, n, after);
        ASSERT_TRUE(got) << got.error().to_string();
        std::ranges::sort(*got, keyed_before);
        const size_t want = std::min(n, all.size() - skip);
        ASSERT_EQ(got->size(), want);
        for (size_t i = 0; i < want; ++i) {
          const KeyedDoc& w = all[skip + i];
          ASSERT_EQ((*got)[i].doc, w.doc) << "rank " << i;
          ASSERT_EQ((*got)[i].key, w.key) << "rank " << i;
          ASSERT_EQ(std::bit_cast<uint32_t>((*got)[i].score), std::bit_cast<uint32_t>(w.score)) << "rank " << i;
        }
      }
    }
  }
}

// Runs are the maximal stretches of ascending keys; documents without a key
// join the run they stand in.
TEST(TopByKey, KeyRunsCutWhereKeysFall) {
  struct Case {
    std::vector<uint32_t> key;
    std::vector<KeyRun> runs;
    std::vector<uint32_t> by_min_key;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{0, 1, 2}, {{0, 3, 0}}, {0}},
      {{3, 4, 0, 1, 2}, {{0, 2, 3}, {2, 5, 0}}, {1, 0}},
      {{kNoKey, 5, kNoKey, 2, 7, kNoKey}, {{0, 3, 5}, {3, 6, 2}}, {1, 0}},
      {{kNoKey, kNoKey}, {{0, 2, kNoKey}}, {0}},
      {{2, 1, 0}, {{0, 1, 2}, {1, 2, 1}, {2, 3, 0}}, {2, 1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<KeyRun> runs;
    std::vector<uint32_t> by_min_key;
    key_runs(c.key, runs, by_min_key);
    ASSERT_EQ(runs.size(), c.runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].from, c.runs[i].from) << i;
      EXPECT_EQ(runs[i].end, c.runs[i].end) << i;
      EXPECT_EQ(runs[i].min_key, c.runs[i].min_key) << i;
    }
    EXPECT_EQ(by_min_key, c.by_min_key);
  }
}

}  // namespace
}  // namespace zelkor::quarlen::collector
