#include "common/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <climits>
#include <cstdlib>
#include <cstring>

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
#endif

}  // namespace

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
