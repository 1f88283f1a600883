/*
 * Merges columns group by group, streaming each merged column straight into the output.
 * merge_columnar_files validates the row order, collects unopened handles into groups, and then
 * for each group opens and checks the inputs, settles on one type, converts the columns and writes
 * them. Later steps index by row, value position and term ordinal without checks of their own, so
 * the validation has to come first. Throughout, slot s of each per-input vector belongs to input
 * s, and an input without the column keeps an empty slot so that the numbering of the merge order
 * still fits.
 */
#include "quarlen/columnar/merge.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "quarlen/columnar/column_index_merge.h"
#include "quarlen/columnar/column_writer.h"
#include "quarlen/columnar/column_values/monotonic_mapping_column.h"
#include "quarlen/columnar/column_values/u128_based/u128_based.h"
#include "quarlen/columnar/column_values/u64_based.h"
#include "quarlen/columnar/columnar_serializer.h"
#include "quarlen/columnar/merge_dictionary.h"

namespace zelkor::quarlen::columnar {
namespace {

std::unexpected<IoError> invalid_merge_data(std::string message) {
  return io_fail(IoErrorKind::InvalidData, std::move(message));
}

// Shifting the bytes out one by one makes the result independent of the host's byte order:
// 0x01020304 is written as 04 03 02 01.
IoResult<void> write_merge_u32_le(Write& out, uint32_t v) {
  const uint8_t le[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                         static_cast<uint8_t>(v >> 24)};
  return out.write_all(le);
}

// Bytes and string columns keep their index inside `ordinals`, the others hold it directly; the
// requires test tells the two shapes apart at compile time. The reference points into `c` and is
// valid only as long as `c` is.
const ColumnIndex& index_of(const DynamicColumn& c) {
  return std::visit(
      [](const auto& col) -> const ColumnIndex& {
        if constexpr (requires { col.ordinals; }) return col.ordinals.index;
        else return col.index;
      },
      c);
}

// For bytes and string columns this counts the stored ordinals, one for each value, and not the
// distinct terms of the dictionary.
uint32_t num_vals_of(const DynamicColumn& c) {
  return std::visit(
      [](const auto& col) -> uint32_t {
        if constexpr (requires { col.ordinals; }) return col.ordinals.values->num_vals();
        else return col.values->num_vals();
      },
      c);
}

// get_if matches the exact alternative, so strings need a test of their own although a StrColumn
// converts to a BytesColumn pointer. The result is borrowed from `c`, and null means the column
// has no dictionary.
const BytesColumn* bytes_column_of(const DynamicColumn& c) {
  if (const auto* b = std::get_if<BytesColumn>(&c)) return b;
  if (const auto* s = std::get_if<StrColumn>(&c)) return s;
  return nullptr;
}

// The order covers the inputs: one alive set per input, each covering its
// rows, and only rows the inputs have.
IoResult<void> check_order(const MergeRowOrder& order, const std::vector<uint32_t>& rows_per_segment) {
  const size_t n = rows_per_segment.size();
  if (const StackMergeOrder* stack = order.stack()) {
    if (stack->row_ends.size() != n) {
      return invalid_merge_data(
          fmt::format("a stacked merge order of {} inputs over {} inputs", stack->row_ends.size(), n));
    }
    // The running total is 64 bits wide, so adding up the 32-bit row counts does not wrap. Inputs
    // of 3, 0 and 2 rows need the ends 3, 3 and 5.
    uint64_t end = 0;
    for (size_t i = 0; i < n; ++i) {
      end += rows_per_segment[i];
      if (stack->row_ends[i] != end) {
        return invalid_merge_data(fmt::format("a stacked merge order ends input {} at row {}, its rows end at {}", i,
                                              stack->row_ends[i], end));
      }
    }
    return {};
  }
  const ShuffleMergeOrder& shuffled = *order.shuffled();
  if (shuffled.alive_bitsets.size() != n) {
    return invalid_merge_data(
        fmt::format("a merge order with {} alive sets over {} inputs", shuffled.alive_bitsets.size(), n));
  }
  for (size_t i = 0; i < n; ++i) {
    const auto& alive = shuffled.alive_bitsets[i];
    // An input without an alive set is accepted as it is. A set may cover more rows than the input
    // has, but not fewer.
    if (alive && alive->max_value() < rows_per_segment[i]) {
      return invalid_merge_data(fmt::format("the alive set of input {} covers {} rows of its {}", i, alive->max_value(),
                                            rows_per_segment[i]));
    }
  }
  for (const RowAddr& a : shuffled.new_row_id_to_old_row_id) {
    // The input number is tested first because it is the index into rows_per_segment in the second
    // half of the condition.
    if (a.segment >= n || a.row >= rows_per_segment[a.segment]) {
      return invalid_merge_data(
          fmt::format("a merge order names row {} of input {} of {} inputs", a.row, a.segment, n));
    }
  }
  return {};
}

// Rows strictly ascending and below `rows`.
IoResult<void> check_rows(BoxedIter<uint32_t> it, uint32_t rows) {
  // Empty until the first row has been read, so that row 0 is accepted as a start. The rows 0, 2,
  // 2 fail at the second 2.
  std::optional<uint32_t> prev;
  while (auto r = it->next()) {
    if ((prev && *r <= *prev) || *r >= rows)
      return invalid_merge_data(fmt::format("rows with values out of order at row {}", *r));
    prev = r;
  }
  return {};
}

// Start offsets that never decrease (strictly increase when every row they
// cover has a value).
IoResult<void> check_starts(const ColumnValues<uint32_t>& starts, bool strict) {
  auto it = starts.iter();
  std::optional<uint32_t> prev;
  while (auto s = it->next()) {
    // Equal neighbours mean a row without values. The offsets 0, 2, 2, 5 therefore pass when not
    // strict, with row 1 empty, and fail when strict.
    if (prev && (*s < *prev || (strict && *s == *prev))) {
      return invalid_merge_data(fmt::format("start offsets {} then {}", *prev, *s));
    }
    prev = s;
  }
  return {};
}

// What the merged sources rely on, checked in one pass: the column index
// covers the input's rows and agrees with itself, and term ordinals lie in
// their dictionary.
IoResult<void> check_column(const DynamicColumn& column, uint32_t rows) {
  const ColumnIndex& index = index_of(column);
  const uint32_t num_vals = num_vals_of(column);
  if (const OptionalIndex* o = index.optional_index()) {
    if (o->num_rows() != rows)
      return invalid_merge_data(fmt::format("an index over {} rows in a segment of {}", o->num_rows(), rows));
    ZK_CHECK(check_rows(o->iter_non_null_docs(), rows));
  } else if (const MultiValueIndex* m = index.multivalued_index()) {
    if (const auto* v2 = std::get_if<MultiValueIndexV2>(m)) {
      if (v2->rows_with_values.num_rows() != rows) {
        return invalid_merge_data(
            fmt::format("an index over {} rows in a segment of {}", v2->rows_with_values.num_rows(), rows));
      }
      ZK_CHECK(check_rows(v2->rows_with_values.iter_non_null_docs(), rows));
      // This form has offsets only for the rows listed in rows_with_values, so an empty range
      // would contradict that list; hence the strict check.
      ZK_CHECK(check_starts(*v2->start_index_column, true));
    } else {
      const auto& v1 = std::get<MultiValueIndexV1>(*m);
      // Row r takes the values from offset r up to offset r + 1, which needs one offset more than
      // there are rows. The sum is done in 64 bits because UINT32_MAX + 1 would wrap to 0 in 32.
      if (uint64_t{v1.start_index_column->num_vals()} != uint64_t{rows} + 1) {
        return invalid_merge_data(
            fmt::format("{} start offsets in a segment of {} rows", v1.start_index_column->num_vals(), rows));
      }
      ZK_CHECK(check_starts(*v1.start_index_column, false));
    }
  } else if (!index.is_empty() && num_vals != rows) {
    // With the optional, multivalued and empty cases ruled out, the index is full: each row has
    // exactly one value, so both counts must agree.
    return invalid_merge_data(fmt::format("a full index of {} values in a segment of {} rows", num_vals, rows));
  }
  if (const BytesColumn* b = bytes_column_of(column)) {
    const uint64_t terms = b->dictionary->num_terms();
    // Every term takes at least one byte of the table's blocks.
    if (terms > b->dictionary->data_len()) {
      return invalid_merge_data(
          fmt::format("a dictionary announcing {} terms in {} bytes", terms, b->dictionary->data_len()));
    }
    // Each ordinal is read once here because MergedColumnValues later uses it as a plain subscript
    // into the renumbering table of its input.
    auto it = b->ordinals.values->iter();
    while (auto o = it->next()) {
      if (*o >= terms) return invalid_merge_data(fmt::format("term ordinal {} in a dictionary of {} terms", *o, terms));
    }
  }
  return {};
}

// Tells whether at least one value of the column belongs to a surviving row, stopping at the first
// one found. The answer also affects the type of the group, since a dropped column has no say in
// column_type_after_merge.
bool keeps_values_after_merge(const DynamicColumn& column, size_t segment, const MergeRowOrder& order) {
  if (num_vals_of(column) == 0) return false;
  const ShuffleMergeOrder* shuffled = order.shuffled();
  // Without an alive set no row counts as deleted, so having a value at all is enough.
  if (shuffled == nullptr || !shuffled->alive_bitsets[segment]) return true;
  const ReadOnlyBitSet& alive = *shuffled->alive_bitsets[segment];
  const ColumnIndex& index = index_of(column);
  if (index.is_empty()) return false;
  if (const OptionalIndex* o = index.optional_index()) {
    auto rows = o->iter_non_null_docs();
    while (auto r = rows->next()) {
      if (alive.contains(*r)) return true;
    }
    return false;
  }
  if (index.multivalued_index()) {
    // The optional case walks the rows with values and asks the alive set; here it is the other
    // way round, walking the alive rows and asking the index.
    auto rows = alive.iter();
    while (auto r = rows.next()) {
      if (index.has_value(*r)) return true;
    }
    return false;
  }
  // In a full index every row has a value, so one alive row suffices.
  return alive.len() > 0;
}

// The values of every input in the merge order's value-row order, each
// input's own ordinals renumbered by `remap` when given.
template <class T>
class MergedColumnValues final : public Iterable<T> {
 public:
  // Keeps references to all its arguments and copies nothing, so the vectors, the order and the
  // renumbering tables must outlive this object and its iterators.
  MergedColumnValues(const std::vector<SharedColumnValues<T>>& values, const std::vector<ColumnIndex>& indexes,
                     const MergeRowOrder& order, const std::vector<std::vector<uint64_t>>* remap = nullptr)
      : values_(values), indexes_(indexes), order_(order), remap_(remap) {}

