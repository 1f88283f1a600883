#include "storage/segment/bloom.h"

#include "common/bytes.h"
#include "common/sha256.h"

namespace zelkor::storage {

BloomHashes bloom_hashes(std::string_view key) {
  common::Digest d = common::sha256(key);
  const char* p = reinterpret_cast<const char*>(d.data());
  return BloomHashes{common::get_u64_le(p), common::get_u64_le(p + 8)};
}

BloomBuilder::BloomBuilder(uint32_t bits) : bits_(bits), bytes_((uint64_t{bits} + 7) / 8, '\0') {}

namespace {
// The probes (h1 + i*h2) mod m for i = 0, 1, ... in turn, equal to
// bloom_probe's: with m below 2^32, (h1 mod m + i * (h2 mod m)) mod m
// needs two 64-bit divisions in all instead of one 128-bit one per probe.
class ProbeWalk {
 public:
  ProbeWalk(const BloomHashes& h, uint32_t m) : m_(m), at_(h.h1 % m), step_(h.h2 % m) {}
  uint64_t next() {
    const uint64_t b = at_;
    at_ += step_;
    if (at_ >= m_) at_ -= m_;
    return b;
  }

 private:
  uint64_t m_, at_, step_;
};
}  // namespace

void BloomBuilder::add(const BloomHashes& h) {
  if (bits_ == 0) return;
  ProbeWalk probes(h, bits_);
  for (int i = 0; i < kBloomProbes; ++i) {
    uint64_t b = probes.next();
    bytes_[b / 8] = static_cast<char>(static_cast<uint8_t>(bytes_[b / 8]) | (1u << (b % 8)));
  }
}

bool bloom_may_contain(std::string_view bytes, uint32_t bits, const BloomHashes& h) {
  if (bits == 0 || bytes.size() < (uint64_t{bits} + 7) / 8) return false;
  ProbeWalk probes(h, bits);
  for (int i = 0; i < kBloomProbes; ++i) {
    uint64_t b = probes.next();
    if (!((static_cast<uint8_t>(bytes[b / 8]) >> (b % 8)) & 1u)) return false;
  }
  return true;
}

}  // namespace zelkor::storage
