/*
 * Computes a key's two 64-bit bloom hashes, the first 16 bytes of its SHA-256, with the x86 SHA
 * instructions, or through bloom_hashes where the CPU or the platform lacks them. The key's whole
 * 64-byte blocks are compressed in place, then a padded copy of what is left, all into one
 * ShaState that starts in initial_state and is read out by hashes_of. The functions built for the
 * sha target may run only once accelerated() has returned true, which bloom_hashes_direct sees to.
 */
#include "storage/bloom_digest.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace zelkor::storage {

#if defined(__x86_64__)

namespace {

alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

alignas(16) constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Needs SSSE3 and SSE4.1 besides SHA, since the code around the rounds uses their byte shuffles
// and blends. A CPUID leaf the CPU does not have counts as no support.
bool cpu_has_sha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c >> 9) & 1u;
  const bool sse41 = (c >> 19) & 1u;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b >> 29) & 1u;
  return ssse3 && sse41 && sha;
}

bool accelerated() {
  static const bool yes = cpu_has_sha();
  return yes;
}

// The state is kept as the instructions want it: ABEF and CDGH.
struct ShaState {
  __m128i abef;
  __m128i cdgh;
};

__attribute__((target("sha,sse4.1,ssse3"))) void compress(ShaState& s, const unsigned char* block) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const ShaState in = s;
  __m128i w[4];
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    // w is a ring of the last 16 message words: until it is overwritten, wg still holds W[t-16 ..
    // t-13].
    __m128i& wg = w[g & 3];
    if (g < 4) {
      wg = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)), swap);
    } else {
      // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
      const __m128i& w1 = w[(g + 3) & 3];  // W[t-4 .. t-1]
      const __m128i& w2 = w[(g + 2) & 3];  // W[t-8 .. t-5]
      const __m128i& w3 = w[(g + 1) & 3];  // W[t-12 .. t-9]
      __m128i x = _mm_sha256msg1_epu32(wg, w3);
      // The shift by one word across w2 and w1 yields W[t-7 .. t-4].
      x = _mm_add_epi32(x, _mm_alignr_epi8(w1, w2, 4));
      wg = _mm_sha256msg2_epu32(x, w1);
    }
    __m128i m = _mm_add_epi32(wg, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
    // Each instruction does two rounds and returns the new ABEF, while the old ABEF serves as the
    // new CDGH. The two variables thus swap roles here and are back in place after the second
    // call.
    s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, m);
    // The round instruction reads the low two words, so the upper two move down for it.
    m = _mm_shuffle_epi32(m, 0x0E);
    s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, m);
  }
  s.abef = _mm_add_epi32(s.abef, in.abef);
  s.cdgh = _mm_add_epi32(s.cdgh, in.cdgh);
}

__attribute__((target("sha,sse4.1,ssse3"))) ShaState initial_state() {
  const __m128i abcd = _mm_shuffle_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(kInitial)), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(kInitial + 4)), 0x1B);
  return ShaState{_mm_alignr_epi8(abcd, efgh, 8), _mm_blend_epi16(efgh, abcd, 0xF0)};
}

// The bytes of the message left after its whole blocks, the 0x80 marker and
// the big-endian bit length: one block or two. Returns the padded length.
size_t pad_tail(unsigned char (&tail)[128], const unsigned char* rest, size_t n, uint64_t total_len) {
  std::memset(tail, 0, sizeof tail);
  // An empty key may come with a null pointer, which memcpy must not be given even for zero bytes.
  if (n != 0) std::memcpy(tail, rest, n);
  tail[n] = 0x80;
  // The marker and the length take 9 bytes: n = 55 still fits one block, n = 56 needs two. The
  // caller keeps n below 64.
  const size_t tail_len = n + 9 <= 64 ? 64 : 128;
  const uint64_t bit_len = total_len * 8;
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<unsigned char>(bit_len >> (8 * i));
  return tail_len;
}

// ABEF holds A in its top lane: words A, B are the digest's first eight
// bytes and C, D (top of CDGH) the next eight. Digest bytes are the words
// big-endian; the hashes read them little-endian.
__attribute__((target("sha,sse4.1,ssse3"))) BloomHashes hashes_of(const ShaState& s) {
  alignas(16) uint32_t abef[4], cdgh[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(abef), s.abef);
  _mm_store_si128(reinterpret_cast<__m128i*>(cdgh), s.cdgh);
  auto half = [](uint32_t first, uint32_t second) {
    return uint64_t{__builtin_bswap32(first)} | (uint64_t{__builtin_bswap32(second)} << 32);
  };
  return BloomHashes{half(abef[3], abef[2]), half(cdgh[3], cdgh[2])};
}

__attribute__((target("sha,sse4.1,ssse3"))) BloomHashes digest_accelerated(std::string_view key) {
  ShaState s = initial_state();
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  size_t n = key.size();
  for (; n >= 64; n -= 64, p += 64) compress(s, p);
  unsigned char tail[128];
  // A 64-byte key leaves n = 0 and still gets a block of padding; the length written there is the
  // whole key's, not the tail's.
  const size_t tail_len = pad_tail(tail, p, n, key.size());
  compress(s, tail);
  if (tail_len == 128) compress(s, tail + 64);
  return hashes_of(s);
}

}  // namespace

BloomHashes bloom_hashes_direct(std::string_view key) {
  return accelerated() ? digest_accelerated(key) : bloom_hashes(key);
}

bool bloom_digest_accelerated() { return accelerated(); }

#else

BloomHashes bloom_hashes_direct(std::string_view key) { return bloom_hashes(key); }

bool bloom_digest_accelerated() { return false; }

#endif

}  // namespace zelkor::storage
