#pragma once
// The query of every document of every segment, each scoring 1.0.

#include "quarlen/query/all_scorer.h"
#include "quarlen/query/query.h"

namespace zelkor::quarlen::query {

class AllWeight final : public Weight {
 public:
  // An AllScorer, inside a BoostScorer when the boost is not exactly 1.0.
  Result<BoxedScorer> scorer(const SegmentReader& reader, Score boost) const override;
  // "AllQuery" of value 1.0 for a document below max_doc.
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  // max_doc, or the alive documents when the segment has deletes.
  Result<uint32_t> count(const SegmentReader& reader) const override;
  Result<void> for_each(const SegmentReader& reader, const ScoredDocCallback& callback) const override;
  Result<void> for_each_no_score(const SegmentReader& reader, const DocRunCallback& callback) const override;
  // Every document in order, passed on only while 1.0 is strictly above the
  // threshold.
  Result<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                const PruningCallback& callback) const override;
};

class AllQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<AllQuery>(); }
  std::string fmt() const override { return "AllQuery"; }
  Result<BoxedWeight> weight(const ScoringMode&) const override { return std::make_unique<AllWeight>(); }
  void query_terms(const TermVisitor&) const override {}
};

}  // namespace zelkor::quarlen::query
