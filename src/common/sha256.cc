#include "common/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>
#include <algorithm>
#include <array>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "common/bytes.h"

namespace zelkor::common {

namespace {

// OpenSSL 3 looks the algorithm up again on every one-shot call and on every
// init with EVP_sha256() (a global lock and a table search), which costs
// several times the hash of a short key. Fetch it once for the process; the
// pointer is never freed.
const EVP_MD* sha256_md() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m) std::abort();
    return m;
  }();
  return md;
}

// One reusable digest context per thread for the one-shot hashes.
struct ThreadDigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ThreadDigestCtx() { EVP_MD_CTX_free(ctx); }
};

EVP_MD_CTX* thread_digest_ctx() {
  thread_local ThreadDigestCtx t;
  return t.ctx;
}

#if defined(__x86_64__)
// SHA-256 of data that fits one 64-byte block, with the CPU's SHA
// instructions. Short inputs are mostly bloom-filter keys, where a lookup of
// a key absent from a segment costs little more than its hash; the library's
// generic digest interface spends longer on dispatch than on the one
// compression of a short input. The digest is the standard one: the tests
// compare it with the library's for every length this path takes.
constexpr size_t kOneBlockMax = 55;  // 64 - the 0x80 byte - the 8-byte length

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

// The digest of at most kOneBlockMax bytes.
__attribute__((target("sha,ssse3,sse4.1"))) Digest one_block_sha256(std::string_view data) {
  alignas(16) unsigned char block[64] = {};
  if (!data.empty()) std::memcpy(block, data.data(), data.size());
  block[data.size()] = 0x80;
  const uint64_t bits = uint64_t{data.size()} * 8;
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
  const __m128i hgfe = _mm_alignr_epi8(state1, tmp, 8);
  // The digest stores each word big-endian: a, b, c, d, then e, f, g, h.
  Digest d;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d.data()), _mm_shuffle_epi8(dcba, swap));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d.data() + 16), _mm_shuffle_epi8(hgfe, swap));
  return d;
}

bool cpu_has_avx512() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool f = b & (1u << 16), bw = b & (1u << 30), vl = b & (1u << 31);
  if (!f || !bw || !vl) return false;
  // The operating system must save the vector registers: XCR0 bits 1, 2,
  // 5, 6 and 7 (SSE, AVX and the three AVX-512 states).
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) return false;
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0xE6) == 0xE6;
}

const bool kHaveAvx512 = cpu_has_avx512();

// Up to 16 messages hashed side by side, one per 32-bit lane of the vector
// registers: a message of about a block's size costs about what the CPU's
// SHA instructions take for one message, per eight messages or so.
constexpr size_t kLanes = 16;
// Below this many messages the lanes left empty cost more than the one at a
// time path.
constexpr size_t kManyMin = 4;

// One message as two pieces, and its 64-byte chunks: straight from the
// second piece where a chunk lies wholly inside it, else assembled with the
// first piece's bytes and the padding in `stage`.
struct LaneMessage {
  std::string_view first, second;
  uint64_t length = 0;
  uint64_t chunks = 0;
  alignas(64) unsigned char stage[64];

