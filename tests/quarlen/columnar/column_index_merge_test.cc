// The merged column index of a column: its kind in stacked and shuffled
// order, its rows with values and its start offsets.

#include "quarlen/columnar/column_index_merge.h"

#include <gtest/gtest.h>

#include "quarlen/columnar/column_values/u64_based.h"

namespace zelkor::quarlen::columnar {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the index and opens it again, so the merge gets its inputs in the form it would read from
// storage.
ColumnIndex reopened(const SerializableColumnIndex& index, uint32_t version = 2) {
  BytesWriter out;
  EXPECT_TRUE(serialize_column_index(index, out).has_value());
  return open_column_index(SharedBytes(std::move(out).take()), version).value();
}

ColumnIndex optional(std::vector<uint32_t> rows, uint32_t num_rows) {
  return reopened(SerializableOptionalIndex{std::make_unique<SliceIterable<uint32_t>>(rows), num_rows});
}

// rows lists the rows with values and starts has one entry more: {0, 2} with {0, 2, 3} gives row 0
// two values and row 2 one.
ColumnIndex multivalued(std::vector<uint32_t> rows, std::vector<uint32_t> starts, uint32_t num_rows) {
  return reopened(SerializableMultivalueIndex{
      SerializableOptionalIndex{std::make_unique<SliceIterable<uint32_t>>(rows), num_rows},
      std::make_unique<SliceIterable<uint32_t>>(starts)});
}

// A version-1 index: the start offsets of every row and one more.
ColumnIndex multivalued_v1(std::vector<uint64_t> starts) {
  BytesWriter out;
  // Kind byte 2 is shared with version 2, so only the version given on opening makes the offsets
  // count every row.
  const uint8_t kind = 2;
  EXPECT_TRUE(out.write_all(std::span(&kind, 1)).has_value());
  EXPECT_TRUE(serialize_u64_values(SliceIterable<uint64_t>(starts), kStartOffsetCodecs, out).has_value());
  return open_column_index(SharedBytes(std::move(out).take()), 1).value();
}

// Each call asks for a new iterator and so makes a pass of its own, which the double read in
// merged() relies on.
std::vector<uint32_t> all_of(const Iterable<uint32_t>& source) {
  std::vector<uint32_t> out;
  for (auto it = source.boxed_iter(); auto v = it->next();) out.push_back(*v);
  return out;
}

// Fields that a kind doesn't have stay empty. For Full even num_rows is 0, as that index carries
// no row count.
struct Merged {
  IndexKind kind;
  std::vector<uint32_t> rows;    // Optional and Multivalued
  std::vector<uint32_t> starts;  // Multivalued
  uint32_t num_rows = 0;
  bool operator==(const Merged&) const = default;
};

// Copies the merged sources into plain vectors while the serializable index is still alive, so the
// result can be compared after it is gone.
Merged merged(const std::vector<ColumnIndex>& indexes, const MergeRowOrder& order) {
  const SerializableColumnIndex index = merge_column_index(indexes, order);
  if (std::holds_alternative<ColumnIndex::Full>(index)) return {IndexKind::Full, {}, {}, 0};
  if (const auto* o = std::get_if<SerializableOptionalIndex>(&index)) {
    return {IndexKind::Optional, all_of(*o->non_null_rows), {}, o->row_count};
  }
  const auto& m = std::get<SerializableMultivalueIndex>(index);
  // Every pass gives the same answer.
  EXPECT_EQ(all_of(*m.value_starts), all_of(*m.value_starts));
  return {IndexKind::Multivalued, all_of(*m.rows_with_values.non_null_rows), all_of(*m.value_starts),
          m.rows_with_values.row_count};
}

// Starts with all rows set and clears the deleted ones: alive(3, {1}) keeps rows 0 and 2.
std::optional<ReadOnlyBitSet> alive(uint32_t rows, std::vector<uint32_t> deleted) {
  BitSet set = BitSet::with_max_value_and_full(rows);
  for (uint32_t d : deleted) set.remove(d);
  return ReadOnlyBitSet::from(set);
}

TEST(ColumnIndexMerge, KindsRowsAndStartOffsets) {
  struct Case {
    std::string name;
    std::vector<ColumnIndex> indexes;
    MergeRowOrder order;
    Merged want;
  };
  std::vector<Case> cases;
  // The stack order holds the running end of each input's rows, 3 and then 3 + 2. A full index
  // doesn't know its row count, so it can only come from here.
  cases.push_back({"stacked Full of 3 rows and Empty of 2", {ColumnIndex::full(), ColumnIndex::empty(2)},
                   StackMergeOrder{{3, 5}}, {IndexKind::Optional, {0, 1, 2}, {}, 5}});
  // An empty index of 0 rows is Full, so it doesn't make the merged index Optional.
  cases.push_back({"stacked Empty of 0 and Full", {ColumnIndex::empty(0), ColumnIndex::full()}, StackMergeOrder{{0, 4}},
                   {IndexKind::Full, {}, {}, 0}});
  // The two full rows count one value each, giving offsets 0, 1, 2. Rows 0 and 2 of the second
  // input move up by 2 and add two values and one, giving 4 and 5.
  cases.push_back({"stacked Full of 2 and multivalued of 3", {ColumnIndex::full(), multivalued({0, 2}, {0, 2, 3}, 3)},
                   StackMergeOrder{{2, 5}}, {IndexKind::Multivalued, {0, 1, 2, 4}, {0, 1, 2, 4, 5}, 5}});
  // Row 1 has the equal offsets 1, 1, so it has no value and drops out of both lists.
  cases.push_back({"stacked version-1 index", {multivalued_v1({0, 1, 1, 3})}, StackMergeOrder{{3}},
                   {IndexKind::Multivalued, {0, 2}, {0, 1, 3}, 3}});
  // Stacking decides by the kinds of the inputs and doesn't look at the rows, so the result is
  // Optional even with a value in each row.
  cases.push_back({"stacked Optional kept Optional though full",
                   {optional({0, 1}, 2), ColumnIndex::full()}, StackMergeOrder{{2, 3}},
                   {IndexKind::Optional, {0, 1, 2}, {}, 3}});
  cases.push_back({"shuffled without inputs", {}, ShuffleMergeOrder{}, {IndexKind::Full, {}, {}, 0}});
  // Shuffling looks at the rows that stay alive. Row 1, the only one without a value, is deleted,
  // so every remaining row has one and the result is Full.
  cases.push_back({"shuffled Optional whose rows without a value were deleted",
                   {optional({0, 2}, 3), ColumnIndex::full()},
                   ShuffleMergeOrder{{{0, 0}, {0, 2}, {1, 0}, {1, 1}}, {alive(3, {1}), std::nullopt}},
                   {IndexKind::Full, {}, {}, 0}});
  cases.push_back({"shuffled Optional with no row alive", {optional({0, 2}, 3), ColumnIndex::full()},
                   ShuffleMergeOrder{{{1, 0}}, {alive(3, {0, 1, 2}), alive(2, {1})}}, {IndexKind::Full, {}, {}, 0}});
  // The new order is input 0 row 1 without a value, then two rows with one, so the new rows 1 and
  // 2 are listed out of 3.
  cases.push_back({"shuffled Optional with an alive row without value", {optional({0, 2}, 3), ColumnIndex::full()},
                   ShuffleMergeOrder{{{0, 1}, {0, 2}, {1, 1}}, {alive(3, {0}), std::nullopt}},
                   {IndexKind::Optional, {1, 2}, {}, 3}});
  // New rows 0 to 3 have 1, 2, 0 and 1 values, which gives offsets 0, 1, 3, 4 once row 2 is left
  // out.
  cases.push_back({"shuffled multivalued without alive set", {multivalued({0, 2}, {0, 2, 3}, 3), ColumnIndex::full()},
                   ShuffleMergeOrder{{{1, 1}, {0, 0}, {0, 1}, {0, 2}}, {std::nullopt, alive(2, {0})}},
                   {IndexKind::Multivalued, {0, 1, 3}, {0, 1, 3, 4}, 4}});
  // Deleting the row with two values leaves at most one value a row, so start offsets are no
  // longer needed and the result is Optional.
  cases.push_back({"shuffled multivalued whose long row was deleted",
                   {multivalued({0, 2}, {0, 2, 3}, 3)}, ShuffleMergeOrder{{{0, 1}, {0, 2}}, {alive(3, {0})}},
                   {IndexKind::Optional, {1}, {}, 2}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind is also asked for on its own, and it has to agree with the index that the merge
    // then builds.
    EXPECT_EQ(merged_index_kind(c.indexes, c.order), c.want.kind);
    EXPECT_EQ(merged(c.indexes, c.order), c.want);
  }
}

TEST(ColumnIndexMergeDeathTest, StackingAMultivaluedIndexAsOptional) {
  // Only a merge that misjudges its kind asks for this source.
  const std::vector<ColumnIndex> indexes = {multivalued({0}, {0, 2}, 1)};
  const MergeRowOrder order(StackMergeOrder{{1}});
  const SerializableColumnIndex index = merge_column_index(indexes, order);
  // Fatal, because the std::get below throws if another kind is held. One row with two values must
  // stay Multivalued, with offsets 0 and 2.
  ASSERT_TRUE(std::holds_alternative<SerializableMultivalueIndex>(index));
  EXPECT_EQ(all_of(*std::get<SerializableMultivalueIndex>(index).value_starts), (std::vector<uint32_t>{0, 2}));
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