  // Each call starts again from the first value, which lets a caller go over the sequence more
  // than once, as the IP address branch of merge_column does to count before writing.
  BoxedIter<T> boxed_iter() const override { return std::make_unique<Iter>(*this); }

 private:
  class Iter final : public ValueIterator<T> {
   public:
    explicit Iter(const MergedColumnValues& m) : m_(m) {}
    std::optional<T> next() override {
      if (m_.order_.stack()) return next_stacked();
      return next_shuffled();
    }
    // No total is known up front, so the hint promises nothing: at least 0 values and no upper
    // bound.
    SizeHint size_hint() const override { return {0, std::nullopt}; }

   private:
    T mapped(size_t s, T v) const {
      if constexpr (std::is_same_v<T, uint64_t>) {
        // The table is chosen by input and then by old ordinal. If the table of input 1 is {0, 3},
        // its ordinal 1 comes out as 3, while ordinal 1 of another input may become something
        // else.
        if (m_.remap_) return (*m_.remap_)[s][v];
      }
      return v;
    }
    // Plays the inputs one after the other in full. The loop, rather than a single step, is needed
    // to pass over empty slots and inputs that yield no values.
    std::optional<T> next_stacked() {
      while (true) {
        if (cur_) {
          // seg_ was already advanced when this iterator was opened, so the input being read is
          // seg_ - 1.
          if (auto v = cur_->next()) return mapped(seg_ - 1, *v);
          cur_.reset();
        }
        if (seg_ == m_.values_.size()) return std::nullopt;
        const auto& values = m_.values_[seg_++];
        if (values) cur_ = values->iter();
      }
    }
    std::optional<T> next_shuffled() {
      const auto& rows = m_.order_.shuffled()->new_row_id_to_old_row_id;
      // v_ and end_ delimit the values left in the current row, and equal means used up. Rows
      // without values leave them equal, so the loop goes on to the next row; a row with the range
      // 4 to 6 yields values 4 and 5 over two calls.
      while (v_ == end_) {
        if (j_ == rows.size()) return std::nullopt;
        const RowAddr a = rows[j_++];
        seg_ = a.segment;
        if (!m_.values_[seg_]) continue;
        const U32Range r = m_.indexes_[seg_].value_row_ids(a.row);
        v_ = r.start;
        // An end below the start is raised to the start and so counts as an empty row. Otherwise
        // v_ would begin beyond end_ and the equality test above would not stop it.
        end_ = std::max(r.start, r.end);
      }
      return mapped(seg_, m_.values_[seg_]->get_val(v_++));
    }

