#pragma once
// The optional index: the set of rows that have a value, with rank (value
// row of a row) and select (row of a value row).
//
// Rows are grouped in blocks of 65,536. Bytes:
//   VInt row_count | block data of every block with rows, ascending |
//   u32 LE ((count - 1) << 16) | block_number, per block with rows |
//   u16 LE number of such blocks
// A block with 5,120 or more rows is dense: 1,024 ten-byte entries, each a
// u64 LE bitmap word of 64 in-block positions and the u16 LE count of set
// bits in the entries before it (10,240 bytes). A block with fewer is
// sparse: its in-block positions as ascending u16 LE (2 bytes each). The
// layout follows from the count, so it is never stored.
//
// Opening checks everything the bytes announce against the bytes, so the
// operations read only inside them whatever the bytes hold.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quarlen/columnar/column_values/column_values.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/common/writer.h"

namespace zelkor::quarlen::columnar {

inline constexpr uint32_t kRowsPerBlock = 65536;
inline constexpr uint32_t kDenseBlockThreshold = 5120;
inline constexpr uint32_t kDenseBlockEntries = 1024;
inline constexpr uint32_t kDenseBlockBytes = 10 * kDenseBlockEntries;

namespace optional_index {

// One block of the table, built at opening.
struct BlockMeta {
  uint32_t rows_before = 0;  // rows with a value in all earlier blocks
  uint32_t data_offset = 0;  // in the block bytes
  uint32_t value_count = 0;  // rows with a value in the block
  bool dense = false;
};

}  // namespace optional_index

// The rows with a value, for writing: `non_null_rows` strictly ascending,
// each below `row_count`, iterated once.
struct SerializableOptionalIndex {
  std::unique_ptr<Iterable<uint32_t>> non_null_rows;
  uint32_t row_count = 0;
};

// Writes one block from its ascending in-block positions: dense from 5,120
// positions, sparse below, nothing for none.
[[nodiscard]] IoResult<void> serialize_optional_index_block(std::span<const uint16_t> positions, Write& out);
// Writes the optional-index bytes.
[[nodiscard]] IoResult<void> serialize_optional_index(const SerializableOptionalIndex& index, Write& out);

class OptionalIndexSelectCursor;

class OptionalIndex {
 public:
  uint32_t num_rows() const { return row_count_; }
  uint32_t num_non_nulls() const { return non_null_count_; }

  // False for a row at or above num_rows.
  bool contains(uint32_t row) const;
  // The number of rows with a value below `row`; num_non_nulls at or above
  // num_rows.
  uint32_t rank(uint32_t row) const;
  std::optional<uint32_t> rank_if_exists(uint32_t row) const;
  // The row of rank `rank`; a rank at or above num_non_nulls gives the last
  // row with a value (0 when there is none).
  uint32_t select(uint32_t rank) const;
  OptionalIndexSelectCursor select_cursor() const;
  // The rows with a value, ascending; borrows the index.
  BoxedIter<uint32_t> iter_non_null_docs() const;

  std::span<const optional_index::BlockMeta> block_table() const { return *block_table_; }

 private:
  friend IoResult<OptionalIndex> open_optional_index(SharedBytes bytes);
  friend class OptionalIndexSelectCursor;
  OptionalIndex(uint32_t row_count, uint32_t non_null_count, SharedBytes block_bytes,
                std::shared_ptr<const std::vector<optional_index::BlockMeta>> table)
      : row_count_(row_count), non_null_count_(non_null_count), block_bytes_(std::move(block_bytes)),
        block_table_(std::move(table)) {}

  const uint8_t* block_data(const optional_index::BlockMeta& m) const { return block_bytes_.data() + m.data_offset; }
  // A damaged last block may hold positions past the rows (or out of
  // order): select never hands out a row the index does not cover.
  // REQUIRES: num_non_nulls > 0, hence num_rows > 0.
  uint32_t clamp_row(uint32_t row) const { return std::min(row, row_count_ - 1); }
  // The block holding rank `rank` (< num_non_nulls), searched from `first`.
  uint32_t find_block(uint32_t rank, uint32_t first) const;
  // The in-block position of the `j`-th row with a value of a block.
  uint32_t select_in_block(const optional_index::BlockMeta& m, uint32_t j, uint32_t& entry) const;

  uint32_t row_count_ = 0;
  uint32_t non_null_count_ = 0;
  SharedBytes block_bytes_;
  std::shared_ptr<const std::vector<optional_index::BlockMeta>> block_table_;
};

// Selects ranks given in non-decreasing order, resuming at its block and
// dense entry. Borrows the index.
class OptionalIndexSelectCursor {
 public:
  explicit OptionalIndexSelectCursor(const OptionalIndex& index) : index_(&index) {}
  uint32_t select(uint32_t rank);

 private:
  const OptionalIndex* index_;
  uint32_t block_ = 0;
  uint32_t next_block_rows_before_ = 0;  // 0 before the first call loads a block
  uint32_t entry_ = 0;
};

// Opens the optional-index bytes. Fewer than 2 bytes, more metas than the
// bytes hold, block numbers not strictly increasing or beyond the rows,
// and block sizes that do not add up to the block data are InvalidData; a
// cut row count is "Reach end of buffer while reading VInt".
IoResult<OptionalIndex> open_optional_index(SharedBytes bytes);

}  // namespace zelkor::quarlen::columnar
