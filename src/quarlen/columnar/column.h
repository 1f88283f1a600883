#pragma once
// An opened column: its column index (rows to value rows) and its values,
// and the openers of one column's bytes.
//
//   numeric, DateTime, Bool   column index (L bytes) | u64 values block | u32 LE L
//   IpAddr                    column index (L bytes) | u128 values block | u32 LE L
//   Str, Bytes                dictionary (D bytes) | the ordinals, framed as a
//                             u64 column | u32 LE D
//
// Opening reads no value: it checks the framing, opens the index and the
// values block, and checks that the index holds as many value rows as the
// values block holds values (an Optional index's rows with a value; a
// Multivalued index's start offsets, which begin at 0 and end at the count),
// so that no row of the index leads past the values. Columns view the bytes
// they were opened from without copying; they are immutable and shared.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quarlen/columnar/column_index/column_index.h"
#include "quarlen/columnar/column_values/column_values.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/document/value.h"
#include "quarlen/schema/date_time.h"
#include "quarlen/sstable/dictionary.h"

namespace zelkor::quarlen::columnar {

template <class T>
struct Column {
  ColumnIndex index;
  SharedColumnValues<T> values;

  // The rows the column covers: the values of a Full column, the row count
  // of the others' index.
  uint32_t num_docs() const;
  // The values of `row` in recorded order (term ordinals sorted when the
  // column was declared so); none for a row without a value.
  void values_for_doc(uint32_t row, std::vector<T>& out) const {
    const U32Range r = index.value_row_ids(row);
    for (uint32_t v = r.start; v < r.end; ++v) out.push_back(values->get_val(v));
  }
  std::optional<T> first(uint32_t row) const {
    const U32Range r = index.value_row_ids(row);
    if (r.start >= r.end) return std::nullopt;
    return values->get_val(r.start);
  }
  // The rows of `rows` with a value in `range`, ascending, each once.
  void get_docids_for_value_range(const ValueRange<T>& range, U32Range rows, std::vector<uint32_t>& out) const {
    const U32Range value_rows = index.docid_range_to_rowids(rows);
    out.clear();
    values->get_row_ids_for_value_range(range, RowRange{value_rows.start, value_rows.end}, out);
    index.select_batch_in_place(rows.start, out);
  }
  // The first rows get_docids_for_value_range gives, for a reader that
  // wants only a few: the scan may stop once at least `max_hits` (1 or
  // more) values matched. Returns the row to go on from, past
  // rows.start: `out` lists the rows of [rows.start, that row) with a value
  // in `range`, rows.end once all of `rows` is read. A row's values are
  // never split between two calls.
  uint32_t get_docids_for_value_range_until(const ValueRange<T>& range, U32Range rows, size_t max_hits,
                                            std::vector<uint32_t>& out) const {
    const U32Range value_rows = index.docid_range_to_rowids(rows);
    out.clear();
    const uint32_t stop =
        values->get_row_ids_for_value_range_until(range, RowRange{value_rows.start, value_rows.end}, max_hits, out);
    if (stop >= value_rows.end || index.kind() == IndexKind::Full) {
      index.select_batch_in_place(rows.start, out);
      return stop >= value_rows.end ? rows.end : stop;
    }
    // The row owning the first value row not read; when the stop cut its
    // values, the rest of them are read too.
    std::vector<uint32_t> next{stop};
    index.select_batch_in_place(rows.start, next);
    uint32_t resume = next.empty() ? rows.end : next[0];
    if (!next.empty()) {
      const U32Range own = index.value_row_ids(resume);
      if (own.start < stop && stop < own.end) {
        next.clear();
        values->get_row_ids_for_value_range(range, RowRange{stop, own.end}, next);
        out.insert(out.end(), next.begin(), next.end());
        ++resume;
      }
    }
    if (resume <= rows.start || resume > rows.end) {
      // Only damaged start offsets lead here: read the rows whole.
      get_docids_for_value_range(range, rows, out);
      return rows.end;
    }
    index.select_batch_in_place(rows.start, out);
    return resume;
  }
  // A row of `rows` at or before the first with a value in `range`, as far
  // as the column tells without reading values (rows.start when it cannot,
  // rows.end when no row can match).
  uint32_t first_docid_that_may_match(const ValueRange<T>& range, U32Range rows) const {
    if (index.kind() != IndexKind::Full || index.is_empty()) return rows.start;
    return values->first_row_that_may_match(range, RowRange{rows.start, rows.end});
  }
  // How many rows get_docids_for_value_range gives, counted without listing
  // them; none for a multivalued column, whose rows may hold several values.
  std::optional<uint32_t> count_docids_for_value_range(const ValueRange<T>& range, U32Range rows) const {
    if (index.kind() == IndexKind::Multivalued) return std::nullopt;
    const U32Range value_rows = index.docid_range_to_rowids(rows);
    return values->count_row_ids_for_value_range(range, RowRange{value_rows.start, value_rows.end});
  }
};

template <class T>
uint32_t Column<T>::num_docs() const {
  if (const ColumnIndex::Empty* e = index.empty_index()) return e->row_count;
  if (const OptionalIndex* o = index.optional_index()) return o->num_rows();
  if (const MultiValueIndex* m = index.multivalued_index()) {
    if (const auto* v2 = std::get_if<MultiValueIndexV2>(m)) return v2->rows_with_values.num_rows();
    const uint32_t starts = std::get<MultiValueIndexV1>(*m).start_index_column->num_vals();
    return starts == 0 ? 0 : starts - 1;
  }
  return values->num_vals();
}

// A Str or Bytes column: the sorted terms (ordinal = rank in byte order) and
// the column of ordinals.
struct BytesColumn {
  std::shared_ptr<const sstable::Dictionary> dictionary;
  Column<uint64_t> ordinals;
};

// A BytesColumn whose terms are UTF-8 texts.
struct StrColumn : BytesColumn {};

// T is u64, i64, f64, bool or DateTime. A column shorter than its trailer,
// an index length past the bytes before it, and an index that does not
// match the values' count are InvalidData; the index's and the values'
// own errors come back unchanged.
template <class T>
IoResult<Column<T>> open_column_u64(SharedBytes bytes, uint32_t format_version);
IoResult<Column<Ipv6Addr>> open_column_ip_addr(SharedBytes bytes, uint32_t format_version);
// The dictionary's errors are the sorted-string table's.
IoResult<BytesColumn> open_column_bytes(SharedBytes bytes, uint32_t format_version);
// The compact codes of an IpAddr column's values as u64 numbers.
IoResult<Column<uint64_t>> open_column_ip_addr_as_compact_u64(SharedBytes bytes, uint32_t format_version);

extern template IoResult<Column<uint64_t>> open_column_u64<uint64_t>(SharedBytes, uint32_t);
extern template IoResult<Column<int64_t>> open_column_u64<int64_t>(SharedBytes, uint32_t);
extern template IoResult<Column<double>> open_column_u64<double>(SharedBytes, uint32_t);
extern template IoResult<Column<bool>> open_column_u64<bool>(SharedBytes, uint32_t);
extern template IoResult<Column<DateTime>> open_column_u64<DateTime>(SharedBytes, uint32_t);

}  // namespace zelkor::quarlen::columnar
