#pragma once
// The interface of decoded column values, ColumnValues<T>: the value of a
// row, batches of rows, a scan for the rows whose value lies in a value range,
// the smallest and largest value, the count and an iteration. Every decoded
// column implements it; columns are immutable, shared through
// std::shared_ptr<const ColumnValues<T>> and safe to read from any number of
// threads.
//
// Row ids are u32. A value range [start, end] holds both ends; a row range
// [start, end) does not hold its end.
//
// The behaviours every column gets for free (batches, ranges, the scan and
// the iteration, each through `get_val`) are written once, as templates over
// a getter, and reach implementations two ways: as the interface's default
// bodies (one indirect call per value), and through ProvidedColumnValues,
// which a concrete `final` column derives from so that the same algorithms
// call its `get_val` directly (no indirect call per value).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zelkor::quarlen::columnar {

// A breach of a caller's contract (e.g. batches of different lengths): the
// message on stderr, then abort.
[[noreturn]] void contract_breach(std::string_view message);

inline constexpr std::string_view kUnequalBatchLengths = "assertion failed: indexes.len() == output.len()";

struct RowRange {
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const RowRange&) const = default;
};

template <class T>
struct ValueRange {
  T start;
  T end;
};

// How many items an iterator still yields: at least `lower`, at most `upper`
// when known. Exact when both are equal.
struct SizeHint {
  size_t lower = 0;
  std::optional<size_t> upper;
  bool operator==(const SizeHint&) const = default;
  static SizeHint exact(size_t n) { return {n, n}; }
};

// A heap-allocated iterator, owned by one caller. It may borrow the column
// or source that made it, which must outlive it.
template <class T>
class ValueIterator {
 public:
  virtual ~ValueIterator() = default;
  virtual std::optional<T> next() = 0;
  virtual SizeHint size_hint() const = 0;
};

template <class T>
using BoxedIter = std::unique_ptr<ValueIterator<T>>;

// A source of values that can be iterated any number of times; every
// `boxed_iter` starts again from the first item.
template <class T = uint64_t>
class Iterable {
 public:
  virtual ~Iterable() = default;
  virtual BoxedIter<T> boxed_iter() const = 0;
};

// The items of a borrowed slice, in slice order, with an exact size hint.
// The slice must outlive the source and its iterators.
template <class T>
class SliceIterable final : public Iterable<T> {
 public:
  explicit SliceIterable(std::span<const T> items) : items_(items) {}
  BoxedIter<T> boxed_iter() const override { return std::make_unique<Iter>(items_); }

 private:
  class Iter final : public ValueIterator<T> {
   public:
    explicit Iter(std::span<const T> items) : items_(items) {}
    std::optional<T> next() override {
      if (pos_ == items_.size()) return std::nullopt;
      return items_[pos_++];
    }
    SizeHint size_hint() const override { return SizeHint::exact(items_.size() - pos_); }

   private:
    std::span<const T> items_;
    size_t pos_ = 0;
  };
  std::span<const T> items_;
};

// The column serializer hands lists of row ids over this way.
using RowIdSlice = SliceIterable<uint32_t>;

// The provided algorithms, over any callable `get(row) -> T`.
namespace provided {

// output[i] = get(indexes[i]), four positions per step, then the rest one
// by one. Out is T, or std::optional<T> for get_vals_opt.
template <class Out, class Get>
void get_batch(const Get& get, std::span<const uint32_t> indexes, std::span<Out> output) {
  if (indexes.size() != output.size()) contract_breach(kUnequalBatchLengths);
  size_t i = 0;
  for (; i + 4 <= indexes.size(); i += 4) {
    output[i] = get(indexes[i]);
    output[i + 1] = get(indexes[i + 1]);
    output[i + 2] = get(indexes[i + 2]);
    output[i + 3] = get(indexes[i + 3]);
  }
  for (; i < indexes.size(); ++i) output[i] = get(indexes[i]);
}

// Slot i receives row start + i, the row id taken as 32 bits.
template <class T, class Get>
void get_range(const Get& get, uint64_t start, std::span<T> output) {
  for (size_t i = 0; i < output.size(); ++i) output[i] = get(static_cast<uint32_t>(start + i));
}

// Appends, in increasing order, the rows of `rows` below `num_vals` whose
// value lies in `range`; a range with start > end matches nothing.
template <class T, class Get>
void scan(const Get& get, uint32_t num_vals, const ValueRange<T>& range, RowRange rows, std::vector<uint32_t>& hits) {
  const uint32_t end = rows.end < num_vals ? rows.end : num_vals;
  if (rows.start >= end) return;
  // Every row is written and the count moves on a hit only: no branch to
  // mispredict at middling selectivity.
  const size_t base = hits.size();
  hits.resize(base + (end - rows.start));
  uint32_t* out = hits.data() + base;
  size_t n = 0;
  for (uint32_t row = rows.start; row < end; ++row) {
    const T v = get(row);
    out[n] = row;
    n += static_cast<size_t>(range.start <= v) & static_cast<size_t>(v <= range.end);
  }
  hits.resize(base + n);
}

// The number of rows `scan` would append.
template <class T, class Get>
uint32_t count(const Get& get, uint32_t num_vals, const ValueRange<T>& range, RowRange rows) {
  const uint32_t end = rows.end < num_vals ? rows.end : num_vals;
  uint32_t n = 0;
  for (uint32_t row = rows.start; row < end; ++row) {
    const T v = get(row);
    n += static_cast<uint32_t>(range.start <= v) & static_cast<uint32_t>(v <= range.end);
  }
  return n;
}

// Rows first .. end-1 through `get`; the getter's owner must outlive it.
template <class T, class Get>
class RowIterator final : public ValueIterator<T> {
 public:
  RowIterator(Get get, uint32_t num_vals) : get_(std::move(get)), end_(num_vals) {}
  std::optional<T> next() override {
    if (row_ == end_) return std::nullopt;
    return get_(row_++);
  }
  SizeHint size_hint() const override { return SizeHint::exact(end_ - row_); }

