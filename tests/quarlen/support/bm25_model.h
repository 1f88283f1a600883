#pragma once
// BM25 by brute force over one field: each term's weight from the
// statistics of every document counted (a searcher counts deleted ones too)
// and a document's score as the sum, in the query's order, of the scores of
// the terms it holds at its length's fieldnorm id, all in 32-bit floats as
// the engine computes them.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "quarlen/fieldnorm/bm25.h"
#include "quarlen/fieldnorm/fieldnorm.h"

namespace zelkor::quarlen::qtest {

// One document's field: how often each term stands in it, and its length.
struct Bm25Doc {
  std::map<std::string, uint32_t> tf;
  uint32_t len = 0;

  void add(const std::string& term, uint32_t times = 1) {
    tf[term] += times;
    len += times;
  }
};

class Bm25Model {
 public:
  // Counts `doc` in the statistics.
  void count(const Bm25Doc& doc) {
    ++docs_;
    tokens_ += doc.len;
    for (const auto& [term, n] : doc.tf) ++df_[term];
    weights_.clear();
  }

  uint64_t docs() const { return docs_; }

  // The weight of `term` over the documents counted. REQUIRES: one counted.
  const fieldnorm::Bm25Weight& weight(const std::string& term) const {
    auto it = weights_.find(term);
    if (it == weights_.end()) {
      const Score average = static_cast<Score>(tokens_) / static_cast<Score>(docs_);
      auto df = df_.find(term);
      auto w = fieldnorm::Bm25Weight::for_one_term(df == df_.end() ? 0 : df->second, docs_, average);
      EXPECT_TRUE(w) << w.error().to_string();
      it = weights_.emplace(term, *w).first;
    }
    return it->second;
  }

  // The summed scores of the `terms` that `doc` holds, or none when it holds
  // none of them.
  std::optional<Score> score(const Bm25Doc& doc, std::span<const std::string> terms) const {
    Score sum = 0.0f;
    bool hit = false;
    for (const std::string& term : terms) {
      auto it = doc.tf.find(term);
      if (it == doc.tf.end()) continue;
      sum += weight(term).score(fieldnorm::fieldnorm_to_id(doc.len), it->second);
      hit = true;
    }
    return hit ? std::optional<Score>(sum) : std::nullopt;
  }

 private:
  uint64_t docs_ = 0, tokens_ = 0;
  std::map<std::string, uint64_t> df_;
  mutable std::map<std::string, fieldnorm::Bm25Weight> weights_;  // built on first use
};

}  // namespace zelkor::quarlen::qtest
