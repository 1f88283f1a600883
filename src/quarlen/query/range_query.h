#pragma once
// The documents whose value in one field lies between two bounds, each
// scoring the boost. Per search the query picks one of two weights: over
// the field's fast-field column when the field is fast (range_query_fastfield.h),
// otherwise over the field's term dictionary, every term between the bounds
// marking its documents in a bitset.

#include <optional>
#include <string>

#include "quarlen/common/bounds_range.h"
#include "quarlen/query/query.h"
#include "quarlen/schema/term.h"

namespace zelkor::quarlen::query {

class RangeQuery final : public Query {
 public:
  // Both bounds carry terms of the same field.
  explicit RangeQuery(BoundsRange<Term> bounds) : bounds_(std::move(bounds)) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<RangeQuery>(bounds_); }
  std::string fmt() const override;
  // Stops the program when both ends are unbounded ("At least one bound must
  // be set") or, on a fast field, the term's type code is invalid. A JSON
  // field that is not fast is InvalidArgument "RangeQuery on JSON is only
  // supported for fast fields currently".
  Result<BoxedWeight> weight(const ScoringMode& mode) const override;
  // A range searches no single term.
  void query_terms(const TermVisitor&) const override {}

  const BoundsRange<Term>& bounds() const { return bounds_; }

 private:
  BoundsRange<Term> bounds_;
};

// Every document holding a term of the field between two byte bounds (term
// value bytes, without the type code), deleted documents included, in a
// bitset of max_doc bits filled before the scorer is returned.
class InvertedIndexRangeWeight final : public Weight {
 public:
  InvertedIndexRangeWeight(Field field, Bound<std::string> lower, Bound<std::string> upper,
                           std::optional<uint64_t> limit)
      : field_(field), lower_(std::move(lower)), upper_(std::move(upper)), limit_(limit) {}

  Result<BoxedScorer> scorer(const SegmentReader& reader, Score boost) const override;
  // "RangeQuery", value 1.0.
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  // Every document scores the boost: stops once the threshold reaches it.
  Result<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                const PruningCallback& callback) const override;

 private:
  Field field_;
  Bound<std::string> lower_;
  Bound<std::string> upper_;
  std::optional<uint64_t> limit_;  // at most that many terms are read
};

}  // namespace zelkor::quarlen::query