  void set(std::string_view a, std::string_view b) {
    first = a;
    second = b;
    length = a.size() + b.size();
    chunks = (length + 8) / 64 + 1;  // the 0x80 byte and the 8-byte length fit
  }
  const unsigned char* chunk(uint64_t c) {
    const uint64_t start = 64 * c;
    if (start >= first.size() && start + 64 <= length) {
      return reinterpret_cast<const unsigned char*>(second.data()) + (start - first.size());
    }
    std::memset(stage, 0, sizeof stage);
    for (uint64_t i = start; i < start + 64 && i < length; ++i) {
      stage[i - start] = static_cast<unsigned char>(i < first.size() ? first[i] : second[i - first.size()]);
    }
    if (length >= start && length < start + 64) stage[length - start] = 0x80;
    if (c == chunks - 1) {
      const uint64_t bits = length * 8;
      for (int i = 0; i < 8; ++i) stage[63 - i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    return stage;
  }
};

// GCC 12's AVX-512 headers start some intrinsics from a deliberately
// undefined register, which its own warnings then report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Transposes sixteen rows of sixteen 32-bit words in place: afterwards
// r[t] holds word t of every row, row i in lane i.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void transpose16(__m512i r[16]) {
  __m512i t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    r[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    r[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    r[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // Each 128-bit quarter now holds one 4x4 block; gather the quarters.
  // The shuffle's selector must be a literal (clang insists), so the two
  // selectors are written out rather than chosen in a loop.
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_shuffle_i32x4(r[i], r[i + 4], 0x88);
    t[i + 8] = _mm512_shuffle_i32x4(r[i + 8], r[i + 12], 0x88);
    t[i + 4] = _mm512_shuffle_i32x4(r[i], r[i + 4], 0xDD);
    t[i + 12] = _mm512_shuffle_i32x4(r[i + 8], r[i + 12], 0xDD);
  }
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm512_shuffle_i32x4(t[i], t[i + 8], 0x88);
    r[i + 8] = _mm512_shuffle_i32x4(t[i], t[i + 8], 0xDD);
  }
}

// checksum64 of each message in `lanes` (at most 16).
__attribute__((target("avx512f,avx512bw,avx512vl"))) void checksum64_x16(std::span<LaneMessage> lanes,
                                                                         std::span<uint64_t> out) {
  static constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  alignas(64) static constexpr unsigned char kZero[64] = {};
  // Bytes of each 32-bit word reversed: message words are big-endian.
  const __m512i swap = _mm512_broadcast_i32x4(_mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL));
  __m512i state[8];
  for (int i = 0; i < 8; ++i) state[i] = _mm512_set1_epi32(static_cast<int>(kInit[i]));
  uint64_t most = 0;
  for (const LaneMessage& m : lanes) most = std::max(most, m.chunks);
  for (uint64_t c = 0; c < most; ++c) {
    __m512i w[16];
    __mmask16 live = 0;
    for (size_t l = 0; l < kLanes; ++l) {
      const bool has = l < lanes.size() && c < lanes[l].chunks;
      if (has) live = static_cast<__mmask16>(live | (1u << l));
      w[l] = _mm512_loadu_si512(has ? lanes[l].chunk(c) : kZero);
    }
    transpose16(w);
    for (int t = 0; t < 16; ++t) w[t] = _mm512_shuffle_epi8(w[t], swap);
    __m512i a = state[0], b = state[1], cc = state[2], d = state[3];
    __m512i e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      __m512i wt;
      if (t < 16) {
        wt = w[t];
      } else {
        const __m512i w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
        const __m512i s0 = _mm512_ternarylogic_epi32(_mm512_ror_epi32(w15, 7), _mm512_ror_epi32(w15, 18),
                                                     _mm512_srli_epi32(w15, 3), 0x96);
        const __m512i s1 = _mm512_ternarylogic_epi32(_mm512_ror_epi32(w2, 17), _mm512_ror_epi32(w2, 19),
                                                     _mm512_srli_epi32(w2, 10), 0x96);
        wt = _mm512_add_epi32(_mm512_add_epi32(w[t & 15], s0), _mm512_add_epi32(w[(t - 7) & 15], s1));
        w[t & 15] = wt;
      }
      const __m512i big_s1 = _mm512_ternarylogic_epi32(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11),
                                                       _mm512_ror_epi32(e, 25), 0x96);
      const __m512i ch = _mm512_ternarylogic_epi32(e, f, g, 0xCA);
      const __m512i t1 = _mm512_add_epi32(
          _mm512_add_epi32(h, big_s1),
          _mm512_add_epi32(ch, _mm512_add_epi32(wt, _mm512_set1_epi32(static_cast<int>(kRoundK[t])))));
      const __m512i big_s0 = _mm512_ternarylogic_epi32(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13),
                                                       _mm512_ror_epi32(a, 22), 0x96);
      const __m512i maj = _mm512_ternarylogic_epi32(a, b, cc, 0xE8);
      h = g;
      g = f;
      f = e;
      e = _mm512_add_epi32(d, t1);
      d = cc;
      cc = b;
      b = a;
      a = _mm512_add_epi32(t1, _mm512_add_epi32(big_s0, maj));
    }
    // A lane whose message has ended keeps its state.
    const __m512i next[8] = {a, b, cc, d, e, f, g, h};
    for (int i = 0; i < 8; ++i) state[i] = _mm512_mask_add_epi32(state[i], live, state[i], next[i]);
  }
  // The checksum is the digest's first 8 bytes read little-endian: words a
  // and b, each stored big-endian.
  alignas(64) uint32_t wa[16], wb[16];
  _mm512_store_si512(wa, _mm512_shuffle_epi8(state[0], swap));
  _mm512_store_si512(wb, _mm512_shuffle_epi8(state[1], swap));
  for (size_t l = 0; l < lanes.size(); ++l) out[l] = uint64_t{wa[l]} | (uint64_t{wb[l]} << 32);
}
#pragma GCC diagnostic pop
#endif

}  // namespace

