#pragma once
// The bloom filter of a segment file: 10 bits per entry, four probes derived
// from the key's SHA-256 digest.
//
// Probe i (i = 0..3) of a key is bit (h1 + i*h2) mod m, where h1 and h2 are the
// first and second 8 bytes of SHA-256(key) read little-endian and the sum is
// exact (no wrap at 2^64). Bit b lives in byte b/8 at bit b%8, counted from
// the least significant bit.

#include <cstdint>
#include <string>
#include <string_view>

namespace zelkor::storage {

inline constexpr uint32_t kBloomBitsPerEntry = 10;
inline constexpr int kBloomProbes = 4;

struct BloomHashes {
  uint64_t h1 = 0;
  uint64_t h2 = 0;
};

// The two halves of the key's digest; computed once per key and reused for
// every segment a read visits.
BloomHashes bloom_hashes(std::string_view key);

// Bit index of probe i in a filter of m bits; m must not be 0.
inline uint64_t bloom_probe(const BloomHashes& h, int i, uint64_t m) {
  unsigned __int128 sum = static_cast<unsigned __int128>(h.h1) +
                          static_cast<unsigned __int128>(h.h2) * static_cast<unsigned>(i);
  return static_cast<uint64_t>(sum % m);
}

// Builds the bit array of a filter with m bits.
class BloomBuilder {
 public:
  explicit BloomBuilder(uint32_t bits);
  void add(std::string_view key) { add(bloom_hashes(key)); }
  void add(const BloomHashes& h);
  uint32_t bit_count() const { return bits_; }
  // ceil(m / 8) bytes.
  const std::string& bytes() const { return bytes_; }

 private:
  uint32_t bits_;
  std::string bytes_;
};

// False when the key is certainly absent. `bytes` must hold ceil(bits / 8)
// bytes; a filter of 0 bits (a file without entries) holds nothing.
bool bloom_may_contain(std::string_view bytes, uint32_t bits, const BloomHashes& h);

}  // namespace zelkor::storage
