#pragma once
// MonotonicMappingColumn: a view of an inner column's values through a
// strictly monotonic mapping M (From = the inner value type, To = the view's
// value type). Every opened column is one: the codec readers' u64 values
// seen as u64, u32, i64, f64, bool or DateTime, and shared typed columns
// seen as u64 (for the merge) or coerced to another numeric type.
//
// The inner column C is either a concrete reader held by value, or a
// std::shared_ptr<const ColumnValues<From>>. Over a concrete reader the view
// is specialised, so a read through the type-erased interface is one
// indirect call, and batches and scans make none per value. The mapping
// holds no state: a view is as large as its inner column.
//
// The value-range scan translates the bounds inward (monotonic_mapping.h)
// and hands the inner range, the row range and the hits to the inner column,
// so a reader's own faster scan serves every view over it.

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarlen/columnar/column_values/column_values.h"
#include "quarlen/columnar/column_values/monotonic_mapping.h"

namespace zelkor::quarlen::columnar {

namespace detail {
template <class C>
struct IsSharedColumn : std::false_type {};
template <class T>
struct IsSharedColumn<std::shared_ptr<const ColumnValues<T>>> : std::true_type {};
}  // namespace detail

template <class C, class M>
class MonotonicMappingColumn final
    : public ProvidedColumnValues<typename M::To, MonotonicMappingColumn<C, M>> {
 public:
  using I = typename M::From;
  using O = typename M::To;

  explicit MonotonicMappingColumn(C inner, M mapping = {}) : inner_(std::move(inner)), mapping_(mapping) {}

  O get_val(uint32_t row) const override { return M::forward(inner().get_val(row)); }
  O min_value() const override { return M::forward(inner().min_value()); }
  O max_value() const override { return M::forward(inner().max_value()); }
  uint32_t num_vals() const override { return inner().num_vals(); }

  void get_row_ids_for_value_range(const ValueRange<O>& range, RowRange rows,
                                   std::vector<uint32_t>& hits) const override {
    const RangeTranslation<I> t = translate_range<M>(range.start, range.end);
    switch (t.kind) {
      case RangeTranslation<I>::Kind::Empty:
        return;
      case RangeTranslation<I>::Kind::Range:
        inner().get_row_ids_for_value_range(ValueRange<I>{t.start, t.end}, rows, hits);
        return;
      case RangeTranslation<I>::Kind::ScanValues:
        provided::scan<O>(this->getter(), num_vals(), range, rows, hits);
        return;
    }
  }

  uint32_t get_row_ids_for_value_range_until(const ValueRange<O>& range, RowRange rows, size_t max_hits,
                                             std::vector<uint32_t>& hits) const override {
    const RangeTranslation<I> t = translate_range<M>(range.start, range.end);
    switch (t.kind) {
      case RangeTranslation<I>::Kind::Empty:
        return rows.end;
      case RangeTranslation<I>::Kind::Range:
        return inner().get_row_ids_for_value_range_until(ValueRange<I>{t.start, t.end}, rows, max_hits, hits);
      case RangeTranslation<I>::Kind::ScanValues:
        break;
    }
    return ColumnValues<O>::get_row_ids_for_value_range_until(range, rows, max_hits, hits);
  }

  uint32_t first_row_that_may_match(const ValueRange<O>& range, RowRange rows) const override {
    const RangeTranslation<I> t = translate_range<M>(range.start, range.end);
    switch (t.kind) {
      case RangeTranslation<I>::Kind::Empty:
        return rows.end;
      case RangeTranslation<I>::Kind::Range:
        return inner().first_row_that_may_match(ValueRange<I>{t.start, t.end}, rows);
      case RangeTranslation<I>::Kind::ScanValues:
        break;
    }
    return rows.start;
  }

  uint32_t count_row_ids_for_value_range(const ValueRange<O>& range, RowRange rows) const override {
    const RangeTranslation<I> t = translate_range<M>(range.start, range.end);
    switch (t.kind) {
      case RangeTranslation<I>::Kind::Empty:
        return 0;
      case RangeTranslation<I>::Kind::Range:
        return inner().count_row_ids_for_value_range(ValueRange<I>{t.start, t.end}, rows);
      case RangeTranslation<I>::Kind::ScanValues:
        break;
    }
    return provided::count<O>(this->getter(), num_vals(), range, rows);
  }

  BoxedIter<O> iter() const override {
    if constexpr (kShared) {
      return std::make_unique<MappingIter>(inner().iter());
    } else {
      // A concrete reader's iteration is its get_val per row: map it in
      // place rather than through a second iterator.
      return provided::iter<O>(this->getter(), num_vals());
    }
  }

  const auto& inner() const {
    if constexpr (kShared) return *inner_;
    else return inner_;
  }

 private:
  static constexpr bool kShared = detail::IsSharedColumn<C>::value;

  // Pulls from the inner iterator and maps each item; ends with it.
  class MappingIter final : public ValueIterator<O> {
   public:
    explicit MappingIter(BoxedIter<I> inner) : inner_(std::move(inner)) {}
    std::optional<O> next() override {
      std::optional<I> v = inner_->next();
      if (!v) return std::nullopt;
      return M::forward(*v);
    }
    SizeHint size_hint() const override { return inner_->size_hint(); }

   private:
    BoxedIter<I> inner_;
  };

  C inner_;
  [[no_unique_address]] M mapping_;
};

// A view handed out as a shared type-erased column.
template <class M, class C>
SharedColumnValues<typename M::To> make_mapping_column(C inner) {
  return std::make_shared<const MonotonicMappingColumn<C, M>>(std::move(inner));
}

}  // namespace zelkor::quarlen::columnar
