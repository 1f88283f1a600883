/*
 * Stores a set of rows in compact blocks and answers how many set rows lie below a row, and which
 * row has a given rank. Writing splits ascending rows by their upper 16 bits, emits each block as
 * a bitmap or a position list, and puts the block descriptions at the end. Opening works backwards
 * from that end and builds a table with one entry for every block, including those without rows,
 * so a row finds its block by a shift. Queries add the rows counted before the block to a position
 * found inside it. A cursor keeps its block and entry between calls, which makes ascending selects
 * cheap.
 */
#include "quarlen/columnar/column_index/optional_index.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "quarlen/common/vint.h"

namespace zelkor::quarlen::columnar {

using optional_index::BlockMeta;

namespace {

uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Copied with memcpy because the words sit at multiples of ten bytes and are often not aligned for
// a 64-bit load.
uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian hosts only
}
uint64_t dense_word(const uint8_t* data, uint32_t entry) { return load_u64(data + 10 * entry); }
uint32_t dense_rank(const uint8_t* data, uint32_t entry) { return load_u16(data + 10 * entry + 8); }
uint16_t sparse_pos(const uint8_t* data, uint32_t i) { return load_u16(data + 2 * i); }

// The index of the first stored position not below `pos`.
uint32_t sparse_lower_bound(const uint8_t* data, uint32_t count, uint32_t pos) {
  // Ends at `count` when every position is below `pos`, so a caller must test for that before
  // reading the entry.
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (sparse_pos(data, mid) < pos) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The position of the `n`-th set bit (from 0) of `word`; 64 when it has
// fewer (only damaged ranks lead there).
uint32_t nth_set_bit(uint64_t word, uint32_t n) {
  // Each step clears the lowest set bit. For binary 10110 and n = 2, bits 1 and 2 are cleared and
  // the lowest one left is bit 4. A word that runs out becomes 0, whose trailing zero count is 64.
  for (uint32_t i = 0; i < n && word != 0; ++i) word &= word - 1;
  return static_cast<uint32_t>(std::countr_zero(word));
}

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::unexpected<IoError> invalid_optional_index(std::string message) {
  return io_fail(IoErrorKind::InvalidData, std::move(message));
}

}  // namespace

IoResult<void> serialize_optional_index_block(std::span<const uint16_t> positions, Write& out) {
  std::vector<uint8_t> bytes;
  // At the threshold both layouts take 10,240 bytes, so the bitmap is chosen just where the list
  // would stop being smaller. The reader derives the layout from the same constant, so changing it
  // makes existing blocks unreadable.
  if (positions.size() >= kDenseBlockThreshold) {
    std::vector<uint64_t> words(kDenseBlockEntries, 0);
    // The upper ten bits pick the word and the lower six the bit: position 130 is bit 2 of word 2.
    for (uint16_t p : positions) words[p >> 6] |= uint64_t{1} << (p & 63);
    bytes.reserve(kDenseBlockBytes);
    uint32_t rank = 0;
    for (uint64_t w : words) {
      for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
      // Written before this word's own bits are added, so it counts earlier entries only. Its
      // largest value is 65,472, before the last entry of a full block, which fits 16 bits.
      put_u16(bytes, static_cast<uint16_t>(rank));
      rank += static_cast<uint32_t>(std::popcount(w));
    }
  } else {
    bytes.reserve(2 * positions.size());
    for (uint16_t p : positions) put_u16(bytes, p);
  }
  return out.write_all(bytes);
}

IoResult<void> serialize_optional_index(const SerializableOptionalIndex& index, Write& out) {
  std::vector<uint8_t> head;
  VInt{index.row_count}.serialize_into_vec(head);
  ZK_CHECK(out.write_all(head));
  // Block descriptions are collected here while the block data streams out, because they follow
  // all of the data.
  std::vector<uint8_t> metas;
  std::vector<uint16_t> positions;
  uint32_t block = 0;
  size_t num_blocks = 0;
  const auto flush_block = [&]() -> IoResult<void> {
    // Only a block that holds rows is written: a first row beyond block 0
    // leaves the earlier blocks without data and without a meta.
    if (positions.empty()) return {};
    ZK_CHECK(serialize_optional_index_block(positions, out));
    // The count is stored less one so that a full block of 65,536 rows fits 16 bits. Three rows in
    // block 1 give (2 << 16) | 1 = 131,073.
    put_u32(metas, (static_cast<uint32_t>(positions.size() - 1) << 16) | block);
    ++num_blocks;
    positions.clear();
    return {};
  };
  BoxedIter<uint32_t> rows = index.non_null_rows->boxed_iter();
  while (auto row = rows->next()) {
    const uint32_t b = *row >> 16;
    // A block is finished as soon as a row of another block arrives. Rows out of order could emit
    // the same block twice, which opening rejects.
    if (b != block) {
      ZK_CHECK(flush_block());
      block = b;
    }
    positions.push_back(static_cast<uint16_t>(*row & 0xFFFF));
  }
  // The last block has no following row to trigger its flush.
  ZK_CHECK(flush_block());
  // All 65,536 blocks can hold rows only when row 2^32 - 1 has a value; the
  // u16 block count cannot say so.
  if (num_blocks > 0xFFFF) return invalid_optional_index("An optional index holds rows in more than 65,535 blocks");
  put_u16(metas, static_cast<uint16_t>(num_blocks));
  return out.write_all(metas);
}

IoResult<OptionalIndex> open_optional_index(SharedBytes bytes) {
  const std::span<const uint8_t> all = bytes.as_span();
  if (all.size() < 2)
    return invalid_optional_index(fmt::format("An optional index needs at least 2 bytes, it has {}", all.size()));
  const uint32_t num_metas = load_u16(all.data() + all.size() - 2);
  // The block count is cut off before the row count is parsed, so the VInt cannot run into it.
  // Parsing then moves `rest` past the VInt, leaving block data followed by block descriptions.
  std::span<const uint8_t> rest = all.first(all.size() - 2);
  const uint64_t row_count64 = ZK_TRY(VInt::deserialize(rest)).val;
  if (row_count64 > UINT32_MAX)
    return invalid_optional_index(fmt::format("An optional index over {} rows", row_count64));
  const auto row_count = static_cast<uint32_t>(row_count64);
  if (uint64_t{num_metas} * 4 > rest.size())
    return invalid_optional_index(fmt::format("An optional index announces {} blocks, its {} bytes hold at most {}",
                                              num_metas, rest.size(), rest.size() / 4));
  const size_t data_len = rest.size() - 4 * size_t{num_metas};
  const uint8_t* metas = rest.data() + data_len;
  // Rounds up, in 64 bits so the sum cannot wrap: 70,000 rows need 2 blocks.
  const size_t num_blocks = (uint64_t{row_count} + kRowsPerBlock - 1) / kRowsPerBlock;

  auto table = std::make_shared<std::vector<BlockMeta>>();
  table->reserve(num_blocks);
  uint32_t rows_before = 0;
  uint64_t data_offset = 0;
  for (uint32_t i = 0; i < num_metas; ++i) {
    uint32_t m;
    std::memcpy(&m, metas + 4 * i, 4);
    const uint32_t block_number = m & 0xFFFF;
    const uint32_t count = (m >> 16) + 1;
    // The table size is the lowest block number still free, so this one test refuses repeated,
    // descending and out-of-range blocks.
    if (block_number < table->size() || block_number >= num_blocks)
      return invalid_optional_index(fmt::format("An optional index over {} rows names block {} after {} blocks",
                                                row_count, block_number, table->size()));
    // Skipped blocks get entries with a count of 0 and the running total, so the table stays
    // indexable by block number and rank gives the right answer inside a gap.
    while (table->size() < block_number)
      table->push_back(BlockMeta{rows_before, static_cast<uint32_t>(data_offset), 0, false});
    const bool dense = count >= kDenseBlockThreshold;
    table->push_back(BlockMeta{rows_before, static_cast<uint32_t>(data_offset), count, dense});
    rows_before += count;
    data_offset += dense ? kDenseBlockBytes : 2 * count;
    if (data_offset > data_len) break;  // reported below
  }
  // Requires an exact match, so every block's bytes lie within the data and no bytes are left
  // unexplained. The queries read without further size checks because of it.
  if (data_offset != data_len)
    return invalid_optional_index(
        fmt::format("An optional index's blocks need {} bytes of data, it holds {}", data_offset, data_len));
  while (table->size() < num_blocks)
    table->push_back(BlockMeta{rows_before, static_cast<uint32_t>(data_offset), 0, false});
  const size_t data_start = static_cast<size_t>(rest.data() - all.data());
  SharedBytes block_bytes = ZK_TRY(bytes.slice({data_start, data_start + data_len}));
  // After the loop rows_before is the total over all blocks, that is, the number of rows with a
  // value.
  return OptionalIndex(row_count, rows_before, std::move(block_bytes), std::move(table));
}

bool OptionalIndex::contains(uint32_t row) const { return rank_if_exists(row).has_value(); }

std::optional<uint32_t> OptionalIndex::rank_if_exists(uint32_t row) const {
  const uint32_t b = row >> 16;
  if (row >= row_count_ || b >= block_table_->size()) return std::nullopt;
  const BlockMeta& m = (*block_table_)[b];
  const uint32_t p = row & 0xFFFF;
  const uint8_t* data = block_data(m);
  if (m.dense) {
    const uint64_t word = dense_word(data, p >> 6);
    const uint64_t bit = uint64_t{1} << (p & 63);
    if ((word & bit) == 0) return std::nullopt;
    // Three counts add up: rows in earlier blocks, rows in earlier entries, and set bits below
    // this one in its word. With 100 rows before, a stored 7 and two lower bits set, the value row
    // is 109.
    const uint32_t k = m.rows_before + dense_rank(data, p >> 6) + static_cast<uint32_t>(std::popcount(word & (bit - 1)));
    // Stored ranks are file bytes: a damaged one must not name a value row
    // beyond the column.
    if (k >= non_null_count_) return std::nullopt;
    return k;
  }
  const uint32_t i = sparse_lower_bound(data, m.value_count, p);
  if (i == m.value_count || sparse_pos(data, i) != p) return std::nullopt;
  return m.rows_before + i;
}

uint32_t OptionalIndex::rank(uint32_t row) const {
  // This check also keeps the block lookup in range, as the table covers every row below
  // row_count_.
  if (row >= row_count_) return non_null_count_;
  const BlockMeta& m = (*block_table_)[row >> 16];
  const uint32_t p = row & 0xFFFF;
  const uint8_t* data = block_data(m);
  if (m.dense) {
    const uint64_t word = dense_word(data, p >> 6);
    // For the first bit of a word the mask is 0, so only the stored count is used. The row's own
    // bit is never included, whether set or not.
    const uint64_t below = (uint64_t{1} << (p & 63)) - 1;
    return std::min(non_null_count_,
                    m.rows_before + dense_rank(data, p >> 6) + static_cast<uint32_t>(std::popcount(word & below)));
  }
  return m.rows_before + sparse_lower_bound(data, m.value_count, p);
}

// Moves on while the next block starts at or below the rank, which steps over blocks without rows.
// With rows_before 0, 3, 3, 8 and rank 3 the result is block 2, since block 1 is empty.
uint32_t OptionalIndex::find_block(uint32_t rank, uint32_t first) const {
  const auto& table = *block_table_;
  uint32_t b = first;
  while (b + 1 < table.size() && table[b + 1].rows_before <= rank) ++b;
  return b;
}

// `entry` is both input and output: the dense scan starts there and leaves it at the entry found.
// It only moves forward, so it must be 0 for a new block.
uint32_t OptionalIndex::select_in_block(const BlockMeta& m, uint32_t j, uint32_t& entry) const {
  const uint8_t* data = block_data(m);
  if (!m.dense) return m.value_count == 0 ? 0 : sparse_pos(data, std::min(j, m.value_count - 1));
  while (entry + 1 < kDenseBlockEntries && dense_rank(data, entry + 1) <= j) ++entry;
  const uint32_t below = dense_rank(data, entry);
  // If the entry's stored count is 5 and j is 6, the bit with index 1 in the word is wanted. The
  // entry's 64 positions per step supply the rest of the in-block position.
  return entry * 64 + nth_set_bit(dense_word(data, entry), j >= below ? j - below : 0);
}

// Searches from the first block and first entry on each call; for many ascending ranks the cursor
// avoids that repeated scan.
uint32_t OptionalIndex::select(uint32_t rank) const {
  if (non_null_count_ == 0) return 0;
  rank = std::min(rank, non_null_count_ - 1);
  const uint32_t b = find_block(rank, 0);
  const BlockMeta& m = (*block_table_)[b];
  uint32_t entry = 0;
  return clamp_row((b << 16) + select_in_block(m, rank - m.rows_before, entry));
}

OptionalIndexSelectCursor OptionalIndex::select_cursor() const { return OptionalIndexSelectCursor(*this); }

uint32_t OptionalIndexSelectCursor::select(uint32_t rank) {
  const OptionalIndex& index = *index_;
  if (index.non_null_count_ == 0) return 0;
  rank = std::min(rank, index.non_null_count_ - 1);
  const auto& table = *index.block_table_;
  // The initial 0 makes the first call always enter here and load a block. Later calls enter only
  // when the rank has left the current one.
  if (rank >= next_block_rows_before_) {
    block_ = index.find_block(rank, block_);
    // In the last block the bound is UINT32_MAX, which a clamped rank cannot reach, so no further
    // search is started.
    next_block_rows_before_ = block_ + 1 < table.size() ? table[block_ + 1].rows_before : UINT32_MAX;
    // Entries are counted within a block, so the old position means nothing in the new one.
    entry_ = 0;
  }
  const BlockMeta& m = table[block_];
  // A rank below the current block (a caller going backwards) selects
  // within it rather than leaving the bytes.
  const uint32_t j = rank >= m.rows_before ? rank - m.rows_before : 0;
  return index.clamp_row((block_ << 16) + index.select_in_block(m, j, entry_));
}

BoxedIter<uint32_t> OptionalIndex::iter_non_null_docs() const {
  class Iter final : public ValueIterator<uint32_t> {
   public:
    explicit Iter(const OptionalIndex& index) : cursor_(index), n_(index.num_non_nulls()) {}
    std::optional<uint32_t> next() override {
      // Ranks run from 0 to n_ - 1 through one cursor, so a full pass walks the blocks and dense
      // entries once.
      if (rank_ == n_) return std::nullopt;
      return cursor_.select(rank_++);
    }
    SizeHint size_hint() const override { return SizeHint::exact(n_ - rank_); }

   private:
    OptionalIndexSelectCursor cursor_;
    uint32_t n_;
    uint32_t rank_ = 0;
  };
  return std::make_unique<Iter>(*this);
}

}  // namespace zelkor::quarlen::columnar
