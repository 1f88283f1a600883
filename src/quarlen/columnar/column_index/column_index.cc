/*
 * Maps the rows of a segment to the value rows that hold their values, and back again, over
 * several forms of index. ColumnIndex keeps one form in a variant and dispatches each query to it.
 * Both multivalued versions answer from a column of start offsets, which version 1 addresses by
 * row and version 2 by the row's rank among the rows with values. The way back rewrites a batch of
 * value rows in place and needs them ascending, because each search resumes where the previous one
 * stopped. Serializing writes a kind byte and a body, from which opening rebuilds the matching
 * form.
 */
#include "quarlen/columnar/column_index/column_index.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "quarlen/columnar/column_values/u64_based.h"

namespace zelkor::quarlen::columnar {

namespace {

// A decreasing pair of start offsets reads as an empty range.
U32Range ordered(uint32_t a, uint32_t b) { return {a, std::max(a, b)}; }

// The first row from `row` on (at most `last`) whose next start offset
// passes value row `v`: where a walk row by row stops, as long as the start
// offsets never decrease. Found by galloping and bisecting, so that damaged
// offsets (a start column of billions of zeros takes a few bytes) cost a
// few dozen reads instead of a walk over every row.
uint32_t first_row_past(const ColumnValues<uint32_t>& starts, uint32_t row, uint32_t last, uint32_t v) {
  // With starts {0, 2, 2, 5}, row 0, last 2 and v 3, the next offsets of rows 0 and 1 are both 2,
  // so both are passed and the result is row 2, which owns value rows 2 to 4. Row 1 is empty and
  // is skipped the same way.
  if (row >= last || starts.get_val(row + 1) > v) return row;
  uint64_t lo = row;  // steps past: lo < last and its next offset <= v
  uint64_t hi = last;  // stops: `last`, or its next offset > v
  // The distance doubles from the last row known to be passed, so from row 0 the probes are 1, 3,
  // 7, 15. A nearby answer, the usual case in an ascending batch, costs few reads.
  for (uint64_t step = 1;; step *= 2) {
    const uint64_t probe = lo + step;
    if (probe >= last) break;
    if (starts.get_val(static_cast<uint32_t>(probe + 1)) > v) {
      hi = probe;
      break;
    }
    lo = probe;
  }
  // lo is known to be passed and hi is known to stop, so the loop ends with the two adjacent and
  // hi as the answer.
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (starts.get_val(static_cast<uint32_t>(mid + 1)) <= v) lo = mid;
    else hi = mid;
  }
  return static_cast<uint32_t>(hi);
}

// Appends `v` unless it equals the last value written; returns the count.
size_t push_distinct(std::vector<uint32_t>& ranks, size_t written, uint32_t v) {
  // Writing into the vector being read is sound because at most one value is written per value
  // read, so `written` never overtakes the caller's read position.
  if (written == 0 || ranks[written - 1] != v) ranks[written++] = v;
  return written;
}

}  // namespace

// ---- Version 1 ----

U32Range MultiValueIndexV1::value_row_ids(uint32_t row) const {
  const ColumnValues<uint32_t>& s = *start_index_column;
  // The sum is taken in 64 bits so that the largest row number cannot wrap to 0 and pass the
  // check. A row needs its own offset and the next one.
  if (uint64_t{row} + 1 >= s.num_vals()) return {};
  return ordered(s.get_val(row), s.get_val(row + 1));
}

U32Range MultiValueIndexV1::docid_range_to_rowids(U32Range rows) const {
  const ColumnValues<uint32_t>& s = *start_index_column;
  if (s.num_vals() == 0) return {};
  const uint32_t last = s.num_vals() - 1;
  // Both bounds are clamped to the final offset, so a range reaching past the last row ends where
  // the values end.
  return ordered(s.get_val(std::min(rows.start, last)), s.get_val(std::min(rows.end, last)));
}

bool MultiValueIndexV1::has_value(uint32_t row) const {
  const ColumnValues<uint32_t>& s = *start_index_column;
  return uint64_t{row} + 1 < s.num_vals() && s.get_val(row) < s.get_val(row + 1);
}

void MultiValueIndexV1::select_batch_in_place(uint32_t docid_start, std::vector<uint32_t>& ranks) const {
  if (ranks.empty()) return;
  const ColumnValues<uint32_t>& s = *start_index_column;
  // A single offset is only the closing one and describes no row, so no value row has an owner.
  // The subtraction of 2 below also relies on this exit.
  if (s.num_vals() < 2) {
    ranks.clear();
    return;
  }
  // The search stops at the last row, whatever the offsets say.
  const uint32_t last = s.num_vals() - 2;
  uint32_t row = std::min(docid_start, last);
  size_t written = 0;
  for (size_t i = 0; i < ranks.size(); ++i) {
    // `row` carries over from one rank to the next, so the search only moves forward. A rank
    // smaller than its predecessor would get the predecessor's row or a later one.
    row = first_row_past(s, row, last, ranks[i]);
    written = push_distinct(ranks, written, row);
  }
  ranks.resize(written);
}

