#pragma once
// Unsigned integers of one width packed into a continuous bit stream, read
// back by index or scanned by value range.
//
// Layout (shared by the columnar codecs and the sorted-string table's block
// addresses, so it is a file format):
//   value i occupies stream bits [i*w, (i+1)*w), least significant bit first;
//   stream bit k is bit (k mod 8) of byte (k div 8), i.e. a run of 64-bit
//   little-endian words filled from bit 0 up;
//   n values take exactly ceil(n*w / 8) bytes, no header and no padding.
// Widths 0..56 and 64 are accepted: with w <= 56 a value starting at any bit
// of a byte lies within the 8 bytes from that byte, and with w = 64 every
// value starts on a byte.

#include <cstdint>
#include <span>
#include <vector>

#include "quarlen/common/io_error.h"

namespace zelkor::quarlen::bitpacker {

// The width that holds `value`: its bit length below 2^56, 64 from there up,
// so it never yields a width the reader refuses.
uint8_t num_bits_for(uint64_t value);

// A width and its mask. Owns no bytes: every read is handed the data.
class BitUnpacker {
 public:
  // Refuses widths 57..63 and above 64 with InvalidData, so that a width
  // read from a file is reported rather than trusted.
  [[nodiscard]] static IoResult<BitUnpacker> create(uint8_t num_bits);

  uint8_t num_bits() const { return num_bits_; }

  // Value `idx`. Bits beyond the end of `data` read as 0, and a value that
  // starts past the end reads as 0: a short buffer is never read outside.
  uint64_t get(uint32_t idx, std::span<const uint8_t> data) const {
    const uint64_t bit = uint64_t{idx} * num_bits_;
    const uint64_t byte = bit >> 3;
    if (byte + 8 <= data.size()) return (load_u64(data.data() + byte) >> (bit & 7)) & mask_;
    return get_slow_path(byte, static_cast<uint32_t>(bit & 7), data);
  }

  // Replaces `out_ids` with the ids in [first, last), ascending, whose value
  // lies in [low, high]. Data shorter than the requested ids need is refused
  // with InvalidData "Requested index is out of bounds." before any decoding.
  [[nodiscard]] IoResult<void> get_ids_for_value_range(uint64_t low, uint64_t high, uint32_t first,
                                                               uint32_t last, std::span<const uint8_t> data,
                                                               std::vector<uint32_t>& out_ids) const;

 private:
  explicit BitUnpacker(uint8_t num_bits)
      : num_bits_(num_bits), mask_(num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1) {}

  static uint64_t load_u64(const uint8_t* p) {
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    return v;  // little-endian hosts only (x86-64, aarch64)
  }
  uint64_t get_slow_path(uint64_t byte, uint32_t shift, std::span<const uint8_t> data) const;
  void decode_range(uint32_t first, uint32_t n, std::span<const uint8_t> data, uint32_t* out) const;

  uint8_t num_bits_;
  uint64_t mask_;
};

}  // namespace zelkor::quarlen::bitpacker
