/*
 * Stores a column as short blocks, each a fitted line plus packed residuals, and uses the lines to
 * answer range queries with few reads. The estimator sizes the blocks from raw values, while
 * serialize fits them again to normalised values. Loading rebuilds block offsets from the widths
 * and proves value bounds for blocks, runs and groups. The range queries then share one walk,
 * which skips what the bounds exclude and hands the remaining rows to callbacks that collect,
 * count or just stop.
 */
#include "quarlen/columnar/column_values/blockwise_linear.h"

#include <fmt/format.h>

#include <cmath>
#include <numeric>

#include "quarlen/bitpacker/bit_pack_writer.h"
#include "quarlen/columnar/column_values/packed_scan.h"

namespace zelkor::quarlen::columnar {

using bitpacker::num_bits_for;

namespace {

// f32 to u64: toward zero, saturated.
uint64_t saturating_u64(float f) {
  // Written as a negation so that NaN also gives 0.
  if (!(f > 0)) return 0;
  // The limit is 2^64; converting a float that large to uint64_t would be undefined.
  if (f >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<uint64_t>(f);
}

// A block record: VInt slope, VInt intercept, width.
size_t record_len(const FittedLine& line) {
  return VInt::num_bytes_of(line.slope) + VInt::num_bytes_of(line.intercept) + 1;
}

}  // namespace

// Adds one block's cost to the totals and empties the buffer for the next. The subtraction is
// modulo 2^64, so a value below its line would show up as a huge residual and raise the estimated
// width instead of failing.
void BlockwiseLinearEstimator::flush_block_estimate() {
  const FittedLine line = fit_line(block_);
  uint64_t max_residual = 0;
  for (uint32_t i = 0; i < block_.size(); ++i) max_residual = std::max(max_residual, block_[i] - line.eval(i));
  values_num_bytes_ += packed_len(block_.size(), num_bits_for(max_residual));
  meta_num_bytes_ += record_len(line);
  block_.clear();
}

std::optional<uint64_t> BlockwiseLinearEstimator::estimate(const ColumnStats& stats) const {
  // The totals include a last short block only after finalize has run. The 4 is the metadata
  // length at the end.
  const uint64_t e = BinarySerializable<ColumnStats>::num_bytes(stats) + meta_num_bytes_ + values_num_bytes_ + 4;
  if (stats.gcd < 2) return e;
  // The lines were fitted to raw values: the bits that dividing by the gcd
  // removes come off here, in f32 as the format's writers have always done.
  const float bits_saved = std::floor(std::log2(static_cast<float>(stats.gcd)));
  // With gcd 10 the logarithm is about 3.3, so 3 bits come off each row, and 1000 rows save 375
  // bytes.
  const uint64_t saving = saturating_u64(static_cast<float>(stats.num_rows) * bits_saved * 0.125f);
  // The saving is charged to each row even where a block's residuals already take no bits, so it
  // can exceed the whole estimate; the result then stops at 0 instead of wrapping.
  return saving > e ? 0 : e - saving;
}

IoResult<void> BlockwiseLinearEstimator::serialize(const ColumnStats& stats, ValueIterator<uint64_t>& values,
                                                   Write& out) const {
  ZK_CHECK(BinarySerializable<ColumnStats>::serialize(stats, out));
  // Widened first, so that rounding up cannot wrap for row counts near 2^32. 1000 rows give 2
  // blocks.
  const uint64_t num_blocks = (uint64_t{stats.num_rows} + kBlockwiseBlockLen - 1) / kBlockwiseBlockLen;
  const ExactDivider gcd(stats.gcd);
  // Records are held back in memory because they follow the data of the last block.
  std::vector<uint8_t> meta;
  std::vector<uint64_t> block;
  block.reserve(kBlockwiseBlockLen);
  ChunkedSink sink(out);
  bitpacker::BitPackWriter writer;
  for (uint64_t b = 0; b < num_blocks; ++b) {
    block.clear();
    while (block.size() < kBlockwiseBlockLen) {
      const std::optional<uint64_t> v = values.next();
      if (!v) break;
      block.push_back(gcd.divide_exact(*v - stats.min_value));
    }
    if (block.empty()) break;  // fewer values than counted: nothing to write
    const FittedLine line = fit_line(block);
    // The width depends on the largest residual, so the block is turned into residuals in place
    // before the first one is written.
    uint8_t w = 0;
    for (uint32_t i = 0; i < block.size(); ++i) {
      block[i] -= line.eval(i);
      w = std::max(w, num_bits_for(block[i]));
    }
    // There is no flush between blocks: load finds each block by adding up 64 * width bytes, for
    // example 320 bytes for a full block of 5 bits.
    for (uint64_t r : block) ZK_CHECK(writer.write(r, w, sink));
    append_line_record(line, w, meta);
  }
  // Both buffers must be emptied before the metadata, which goes straight to out and would
  // otherwise land ahead of the data still held.
  ZK_CHECK(writer.flush(sink));
  ZK_CHECK(sink.drain());
  ZK_CHECK(out.write_all(meta));
  const uint32_t meta_len = static_cast<uint32_t>(meta.size());
  const uint8_t len_bytes[4] = {static_cast<uint8_t>(meta_len), static_cast<uint8_t>(meta_len >> 8),
                                static_cast<uint8_t>(meta_len >> 16), static_cast<uint8_t>(meta_len >> 24)};
  // The length comes last because load starts from the end of the payload to find where the
  // metadata begins.
  return out.write_all(len_bytes);
}

namespace {

// The smallest and largest value of rows 0 .. n-1 of a block, when they
// can be proved without reading: line(x) = intercept + floor(x * slope /
// 2^32) is monotone while x * slope stays within i64, each residual lies in
// [0, 2^width), and no step of (line + residual) * gcd + min may wrap.
std::optional<std::pair<uint64_t, uint64_t>> block_bounds(const LinearBlock& block, uint32_t n, const ColumnStats& stats) {
  using I128 = __int128;
  // The slope's bits are read as signed, so a falling line has a negative slope here. n must be at
  // least 1, since n - 1 would wrap for an empty block.
  const auto slope = static_cast<int64_t>(block.line.slope);
  const I128 steep = static_cast<I128>(slope) * (n - 1);
  if (steep > INT64_MAX || steep < INT64_MIN) return std::nullopt;
  // s is a signed offset carried in a u64: read as unsigned, a falling line
  // that dips below zero (and so wraps to just below 2^64) would pass for
  // one that stays in range.
  auto at = [&](uint32_t x) {
    return static_cast<I128>(block.line.intercept) +
           static_cast<I128>(static_cast<int64_t>(FittedLine::s(x, block.line.slope)));
  };
  // A monotone line has its extremes at its two ends, so two evaluations are enough.
  const I128 first = at(0);
  const I128 last = at(n - 1);
  const I128 w = block.unpacker.num_bits();
  const I128 max_residual = w >= 64 ? (static_cast<I128>(1) << 64) - 1 : (static_cast<I128>(1) << w) - 1;
  const I128 lo = std::min(first, last);
  // Residuals only add, so the width raises the upper bound alone. A line falling from 100 to 80
  // with 3-bit residuals gives 80 to 107; with gcd 10 and minimum 5 the values lie within 805 to
  // 1075.
  const I128 hi = std::max(first, last) + max_residual;
  constexpr I128 kLimit = static_cast<I128>(1) << 64;
  // The line itself is taken mod 2^64 by eval: it must already lie in range.
  if (first < 0 || last < 0 || first >= kLimit || last >= kLimit || hi >= kLimit) return std::nullopt;
  const I128 top = hi * static_cast<I128>(stats.gcd) + static_cast<I128>(stats.min_value);
  if (top >= kLimit) return std::nullopt;
  // lo is no larger than hi, so once top fits in 64 bits the lower bound does too.
  return std::pair{static_cast<uint64_t>(lo * static_cast<I128>(stats.gcd) + static_cast<I128>(stats.min_value)),
                   static_cast<uint64_t>(top)};
}

}  // namespace

IoResult<BlockwiseLinearReader> BlockwiseLinearCodec::load(SharedBytes bytes) {
  common::ByteReader stats_in(bytes.as_span());
  const ColumnStats stats = ZK_TRY(BinarySerializable<ColumnStats>::deserialize(stats_in));
  ZK_CHECK(bytes.advance(stats_in.position()));
  const size_t len = bytes.len();
  // Checked before the tail pointer is formed and before len - 4 is used, which would wrap on a
  // shorter payload.
  if (len < 4)
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("Blockwise linear column has {} bytes after its statistics, too few for its metadata length", len));
  const uint8_t* tail = bytes.data() + len - 4;
  // Each byte is widened before its shift, so a high top byte cannot reach a sign bit.
  const uint64_t meta_len = uint64_t{tail[0]} | uint64_t{tail[1]} << 8 | uint64_t{tail[2]} << 16 | uint64_t{tail[3]} << 24;
  if (meta_len > len - 4)
    return io_fail(IoErrorKind::InvalidData, fmt::format("Blockwise linear metadata length {} exceeds the {} bytes before it",
                                                         meta_len, len - 4));
  const size_t data_len = len - 4 - static_cast<size_t>(meta_len);
  const uint64_t num_blocks = (uint64_t{stats.num_rows} + kBlockwiseBlockLen - 1) / kBlockwiseBlockLen;
  // Each record takes at least 3 bytes: refuse a count the bytes cannot
  // hold before sizing anything by it.
  if (num_blocks * 3 > meta_len)
    return io_fail(IoErrorKind::InvalidData, fmt::format("Blockwise linear metadata holds {} bytes, too few for {} block records",
                                                         meta_len, num_blocks));
  common::ByteReader meta(bytes.as_span().subspan(data_len, static_cast<size_t>(meta_len)));
  auto table = std::make_shared<BlockTable>();
  std::vector<LinearBlock>& blocks = table->blocks;
  blocks.reserve(num_blocks);
  uint64_t offset = 0;
  uint64_t need = 0;
  for (uint64_t b = 0; b < num_blocks; ++b) {
    const LineRecord record = ZK_TRY(read_line_record(meta));
    const uint8_t w = record.unpacker.num_bits();
    const uint64_t rows = b + 1 < num_blocks ? kBlockwiseBlockLen : stats.num_rows - b * kBlockwiseBlockLen;
    // Only the last block may be short, so need ends up as the true end of the data while offset
    // assumes full blocks. For 1000 rows at widths 5 and 3, block 1 starts at 320 and its 488 rows
    // take 183 bytes, so need is 503.
    need = offset + packed_len(rows, w);
    blocks.push_back({record.line, record.unpacker, offset});
    offset += uint64_t{64} * w;  // a full block
  }
  // No block starts beyond need, so this check also keeps the later subspan calls at
  // data_start_offset within the data.
  if (data_len < need)
    return io_fail(IoErrorKind::InvalidData, fmt::format("Blockwise linear column data holds {} bytes, its blocks need {}",
                                                         data_len, need));
  // Each block's bounds, and each group's, proved once here rather than at
  // every scan.
  table->bounds.reserve(blocks.size());
  for (uint64_t b = 0; b < blocks.size(); ++b) {
    const auto rows = static_cast<uint32_t>(b + 1 < num_blocks ? kBlockwiseBlockLen : stats.num_rows - b * kBlockwiseBlockLen);
    BlockBounds bounds;
    // A block without proof keeps the default bounds, which settle nothing, so its rows are
    // compared one by one.
    if (const auto proved = block_bounds(blocks[b], rows, stats)) bounds = {proved->first, proved->second, true};
    table->bounds.push_back(bounds);
  }
  auto joint_bounds = [&](size_t per, std::vector<BlockBounds>& out) {
    for (size_t g = 0; g < blocks.size(); g += per) {
      // The starting bounds are inverted so that the first block replaces both. One unproved block
      // ends the loop and leaves the whole stretch unproved, because its values could lie
      // anywhere.
      BlockBounds joint{~uint64_t{0}, 0, true};
      for (size_t b = g; b < std::min(blocks.size(), g + per) && joint.proved; ++b) {
        const BlockBounds& one = table->bounds[b];
        joint = {std::min(joint.low, one.low), std::max(joint.high, one.high), one.proved};
      }
      out.push_back(joint.proved ? joint : BlockBounds{});
    }
  };
  // These read the per-block bounds, so they must follow the loop that fills them.
  joint_bounds(kBlocksPerRun, table->run_bounds);
  joint_bounds(kBlocksPerGroup, table->group_bounds);
  // The reader keeps only the packed data; the records now live in the table.
  auto split = ZK_TRY(bytes.split(data_len));
  return BlockwiseLinearReader(std::move(table), std::move(split.first), stats);
}

template <class Inside, class Partial, class Stop>
uint32_t BlockwiseLinearReader::for_each_block(const ValueRange<uint64_t>& range, RowRange rows, const Inside& inside,
                                               const Partial& partial, const Stop& stop) const {
  const uint32_t end = std::min(rows.end, stats_.num_rows);
  if (rows.start >= end || range.start > range.end) return rows.end;
  const std::vector<LinearBlock>& blocks = table_->blocks;
  uint32_t row = rows.start;
  // The group and the run whose bounds were checked last.
  uint32_t group_seen = UINT32_MAX;
  // UINT32_MAX cannot be a real index, as row >> 9 stays below 2^23. Remembering the index means
  // joint bounds are tested once on entry, not again at each block.
  uint32_t run_seen = UINT32_MAX;
  while (row < end) {
    const uint32_t b = row >> 9;
    const uint32_t block_start = b * kBlockwiseBlockLen;
    const uint32_t block_end = std::min(block_start + kBlockwiseBlockLen, end);
    if (b < blocks.size()) {
      const uint32_t g = b / kBlocksPerGroup;
      if (g != group_seen) {
        group_seen = g;
        if (table_->group_bounds[g].outside(range)) {
          // Jumps to the first row after the group, row 32768 for group 0. The product is taken in
          // 64 bits and cut to end, so it cannot wrap. Skipping adds no hits, so stop is not
          // asked.
          row = static_cast<uint32_t>(std::min<uint64_t>(end, (uint64_t{g} + 1) * kBlocksPerGroup * kBlockwiseBlockLen));
          continue;
        }
      }
      const uint32_t r = b / kBlocksPerRun;
      if (r != run_seen) {
        run_seen = r;
        if (table_->run_bounds[r].outside(range)) {
          row = static_cast<uint32_t>(std::min<uint64_t>(end, (uint64_t{r} + 1) * kBlocksPerRun * kBlockwiseBlockLen));
          continue;
        }
      }
      const BlockBounds& bounds = table_->bounds[b];
      if (bounds.outside(range)) {
        row = block_end;
        continue;
      }
      if (bounds.inside(range)) {
        // A callback must either move forward or make stop hold; otherwise the loop would visit
        // the same row forever.
        row = inside(row, block_end);
        if (stop()) return row;
        continue;
      }
      const LinearBlock& block = blocks[b];
      // The span starts at the block, so partial works with indexes within it and block_start
      // turns them back into rows: row 700 is index 188 of block 1.
      const PackedLine values{data_.as_span().subspan(block.data_start_offset), block.unpacker, block.line, stats_.gcd,
                              stats_.min_value};
      row = block_start + partial(values, row - block_start, block_end - block_start, block_start);
    } else {
      row = partial(std::nullopt, row, block_end, 0);
    }
    if (stop()) return row;
  }
  return rows.end;
}

void BlockwiseLinearReader::get_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows,
                                                        std::vector<uint32_t>& hits) const {
  // With SIZE_MAX as the limit the walk is not cut short by the number of hits.
  get_row_ids_for_value_range_until(range, rows, SIZE_MAX, hits);
}

