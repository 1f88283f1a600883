/*
 * Maps keys and ordinals to blocks, whichever form the table's index has. serialize_index writes
 * an FST from last keys to block ordinals followed by the address store, and SSTableIndexV3::load
 * takes that layout apart; SSTableIndexV2 instead decodes its entries into a sorted vector.
 * SSTableIndex forwards to the form it holds, with a lone block as the fallback. A key search
 * gives the first block whose last key is not below the key.
 */
#include "quarlen/sstable/sstable_index.h"

#include <algorithm>
#include <cstring>

#include "quarlen/fst/builder.h"
#include "quarlen/fst/stream.h"

namespace zelkor::quarlen::sstable {

// Turns left into a separator that is not below the old left and still below right, given left <
// right. For "abcde" and "abx" the first difference is at index 2, so the byte after it is raised
// and the rest cut: "abce". Bytes of 0xFF cannot be raised and are passed over; if no other byte
// follows, left stays as it is.
void shorten_last_key(std::string& left, std::string_view right) {
  const size_t common = std::mismatch(left.begin(), left.end(), right.begin(), right.end()).first - left.begin();
  if (left.size() == common) return;
  // The byte at the first difference stays: left is below right there.
  for (size_t p = common + 1; p < left.size(); ++p) {
    if (static_cast<uint8_t>(left[p]) != 0xFF) {
      left[p] = static_cast<char>(static_cast<uint8_t>(left[p]) + 1);
      left.resize(p + 1);
      return;
    }
  }
}

IoResult<uint64_t> serialize_index(const std::vector<BlockMeta>& metas, Write& out) {
  CountingWriter<Write*> counter(&out);
  auto builder = fst::Builder<CountingWriter<Write*>*>::new_type(&counter);
  auto fst_error = [](const fst::Error& e) { return io_fail(IoErrorKind::Other, e.to_string()); };
  if (!builder) return fst_error(builder.error());
  for (size_t i = 0; i < metas.size(); ++i) {
    if (auto r = builder->insert(metas[i].last_key, i); !r) return fst_error(r.error());
  }
  if (auto r = std::move(*builder).into_inner(); !r) return fst_error(r.error());
  // Read after into_inner has finished the builder, so the count covers the whole FST. The length
  // is returned, not written here, and load needs it to split the region.
  const uint64_t fst_len = counter.bytes_written();

  BlockAddrStoreWriter store;
  for (const BlockMeta& m : metas) ZK_CHECK(store.write_block_meta(m.block_addr));
  // Writes the last group when it holds fewer than kBlocksPerGroup blocks.
  ZK_CHECK(store.flush_block());
  uint8_t len[8];
  const uint64_t m = store.metadata().size();
  std::memcpy(len, &m, 8);
  ZK_CHECK(out.write_all(len));
  ZK_CHECK(out.write_all(store.metadata()));
  ZK_CHECK(out.write_all(store.packed()));
  return fst_len;
}

IoResult<SSTableIndexV2> SSTableIndexV2::load(SharedBytes bytes) {
  SSTableIndexV2 index;
  DeltaReader reader(std::move(bytes), ValueKind::BlockAddr);
  std::string key;
  for (;;) {
    auto more = reader.advance();
    if (!more) return sstable_corruption();
    if (!*more) break;
    // Entries are delta-coded, so key carries over from one round to the next.
    key.resize(reader.keep());
    key.append(reader.suffix_view());
    index.blocks_.push_back({key, reader.block_addr_value()});
  }
  return index;
}

std::optional<uint64_t> SSTableIndexV2::locate_with_key(std::string_view key) const {
  // Needs last keys in ascending order. With last keys "f" and "m", "g" gives block 1 and "z"
  // gives none.
  auto it = std::lower_bound(blocks_.begin(), blocks_.end(), key,
                             [](const BlockMeta& m, std::string_view k) { return std::string_view(m.last_key) < k; });
  if (it == blocks_.end()) return std::nullopt;
  return it - blocks_.begin();
}

std::optional<BlockAddr> SSTableIndexV2::get_block_with_key(std::string_view key) const {
  const auto ord = locate_with_key(key);
  if (!ord) return std::nullopt;
  return blocks_[*ord].block_addr;
}

std::optional<BlockAddr> SSTableIndexV2::get(uint64_t block_ordinal) const {
  if (block_ordinal >= blocks_.size()) return std::nullopt;
  return blocks_[block_ordinal].block_addr;
}

// Steps back from the first block that starts above ordinal: with first ordinals 0, 100 and 200,
// ordinal 150 gives block 1. blocks_ must not be empty, which SSTableIndex::block_for_ordinal
// checks.
std::pair<uint64_t, BlockAddr> SSTableIndexV2::block_for_ordinal(uint64_t ordinal) const {
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), ordinal,
                             [](uint64_t o, const BlockMeta& m) { return o < m.block_addr.first_ordinal; });
  const size_t i = it == blocks_.begin() ? 0 : (it - blocks_.begin()) - 1;
  return {i, blocks_[i].block_addr};
}

IoResult<SSTableIndexV3> SSTableIndexV3::load(SharedBytes bytes, uint64_t fst_len) {
  if (fst_len > bytes.len()) return sstable_corruption();
  auto parts = ZK_TRY(bytes.split(fst_len));
  auto fst = fst::Fst::open(std::move(parts.first));
  if (!fst) return sstable_corruption();
  SharedBytes rest = std::move(parts.second);
  if (rest.len() < 8) return sstable_corruption();
  uint64_t m;
  std::memcpy(&m, rest.data(), 8);
  // Comparing with rest.len() - 8 avoids an overflow in 8 + m. The lower limit guarantees at least
  // one record, which binary_search_ord requires.
  if (m > rest.len() - 8 || m < kMetadataLen) return sstable_corruption();
  auto metadata = ZK_TRY(rest.slice({8, 8 + m}));
  auto packed = ZK_TRY(rest.slice({8 + m, rest.len()}));
  return SSTableIndexV3(std::move(*fst), BlockAddrStore(std::move(metadata), std::move(packed)));
}

IoResult<std::optional<uint64_t>> SSTableIndexV3::locate_with_key(std::string_view key) const {
  // The first key at or above the searched one belongs to the block wanted, and its output is that
  // block's ordinal.
  fst::Stream stream = fst_.range().ge(key).into_stream();
  auto item = stream.next();
  if (!item) return sstable_corruption();
  if (!*item) return std::nullopt;
  return (*item)->output;
}

IoResult<std::optional<uint64_t>> SSTableIndex::locate_with_key(std::string_view key) const {
  if (const auto* v = v2()) return v->locate_with_key(key);
  if (const auto* v = v3()) return v->locate_with_key(key);
  // A lone block is the candidate for any key, even one above its last; scanning the block settles
  // it.
  return uint64_t{0};
}

IoResult<std::optional<BlockAddr>> SSTableIndex::get_block(uint64_t block_ordinal) const {
  if (const auto* v = v2()) return v->get(block_ordinal);
  if (const auto* v = v3()) return v->block_addr_store().get(block_ordinal);
  if (block_ordinal != 0) return std::nullopt;
  return single()->block_addr;
}

IoResult<std::pair<uint64_t, BlockAddr>> SSTableIndex::block_for_ordinal(uint64_t ordinal) const {
  if (const auto* v = v2()) {
    if (v->blocks().empty()) return sstable_corruption();
    return v->block_for_ordinal(ordinal);
  }
  if (const auto* v = v3()) return v->block_addr_store().binary_search_ord(ordinal);
  return std::pair{uint64_t{0}, single()->block_addr};
}

}  // namespace zelkor::quarlen::sstable
