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
#include "quarlen/support/bm25_model.h"
#include "quarlen/tokenizer/registry.h"

namespace zelkor::index::textmodel {

// Every matching KOID with its score, best first, equal scores by KOID.
inline std::vector<TextHit> brute_force(const std::map<model::KOID, model::TokenSet>& docs,
                                        const model::TokenSet& query) {
  std::map<model::KOID, quarlen::qtest::Bm25Doc> analysed;
  quarlen::qtest::Bm25Model bm25;
  for (const auto& [k, tokens] : docs) {
    quarlen::qtest::Bm25Doc d;
    for (auto& t : quarlen::default_terms(joined_tokens(tokens))) d.add(t);
    bm25.count(d);
    analysed.emplace(k, std::move(d));
  }
  std::vector<TextHit> out;
  if (docs.empty()) return out;
  std::vector<std::string> terms;
  for (const auto& term : query_terms(query)) terms.emplace_back(term.value_bytes());
  for (const auto& [k, d] : analysed) {
    if (auto score = bm25.score(d, terms)) out.push_back({k, *score});
  }
  std::sort(out.begin(), out.end(), [](const TextHit& a, const TextHit& b) {
    return a.score != b.score ? a.score > b.score : a.koid < b.koid;
  });
  return out;
}

// The same KOIDs as brute force, each with its score to the bit (the engine
// adds a document's term scores in the query's order, as brute force
// does), best first; equal scores may come in another KOID order.
inline void expect_brute_force(const std::vector<TextHit>& got, const std::vector<TextHit>& want) {
  ASSERT_EQ(got.size(), want.size());
  std::map<model::KOID, float> scores;
  for (const auto& h : want) scores.emplace(h.koid, h.score);
  for (size_t i = 0; i < got.size(); ++i) {
    auto it = scores.find(got[i].koid);
    ASSERT_NE(it, scores.end()) << "rank " << i << " is no match";
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(it->second)) << "rank " << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score)) << "rank " << i;
  }
}

}  // namespace zelkor::index::textmodel
