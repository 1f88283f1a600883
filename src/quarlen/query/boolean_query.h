#pragma once
// The query of optional, required and excluded clauses, and its weight,
// which picks per segment the scorer that fits the mix of clauses: a pure
// union of term queries is pruned by block-max WAND.

#include <utility>
#include <variant>
#include <vector>

#include "quarlen/query/query.h"
#include "quarlen/query/term_scorer.h"

namespace zelkor::quarlen::query {

enum class Occur : uint8_t { Optional = 0, Required = 1, Excluded = 2 };

// What the weight builds for one segment: term scorers whose union is still
// to be formed, or one scorer.
using SpecializedScorer = std::variant<std::vector<TermScorer>, BoxedScorer>;

// How a union combines its children's scores.
enum class CombinerKind : uint8_t { Sum, DoNothing };

class BooleanWeight final : public Weight {
 public:
  BooleanWeight(std::vector<std::pair<Occur, BoxedWeight>> weights, size_t minimum_optional_match,
                bool scoring_enabled)
      : weights_(std::move(weights)), minimum_optional_match_(minimum_optional_match), scoring_enabled_(scoring_enabled) {}

  Result<BoxedScorer> scorer(const SegmentReader& reader, Score boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  Result<void> for_each(const SegmentReader& reader, const ScoredDocCallback& callback) const override;
  Result<void> for_each_no_score(const SegmentReader& reader, const DocRunCallback& callback) const override;
  Result<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                const PruningCallback& callback) const override;
  Result<void> for_each_pruning_in(DocId from, DocId end, Score threshold, const SegmentReader& reader,
                                   const PruningCallback& callback) const override;

  Result<SpecializedScorer> complex_scorer(const SegmentReader& reader, Score boost, CombinerKind combiner) const;

 private:
  std::vector<std::pair<Occur, BoxedWeight>> weights_;
  size_t minimum_optional_match_;
  bool scoring_enabled_;
};

class BooleanQuery final : public Query {
 public:
  // minimum_optional_match: 1 when there are clauses and all are optional,
  // else 0.
  explicit BooleanQuery(std::vector<std::pair<Occur, BoxedQuery>> clauses);
  BooleanQuery(std::vector<std::pair<Occur, BoxedQuery>> clauses, size_t minimum_optional_match)
      : clauses_(std::move(clauses)), minimum_optional_match_(minimum_optional_match) {}
  // One optional term query with frequencies per term, in order.
  static BooleanQuery new_multiterms_query(const std::vector<Term>& terms);

  std::unique_ptr<Query> box_clone() const override;
  std::string fmt() const override;
  Result<BoxedWeight> weight(const ScoringMode& mode) const override;
  void query_terms(const TermVisitor& visitor) const override;

  const std::vector<std::pair<Occur, BoxedQuery>>& clauses() const { return clauses_; }
  size_t minimum_optional_match() const { return minimum_optional_match_; }

 private:
  std::vector<std::pair<Occur, BoxedQuery>> clauses_;
  size_t minimum_optional_match_;
};

// A union of term scorers, boxed, combining with `combiner`.
BoxedScorer term_union(std::vector<TermScorer> scorers, CombinerKind combiner, uint32_t doc_count);
BoxedScorer boxed_union(std::vector<BoxedScorer> scorers, CombinerKind combiner, uint32_t doc_count);

// Block-max WAND over the term scorers, each on its first document: reports
// every document whose summed BM25 score is strictly above the threshold in
// force; the callback returns the new threshold. Returns the first failure
// met in the postings. Stops at the first pivot at or after `end`.
Result<void> block_wand(std::vector<TermScorer> scorers, Score threshold, const PruningCallback& callback,
                        DocId end = TERMINATED);

}  // namespace zelkor::quarlen::query
