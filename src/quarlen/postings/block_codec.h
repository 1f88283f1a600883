#pragma once
// The 128-value bit-packed block shared by document ids, term frequencies
// and positions. Value i goes to lane i % 4, slot i / 4. Each lane is a
// stream of 32·b bits filled from the least significant bit (slot j at bits
// j·b .. j·b+b-1), cut into b 32-bit words; the block is b groups of 16
// bytes, group w holding word w of lanes 0..3 as little-endian u32s:
//
//   bytes 16w+0..16w+3   lane 0, word w
//   bytes 16w+4..16w+7   lane 1, word w      (16·b bytes in all,
//   bytes 16w+8..        lane 2, word w       none when b is 0)
//   bytes 16w+12..       lane 3, word w
//
// Document ids are stored as strict deltas: v - p - 1 with p the value
// before (for the first value, the previous block's last document, or the
// id itself in a term's first block). Frequencies and positions are stored
// as they come.
//
// The four lanes are exactly the four 32-bit lanes of a 128-bit vector
// register, so the vector codec works on four values at once and writes the
// scalar codec's bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zelkor::quarlen::postings {

inline constexpr size_t kBlockLen = 128;
// Largest packed block: 128 values of 32 bits.
inline constexpr size_t kMaxBlockBytes = 16 * 32;

using BlockValues = std::array<uint32_t, kBlockLen>;

// Significant bits of the largest value (0 when all are 0).
uint8_t bit_width(const uint32_t* values);
inline size_t packed_len(uint8_t width) { return size_t{16} * width; }

// A strict-delta predecessor: `prev` when a block of the term was written
// before, else one below 0 (wrapping), so that the first id is stored as is.
inline uint32_t strict_base(std::optional<uint32_t> prev) { return prev ? *prev : UINT32_MAX; }

// Every width below is 0..32; a width read from a file is checked against
// kMaxWidth by its reader before it reaches a codec.
inline constexpr uint8_t kMaxWidth = 32;

struct BlockCodec {
  const char* name;
  // Packs 128 values (each below 2^width) into packed_len(width) bytes.
  void (*pack)(const uint32_t* in, uint8_t width, uint8_t* out);
  // Unpacks packed_len(width) bytes into 128 values.
  void (*unpack)(const uint8_t* in, uint8_t width, uint32_t* out);
  // Unpacks strict deltas and adds them up from `base` (see strict_base):
  // out[i] = out[i-1] + delta[i] + 1, wrapping modulo 2^32.
  void (*unpack_strict)(const uint8_t* in, uint8_t width, uint32_t base, uint32_t* out);
};

const BlockCodec& scalar_codec();
// The 128-bit vector codec, or null on a processor without one.
const BlockCodec* vector_codec();
// The vector codec when the processor has it, else the scalar one; chosen
// once, on first use.
const BlockCodec& block_codec();

// Strict deltas of 128 increasing ids after `base`, into `deltas`; returns
// their bit width. REQUIRES: ids strictly increasing and above base (unless
// base is UINT32_MAX).
uint8_t strict_deltas(const uint32_t* ids, uint32_t base, uint32_t* deltas);

}  // namespace zelkor::quarlen::postings
