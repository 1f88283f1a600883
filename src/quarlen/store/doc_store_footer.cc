/*
 * Converts the doc store footer to and from its fixed 28-byte form by copying fields at byte
 * offsets 0, 4 and 12, so both directions must keep the same offsets.
 */
#include "quarlen/store/doc_store_footer.h"

#include <cstring>

#include <fmt/format.h>

namespace zelkor::quarlen::store {

void DocStoreFooter::serialize_into(std::vector<uint8_t>& out) const {
  uint8_t buf[kSizeInBytes] = {};
  std::memcpy(buf, &doc_store_version, 4);  // little-endian host
  std::memcpy(buf + 4, &skip_index_offset, 8);
  buf[12] = compressor_id;
  out.insert(out.end(), buf, buf + kSizeInBytes);
}

IoResult<DocStoreFooter> DocStoreFooter::deserialize(std::span<const uint8_t> bytes) {
  // The exact size test comes first because the copies below read fixed offsets without further
  // checks.
  if (bytes.size() != kSizeInBytes) return unexpected_eof();
  DocStoreFooter f;
  std::memcpy(&f.doc_store_version, bytes.data(), 4);
  std::memcpy(&f.skip_index_offset, bytes.data() + 4, 8);
  f.compressor_id = bytes[12];
  if (f.doc_store_version != 1 && f.doc_store_version != 2) {
    return io_fail(IoErrorKind::InvalidData, fmt::format("Invalid doc store version {}", f.doc_store_version));
  }
  return f;
}

}  // namespace zelkor::quarlen::store
