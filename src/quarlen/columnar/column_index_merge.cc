/*
 * Decides which kind of column index a merged column needs, then returns lazy sources for its row
 * list and start offsets. A stacked merge chains one iterator per input and shifts its rows by the
 * end row of the input before it; a shuffled merge walks the new-to-old row map and looks up each
 * old row. Both produce start offsets by feeding value counts through one running total. The
 * sources keep references to the inputs and the order, so both must outlive the last pass over the
 * result.
 */
#include "quarlen/columnar/column_index_merge.h"

#include <algorithm>
#include <functional>
#include <memory>

namespace zelkor::quarlen::columnar {
namespace {

// The std::max calls below need IndexKind ordered Full, Optional, Multivalued: a row without a
// value outranks a row with exactly one. Counts 1, 1, 0 give Optional, and 1, 0, 2 give
// Multivalued.
IndexKind kind_of_count(uint32_t n) {
  return n == 0 ? IndexKind::Optional : n == 1 ? IndexKind::Full : IndexKind::Multivalued;
}

// The kind input `index` brings to a shuffled merge given its alive set.
IndexKind shuffled_pair_kind(const ColumnIndex& index, const ReadOnlyBitSet* alive) {
  if (alive == nullptr) return index.kind();
  const IndexKind cap = index.kind();
  if (cap == IndexKind::Full) return IndexKind::Full;  // Full, or Empty over no rows
  // Dropped rows can lower the kind: a Multivalued input whose alive rows hold 1, 1 and 0 values
  // gives Optional. The scan ends once the input's own kind is reached, since no row can raise it
  // further.
  IndexKind kind = IndexKind::Full;
  auto rows = alive->iter();
  while (auto row = rows.next()) {
    kind = std::max(kind, kind_of_count(num_values_of_row(index, *row)));
    if (kind == cap) break;
  }
  return kind;
}

// Rows first .. end-1.
class RangeIter final : public ValueIterator<uint32_t> {
 public:
  RangeIter(uint32_t first, uint32_t end) : next_(first), end_(end) {}
  std::optional<uint32_t> next() override {
    if (next_ >= end_) return std::nullopt;
    return next_++;
  }
  // The test keeps end_ - next_ from wrapping when the range starts past its end.
  SizeHint size_hint() const override { return SizeHint::exact(next_ < end_ ? end_ - next_ : 0); }

 private:
  uint32_t next_;
  uint32_t end_;
};

// The rows of an inner iterator, moved up by `first`.
class OffsetIter final : public ValueIterator<uint32_t> {
 public:
  OffsetIter(BoxedIter<uint32_t> inner, uint32_t first) : inner_(std::move(inner)), first_(first) {}
  std::optional<uint32_t> next() override {
    auto r = inner_->next();
    if (!r) return std::nullopt;
    return *r + first_;
  }
  // Each inner row gives one output row, so the inner hint holds unchanged.
  SizeHint size_hint() const override { return inner_->size_hint(); }

 private:
  BoxedIter<uint32_t> inner_;
  uint32_t first_;
};

// The rows r (moved up by `first`) of a version-1 index with S[r] < S[r+1].
class V1RowsWithValues final : public ValueIterator<uint32_t> {
 public:
  // Reads the first offset ahead, so that next() can compare neighbours. Offsets 0, 2, 2, 5 with
  // `first` 10 give rows 10 and 12; row 11 has equal offsets and is skipped. An empty offset
  // column ends the iteration at once.
  V1RowsWithValues(const MultiValueIndexV1& index, uint32_t first) : starts_(index.start_index_column->iter()), first_(first) {
    prev_ = starts_->next();
  }
  std::optional<uint32_t> next() override {
    while (prev_) {
      const auto cur = starts_->next();
      // The last offset only closes the row before it and starts none of its own.
      if (!cur) break;
      const bool has = *prev_ < *cur;
      prev_ = cur;
      const uint32_t row = row_++;
      if (has) return first_ + row;
    }
    // Keeps the iterator ended: later calls skip the loop and do not read starts_ again.
    prev_.reset();
    return std::nullopt;
  }
  // Each row returned uses up at least one more offset, so the offsets left bound the rows left;
  // all of those rows may be without values, hence the 0.
  SizeHint size_hint() const override { return {0, starts_->size_hint().upper}; }

 private:
  BoxedIter<uint32_t> starts_;
  std::optional<uint32_t> prev_;
  uint32_t row_ = 0;
  uint32_t first_;
};

// The per-input iterators one after another.
class ConcatIter final : public ValueIterator<uint32_t> {
 public:
  using Make = std::function<BoxedIter<uint32_t>(size_t)>;
  ConcatIter(size_t n, Make make) : n_(n), make_(std::move(make)) {}
  std::optional<uint32_t> next() override {
    while (true) {
      // cur_ is null at the start, after an input runs out, and when make_ returns null for an
      // input without anything to add. All three cases move on to the next input, which is opened
      // only now.
      if (cur_) {
        if (auto v = cur_->next()) return v;
        cur_.reset();
      }
      if (i_ == n_) return std::nullopt;
      cur_ = make_(i_++);
    }
  }
  SizeHint size_hint() const override { return {0, std::nullopt}; }