void checksum64_many(std::span<const std::string_view> first, std::span<const std::string_view> second,
                     std::span<uint64_t> out) {
  const size_t n = std::min({first.size(), second.size(), out.size()});
  size_t i = 0;
#if defined(__x86_64__)
  if (kHaveAvx512) {
    std::array<LaneMessage, kLanes> lanes;
    for (; n - i >= kManyMin; i += std::min(kLanes, n - i)) {
      const size_t k = std::min(kLanes, n - i);
      for (size_t l = 0; l < k; ++l) lanes[l].set(first[i + l], second[i + l]);
      checksum64_x16(std::span(lanes).first(k), out.subspan(i, k));
    }
  }
#endif
  for (; i < n; ++i) out[i] = checksum64(first[i], second[i]);
}

Digest sha256(std::string_view data) {
#if defined(__x86_64__)
  if (kHaveSha && data.size() <= kOneBlockMax) return one_block_sha256(data);
#endif
  EVP_MD_CTX* ctx = thread_digest_ctx();
  Digest d;
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx, d.data(), &len) != 1) {
    std::abort();
  }
  return d;
}

uint64_t checksum64(std::string_view data) {
  Digest d = sha256(data);
  return get_u64_le(reinterpret_cast<const char*>(d.data()));
}

uint64_t checksum64(std::string_view first, std::string_view second) {
  // The thread's context, as for the one-shot hash: a block verified on
  // every load from its file should not also pay for a context of its own.
  EVP_MD_CTX* ctx = thread_digest_ctx();
  Digest d;
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, first.data(), first.size()) != 1 ||
      EVP_DigestUpdate(ctx, second.data(), second.size()) != 1 || EVP_DigestFinal_ex(ctx, d.data(), &len) != 1) {
    std::abort();
  }
  return get_u64_le(reinterpret_cast<const char*>(d.data()));
}

Digest hmac_sha256(std::string_view key, std::string_view data) {
  Digest d;
  unsigned int len = 0;
  // A failure here (no memory, an unusable provider) would leave the digest
  // unset; like sha256, stop rather than return bytes that are not the MAC.
  if (key.size() > static_cast<size_t>(INT_MAX) ||
      HMAC(sha256_md(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data(), &len) == nullptr ||
      len != d.size()) {
    std::abort();
  }
  return d;
}

// The low-level SHA256_* calls are deprecated in OpenSSL 3; the EVP digest
// context is the supported incremental interface.
struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, sha256_md(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::string_view data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

Digest Sha256::finish() {
  Digest d;
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, d.data(), &len);
  EVP_DigestInit_ex(state_->ctx, sha256_md(), nullptr);
  return d;
}

}  // namespace zelkor::common
