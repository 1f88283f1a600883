#pragma once
// The block-address store of a version-3 index: each block's byte range and
// first ordinal, by block ordinal, in 36 bytes per 128 blocks plus a few
// bits per block.
//
// For each group of up to 128 blocks, one record (little-endian):
//   0  u64 bits_offset        byte offset of the group's run in the packed bytes
//   8  u64 ref_start          start of the group's first block
//   16 u64 ref_first_ordinal  first ordinal of the group's first block
//   24 u32 start_slope        32 u32 ordinal_slope
//   32 u8  ordinal_num_bits   33 u8  start_num_bits     34 u16 last_index (n - 1)
// and one bit-packed run of deviations from the two lines, starting on a
// byte: for k = 1 .. n-1 the start deviation (start_num_bits) then the
// ordinal deviation (ordinal_num_bits), then the group end's start
// deviation. Each deviation is stored plus 2^(width-1), so the extra bit of
// each width holds the sign. Block 0 of a group has no bits of its own.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quarlen/common/io_error.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/sstable/block.h"

namespace zelkor::quarlen::sstable {

inline constexpr size_t kBlocksPerGroup = 128;
inline constexpr size_t kMetadataLen = 36;

struct BlockAddrBlockMetadata {
  uint64_t bits_offset = 0;
  uint64_t ref_start = 0;
  uint64_t ref_first_ordinal = 0;
  uint32_t start_slope = 0;
  uint32_t ordinal_slope = 0;
  uint8_t ordinal_num_bits = 0;
  uint8_t start_num_bits = 0;
  uint16_t last_index = 0;

  void serialize(std::vector<uint8_t>& out) const;
  static BlockAddrBlockMetadata deserialize(std::span<const uint8_t, kMetadataLen> bytes);

  // Element k of the group from its packed run; absent past the group or
  // when the run is too short for it. Widths above 56 are InvalidData.
  IoResult<std::optional<BlockAddr>> deserialize_block_addr(std::span<const uint8_t> run, size_t k) const;
  // The ordinal deviation-corrected O_k (k >= 1) of element k.
  uint64_t ordinal_at(std::span<const uint8_t> run, size_t k) const;

  bool operator==(const BlockAddrBlockMetadata&) const = default;
};

// A straight line through (k, v_k), k = 1 .. N, and the width that holds
// every deviation from it with its sign: (slope, width). No element: (0, 1).
std::pair<uint32_t, uint8_t> fit_line(std::span<const uint64_t> values);

class BlockAddrStoreWriter {
 public:
  BlockAddrStoreWriter() { pending_.reserve(kBlocksPerGroup); }
  IoResult<void> write_block_meta(const BlockAddr& addr);
  // Writes the pending group (nothing when empty). A deviation beyond the
  // 56 bits a reader accepts is refused with InvalidInput.
  IoResult<void> flush_block();
  const std::vector<uint8_t>& metadata() const { return metadata_; }
  const std::vector<uint8_t>& packed() const { return packed_; }

 private:
  std::vector<uint8_t> metadata_;
  std::vector<uint8_t> packed_;
  std::vector<BlockAddr> pending_;
};

class BlockAddrStore {
 public:
  BlockAddrStore(SharedBytes metadata, SharedBytes packed)
      : metadata_(std::move(metadata)), packed_(std::move(packed)) {}
  size_t num_groups() const { return metadata_.len() / kMetadataLen; }
  // Absent when the block's record or element is missing. A record whose run
  // starts past the packed bytes, or a width above 56, is InvalidData.
  IoResult<std::optional<BlockAddr>> get(uint64_t block_ordinal) const;
  // (block ordinal, address) of the block whose first ordinal is the largest
  // one not above `ordinal`. Damage that leaves no such block is InvalidData.
  IoResult<std::pair<uint64_t, BlockAddr>> binary_search_ord(uint64_t ordinal) const;

 private:
  BlockAddrBlockMetadata record(size_t group) const {
    return BlockAddrBlockMetadata::deserialize(
        std::span<const uint8_t, kMetadataLen>(metadata_.data() + group * kMetadataLen, kMetadataLen));
  }
  IoResult<std::span<const uint8_t>> run(const BlockAddrBlockMetadata& meta) const;

  SharedBytes metadata_;
  SharedBytes packed_;
};

}  // namespace zelkor::quarlen::sstable
