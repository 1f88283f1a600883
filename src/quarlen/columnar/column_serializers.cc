/*
 * Turns a column's recorded operations into its serialized bytes. Each serializer drains the
 * stream once through collect, which appends the converted values to a scratch list and builds the
 * index that fits the cardinality; only then are index, values and trailing lengths written. The
 * index refers to the scratch lists, so it must be written before the same buffers serve another
 * column. Str and Bytes columns write their dictionary first and store each value as its term's
 * position in sorted order. Write errors go back to the caller, while data that breaks the
 * writer's contract goes to contract_breach.
 */
#include "quarlen/columnar/column_serializers.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quarlen/columnar/column_values/u128_based/u128_based.h"
#include "quarlen/columnar/column_values/u64_based.h"
#include "quarlen/columnar/columnar_writer.h"
#include "quarlen/sstable/writer.h"

namespace zelkor::quarlen::columnar {
namespace {

// Built from shifts, so the bytes do not depend on the host's byte order: 300 gives 2C 01 00 00.
IoResult<void> write_u32_le(Write& out, uint32_t v) {
  const uint8_t le[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                         static_cast<uint8_t>(v >> 24)};
  return out.write_all(le);
}

// Reads every operation, hands each value to `push` and returns the column
// index of the rows seen, over the scratch lists.
template <class V, class Push>
SerializableColumnIndex collect(Cardinality cardinality, uint32_t num_docs, ColumnOperationIterator<V>& ops,
                                ScratchBuffers& scratch, Push&& push) {
  // `cardinality` must describe the stream, since it alone decides which parts of it are kept.
  switch (cardinality) {
    case Cardinality::Full:
      // Row operations are skipped: with exactly one value in each row, the n-th value belongs to
      // row n.
      while (auto op = ops.next()) {
        if (op->index() == 1) push(std::get<1>(*op));
      }
      return ColumnIndex::Full{};
    case Cardinality::Optional:
      scratch.optional_rows.clear();
      while (auto op = ops.next()) {
        if (const auto* r = std::get_if<NewRow>(&*op)) {
          // The row is listed before any value is seen, which relies on the writer recording a
          // NewRow only for a document that received a value.
          scratch.optional_rows.push_back(r->row);
        } else {
          push(std::get<1>(*op));
        }
      }
      return SerializableOptionalIndex{std::make_unique<RowIdSlice>(scratch.optional_rows), num_docs};
    case Cardinality::Multivalued:
      break;
  }
  // The builder still holds the lists of the last Multivalued column it served.
  scratch.multivalued.reset();
  while (auto op = ops.next()) {
    if (const auto* r = std::get_if<NewRow>(&*op)) {
      scratch.multivalued.record_row(r->row);
    } else {
      scratch.multivalued.record_value();
      push(std::get<1>(*op));
    }
  }
  return scratch.multivalued.finish(num_docs);
}

// Column index, u64 values block, index length.
IoResult<void> write_u64_column(const SerializableColumnIndex& index, const std::vector<uint64_t>& values,
                                Write& sink) {
  // The index length is known only after the index is written, which is why it follows the values.
  const uint32_t index_len = ZK_TRY(serialize_column_index(index, sink));
  ZK_CHECK(serialize_u64_based_column_values(SliceIterable<uint64_t>(values), kValueCodecs, sink));
  return write_u32_le(sink, index_len);
}

uint64_t numerical_to_u64(NumericalType type, const NumericalValue& v) {
  switch (type) {
    case NumericalType::I64:
      if (const auto* u = std::get_if<uint64_t>(&v)) return to_u64(static_cast<int64_t>(*u));
      if (const auto* i = std::get_if<int64_t>(&v)) return to_u64(*i);
      break;
    case NumericalType::U64:
      if (const auto* u = std::get_if<uint64_t>(&v)) return *u;
      if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<uint64_t>(*i);
      // A double in an integer column matches neither test and leaves the switch for the
      // contract_breach below.
      break;
    case NumericalType::F64:
      // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
      return std::visit([](auto x) { return to_u64(static_cast<double>(x)); }, v);
  }
  contract_breach(fmt::format("{} reached a column of type {}", numerical_value_debug(v), numerical_type_name(type)));
}

}  // namespace

// Has to run before each column: finish leaves its closing offset in value_starts_, and a second
// column would be appended behind it.
void MultivaluedIndexBuilder::reset() {
  rows_with_values_.clear();
  value_starts_.clear();
  values_seen_ = 0;
  current_row_ = 0;
  current_row_has_value_ = false;
}

// Only remembers the row. It enters the list with its first value, so a row without values leaves
// no trace.
void MultivaluedIndexBuilder::record_row(uint32_t row) {
  current_row_ = row;
  current_row_has_value_ = false;
}

// Row 4 with two values and row 7 with one give rows 4, 7 and starts 0, 2; finish then adds 3. The
// start is stored before the count goes up, so it is the position of the row's first value.
void MultivaluedIndexBuilder::record_value() {
  if (!current_row_has_value_) {
    current_row_has_value_ = true;
    rows_with_values_.push_back(current_row_);
    value_starts_.push_back(values_seen_);
  }
  ++values_seen_;
}

// Call once per column, after its last value. The added offset ends the last row; without any
// values the starts are just 0.
SerializableMultivalueIndex MultivaluedIndexBuilder::finish(uint32_t num_rows) {
  value_starts_.push_back(values_seen_);
  return SerializableMultivalueIndex{
      SerializableOptionalIndex{std::make_unique<RowIdSlice>(rows_with_values_), num_rows},
      std::make_unique<SliceIterable<uint32_t>>(value_starts_)};
}

IoResult<void> serialize_numerical_column(Cardinality cardinality, uint32_t num_docs, NumericalType type,
                                          ColumnOperationIterator<NumericalValue> ops, ScratchBuffers& scratch,
                                          Write& sink) {
  scratch.u64_values.clear();
  // The values are filled in as a side effect of collect, so it must run before write_u64_column
  // reads them.
  const SerializableColumnIndex index = collect(cardinality, num_docs, ops, scratch, [&](const NumericalValue& v) {
    scratch.u64_values.push_back(numerical_to_u64(type, v));
  });
  return write_u64_column(index, scratch.u64_values, sink);
}

IoResult<void> serialize_bool_column(Cardinality cardinality, uint32_t num_docs, ColumnOperationIterator<bool> ops,
                                     ScratchBuffers& scratch, Write& sink) {
  scratch.u64_values.clear();
  const SerializableColumnIndex index =
      collect(cardinality, num_docs, ops, scratch, [&](bool v) { scratch.u64_values.push_back(v ? 1 : 0); });
  return write_u64_column(index, scratch.u64_values, sink);
}

IoResult<void> serialize_ip_addr_column(Cardinality cardinality, uint32_t num_docs,
                                        ColumnOperationIterator<Ipv6Addr> ops, ScratchBuffers& scratch, Write& sink) {
  scratch.ip_values.clear();
  const SerializableColumnIndex index =
      collect(cardinality, num_docs, ops, scratch, [&](const Ipv6Addr& v) { scratch.ip_values.push_back(to_u128(v)); });
  const uint32_t index_len = ZK_TRY(serialize_column_index(index, sink));
  ZK_CHECK(write_compact_space_block(SliceIterable<uint128_t>(scratch.ip_values),
                                     static_cast<uint32_t>(scratch.ip_values.size()), sink));
  return write_u32_le(sink, index_len);
}

// Sorts the terms, maps each unordered id to its sorted position, writes the dictionary, then
// writes the column with positions in place of ids. With "pear" as id 0 and "apple" as id 1 the
// map is 1, 0, and the ids 0, 1, 0 are stored as 1, 0, 1.
IoResult<void> serialize_bytes_or_str_column(Cardinality cardinality, uint32_t num_docs, bool sort_values_within_row,
                                             const DictionaryBuilder& dictionary,
                                             const arena::MemoryArena& values_arena,
                                             ColumnOperationIterator<UnorderedId> ops, ScratchBuffers& scratch,
                                             Write& sink) {
  // The views own no bytes: the storage behind the dictionary's keys must stay in place until the
  // table is written.
  std::vector<std::pair<std::string_view, UnorderedId>> terms;
  terms.reserve(dictionary.len());
  auto it = dictionary.iter(values_arena);
  while (auto entry = it.next()) {
    const std::span<const uint8_t> key = entry->first;
    terms.emplace_back(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                       values_arena.read<UnorderedId>(entry->second));
  }
  // string_view compares bytes as unsigned char: a term before every longer
  // term it begins.
  std::sort(terms.begin(), terms.end());
  std::vector<uint32_t> id_to_ordinal(terms.size());
  for (size_t k = 0; k < terms.size(); ++k) {
    // Ids index the map directly, so they must lie in 0 .. n-1 for n terms.
    if (terms[k].second >= terms.size()) contract_breach("a term id beyond its dictionary");
    id_to_ordinal[terms[k].second] = static_cast<uint32_t>(k);
  }

  CountingWriter<Write*> dictionary_out(&sink);
  sstable::Writer table = sstable::Writer::void_table(dictionary_out);
  // Inserting in sorted order makes a term's place in the table equal to its ordinal in
  // id_to_ordinal.
  for (const auto& [term, id] : terms) ZK_CHECK(table.insert(term));
  ZK_CHECK(std::move(table).finish());
  // Taken after finish, so that the bytes finish writes are counted too.
  const auto dictionary_len = static_cast<uint32_t>(dictionary_out.bytes_written());

  scratch.u64_values.clear();
  const SerializableColumnIndex index = collect(cardinality, num_docs, ops, scratch, [&](UnorderedId id) {
    if (id >= id_to_ordinal.size()) contract_breach("a term id beyond its dictionary");
    scratch.u64_values.push_back(id_to_ordinal[id]);
  });
  if (cardinality == Cardinality::Multivalued && sort_values_within_row) {
    // collect has already closed the starts, so each neighbouring pair bounds one row: starts 0,
    // 2, 3 turn the ordinals 5, 1, 4 into 1, 5, 4. Row lengths do not change, so the index stays
    // valid. For other cardinalities these starts would be left over from an earlier column.
    const std::vector<uint32_t>& starts = scratch.multivalued.value_starts();
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
      std::sort(scratch.u64_values.begin() + starts[i], scratch.u64_values.begin() + starts[i + 1]);
    }
  }
  ZK_CHECK(write_u64_column(index, scratch.u64_values, sink));
  return write_u32_le(sink, dictionary_len);
}

}  // namespace zelkor::quarlen::columnar