// ---- Version 2 ----

U32Range MultiValueIndexV2::value_row_ids(uint32_t row) const {
  const std::optional<uint32_t> k = rows_with_values.rank_if_exists(row);
  if (!k) return {};
  // Opening has checked that there is one offset more than rows with values, and k is below that
  // number of rows, so k + 1 is a valid entry.
  return ordered(start_index_column->get_val(*k), start_index_column->get_val(*k + 1));
}

U32Range MultiValueIndexV2::docid_range_to_rowids(U32Range rows) const {
  // rank also accepts rows without a value, so the bounds can be arbitrary rows. With values in
  // rows 3 and 7 and starts {0, 2, 5}, rows 4 .. 8 have ranks 1 and 2 and yield value rows 2 .. 5.
  return ordered(start_index_column->get_val(rows_with_values.rank(rows.start)),
                 start_index_column->get_val(rows_with_values.rank(rows.end)));
}

bool MultiValueIndexV2::has_value(uint32_t row) const {
  const std::optional<uint32_t> k = rows_with_values.rank_if_exists(row);
  // Being listed in rows_with_values is not enough: a listed row whose two offsets are equal holds
  // no value.
  return k && start_index_column->get_val(*k) < start_index_column->get_val(*k + 1);
}

void MultiValueIndexV2::select_batch_in_place(uint32_t docid_start, std::vector<uint32_t>& ranks) const {
  if (ranks.empty()) return;
  const uint32_t n = rows_with_values.num_non_nulls();
  if (n == 0) {
    ranks.clear();
    return;
  }
  const ColumnValues<uint32_t>& s = *start_index_column;
  // The walk stops at the last rank, whatever the offsets say.
  const uint32_t last = n - 1;
  // The walk runs over ranks, not rows. rank gives n when no row with a value lies at or after
  // docid_start, hence the clamp to the last rank.
  uint32_t cur = std::min(rows_with_values.rank(docid_start), last);
  size_t written = 0;
  for (size_t i = 0; i < ranks.size(); ++i) {
    const uint32_t v = ranks[i];
    while (cur < last && s.get_val(cur + 1) <= v) ++cur;
    written = push_distinct(ranks, written, cur);
  }
  ranks.resize(written);
  // The distinct ranks are turned into rows only after duplicates are gone, so each owning row is
  // looked up once.
  for (uint32_t& r : ranks) r = rows_with_values.select(r);
}

// ---- ColumnIndex ----

IndexKind ColumnIndex::kind() const {
  return std::visit(
      [](const auto& i) {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, Empty>) return i.row_count == 0 ? IndexKind::Full : IndexKind::Optional;
        else if constexpr (std::is_same_v<I, Full>) return IndexKind::Full;
        else if constexpr (std::is_same_v<I, OptionalIndex>) return IndexKind::Optional;
        else return IndexKind::Multivalued;
      },
      index_);
}

U32Range ColumnIndex::value_row_ids(uint32_t row) const {
  return std::visit(
      [row](const auto& i) -> U32Range {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, Empty>) {
          return {};
        } else if constexpr (std::is_same_v<I, Full>) {
          // Full stores no row count, so the row is taken as given and the caller has to keep it
          // inside the segment.
          return {row, row + 1};
        } else if constexpr (std::is_same_v<I, OptionalIndex>) {
          const auto k = i.rank_if_exists(row);
          return k ? U32Range{*k, *k + 1} : U32Range{};
        } else {
          return std::visit([row](const auto& m) { return m.value_row_ids(row); }, i);
        }
      },
      index_);
}

U32Range ColumnIndex::docid_range_to_rowids(U32Range rows) const {
  return std::visit(
      [rows](const auto& i) -> U32Range {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, Empty>) {
          return {};
        } else if constexpr (std::is_same_v<I, Full>) {
          return rows;
        } else if constexpr (std::is_same_v<I, OptionalIndex>) {
          // Ranks of the two bounds are the value rows themselves, since each row with a value has
          // exactly one.
          return ordered(i.rank(rows.start), i.rank(rows.end));
        } else {
          return std::visit([rows](const auto& m) { return m.docid_range_to_rowids(rows); }, i);
        }
      },
      index_);
}

bool ColumnIndex::has_value(uint32_t row) const {
  return std::visit(
      [row](const auto& i) -> bool {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, Empty>) return false;
        else if constexpr (std::is_same_v<I, Full>) return true;
        else if constexpr (std::is_same_v<I, OptionalIndex>) return i.contains(row);
        else return std::visit([row](const auto& m) { return m.has_value(row); }, i);
      },
      index_);
}