 private:
  size_t n_;
  Make make_;
  size_t i_ = 0;
  BoxedIter<uint32_t> cur_;
};

// 0, then the running total after each non-zero count of `counts`.
class RunningTotals final : public ValueIterator<uint32_t> {
 public:
  explicit RunningTotals(BoxedIter<uint32_t> counts) : counts_(std::move(counts)) {}
  std::optional<uint32_t> next() override {
    if (!started_) {
      started_ = true;
      return 0;
    }
    while (auto c = counts_->next()) {
      // Counts 2, 0, 3 give 0, 2, 5. Dropping the zero keeps the offsets in step with the list of
      // rows that have values: one offset for each such row and one more to close the last. The
      // total is kept in 32 bits, so the merged value count must fit there.
      if (*c == 0) continue;
      total_ += *c;
      return total_;
    }
    return std::nullopt;
  }
  // The leading 0 comes even without any counts, so one item is certain until it has been handed
  // out.
  SizeHint size_hint() const override { return {started_ ? size_t{0} : size_t{1}, std::nullopt}; }

 private:
  BoxedIter<uint32_t> counts_;
  bool started_ = false;
  uint32_t total_ = 0;
};

// `count` ones.
class Ones final : public ValueIterator<uint32_t> {
 public:
  explicit Ones(uint32_t count) : left_(count) {}
  std::optional<uint32_t> next() override {
    if (left_ == 0) return std::nullopt;
    --left_;
    return 1;
  }
  SizeHint size_hint() const override { return SizeHint::exact(left_); }

 private:
  uint32_t left_;
};

// S[k+1] - S[k] for consecutive start offsets (0 where they decrease).
class Differences final : public ValueIterator<uint32_t> {
 public:
  // One offset is read ahead, so n + 1 offsets give n counts: 0, 2, 2, 5 gives 2, 0, 3.
  explicit Differences(BoxedIter<uint32_t> starts) : starts_(std::move(starts)) { prev_ = starts_->next(); }
  std::optional<uint32_t> next() override {
    if (!prev_) return std::nullopt;
    const auto cur = starts_->next();
    if (!cur) {
      prev_.reset();
      return std::nullopt;
    }
    const uint32_t d = *cur > *prev_ ? *cur - *prev_ : 0;
    prev_ = cur;
    return d;
  }
  SizeHint size_hint() const override { return {0, std::nullopt}; }

 private:
  BoxedIter<uint32_t> starts_;
  std::optional<uint32_t> prev_;
};

// Dereferences without a test: callers must first see that multivalued_index() is not null.
const MultiValueIndex& multivalued_of(const ColumnIndex& index) { return *index.multivalued_index(); }

// The sources: each borrows the inputs and the order.
class StackedSource final : public Iterable<uint32_t> {
 public:
  enum class What { OptionalRows, RowsWithValues, StartOffsets };
  StackedSource(const std::vector<ColumnIndex>& indexes, const StackMergeOrder& order, What what)
      : indexes_(indexes), order_(order), what_(what) {}

  // Each call builds a new chain, which lets the serializer pass over the data more than once. The
  // lambda captures `this`, so the source must outlive its iterators.
  BoxedIter<uint32_t> boxed_iter() const override {
    auto chain = std::make_unique<ConcatIter>(indexes_.size(), [this](size_t i) { return per_input(i); });
    if (what_ == What::StartOffsets) return std::make_unique<RunningTotals>(std::move(chain));
    return chain;
  }

 private:
  BoxedIter<uint32_t> per_input(size_t i) const {
    const ColumnIndex& index = indexes_[i];
    // row_ends[i] is the merged row just past input i: with row_ends 3, 8, input 1 covers merged
    // rows 3 to 7.
    const uint32_t first = i == 0 ? 0 : order_.row_ends[i - 1];
    const uint32_t end = order_.row_ends[i];
    // An Empty input adds no rows and no counts, yet later inputs are still shifted past its rows
    // through row_ends. The test must come first, because the last return of each branch treats
    // whatever is left as Full.
    if (index.is_empty()) return nullptr;
    if (what_ == What::StartOffsets) {
      if (const OptionalIndex* o = index.optional_index()) return std::make_unique<Ones>(o->num_non_nulls());
      if (index.multivalued_index()) {
        // A version-1 index also gives a 0 for each row without values; RunningTotals drops it, so
        // both versions can share this path.
        return std::visit([](const auto& m) -> BoxedIter<uint32_t> { return std::make_unique<Differences>(m.start_index_column->iter()); },
                          multivalued_of(index));
      }
      return std::make_unique<Ones>(end - first);
    }
    if (const OptionalIndex* o = index.optional_index()) return std::make_unique<OffsetIter>(o->iter_non_null_docs(), first);
    if (index.multivalued_index()) {
      // merge_column_index asks for OptionalRows only when the greatest input kind is Optional,
      // which rules out a Multivalued input.
      if (what_ == What::OptionalRows) contract_breach(kMultivaluedWhenStacking);
      const MultiValueIndex& m = multivalued_of(index);
      if (const auto* v2 = std::get_if<MultiValueIndexV2>(&m)) {
        return std::make_unique<OffsetIter>(v2->rows_with_values.iter_non_null_docs(), first);
      }
      return std::make_unique<V1RowsWithValues>(std::get<MultiValueIndexV1>(m), first);
    }
    return std::make_unique<RangeIter>(first, end);
  }