 private:
  Get get_;
  uint32_t row_ = 0;
  uint32_t end_;
};

template <class T, class Get>
BoxedIter<T> iter(Get get, uint32_t num_vals) {
  return std::make_unique<RowIterator<T, Get>>(std::move(get), num_vals);
}

}  // namespace provided

template <class T = uint64_t>
class ColumnValues {
 public:
  using Value = T;
  virtual ~ColumnValues() = default;

  // The value of a row below `num_vals`.
  virtual T get_val(uint32_t row) const = 0;
  // output[i] = the value of indexes[i]; unequal lengths are a contract
  // breach ("assertion failed: indexes.len() == output.len()").
  virtual void get_vals(std::span<const uint32_t> indexes, std::span<T> output) const {
    provided::get_batch<T>([this](uint32_t r) { return get_val(r); }, indexes, output);
  }
  virtual void get_vals_opt(std::span<const uint32_t> indexes, std::span<std::optional<T>> output) const {
    provided::get_batch<std::optional<T>>([this](uint32_t r) { return get_val(r); }, indexes, output);
  }
  // output[i] = the value of row start + i.
  virtual void get_range(uint64_t start, std::span<T> output) const {
    provided::get_range<T>([this](uint32_t r) { return get_val(r); }, start, output);
  }
  // Adds to `hits`, in increasing order, the rows of `rows` below `num_vals`
  // whose value v satisfies range.start <= v <= range.end. Callers pass an
  // empty list: some columns replace its content rather than append.
  virtual void get_row_ids_for_value_range(const ValueRange<T>& range, RowRange rows,
                                           std::vector<uint32_t>& hits) const {
    provided::scan<T>([this](uint32_t r) { return get_val(r); }, num_vals(), range, rows, hits);
  }
  // The first rows get_row_ids_for_value_range would add, for a reader that
  // wants only a few: the scan may stop once `hits` holds at least
  // `max_hits` (1 or more) rows, at a row of the column's choosing. Returns
  // the row it stopped before: `hits` lists the rows of [rows.start, that
  // row) in the range, and the rest of `rows` is unread. rows.end once the
  // whole of `rows` is scanned. Callers pass an empty list.
  virtual uint32_t get_row_ids_for_value_range_until(const ValueRange<T>& range, RowRange rows, size_t max_hits,
                                                     std::vector<uint32_t>& hits) const {
    // Pieces that double in length: few calls for a long scan, little read
    // past the hits wanted for a short one.
    std::vector<uint32_t> piece_hits;
    uint32_t row = rows.start;
    for (uint64_t piece = 512; row < rows.end; piece *= 2) {
      const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(rows.end, row + piece));
      if (row >= num_vals()) return rows.end;
      if (hits.empty()) {
        get_row_ids_for_value_range(range, RowRange{row, end}, hits);
      } else {
        piece_hits.clear();
        get_row_ids_for_value_range(range, RowRange{row, end}, piece_hits);
        hits.insert(hits.end(), piece_hits.begin(), piece_hits.end());
      }
      row = end;
      if (hits.size() >= max_hits) return row;
    }
    return rows.end;
  }
  // A row of `rows` at or before the first whose value lies in `range`, as
  // far as the column tells without reading values: rows.start when it
  // cannot tell, rows.end when no row can match.
  virtual uint32_t first_row_that_may_match(const ValueRange<T>& range, RowRange rows) const {
    (void)range;
    return rows.start;
  }
  // The number of rows get_row_ids_for_value_range would add.
  virtual uint32_t count_row_ids_for_value_range(const ValueRange<T>& range, RowRange rows) const {
    return provided::count<T>([this](uint32_t r) { return get_val(r); }, num_vals(), range, rows);
  }
  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual uint32_t num_vals() const = 0;
  // The values of rows 0 .. num_vals-1 in row order, with an exact size
  // hint; borrows the column.
  virtual BoxedIter<T> iter() const {
    return provided::iter<T>([this](uint32_t r) { return get_val(r); }, num_vals());
  }
};

template <class T>
using SharedColumnValues = std::shared_ptr<const ColumnValues<T>>;

// The provided behaviours bound to a concrete column D (declared `final`),
// so that they call D::get_val without an indirect call per value.
template <class T, class D>
class ProvidedColumnValues : public ColumnValues<T> {
 public:
  void get_vals(std::span<const uint32_t> indexes, std::span<T> output) const override {
    provided::get_batch<T>(getter(), indexes, output);
  }
  void get_vals_opt(std::span<const uint32_t> indexes, std::span<std::optional<T>> output) const override {
    provided::get_batch<std::optional<T>>(getter(), indexes, output);
  }
  void get_range(uint64_t start, std::span<T> output) const override {
    provided::get_range<T>(getter(), start, output);
  }
  void get_row_ids_for_value_range(const ValueRange<T>& range, RowRange rows,
                                   std::vector<uint32_t>& hits) const override {
    provided::scan<T>(getter(), self().num_vals(), range, rows, hits);
  }
  uint32_t count_row_ids_for_value_range(const ValueRange<T>& range, RowRange rows) const override {
    return provided::count<T>(getter(), self().num_vals(), range, rows);
  }
  BoxedIter<T> iter() const override { return provided::iter<T>(getter(), self().num_vals()); }

 protected:
  const D& self() const { return static_cast<const D&>(*this); }
  auto getter() const {
    return [d = &self()](uint32_t r) { return d->D::get_val(r); };
  }
};

}  // namespace zelkor::quarlen::columnar