void ColumnIndex::select_batch_in_place(uint32_t docid_start, std::vector<uint32_t>& ranks) const {
  std::visit(
      [&](const auto& i) {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, Empty>) {
          ranks.clear();
        } else if constexpr (std::is_same_v<I, Full>) {
        } else if constexpr (std::is_same_v<I, OptionalIndex>) {
          // A single cursor serves the whole batch and resumes from rank to rank, which is why the
          // ranks must ascend. No duplicates need removing, as distinct value rows belong to
          // distinct rows here.
          OptionalIndexSelectCursor cursor = i.select_cursor();
          for (uint32_t& r : ranks) r = cursor.select(r);
        } else {
          std::visit([&](const auto& m) { m.select_batch_in_place(docid_start, ranks); }, i);
        }
      },
      index_);
}

// ---- Bytes ----

IoResult<uint32_t> serialize_column_index(const SerializableColumnIndex& index, Write& out) {
  CountingWriter<Write*> counter(&out);
  // The position in the variant is the byte on disk, so the alternatives of
  // SerializableColumnIndex must stay in the order of the IndexKind values. Full has no branch
  // below because this byte is all it writes.
  const uint8_t kind = static_cast<uint8_t>(index.index());
  ZK_CHECK(counter.write_all(std::span<const uint8_t>(&kind, 1)));
  if (const auto* opt = std::get_if<SerializableOptionalIndex>(&index)) {
    ZK_CHECK(serialize_optional_index(*opt, counter));
  } else if (const auto* multi = std::get_if<SerializableMultivalueIndex>(&index)) {
    // The length of the rows part is known only once it has been streamed out, so it is measured
    // as a difference of the counter and written as a trailer after the start offsets.
    const uint64_t before = counter.bytes_written();
    ZK_CHECK(serialize_optional_index(multi->rows_with_values, counter));
    const auto len = static_cast<uint32_t>(counter.bytes_written() - before);
    ZK_CHECK(serialize_u64_based_column_values<uint32_t>(*multi->value_starts, kStartOffsetCodecs, counter));
    const uint8_t le[4] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len >> 16),
                           static_cast<uint8_t>(len >> 24)};
    ZK_CHECK(counter.write_all(le));
  }
  return static_cast<uint32_t>(counter.bytes_written());
}

IoResult<ColumnIndex> open_column_index(SharedBytes bytes, uint32_t format_version) {
  if (bytes.len() == 0) return io_fail(IoErrorKind::UnexpectedEof, std::string(kEmptyColumnIndex));
  const uint8_t kind = bytes[0];
  // Checked before the cast, so the switch sees only declared kinds.
  if (kind > 2) return io_fail(IoErrorKind::InvalidData, std::string(kInvalidData));
  ZK_CHECK(bytes.advance(1));
  switch (static_cast<IndexKind>(kind)) {
    case IndexKind::Full:
      return ColumnIndex::full();
    case IndexKind::Optional:
      return ColumnIndex::optional(ZK_TRY(open_optional_index(std::move(bytes))));
    case IndexKind::Multivalued:
      break;
  }
  // Version 1 bodies are the start offsets alone. Any other version number is read in the layout
  // with a trailing length.
  if (format_version == 1) {
    SharedColumnValues<uint32_t> starts = ZK_TRY(load_u64_based_column_values<uint32_t>(std::move(bytes)));
    return ColumnIndex::multivalued(MultiValueIndexV1{std::move(starts)});
  }
  const size_t n = bytes.len();
  if (n < 4)
    return io_fail(IoErrorKind::InvalidData, fmt::format("A multivalued index of {} bytes has no length field", n));
  uint32_t len;
  std::memcpy(&len, bytes.data() + n - 4, 4);
  // Subtracting 4 cannot wrap after the check above. In a body of 100 bytes with len 30, the rows
  // take bytes 0 .. 30 and the start offsets 30 .. 96.
  if (len > n - 4)
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("A multivalued index's rows take {} bytes, {} lie before its length field", len, n - 4));
  OptionalIndex rows = ZK_TRY(open_optional_index(ZK_TRY(bytes.slice({0, len}))));
  SharedColumnValues<uint32_t> starts = ZK_TRY(load_u64_based_column_values<uint32_t>(ZK_TRY(bytes.slice({len, n - 4}))));
  // The version 2 queries index the offsets with k + 1 and do no bounds check of their own, so
  // this equality is what keeps them inside the column.
  if (uint64_t{starts->num_vals()} != uint64_t{rows.num_non_nulls()} + 1)
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("A multivalued index has {} start offsets for {} rows with values", starts->num_vals(),
                               rows.num_non_nulls()));
  return ColumnIndex::multivalued(MultiValueIndexV2{std::move(rows), std::move(starts)});
}

}  // namespace zelkor::quarlen::columnar
