#pragma once
// The column index: which value rows belong to which row of a segment.
//
//   Full         every row has one value; value row = row
//   Optional     zero or one value; the value row is the row's rank among
//                the rows with a value (optional_index.h)
//   Multivalued  any number, held in consecutive value rows
//   Empty        in memory only: a column a segment does not have
//
// Bytes: u8 kind (0 Full, 1 Optional, 2 Multivalued) | body
//   Full         nothing
//   Optional     the optional-index bytes
//   Multivalued  version 2: the optional-index bytes of the rows with values
//                (L bytes) | their start offsets S as u64 values (Bitpacked or
//                Linear) | u32 LE L. The values of the row of rank k are
//                value rows S[k] .. S[k+1].
//                version 1 (read only): the start offsets of every row and
//                one more, nothing else.
//
// Start offsets are packed values that nothing orders: a decreasing pair
// reads as an empty range, and walks over them stop at the last entry, so
// damaged offsets give wrong answers but never a read outside the bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "quarlen/columnar/column_index/optional_index.h"
#include "quarlen/columnar/column_values/column_values.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/common/writer.h"

namespace zelkor::quarlen::columnar {

inline constexpr std::string_view kEmptyColumnIndex = "Failed to deserialize column index. Empty buffer.";
inline constexpr std::string_view kInvalidData = "Invalid data";

// Ordered: the merge takes the largest kind of its inputs.
enum class IndexKind : uint8_t { Full = 0, Optional = 1, Multivalued = 2 };

// Rows a .. b-1 or value rows a .. b-1.
struct U32Range {
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const U32Range&) const = default;
};

// Written by the columnar file version 1; only read.
struct MultiValueIndexV1 {
  SharedColumnValues<uint32_t> start_index_column;  // one entry per row, and one more

  U32Range value_row_ids(uint32_t row) const;
  U32Range docid_range_to_rowids(U32Range rows) const;
  bool has_value(uint32_t row) const;
  void select_batch_in_place(uint32_t docid_start, std::vector<uint32_t>& ranks) const;
};

struct MultiValueIndexV2 {
  OptionalIndex rows_with_values;
  SharedColumnValues<uint32_t> start_index_column;  // num_non_nulls + 1 entries

  U32Range value_row_ids(uint32_t row) const;
  U32Range docid_range_to_rowids(U32Range rows) const;
  bool has_value(uint32_t row) const;
  void select_batch_in_place(uint32_t docid_start, std::vector<uint32_t>& ranks) const;
};

using MultiValueIndex = std::variant<MultiValueIndexV1, MultiValueIndexV2>;

class ColumnIndex {
 public:
  struct Empty {
    uint32_t row_count = 0;
  };
  struct Full {};

  static ColumnIndex empty(uint32_t row_count) { return ColumnIndex(Empty{row_count}); }
  static ColumnIndex full() { return ColumnIndex(Full{}); }
  static ColumnIndex optional(OptionalIndex index) { return ColumnIndex(std::move(index)); }
  static ColumnIndex multivalued(MultiValueIndex index) { return ColumnIndex(std::move(index)); }

  // Empty: Full over 0 rows, Optional otherwise.
  IndexKind kind() const;
  U32Range value_row_ids(uint32_t row) const;
  U32Range docid_range_to_rowids(U32Range rows) const;
  bool has_value(uint32_t row) const;
  // `ranks` holds ascending value rows of rows at or after `docid_start`;
  // replaced by the distinct rows that own them, ascending.
  void select_batch_in_place(uint32_t docid_start, std::vector<uint32_t>& ranks) const;

  const OptionalIndex* optional_index() const { return std::get_if<OptionalIndex>(&index_); }
  const MultiValueIndex* multivalued_index() const { return std::get_if<MultiValueIndex>(&index_); }
  const Empty* empty_index() const { return std::get_if<Empty>(&index_); }
  bool is_empty() const { return std::holds_alternative<Empty>(index_); }

 private:
  using Variant = std::variant<Empty, Full, OptionalIndex, MultiValueIndex>;
  explicit ColumnIndex(Variant v) : index_(std::move(v)) {}
  Variant index_;
};

// The writer's description of a column index.
struct SerializableMultivalueIndex {
  SerializableOptionalIndex rows_with_values;
  // 0, then the running total of values after each row of rows_with_values;
  // iterated twice.
  std::unique_ptr<Iterable<uint32_t>> value_starts;
};
using SerializableColumnIndex = std::variant<ColumnIndex::Full, SerializableOptionalIndex, SerializableMultivalueIndex>;

// Writes the kind byte and the body; the number of bytes written. Errors of
// `out` come back unchanged.
[[nodiscard]] IoResult<uint32_t> serialize_column_index(const SerializableColumnIndex& index, Write& out);

// Opens the bytes of a column index of a columnar file of `format_version`
// (1 or 2). Empty bytes are UnexpectedEof "Failed to deserialize column
// index. Empty buffer."; a kind of 3 or more is InvalidData "Invalid data";
// a version-2 body under 4 bytes or whose length field exceeds it, and
// start offsets without one entry more than the rows with values, are
// InvalidData.
IoResult<ColumnIndex> open_column_index(SharedBytes bytes, uint32_t format_version);

}  // namespace zelkor::quarlen::columnar
