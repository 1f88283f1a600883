#pragma once
// A range over a fast field's column: numbers, dates and booleans by their
// stored order-preserving u64 form, texts and bytes by term ordinal, IP
// addresses as 128-bit numbers, JSON paths through the column the path
// names. A missing column matches nothing.

#include <optional>

#include "quarlen/columnar/column.h"
#include "quarlen/columnar/column_type.h"
#include "quarlen/common/bounds_range.h"
#include "quarlen/query/weight.h"
#include "quarlen/schema/term.h"

namespace zelkor::quarlen::query {

class FastFieldRangeWeight final : public Weight {
 public:
  explicit FastFieldRangeWeight(BoundsRange<Term> bounds) : bounds_(std::move(bounds)) {}

  // A bound term of the wrong kind is InvalidArgument ("Expected term with
  // u64, i64, f64 or date, but got {}", "Expected ip address", "unsupported
  // value bytes type in json term value_bytes {}"); a term whose type is
  // not its field's stops the program.
  Result<BoxedScorer> scorer(const SegmentReader& reader, Score boost) const override;
  // "Const" with the scorer's score.
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  // Every document scores the boost: stops once the threshold reaches it.
  Result<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                const PruningCallback& callback) const override;

 private:
  BoundsRange<Term> bounds_;
};

// The documents of a u64 column between the bounds, scoring `boost`: none
// when the bounds hold no value, every document (without reading a value)
// when they hold all of a one-value-per-document column's values.
BoxedScorer search_on_u64_ff(columnar::Column<uint64_t> column, Score boost, const BoundsRange<uint64_t>& bounds);

// A JSON number bound (a term value of type u64, i64 or f64, as the value
// bytes' big-endian u64) brought to a column of numerical type `column`,
// in its stored u64 order. Rounds inward: the result admits exactly the
// column values that satisfy the original bound. Unbounded when every
// column value does; none when no column value does.
struct JsonNumberBound {
  bool empty = false;  // no value satisfies the bound
  Bound<uint64_t> bound;
};
JsonNumberBound json_number_bound(const Bound<uint64_t>& bound, Type value_type, columnar::ColumnType column,
                                  bool is_lower);

}  // namespace zelkor::quarlen::query
