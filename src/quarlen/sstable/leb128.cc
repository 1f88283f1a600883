/*
 * Encodes 64-bit numbers in 7-bit groups and decodes them again, refusing input that is cut off or
 * would overflow.
 */
#include "quarlen/sstable/leb128.h"

namespace zelkor::quarlen::sstable::vint {

void serialize_into_vec(uint64_t value, std::vector<uint8_t>& out) {
  // 300 becomes AC 02: its low seven bits 0x2C with the high bit set, then 300 >> 7 = 2.
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value) | 0x80);
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

IoResult<std::pair<uint64_t, size_t>> deserialize(std::span<const uint8_t> in) {
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxBytes; ++i) {
    // Tested before in[i] is read, so an empty span ends here.
    if (i == in.size()) return unexpected_eof();
    const uint8_t b = in[i];
    // The tenth group holds bit 63 only.
    if (i == kMaxBytes - 1 && (b & 0x7F) > 1) {
      return io_fail(IoErrorKind::InvalidData, "LEB128 number does not fit in 64 bits");
    }
    value |= uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) return std::pair{value, i + 1};
  }
  return io_fail(IoErrorKind::InvalidData, "LEB128 number longer than 10 bytes");
}

}  // namespace zelkor::quarlen::sstable::vint