uint32_t BlockwiseLinearReader::get_row_ids_for_value_range_until(const ValueRange<uint64_t>& range, RowRange rows,
                                                                  size_t max_hits, std::vector<uint32_t>& hits) const {
  const size_t base = hits.size();
  // The limit counts new hits on top of those already in the vector, and the sum saturates instead
  // of wrapping.
  const size_t want = max_hits > SIZE_MAX - base ? SIZE_MAX : base + max_hits;
  return for_each_block(
      range, rows,
      [&](uint32_t row, uint32_t end) {
        // Rows settled inside: exactly as many as the hits still wanted.
        const uint32_t take = static_cast<uint32_t>(std::min<size_t>(end - row, want - hits.size()));
        const size_t at = hits.size();
        hits.resize(at + take);
        std::iota(hits.begin() + static_cast<std::ptrdiff_t>(at), hits.end(), row);
        // If the limit cuts the block, this is the row to resume from: with 3 hits wanted at row
        // 1024, rows 1024 to 1026 are added and 1027 is returned.
        return row + take;
      },
      [&](const std::optional<PackedLine>& values, uint32_t first, uint32_t last, uint32_t id_base) {
        // While fewer hits are wanted than a quarter block holds, a quarter
        // block at a time.
        while (first < last) {
          const uint32_t quarter = kBlockwiseBlockLen / 4;
          // A started piece is scanned whole, so the hits can pass the limit. The subtraction
          // cannot wrap, because the loop and the walk both end once want is reached.
          const uint32_t to = want - hits.size() < quarter ? std::min(last, first + quarter) : last;
          if (values) {
            scan_packed_line(*values, first, to, range.start, range.end, id_base, hits);
          } else {
            provided::scan<uint64_t>(getter(), stats_.num_rows, range, RowRange{first, to}, hits);
          }
          first = to;
          if (hits.size() >= want) break;
        }
        return first;
      },
      [&] { return hits.size() >= want; });
}

