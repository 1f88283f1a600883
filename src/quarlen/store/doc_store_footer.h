#pragma once
// The doc store's own 28-byte footer, the last bytes of the store body
// (before the file footer that the directory layer appends):
//
//   offset  width  field
//   0       u32    doc-store version (written 2; 1 and 2 are read)
//   4       u64    skip_index_offset = length of the data section
//   12      u8     compressor id
//   13      15     zero padding, not read

#include <cstdint>
#include <span>
#include <vector>

#include "quarlen/common/io_error.h"

namespace zelkor::quarlen::store {

struct DocStoreFooter {
  static constexpr size_t kSizeInBytes = 28;
  static constexpr uint32_t kVersion = 2;

  uint32_t doc_store_version = kVersion;
  uint64_t skip_index_offset = 0;
  uint8_t compressor_id = 0;

  void serialize_into(std::vector<uint8_t>& out) const;
  // Exactly kSizeInBytes bytes. Checks the version only: the caller judges
  // the compressor id and the offset against the body.
  static IoResult<DocStoreFooter> deserialize(std::span<const uint8_t> bytes);
};

}  // namespace zelkor::quarlen::store
