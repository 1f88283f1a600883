#include "storage/bloom.h"

#include "common/bytes.h"
#include "common/sha256.h"

namespace zelkor::storage {

BloomHashes bloom_hashes(std::string_view key) {
  common::Digest d = common::sha256(key);
  const char* p = reinterpret_cast<const char*>(d.data());
  return BloomHashes{common::get_u64_le(p), common::get_u64_le(p + 8)};
}

BloomBuilder::BloomBuilder(uint32_t bits) : bits_(bits), bytes_((uint64_t{bits} + 7) / 8, '\0') {}

void BloomBuilder::add(const BloomHashes& h) {
  if (bits_ == 0) return;
  for (int i = 0; i < kBloomProbes; ++i) {
    uint64_t b = bloom_probe(h, i, bits_);
    bytes_[b / 8] = static_cast<char>(static_cast<uint8_t>(bytes_[b / 8]) | (1u << (b % 8)));
  }
}

bool bloom_may_contain(std::string_view bytes, uint32_t bits, const BloomHashes& h) {
  if (bits == 0 || bytes.size() < (uint64_t{bits} + 7) / 8) return false;
  for (int i = 0; i < kBloomProbes; ++i) {
    uint64_t b = bloom_probe(h, i, bits);
    if (!((static_cast<uint8_t>(bytes[b / 8]) >> (b % 8)) & 1u)) return false;
  }
  return true;
}

}  // namespace zelkor::storage