// Both callbacks return their starting position unread, so the result is a candidate and not a
// proven match. From row 100, with block 0 excluded and block 1 undecided, it is 512; if block 0
// is undecided, it is 100 itself.
uint32_t BlockwiseLinearReader::first_row_that_may_match(const ValueRange<uint64_t>& range, RowRange rows) const {
  // The walk stops at the first row it does not skip.
  bool found = false;
  const uint32_t row = for_each_block(
      range, rows,
      [&](uint32_t row, uint32_t) {
        found = true;
        return row;
      },
      [&](const std::optional<PackedLine>&, uint32_t first, uint32_t, uint32_t) {
        found = true;
        return first;
      },
      [&] { return found; });
  return found ? row : rows.end;
}

uint32_t BlockwiseLinearReader::count_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows) const {
  uint32_t n = 0;
  for_each_block(
      range, rows,
      [&](uint32_t row, uint32_t end) {
        // Bounds already prove that these rows match, so their number is added without unpacking
        // them.
        n += end - row;
        return end;
      },
      [&](const std::optional<PackedLine>& values, uint32_t first, uint32_t last, uint32_t) {
        // Counting needs no row ids, so the block's base is ignored, and the piece is finished in
        // one go because this walk has no limit.
        n += values ? static_cast<uint32_t>(count_packed_line(*values, first, last, range.start, range.end))
                    : provided::count<uint64_t>(getter(), stats_.num_rows, range, RowRange{first, last});
        return last;
      },
      [] { return false; });
  return n;
}

}  // namespace zelkor::quarlen::columnar
