#pragma once
// The block index of a sorted-string table: which block may hold a key, and
// which block holds an ordinal, without reading any block.
//
// Version-3 index region (between the end marker and the 20-byte footer):
//   FST (key i: the shortened last key of block i, output i)
//   u64 M | M bytes of block-address records | packed deviations
//   u64 FST length
// A table of 0 or 1 block has no index (FST length 0): its one block spans
// everything before the index offset. Version-2 tables hold a list of
// BlockMeta as a table of the block-address flavour instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarlen/common/io_error.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/common/writer.h"
#include "quarlen/fst/fst.h"
#include "quarlen/sstable/block.h"
#include "quarlen/sstable/block_addr_store.h"

namespace zelkor::quarlen::sstable {

inline constexpr std::string_view kSSTableCorruption = "SSTable corruption";
inline std::unexpected<IoError> sstable_corruption() {
  return io_fail(IoErrorKind::InvalidData, std::string(kSSTableCorruption));
}

// Cuts `left` to a short key that is still >= it and < `right`: after their
// common prefix, the first byte that is not 0xFF past the first difference
// is incremented and the key ends there. Requires left < right.
void shorten_last_key(std::string& left, std::string_view right);

// Writes the index of `metas` (2 or more blocks) to `out`; returns the FST
// length.
IoResult<uint64_t> serialize_index(const std::vector<BlockMeta>& metas, Write& out);

class SSTableIndexV2 {
 public:
  // The blocks of a version-2 index region; any damage is "SSTable corruption".
  static IoResult<SSTableIndexV2> load(SharedBytes bytes);
  std::optional<uint64_t> locate_with_key(std::string_view key) const;
  std::optional<BlockAddr> get_block_with_key(std::string_view key) const;
  std::optional<BlockAddr> get(uint64_t block_ordinal) const;
  // The block holding `ordinal` (the last one starting at or before it).
  std::pair<uint64_t, BlockAddr> block_for_ordinal(uint64_t ordinal) const;
  const std::vector<BlockMeta>& blocks() const { return blocks_; }

 private:
  std::vector<BlockMeta> blocks_;
};

class SSTableIndexV3 {
 public:
  // `bytes` without the trailing FST length. A bad FST, a rest shorter than
  // 8 bytes, a record length past the rest or no record at all is
  // "SSTable corruption".
  static IoResult<SSTableIndexV3> load(SharedBytes bytes, uint64_t fst_len);
  // The first block whose shortened last key is >= key.
  IoResult<std::optional<uint64_t>> locate_with_key(std::string_view key) const;
  const BlockAddrStore& block_addr_store() const { return store_; }

 private:
  SSTableIndexV3(fst::Fst fst, BlockAddrStore store) : fst_(std::move(fst)), store_(std::move(store)) {}
  fst::Fst fst_;
  BlockAddrStore store_;
};

struct SSTableIndexSingle {
  BlockAddr block_addr;
};

class SSTableIndex {
 public:
  explicit SSTableIndex(SSTableIndexV2 v) : repr_(std::move(v)) {}
  explicit SSTableIndex(SSTableIndexV3 v) : repr_(std::move(v)) {}
  explicit SSTableIndex(SSTableIndexSingle v) : repr_(v) {}

  // Absent when the key lies above every (shortened) last key; always block
  // 0 for a table without index.
  IoResult<std::optional<uint64_t>> locate_with_key(std::string_view key) const;
  IoResult<std::optional<BlockAddr>> get_block(uint64_t block_ordinal) const;
  IoResult<std::pair<uint64_t, BlockAddr>> block_for_ordinal(uint64_t ordinal) const;

  const SSTableIndexV2* v2() const { return std::get_if<SSTableIndexV2>(&repr_); }
  const SSTableIndexV3* v3() const { return std::get_if<SSTableIndexV3>(&repr_); }
  const SSTableIndexSingle* single() const { return std::get_if<SSTableIndexSingle>(&repr_); }

 private:
  std::variant<SSTableIndexV2, SSTableIndexV3, SSTableIndexSingle> repr_;
};

}  // namespace zelkor::quarlen::sstable
