#pragma once
// The BlockwiseLinear codec: blocks of 512 values, each with its own line
// over the normalised values u = (v - min) / gcd.
//
//   ColumnStats
//   data: per block, u_i - line_b(i) for i in the block, packed at the
//         block's width; one bit stream through all blocks, so a full block
//         fills exactly 64 * width bytes and the next starts on a word
//   metadata: per block, VInt slope | VInt intercept | u8 num_bits
//   u32 LE: the byte length of the metadata
//
// A column without values is the statistics and four zero bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quarlen/bitpacker/bit_unpacker.h"
#include "quarlen/columnar/column_values/codec.h"
#include "quarlen/columnar/column_values/line.h"
#include "quarlen/columnar/column_values/packed_scan.h"
#include "quarlen/common/shared_bytes.h"

namespace zelkor::quarlen::columnar {

inline constexpr uint32_t kBlockwiseBlockLen = 512;

// Fits a line to the raw values of each block and adds up what the blocks
// and their records would take; the gcd's saving is subtracted at the end.
class BlockwiseLinearEstimator final : public ColumnCodecEstimator {
 public:
  void collect(uint64_t value) override {
    block_.push_back(value);
    if (block_.size() == kBlockwiseBlockLen) flush_block_estimate();
  }
  void finalize() override {
    if (!block_.empty()) flush_block_estimate();
  }
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override;
  IoResult<void> serialize(const ColumnStats& stats, ValueIterator<uint64_t>& values, Write& out) const override;

 private:
  void flush_block_estimate();

  std::vector<uint64_t> block_;
  uint64_t values_num_bytes_ = 0;
  uint64_t meta_num_bytes_ = 0;
};

struct LinearBlock {
  FittedLine line;
  bitpacker::BitUnpacker unpacker;
  uint64_t data_start_offset;
};

// Bounds every value of a run of rows lies within, proved from lines and
// widths when the column is loaded; `proved` false where they could not be.
struct BlockBounds {
  uint64_t low = 0;
  uint64_t high = ~uint64_t{0};
  bool proved = false;
  bool outside(const ValueRange<uint64_t>& r) const { return proved && (high < r.start || low > r.end); }
  bool inside(const ValueRange<uint64_t>& r) const { return proved && r.start <= low && high <= r.end; }
};

// Runs of 8 and of 64 blocks whose joint bounds let a scan pass over all
// of them at once.
inline constexpr uint32_t kBlocksPerRun = 8;
inline constexpr uint32_t kBlocksPerGroup = 64;

struct BlockTable {
  std::vector<LinearBlock> blocks;
  std::vector<BlockBounds> bounds;        // one per block
  std::vector<BlockBounds> run_bounds;    // one per kBlocksPerRun blocks
  std::vector<BlockBounds> group_bounds;  // one per kBlocksPerGroup blocks
};

class BlockwiseLinearReader final : public ProvidedColumnValues<uint64_t, BlockwiseLinearReader> {
 public:
  // A row past the block table reads the minimum: never outside the table.
  uint64_t get_val(uint32_t row) const override {
    const uint32_t b = row >> 9;
    if (b >= table_->blocks.size()) return stats_.min_value;
    const LinearBlock& block = table_->blocks[b];
    const uint32_t i = row & (kBlockwiseBlockLen - 1);
    const uint64_t residual = block.unpacker.get(i, data_.as_span().subspan(block.data_start_offset));
    return (block.line.eval(i) + residual) * stats_.gcd + stats_.min_value;
  }
  uint64_t min_value() const override { return stats_.min_value; }
  uint64_t max_value() const override { return stats_.max_value; }
  uint32_t num_vals() const override { return stats_.num_rows; }
  // As the scan of get_val, block by block: a block whose values provably
  // all lie outside the range (or all inside) is settled from its line and
  // residual width without reading a value. The bound is exact integer
  // arithmetic; a block where it cannot be proved (a steep slope, values
  // that wrap past 2^64) is scanned value by value.
  void get_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows,
                                   std::vector<uint32_t>& hits) const override;
  uint32_t count_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows) const override;
  // Stops after the block where the hits reach `max_hits`, or within a
  // block settled inside the range, right at them.
  uint32_t get_row_ids_for_value_range_until(const ValueRange<uint64_t>& range, RowRange rows, size_t max_hits,
                                             std::vector<uint32_t>& hits) const override;

  // The first row of a block whose bounds do not settle it outside.
  uint32_t first_row_that_may_match(const ValueRange<uint64_t>& range, RowRange rows) const override;

  const std::vector<LinearBlock>& blocks() const { return table_->blocks; }

 private:
  friend struct BlockwiseLinearCodec;
  BlockwiseLinearReader(std::shared_ptr<const BlockTable> table, SharedBytes data, ColumnStats stats)
      : table_(std::move(table)), data_(std::move(data)), stats_(stats) {}
  // Walks the rows of `rows` below num_vals block by block: inside(row,
  // end) for rows settled inside the range from the block's bounds (it
  // returns the row it got to, `end` to go on), partial(values, first,
  // last, id_base) for the block's indexes [first, last) to compare (values
  // none past the block table: compare get_val of rows [first, last); it
  // returns the index, past the table the row, it got to); rows
  // settled outside are skipped, a run or group of blocks at a time where
  // its bounds allow. After each block (or a cut one) the walk stops
  // when stop() holds. Returns the row it stopped before, rows.end when it
  // went through.
  template <class Inside, class Partial, class Stop>
  uint32_t for_each_block(const ValueRange<uint64_t>& range, RowRange rows, const Inside& inside,
                          const Partial& partial, const Stop& stop) const;

  std::shared_ptr<const BlockTable> table_;
  SharedBytes data_;
  ColumnStats stats_;
};

struct BlockwiseLinearCodec {
  // `bytes` starts at the payload. Refused as InvalidData: fewer than 4
  // bytes after the statistics, a metadata length past the bytes before it,
  // too few metadata bytes for ceil(rows / 512) records (checked before the
  // records are read), data shorter than the blocks need. A missing width
  // byte is UnexpectedEof.
  static IoResult<BlockwiseLinearReader> load(SharedBytes bytes);
};

}  // namespace zelkor::quarlen::columnar