  const std::vector<ColumnIndex>& indexes_;
  const StackMergeOrder& order_;
  What what_;
};

class ShuffledSource final : public Iterable<uint32_t> {
 public:
  ShuffledSource(const std::vector<ColumnIndex>& indexes, const ShuffleMergeOrder& order, bool start_offsets)
      : indexes_(indexes), order_(order), start_offsets_(start_offsets) {}

  BoxedIter<uint32_t> boxed_iter() const override {
    if (start_offsets_) return std::make_unique<RunningTotals>(std::make_unique<Iter>(*this, true));
    return std::make_unique<Iter>(*this, false);
  }

 private:
  // Rows with a value, or the number of values of every merged row.
  class Iter final : public ValueIterator<uint32_t> {
   public:
    Iter(const ShuffledSource& s, bool counts) : s_(s), counts_(counts) {}
    std::optional<uint32_t> next() override {
      const auto& rows = s_.order_.new_row_id_to_old_row_id;
      while (j_ < rows.size()) {
        const RowAddr a = rows[j_];
        // The merged row id advances even when the row is skipped: old rows with, without and with
        // a value give 0 and 2.
        const uint32_t j = static_cast<uint32_t>(j_++);
        const ColumnIndex& index = s_.indexes_[a.segment];
        if (counts_) return num_values_of_row(index, a.row);
        if (index.has_value(a.row)) return j;
      }
      return std::nullopt;
    }
    SizeHint size_hint() const override { return {0, s_.order_.new_row_id_to_old_row_id.size() - j_}; }

   private:
    const ShuffledSource& s_;
    bool counts_;
    size_t j_ = 0;
  };

  const std::vector<ColumnIndex>& indexes_;
  const ShuffleMergeOrder& order_;
  bool start_offsets_;
};

}  // namespace

uint32_t num_values_of_row(const ColumnIndex& index, uint32_t row) {
  const U32Range r = index.value_row_ids(row);
  return r.end > r.start ? r.end - r.start : 0;
}

IndexKind merged_index_kind(const std::vector<ColumnIndex>& indexes, const MergeRowOrder& order) {
  IndexKind kind = IndexKind::Full;
  if (order.stack()) {
    for (const ColumnIndex& index : indexes) kind = std::max(kind, index.kind());
    return kind;
  }
  const auto& alive = order.shuffled()->alive_bitsets;
  // Multivalued is the greatest kind, so stopping there spares the row scans of the remaining
  // inputs.
  for (size_t i = 0; i < std::min(indexes.size(), alive.size()) && kind != IndexKind::Multivalued; ++i) {
    kind = std::max(kind, shuffled_pair_kind(indexes[i], alive[i] ? &*alive[i] : nullptr));
  }
  return kind;
}

SerializableColumnIndex merge_column_index(const std::vector<ColumnIndex>& indexes, const MergeRowOrder& order) {
  const IndexKind kind = merged_index_kind(indexes, order);
  const uint32_t num_rows = order.num_rows();
  if (kind == IndexKind::Full) return ColumnIndex::Full{};
  if (const StackMergeOrder* stack = order.stack()) {
    using What = StackedSource::What;
    if (kind == IndexKind::Optional) {
      return SerializableOptionalIndex{std::make_unique<StackedSource>(indexes, *stack, What::OptionalRows), num_rows};
    }
    // Both sources visit the inputs in the same order and leave out the same rows, so row k of the
    // list owns the values from offset k to offset k + 1. A Full input of 2 rows followed by a
    // version-1 input with offsets 0, 2, 2 gives rows 0, 1, 2 and offsets 0, 1, 2, 4.
    return SerializableMultivalueIndex{
        SerializableOptionalIndex{std::make_unique<StackedSource>(indexes, *stack, What::RowsWithValues), num_rows},
        std::make_unique<StackedSource>(indexes, *stack, What::StartOffsets)};
  }
  const ShuffleMergeOrder& shuffled = *order.shuffled();
  SerializableOptionalIndex rows{std::make_unique<ShuffledSource>(indexes, shuffled, false), num_rows};
  if (kind == IndexKind::Optional) return rows;
  return SerializableMultivalueIndex{std::move(rows), std::make_unique<ShuffledSource>(indexes, shuffled, true)};
}

}  // namespace zelkor::quarlen::columnar
