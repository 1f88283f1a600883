#include "storage/bloom.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "common/bytes.h"
#include "common/sha256.h"

namespace zelkor::storage {

namespace {

#if defined(__x86_64__)
// SHA-256 of a key that fits one 64-byte block, with the CPU's SHA
// instructions. A lookup hashes its key once, but a key absent from a
// segment costs little more than this hash; the library's generic digest
// interface spends longer on dispatch than on the one compression of a short
// key. The digest is the standard one: the tests compare it with the
// library's for every length this path takes.
constexpr size_t kOneBlockKeyMax = 55;  // 64 - the 0x80 byte - the 8-byte length

alignas(16) constexpr uint32_t kRoundK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

bool cpu_has_sha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29));
}

const bool kHaveSha = cpu_has_sha();

// The first 16 digest bytes of a key of at most kOneBlockKeyMax bytes.
__attribute__((target("sha,ssse3,sse4.1"))) BloomHashes one_block_hashes(std::string_view key) {
  alignas(16) unsigned char block[64] = {};
  std::memcpy(block, key.data(), key.size());
  block[key.size()] = 0x80;
  const uint64_t bits = uint64_t{key.size()} * 8;
  for (int i = 0; i < 8; ++i) block[63 - i] = static_cast<unsigned char>(bits >> (8 * i));

  // Message words are big-endian; the state is held as ABEF and CDGH.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const __m128i abcd = _mm_set_epi32(0xa54ff53a, 0x3c6ef372, 0xbb67ae85, 0x6a09e667);
  const __m128i efgh = _mm_set_epi32(0x5be0cd19, 0x1f83d9ab, 0x9b05688c, 0x510e527f);
  __m128i tmp = _mm_shuffle_epi32(abcd, 0xB1);
  __m128i state1 = _mm_shuffle_epi32(efgh, 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);
  const __m128i abef_start = state0, cdgh_start = state1;

  __m128i w[4];
  for (int g = 0; g < 16; ++g) {
    __m128i m;
    if (g < 4) {
      m = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(block + 16 * g)), swap);
    } else {
      // w[t] from w[t-16], w[t-15], w[t-7] and w[t-2], four at a time.
      const __m128i& w16 = w[g % 4];
      const __m128i& w12 = w[(g + 1) % 4];
      const __m128i& w8 = w[(g + 2) % 4];
      const __m128i& w4 = w[(g + 3) % 4];
      m = _mm_sha256msg1_epu32(w16, w12);
      m = _mm_add_epi32(m, _mm_alignr_epi8(w4, w8, 4));
      m = _mm_sha256msg2_epu32(m, w4);
    }
    w[g % 4] = m;
    __m128i msg = _mm_add_epi32(m, _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundK + 4 * g)));
    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
    msg = _mm_shuffle_epi32(msg, 0x0E);
    state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
  }
  state0 = _mm_add_epi32(state0, abef_start);
  state1 = _mm_add_epi32(state1, cdgh_start);
  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  const __m128i dcba = _mm_blend_epi16(tmp, state1, 0xF0);
  alignas(16) uint32_t out[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(out), dcba);
  // out = a, b, c, d; the digest stores each word big-endian.
  auto half = [](uint32_t lo, uint32_t hi) {
    return uint64_t{__builtin_bswap32(lo)} | (uint64_t{__builtin_bswap32(hi)} << 32);
  };
  return BloomHashes{half(out[0], out[1]), half(out[2], out[3])};
}
#endif

}  // namespace

BloomHashes bloom_hashes(std::string_view key) {
#if defined(__x86_64__)
  if (kHaveSha && key.size() <= kOneBlockKeyMax) return one_block_hashes(key);
#endif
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