    const MergedColumnValues& m_;
    size_t seg_ = 0;
    BoxedIter<T> cur_;
    size_t j_ = 0;
    uint32_t v_ = 0;
    uint32_t end_ = 0;
  };

  const std::vector<SharedColumnValues<T>>& values_;
  const std::vector<ColumnIndex>& indexes_;
  const MergeRowOrder& order_;
  const std::vector<std::vector<uint64_t>>* remap_;
};

// The stored u64 form of a numeric, date or boolean column.
std::optional<Column<uint64_t>> dynamic_column_to_u64_monotonic(DynamicColumn column) {
  return std::visit(
      [](auto&& c) -> std::optional<Column<uint64_t>> {
        using C = std::decay_t<decltype(c)>;
        // Values that are u64 already are passed on untouched; the other types are wrapped in
        // their mapping to the stored form. Address, bytes and string columns give none.
        if constexpr (std::is_same_v<C, Column<uint64_t>>) {
          return std::move(c);
        } else if constexpr (std::is_same_v<C, Column<int64_t>> || std::is_same_v<C, Column<double>> ||
                             std::is_same_v<C, Column<bool>> || std::is_same_v<C, Column<DateTime>>) {
          using T = typename decltype(c.values)::element_type::Value;
          return Column<uint64_t>{std::move(c.index),
                                  make_mapping_column<StrictlyMonotonicMappingToInternal<T>>(std::move(c.values))};
        } else {
          return std::nullopt;
        }
      },
      std::move(column));
}

// Index n, then the values through `write_values`, then n; each input's
// index and values from `split` (none: an Empty index over its rows).
template <class T, class Split, class WriteValues>
IoResult<void> merge_family(const std::vector<uint32_t>& rows_per_segment,
                            std::vector<std::optional<DynamicColumn>>& columns, const MergeRowOrder& order,
                            Write& sink, Split&& split, WriteValues&& write_values) {
  // Both vectors must stay alive until write_values returns, because the MergedColumnValues handed
  // to it only refers to them.
  std::vector<ColumnIndex> indexes;
  std::vector<SharedColumnValues<T>> values;
  for (size_t s = 0; s < columns.size(); ++s) {
    std::optional<Column<T>> c;
    if (columns[s]) c = split(std::move(*columns[s]));
    if (c) {
      indexes.push_back(std::move(c->index));
      values.push_back(std::move(c->values));
    } else {
      // The placeholder still spans the input's rows, so that the merged index accounts for them
      // as rows without a value.
      indexes.push_back(ColumnIndex::empty(rows_per_segment[s]));
      values.push_back(nullptr);
    }
  }
  // The index length is known only once the index has been written, which is why it follows the
  // values as a trailer.
  const uint32_t index_len = ZK_TRY(serialize_column_index(merge_column_index(indexes, order), sink));
  ZK_CHECK(write_values(MergedColumnValues<T>(values, indexes, order)));
  return write_merge_u32_le(sink, index_len);
}

}  // namespace

IoResult<GroupedColumns> GroupedColumnsHandle::open(const MergeRowOrder& order,
                                                    const std::vector<uint32_t>& rows_per_segment) const {
  GroupedColumns group;
  group.required_type = required_type;
  group.segment_columns.resize(segment_columns.size());
  for (size_t s = 0; s < segment_columns.size(); ++s) {
    if (!segment_columns[s]) continue;
    DynamicColumn column = ZK_TRY(segment_columns[s]->open());
    // The check must come before keeps_values_after_merge, which trusts the row numbers in the
    // index. Its message is repeated with the input number in front.
    if (auto checked = check_column(column, rows_per_segment[s]); !checked) {
      return invalid_merge_data(fmt::format("input {}: {}", s, checked.error().message()));
    }
    if (keeps_values_after_merge(column, s, order)) group.segment_columns[s] = std::move(column);
  }
  return group;
}

ColumnType GroupedColumns::column_type_after_merge() const {
  // A required type wins without a look at the values; a column that does not fit it fails later,
  // in coerce_columns.
  if (required_type) return *required_type;
  std::set<uint8_t> types;
  for (const auto& c : segment_columns) {
    if (c) types.insert(to_code(column_type_of(*c)));
  }
  // One shared type needs no look at the values either.
  if (types.size() == 1) return static_cast<ColumnType>(*types.begin());
  // Only the two extremes of each column are noted, as everything else lies between them. With an
  // I64 column from -5 to 10 and a U64 column reaching 2^63, neither integer type holds both, and
  // the result is F64.
  NumericalCompatibility compatibility;
  for (const auto& c : segment_columns) {
    if (!c) continue;
    if (const auto* i = std::get_if<Column<int64_t>>(&*c)) {
      compatibility.note_value(i->values->min_value());
      compatibility.note_value(i->values->max_value());
    } else if (const auto* u = std::get_if<Column<uint64_t>>(&*c)) {
      compatibility.note_value(u->values->min_value());
      compatibility.note_value(u->values->max_value());
    } else if (const auto* f = std::get_if<Column<double>>(&*c)) {
      compatibility.note_value(f->values->min_value());
      compatibility.note_value(f->values->max_value());
    } else {
      contract_breach("a merged group holds several types that are not all numeric");
    }
  }
  return static_cast<ColumnType>(compatibility.resolved_type());
}

IoResult<void> coerce_columns(ColumnType type, std::vector<std::optional<DynamicColumn>>& columns) {
  const bool numeric = category_of(type) == ColumnTypeCategory::Numerical;
  for (auto& slot : columns) {
    if (!slot) continue;
    if (numeric) {
      // The column is moved out of its slot before the outcome is known, so after an error the
      // vector is partly converted and must not be used further.
      auto coerced = coerce_numerical(std::move(*slot), numerical_type_of(type));
      if (!coerced) return io_fail(IoErrorKind::InvalidInput, "");
      slot = std::move(*coerced);
    } else if (column_type_of(*slot) != type) {
      return io_fail(IoErrorKind::InvalidInput, fmt::format("Cannot coerce column of type `{}` to `{}`",
                                                            column_type_name(column_type_of(*slot)),
                                                            column_type_name(type)));
    }
  }
  return {};
}

IoResult<void> merge_column(ColumnType type, const std::vector<uint32_t>& rows_per_segment,
                            std::vector<std::optional<DynamicColumn>> columns, const MergeRowOrder& order,
                            Write& sink) {
  switch (type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
    case ColumnType::Bool:
    case ColumnType::DateTime:
      // All these types share one path through their u64 form. That works only because the columns
      // have one common type by now; the same u64 could mean different values in columns of
      // different types.
      return merge_family<uint64_t>(rows_per_segment, columns, order, sink, dynamic_column_to_u64_monotonic,
                                    [&](const MergedColumnValues<uint64_t>& values) {
                                      return serialize_u64_based_column_values(values, kValueCodecs, sink);
                                    });
    case ColumnType::IpAddr:
      return merge_family<uint128_t>(
          rows_per_segment, columns, order, sink,
          [](DynamicColumn c) -> std::optional<Column<uint128_t>> {
            auto* ip = std::get_if<Column<Ipv6Addr>>(&c);
            if (!ip) return std::nullopt;
            return Column<uint128_t>{std::move(ip->index), make_mapping_column<StrictlyMonotonicMappingToInternal<Ipv6Addr>>(
                                                               std::move(ip->values))};
          },
          [&](const MergedColumnValues<uint128_t>& values) -> IoResult<void> {
            uint64_t n = 0;
            // The writer wants the number of values before it sees them, so the sequence is run
            // through once just to count. The count is 64 bits wide so that the limit can be
            // tested before narrowing.
            for (auto it = values.boxed_iter(); it->next();) ++n;
            if (n > UINT32_MAX) return invalid_merge_data(fmt::format("a merged column of {} values", n));
            return write_compact_space_block(values, static_cast<uint32_t>(n), sink);
          });
    case ColumnType::Str:
    case ColumnType::Bytes:
      break;
  }
  // These pointers lead into `columns`, which this function owns by value and keeps until it
  // returns.
  std::vector<const BytesColumn*> bytes(columns.size());
  for (size_t s = 0; s < columns.size(); ++s) bytes[s] = columns[s] ? bytes_column_of(*columns[s]) : nullptr;
  // The merged dictionary goes into the sink first, and the mapping it returns is needed below to
  // renumber the ordinals. The full sequence is dictionary, index, ordinals, index length,
  // dictionary length.
  auto [dictionary_len, mapping] = ZK_TRY(merge_dictionaries(bytes, order, sink));
  std::vector<ColumnIndex> indexes;
  std::vector<SharedColumnValues<uint64_t>> ordinals;
  for (size_t s = 0; s < columns.size(); ++s) {
    if (bytes[s]) {
      indexes.push_back(bytes[s]->ordinals.index);
      ordinals.push_back(bytes[s]->ordinals.values);
    } else {
      indexes.push_back(ColumnIndex::empty(rows_per_segment[s]));
      ordinals.push_back(nullptr);
    }
  }
  const uint32_t index_len = ZK_TRY(serialize_column_index(merge_column_index(indexes, order), sink));
  ZK_CHECK(serialize_u64_based_column_values(MergedColumnValues<uint64_t>(ordinals, indexes, order, &mapping.new_ordinals),
                                             kValueCodecs, sink));
  ZK_CHECK(write_merge_u32_le(sink, index_len));
  return write_merge_u32_le(sink, dictionary_len);
}

IoResult<ColumnGroups> group_columns_for_merge(const std::vector<std::shared_ptr<const ColumnarReader>>& readers,
                                               const std::vector<std::pair<std::string, ColumnType>>& required_columns) {
  ColumnGroups groups;
  auto group_of = [&](const std::string& name, ColumnType type) -> GroupedColumnsHandle& {
    // The subscript creates the group at its first mention. The key holds the category and not the
    // type, so an I64 column in one input and an F64 column of the same name in another meet in
    // one group.
    GroupedColumnsHandle& g = groups[{name, category_of(type)}];
    if (g.segment_columns.empty()) g.segment_columns.resize(readers.size());
    return g;
  };
  // Required columns go in first, so their groups exist even when no input has such a column.
  // Naming one twice with the same type is accepted.
  for (const auto& [name, type] : required_columns) {
    GroupedColumnsHandle& g = group_of(name, type);
    if (g.required_type && *g.required_type != type) {
      return io_fail(IoErrorKind::InvalidInput,
                     "Required column conflicts with another required column of the same type category.");
    }
    g.required_type = type;
  }
  for (size_t i = 0; i < readers.size(); ++i) {
    for (auto& [name, handle] : ZK_TRY(readers[i]->all_columns())) {
      const ColumnType type = handle.column_type;
      // Only the handle is stored; the column itself is opened later by
      // GroupedColumnsHandle::open. Inputs that lack the column keep their empty slot.
      group_of(name, type).segment_columns[i] = std::move(handle);
    }
  }
  return groups;
}

IoResult<void> merge_columnar_files(const std::vector<std::shared_ptr<const ColumnarReader>>& readers,
                                    const std::vector<std::pair<std::string, ColumnType>>& required_columns,
                                    MergeRowOrder merge_order, Write& output) {
  std::vector<uint32_t> rows_per_segment;
  for (const auto& r : readers) rows_per_segment.push_back(r->num_rows());
  ZK_CHECK(check_order(merge_order, rows_per_segment));
  const ColumnGroups groups = ZK_TRY(group_columns_for_merge(readers, required_columns));
  ColumnarSerializer serializer(output);
  for (const auto& [key, handle] : groups) {
    // Opening inside the loop means that the opened columns of one group are released before the
    // next group is read.
    GroupedColumns group = ZK_TRY(handle.open(merge_order, rows_per_segment));
    // Tested after opening, because open also empties the slots of columns whose values are all
    // gone. A group with a required type is written even when every slot is empty.
    if (!group.required_type && std::ranges::none_of(group.segment_columns, [](const auto& c) { return c.has_value(); })) {
      continue;
    }
    const ColumnType type = group.column_type_after_merge();
    ZK_CHECK(coerce_columns(type, group.segment_columns));
    // The type must be final here, as it is handed over before any data of the column. Columns
    // start in the key order of the map.
    ColumnSerializer sink = serializer.start_column(key.first, type);
    ZK_CHECK(merge_column(type, rows_per_segment, std::move(group.segment_columns), merge_order, sink));
    // Each column is finished before the loop starts the next one.
    ZK_CHECK(std::move(sink).finalize());
  }
  return std::move(serializer).finalize(merge_order.num_rows());
}

}  // namespace zelkor::quarlen::columnar
