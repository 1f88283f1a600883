#pragma once
// BM25 by brute force over token sets, as the engine-backed text index
// scores them when it holds no deleted documents: each set joined and
// analysed by "default", the query's tokens analysed alike.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <string>
#include <vector>

#include "index/quarlen_text_search.h"
#include "quarlen/fieldnorm/bm25.h"
#include "quarlen/fieldnorm/fieldnorm.h"
#include "quarlen/tokenizer/registry.h"

namespace zelkor::index::textmodel {

// Every matching KOID with its score, best first, equal scores by KOID.
inline std::vector<TextHit> brute_force(const std::map<model::KOID, model::TokenSet>& docs,
                                        const model::TokenSet& query) {
  struct Doc {
    std::map<std::string, uint32_t> tf;
    uint32_t len = 0;
  };
  std::map<model::KOID, Doc> analysed;
  std::map<std::string, uint64_t> df;
  uint64_t total = 0;
  for (const auto& [k, tokens] : docs) {
    Doc d;
    for (auto& t : quarlen::default_terms(joined_tokens(tokens))) {
      ++d.tf[t];
      ++d.len;
    }
    for (const auto& [t, n] : d.tf) ++df[t];
    total += d.len;
    analysed.emplace(k, std::move(d));
  }
  std::vector<TextHit> out;
  if (docs.empty()) return out;
  const quarlen::Score average = static_cast<quarlen::Score>(total) / static_cast<quarlen::Score>(docs.size());
  const auto terms = query_terms(query);
  for (const auto& [k, d] : analysed) {
    quarlen::Score score = 0.0f;
    bool hit = false;
    for (const auto& term : terms) {
      auto it = d.tf.find(std::string(term.value_bytes()));
      if (it == d.tf.end()) continue;
      auto w = quarlen::fieldnorm::Bm25Weight::for_one_term(df[it->first], docs.size(), average);
      EXPECT_TRUE(w);
      score += w->score(quarlen::fieldnorm::fieldnorm_to_id(d.len), it->second);
      hit = true;
    }
    if (hit) out.push_back({k, score});
  }
  std::sort(out.begin(), out.end(), [](const TextHit& a, const TextHit& b) {
    return a.score != b.score ? a.score > b.score : a.koid < b.koid;
  });
  return out;
}

// The same KOIDs as brute force, each with its score: to the bit for one
// term; within rounding for several, whose scores block-max WAND sums in
// the order its scorers stand.
inline void expect_brute_force(const std::vector<TextHit>& got, const std::vector<TextHit>& want, size_t terms) {
  ASSERT_EQ(got.size(), want.size());
  std::map<model::KOID, float> scores;
  for (const auto& h : want) scores.emplace(h.koid, h.score);
  const float tol = 8e-7f * static_cast<float>(terms);
  for (size_t i = 0; i < got.size(); ++i) {
    auto it = scores.find(got[i].koid);
    ASSERT_NE(it, scores.end()) << "rank " << i << " is no match";
    if (terms == 1) {
      EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(it->second)) << "rank " << i;
    } else {
      EXPECT_NEAR(got[i].score, it->second, tol * it->second) << "rank " << i;
    }
    // Best first, within rounding.
    EXPECT_NEAR(got[i].score, want[i].score, tol * want[i].score) << "rank " << i;
  }
}

}  // namespace zelkor::index::textmodel
